// Small building blocks shared by every section: labelled fields, buttons,
// badges, the line icons, the validation panel and the no-project hint.
import type { ComponentChildren, JSX } from "preact";
import { useEffect, useId, useRef, useState } from "preact/hooks";
import { formatDuration } from "../logic";
import { useStudio } from "../state";
import type { Report } from "../types";

export type IconName =
  | "refresh" | "sun" | "moon" | "plus" | "up" | "down" | "copy" | "trash" | "play" | "download"
  | "close" | "check" | "film" | "wand" | "layers" | "stage" | "terminal" | "bot" | "doctor" | "save" | "code" | "list";

const PATHS: Record<IconName, string> = {
  refresh: "M20 11a8 8 0 1 0-2.3 5.7M20 4v7h-7",
  sun: "M12 4V2m0 20v-2m8-8h2M2 12h2m13.7-5.7 1.4-1.4M4.9 19.1l1.4-1.4m0-11.4L4.9 4.9m14.2 14.2-1.4-1.4M12 8a4 4 0 1 0 0 8 4 4 0 0 0 0-8z",
  moon: "M20 14.5A8 8 0 0 1 9.5 4 8 8 0 1 0 20 14.5z",
  plus: "M12 5v14M5 12h14",
  up: "M12 19V5m-6 6 6-6 6 6",
  down: "M12 5v14m6-6-6 6-6-6",
  copy: "M9 9h10v10H9zM5 15V5h10",
  trash: "M4 7h16M10 11v6m4-6v6M6 7l1 13h10l1-13M9 7V4h6v3",
  play: "M8 5v14l11-7z",
  download: "M12 4v11m-5-5 5 5 5-5M5 20h14",
  close: "M6 6l12 12M18 6 6 18",
  check: "M5 12l5 5 9-10",
  film: "M4 5h16v14H4zM8 5v14m8-14v14M4 9h4m8 0h4M4 15h4m8 0h4",
  wand: "M5 19 16 8m-3-3 1-2 1 2 2 1-2 1-1 2-1-2-2-1zM19 12l.7 1.3L21 14l-1.3.7L19 16l-.7-1.3L17 14l1.3-.7z",
  layers: "M12 3 3 8l9 5 9-5-9-5zM3 13l9 5 9-5",
  stage: "M3 5h18v12H3zM8 21h8M12 17v4",
  terminal: "M4 5h16v14H4zM7 9l3 3-3 3m5 0h5",
  bot: "M7 8h10a3 3 0 0 1 3 3v5a3 3 0 0 1-3 3H7a3 3 0 0 1-3-3v-5a3 3 0 0 1 3-3zM12 4v4M9 13h.01M15 13h.01",
  doctor: "M12 21s-7-4.4-7-10a4 4 0 0 1 7-2.6A4 4 0 0 1 19 11c0 5.6-7 10-7 10z",
  save: "M5 4h11l3 3v13H5zM8 4v5h7V4M8 20v-6h8v6",
  code: "M9 8l-4 4 4 4m6-8 4 4-4 4",
  list: "M8 6h12M8 12h12M8 18h12M4 6h.01M4 12h.01M4 18h.01",
};

export function Icon({ name, size = 16 }: { name: IconName; size?: number }) {
  return (
    <svg class="icon" width={size} height={size} viewBox="0 0 24 24" aria-hidden="true" focusable="false">
      <path d={PATHS[name]} fill={name === "play" ? "currentColor" : "none"} stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" />
    </svg>
  );
}

export function Spinner({ label }: { label?: string }) {
  return <span class="spinner" role={label ? "img" : undefined} aria-label={label} aria-hidden={label ? undefined : "true"} />;
}

type ButtonProps = JSX.HTMLAttributes<HTMLButtonElement> & {
  variant?: "primary" | "ghost" | "danger" | "plain";
  icon?: IconName;
  small?: boolean;
  busy?: boolean;
  disabled?: boolean;
  type?: "button" | "submit";
};

export function Button({ variant = "plain", icon, small, busy, children, class: cls, type = "button", ...rest }: ButtonProps) {
  return (
    <button type={type} class={`btn btn-${variant}${small ? " btn-sm" : ""}${cls ? ` ${cls}` : ""}`} {...rest}>
      {busy ? <Spinner /> : icon ? <Icon name={icon} /> : null}
      {children}
    </button>
  );
}

/** A square button whose only content is an icon; its name comes from the label. */
export function IconButton({ icon, label, ...rest }: JSX.HTMLAttributes<HTMLButtonElement> & { icon: IconName; label: string; disabled?: boolean }) {
  return (
    <button type="button" class="btn btn-icon" aria-label={label} title={label} {...rest}>
      <Icon name={icon} />
    </button>
  );
}

export function Card({ title, actions, children, class: cls, headingLevel = 3, id }: {
  title?: ComponentChildren;
  actions?: ComponentChildren;
  children?: ComponentChildren;
  class?: string;
  headingLevel?: 2 | 3;
  id?: string;
}) {
  const H = headingLevel === 2 ? "h2" : "h3";
  const autoId = useId();
  const headingId = `${id ?? autoId}-title`;
  return (
    <section class={`card${cls ? ` ${cls}` : ""}`} aria-labelledby={title ? headingId : undefined} id={id}>
      {(title || actions) && (
        <header class="card-head">
          {title && <H id={headingId} class="card-title">{title}</H>}
          {actions && <div class="card-actions">{actions}</div>}
        </header>
      )}
      {children}
    </section>
  );
}

export function Badge({ tone = "neutral", children }: { tone?: "ok" | "error" | "warn" | "accent" | "neutral"; children: ComponentChildren }) {
  return <span class={`badge badge-${tone}`}>{children}</span>;
}

export function Chip({ on, children }: { on: boolean; children: ComponentChildren }) {
  return (
    <span class={`chip ${on ? "chip-on" : "chip-off"}`}>
      <Icon name={on ? "check" : "close"} size={12} />
      {children}
    </span>
  );
}

export function Field({ label, hint, children, wide }: { label: string; hint?: ComponentChildren; wide?: boolean; children: (id: string) => ComponentChildren }) {
  const id = useId();
  return (
    <div class={`field${wide ? " field-wide" : ""}`}>
      <label for={id}>{label}</label>
      {children(id)}
      {hint && <div class="field-hint">{hint}</div>}
    </div>
  );
}

export function TextInput({ label, value, onInput, placeholder, hint, wide, required, mono }: {
  label: string;
  value: string;
  onInput: (v: string) => void;
  placeholder?: string;
  hint?: ComponentChildren;
  wide?: boolean;
  required?: boolean;
  mono?: boolean;
}) {
  return (
    <Field label={label} hint={hint} wide={wide}>
      {(id) => (
        <input
          id={id}
          class={`input${mono ? " mono" : ""}`}
          type="text"
          value={value}
          placeholder={placeholder}
          required={required}
          spellcheck={false}
          onInput={(e) => onInput((e.currentTarget as HTMLInputElement).value)}
        />
      )}
    </Field>
  );
}

export function NumberInput({ label, value, onInput, min, max, step, hint, ariaLabel }: {
  label: string;
  value: number | string;
  onInput: (text: string) => void;
  min?: number;
  max?: number;
  step?: number;
  hint?: ComponentChildren;
  ariaLabel?: string;
}) {
  return (
    <Field label={label} hint={hint}>
      {(id) => <NumberBox id={id} value={value} onInput={onInput} min={min} max={max} step={step} ariaLabel={ariaLabel} />}
    </Field>
  );
}

/**
 * A number box that shows what the user types while it has focus. The value it
 * reports may differ (a cleared box reports 0), and rewriting the text under the
 * caret would turn "clear, then type 750" into "0750".
 */
export function NumberBox({ id, value, onInput, min, max, step, ariaLabel, class: cls }: {
  id?: string;
  value: number | string;
  onInput: (text: string) => void;
  min?: number;
  max?: number;
  step?: number;
  ariaLabel?: string;
  class?: string;
}) {
  const [draft, setDraft] = useState<string | null>(null);
  return (
    <input
      id={id}
      class={`input${cls ? ` ${cls}` : ""}`}
      type="number"
      inputMode="decimal"
      aria-label={ariaLabel}
      value={draft ?? String(value)}
      min={min}
      max={max}
      step={step}
      onInput={(e) => {
        const el = e.currentTarget as HTMLInputElement;
        setDraft(el.value);
        // A half-typed number ("1.", "-") reads as empty; wait for the rest.
        if (el.validity.badInput) return;
        onInput(el.value);
      }}
      onBlur={() => setDraft(null)}
    />
  );
}

export function Select<T extends string | number>({ label, value, options, onChange, hint }: {
  label: string;
  value: T;
  options: readonly (T | { value: T; label: string })[];
  onChange: (v: T) => void;
  hint?: ComponentChildren;
}) {
  const norm = options.map((o) => (typeof o === "object" ? o : { value: o, label: String(o) }));
  return (
    <Field label={label} hint={hint}>
      {(id) => (
        <select
          id={id}
          class="input"
          value={String(value)}
          onChange={(e) => {
            const raw = (e.currentTarget as HTMLSelectElement).value;
            const hit = norm.find((o) => String(o.value) === raw);
            if (hit) onChange(hit.value);
          }}
        >
          {norm.map((o) => (
            <option key={String(o.value)} value={String(o.value)}>
              {o.label}
            </option>
          ))}
        </select>
      )}
    </Field>
  );
}

/** An on/off control announced as a switch. */
export function Switch({ label, checked, onChange, hint }: { label: string; checked: boolean; onChange: (v: boolean) => void; hint?: string }) {
  const id = useId();
  return (
    <div class="switch-row">
      <button
        id={id}
        type="button"
        role="switch"
        aria-checked={checked}
        aria-labelledby={`${id}l`}
        class={`switch${checked ? " on" : ""}`}
        onClick={() => onChange(!checked)}
      >
        <span class="switch-knob" />
      </button>
      <label for={id} id={`${id}l`} class="switch-label">
        {label}
      </label>
      {hint && <span class="field-hint">{hint}</span>}
    </div>
  );
}

/** A set of toggle buttons (aria-pressed) under one group label. */
export function ToggleGroup({ label, items, isOn, onToggle, compact }: {
  label: string;
  items: { value: string; label: string }[];
  isOn: (v: string) => boolean;
  onToggle: (v: string) => void;
  compact?: boolean;
}) {
  const id = useId();
  return (
    <div class="field field-wide">
      <span class="field-label" id={id}>{label}</span>
      <div role="group" aria-labelledby={id} class={`toggles${compact ? " toggles-compact" : ""}`}>
        {items.map((it) => (
          <button
            key={it.value}
            type="button"
            class={`toggle${isOn(it.value) ? " on" : ""}`}
            aria-pressed={isOn(it.value)}
            onClick={() => onToggle(it.value)}
          >
            {isOn(it.value) && <Icon name="check" size={12} />}
            {it.label}
          </button>
        ))}
      </div>
    </div>
  );
}

/** Tabs that pick one mode; the panels are rendered by the caller. */
export function Segmented<T extends string>({ label, value, options, onChange }: {
  label: string;
  value: T;
  options: { value: T; label: string; icon?: IconName }[];
  onChange: (v: T) => void;
}) {
  return (
    <div class="segmented" role="tablist" aria-label={label}>
      {options.map((o) => (
        <button
          key={o.value}
          type="button"
          role="tab"
          aria-selected={value === o.value}
          tabIndex={value === o.value ? 0 : -1}
          class={`seg${value === o.value ? " on" : ""}`}
          onClick={() => onChange(o.value)}
          onKeyDown={(e) => {
            const i = options.findIndex((x) => x.value === value);
            let j = -1;
            if (e.key === "ArrowRight") j = (i + 1) % options.length;
            if (e.key === "ArrowLeft") j = (i - 1 + options.length) % options.length;
            if (j >= 0) {
              e.preventDefault();
              onChange(options[j].value);
              const parent = (e.currentTarget as HTMLElement).parentElement;
              (parent?.children[j] as HTMLElement | undefined)?.focus();
            }
          }}
        >
          {o.icon && <Icon name={o.icon} />}
          {o.label}
        </button>
      ))}
    </div>
  );
}

export function Empty({ icon, title, children }: { icon: IconName; title: string; children?: ComponentChildren }) {
  return (
    <div class="empty">
      <div class="empty-icon"><Icon name={icon} size={22} /></div>
      <p class="empty-title">{title}</p>
      {children && <div class="empty-body">{children}</div>}
    </div>
  );
}

/** Copies text; the label reads "Copied" for 1.6 seconds. Clipboard failures are ignored. */
export function CopyButton({ text, label }: { text: string; label?: string }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => () => clearTimeout(timer.current), []);
  return (
    <button
      type="button"
      class={`btn btn-sm btn-ghost copy${copied ? " copied" : ""}`}
      aria-label={label ? (copied ? "Copied" : label) : undefined}
      onClick={async () => {
        try {
          await navigator.clipboard.writeText(text);
        } catch {
          /* copying is a convenience; the text stays selectable */
        }
        setCopied(true);
        clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), 1600);
      }}
    >
      <Icon name={copied ? "check" : "copy"} />
      {copied ? "Copied" : "Copy"}
    </button>
  );
}

export function ValidationPanel({ report, compact }: { report: Report; compact?: boolean }) {
  const errors = report.errors ?? [];
  const warnings = report.warnings ?? [];
  return (
    <section class={`card validation ${report.valid ? "is-valid" : "is-blocked"}${compact ? " compact" : ""}`} aria-label="Validation result">
      <div class="validation-head">
        <Badge tone={report.valid ? "ok" : "error"}>{report.valid ? "VALID" : "BLOCKED"}</Badge>
        <span class="vstat"><span class="muted">Estimated duration</span> <strong>{formatDuration(report.estimated_duration_ms)}</strong></span>
        <span class="vstat"><span class="muted">Estimated frames</span> <strong>{report.estimated_frames}</strong></span>
        <span class="vstat"><span class="muted">Errors</span> <strong>{errors.length}</strong></span>
        <span class="vstat"><span class="muted">Warnings</span> <strong>{warnings.length}</strong></span>
      </div>
      {errors.length > 0 && (
        <ul class="issue-list errors" aria-label="Errors">
          {errors.map((e, i) => <li key={i}>{e}</li>)}
        </ul>
      )}
      {warnings.length > 0 && (
        <ul class="issue-list warnings" aria-label="Warnings">
          {warnings.map((w, i) => <li key={i}>{w}</li>)}
        </ul>
      )}
    </section>
  );
}

/** Stands in for an editor while there is no storyboard: a hint to create one, or why it did not load. */
export function NoProject() {
  const studio = useStudio();
  if (studio.projectMissing) {
    return (
      <Card>
        <Empty icon="wand" title="No storyboard yet">
          <p>Create the starter storyboard in the workspace section first; its scenes show up here.</p>
          <Button variant="primary" icon="doctor" onClick={() => studio.go("workspace")}>Go to Doctor &amp; Workspace</Button>
        </Empty>
      </Card>
    );
  }
  return (
    <Card>
      <Empty icon="layers" title={studio.loading ? "Loading the project…" : "The project could not be loaded"}>
        {studio.projectError && <p>{studio.projectError}</p>}
      </Empty>
    </Card>
  );
}
