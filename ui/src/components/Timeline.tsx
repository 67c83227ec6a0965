import { useState } from "preact/hooks";
import {
  actionSummary, captionFor, deepCopy, formatDuration, move, numberFrom, textString, timelineTrack, withCaption,
} from "../logic";
import { useStudio } from "../state";
import { PreviewStill } from "./Preview";
import {
  actionPreset, DEFAULT_APPEND_TYPE, DEFAULT_EASING, DEFAULT_TRANSITION_MS, HIGHLIGHT_STYLES, localeLabel, TRANSITIONS,
  WAIT_UNTIL, ZOOM_TARGETS,
} from "../tables";
import type { Action, Storyboard } from "../types";
import {
  Badge, Button, Card, Field, IconButton, NoProject, NumberBox, NumberInput, Segmented, Select, TextInput, ValidationPanel,
} from "./ui";

type Mode = "visual" | "yaml";

export function TimelineSection() {
  const studio = useStudio();
  const [mode, setMode] = useState<Mode>("visual");
  const [selected, setSelected] = useState(0);
  const sb = studio.storyboard;
  if (!sb) return <NoProject />;
  const scenes = sb.scenes ?? [];
  const sel = Math.min(selected, Math.max(0, scenes.length - 1));

  return (
    <div class="stack">
      <div class="toolbar">
        <Segmented
          label="Timeline mode"
          value={mode}
          options={[
            { value: "visual", label: "Visual Timeline", icon: "list" },
            { value: "yaml", label: "YAML Source", icon: "code" },
          ]}
          onChange={setMode}
        />
        <div class="toolbar-actions">
          {mode === "visual" ? (
            <Button
              variant="primary"
              icon="save"
              busy={studio.saving}
              disabled={studio.saving}
              onClick={() => void studio.saveStoryboard(sb, "Failed to save storyboard")}
            >
              Save Storyboard
            </Button>
          ) : (
            <>
              <Button icon="check" disabled={studio.saving} onClick={() => void studio.dryRun()}>
                Dry-run Validate
              </Button>
              <Button variant="primary" icon="save" busy={studio.saving} disabled={studio.saving} onClick={() => void studio.saveYaml()}>
                Save frim.yaml
              </Button>
            </>
          )}
        </div>
      </div>

      <Track sb={sb} onPick={(s) => { setSelected(s); setMode("visual"); }} />
      <PreviewStill sb={sb} />

      {mode === "visual" ? (
        <div class="timeline-grid">
          <SceneList sb={sb} selected={sel} onSelect={setSelected} />
          {scenes[sel] && <SceneEditor sb={sb} index={sel} />}
        </div>
      ) : (
        <Card id="yaml" headingLevel={2} title="YAML Source">
          <Field label={`Project file · ${studio.project?.path || "frim.yaml"}`} wide>
            {(id) => (
              <textarea
                id={id}
                class="input code-area mono"
                rows={24}
                spellcheck={false}
                value={studio.yaml}
                onInput={(e) => studio.setYaml((e.currentTarget as HTMLTextAreaElement).value)}
              />
            )}
          </Field>
          <p class="field-hint">
            The YAML view and the visual editor meet at the file: saving either one reloads both from disk.
          </p>
        </Card>
      )}

      {studio.validation && <ValidationPanel report={studio.validation} />}
    </div>
  );
}

function Track({ sb, onPick }: { sb: Storyboard; onPick: (scene: number) => void }) {
  const { validation, go } = useStudio();
  const { blocks, total } = timelineTrack(sb);
  const est = validation ? validation.estimated_duration_ms : total;
  return (
    <Card
      id="track"
      headingLevel={2}
      title="Timeline"
      actions={<span class="track-est">Est. {formatDuration(est)} · {blocks.length} steps</span>}
    >
      {blocks.length === 0 ? (
        <p class="muted">No actions yet. Append one to the selected scene below.</p>
      ) : (
        <ol class="track" aria-label="Timeline track">
          {blocks.map((b) => (
            <li
              key={b.key}
              class={`block tone-${b.tone}`}
              style={{ flexGrow: b.length, minWidth: `${b.minWidth}px` }}
            >
              <button
                type="button"
                class="block-btn"
                title={`${b.action.type}: ${actionSummary(b.action)} · ${formatDuration(b.length)}`}
                onClick={() => (b.card ? go("stage") : onPick(b.scene))}
              >
                <span class="block-type">{b.action.type}</span>
                <span class="block-sum">{actionSummary(b.action)}</span>
              </button>
            </li>
          ))}
        </ol>
      )}
      <div class="track-legend" aria-hidden="true">
        <span><i class="dot tone-caption" /> caption</span>
        <span><i class="dot tone-camera" /> zoom &amp; highlight</span>
        <span><i class="dot tone-neutral" /> page actions</span>
        <span><i class="dot tone-card" /> title cards</span>
        <span><i class="dot tone-transition" /> fades</span>
      </div>
    </Card>
  );
}

function SceneList({ sb, selected, onSelect }: { sb: Storyboard; selected: number; onSelect: (i: number) => void }) {
  const { edit } = useStudio();
  const scenes = sb.scenes ?? [];
  const setScenes = (fn: (s: NonNullable<Storyboard["scenes"]>) => NonNullable<Storyboard["scenes"]>) =>
    edit((d) => {
      d.scenes = fn(d.scenes ?? []);
    });
  return (
    <Card
      id="scenes"
      headingLevel={2}
      title={`Scenes (${scenes.length})`}
      class="scene-list"
      actions={
        <Button
          small
          icon="plus"
          onClick={() => {
            const n = scenes.length + 1;
            setScenes((s) => [...s, { id: `scene-${n}`, title: `Scene ${n}`, actions: [actionPreset("wait")] }]);
            onSelect(n - 1);
          }}
        >
          Add Scene
        </Button>
      }
    >
      <ol class="scenes">
        {scenes.map((s, i) => (
          <li key={i} class={`scene-item${i === selected ? " selected" : ""}`}>
            <button type="button" class="scene-pick" aria-pressed={i === selected} onClick={() => onSelect(i)}>
              <span class="scene-num">{i + 1}</span>
              <span class="scene-text">
                <span class="scene-title">{s.title || s.id || "Untitled scene"}</span>
                <span class="scene-meta mono">{s.id} · {(s.actions ?? []).length} action(s)</span>
              </span>
            </button>
            <div class="row-tools">
              <IconButton
                icon="up"
                label={`Move scene ${i + 1} up`}
                disabled={i === 0}
                onClick={() => { setScenes((l) => move(l, i, -1)); if (selected === i) onSelect(i - 1); }}
              />
              <IconButton
                icon="down"
                label={`Move scene ${i + 1} down`}
                disabled={i === scenes.length - 1}
                onClick={() => { setScenes((l) => move(l, i, 1)); if (selected === i) onSelect(i + 1); }}
              />
              <IconButton
                icon="trash"
                label={scenes.length <= 1 ? "The last scene cannot be deleted" : `Delete scene ${i + 1}`}
                disabled={scenes.length <= 1}
                onClick={() => {
                  if (scenes.length <= 1) return;
                  setScenes((l) => l.filter((_, j) => j !== i));
                  if (selected >= i && selected > 0) onSelect(selected - 1);
                }}
              />
            </div>
          </li>
        ))}
      </ol>
    </Card>
  );
}

function SceneEditor({ sb, index }: { sb: Storyboard; index: number }) {
  const { edit, vocab } = useStudio();
  const [appendType, setAppendType] = useState(DEFAULT_APPEND_TYPE);
  const scene = (sb.scenes ?? [])[index];
  const actions = scene.actions ?? [];
  const editScene = (fn: (s: NonNullable<Storyboard["scenes"]>[number]) => void) =>
    edit((d) => {
      const s = d.scenes?.[index];
      if (s) fn(s);
    });
  const setActions = (fn: (a: Action[]) => Action[]) => editScene((s) => { s.actions = fn(s.actions ?? []); });
  const dl = sb.project.default_locale || "en";

  return (
    <Card id="scene-editor" headingLevel={2} title={`Scene ${index + 1} · ${scene.title || scene.id}`} class="scene-editor">
      <div class="form-grid two">
        <TextInput label="Scene id" value={scene.id} mono onInput={(v) => editScene((s) => { s.id = v; })} />
        <TextInput label="Scene title" value={scene.title} onInput={(v) => editScene((s) => { s.title = v; })} />
        <Select
          label="Transition in"
          value={scene.transition === "fade" ? "fade" : ""}
          options={TRANSITIONS}
          hint={index === 0 && scene.transition === "fade" ? "The first scene has nothing before it: it starts with a cut." : undefined}
          onChange={(v) => editScene((s) => {
            s.transition = v || undefined;
            if (!v) s.transition_ms = undefined;
          })}
        />
        {scene.transition === "fade" && (
          <NumberInput
            label="Fade length (ms)"
            value={scene.transition_ms || DEFAULT_TRANSITION_MS}
            min={1}
            max={5000}
            step={50}
            onInput={(v) => editScene((s) => { s.transition_ms = numberFrom(v, DEFAULT_TRANSITION_MS); })}
          />
        )}
      </div>
      <div class="append-row">
        <Select
          label="Action type"
          value={appendType}
          options={vocab.actionKinds.map((k) => ({ value: k.type, label: k.label }))}
          onChange={setAppendType}
        />
        <Button
          icon="plus"
          variant="primary"
          onClick={() => setActions((a) => [...a, actionPreset(appendType)])}
        >
          Append Action
        </Button>
      </div>
      {actions.length === 0 && <p class="muted">This scene has no actions yet.</p>}
      <ol class="actions">
        {actions.map((a, i) => (
          <li key={`${index}-${i}`} class={`action-card type-${a.type}`}>
            <div class="action-head">
              <span class="action-num">{i + 1}</span>
              <Badge tone={a.type === "caption" ? "accent" : a.type === "zoom" || a.type === "highlight" ? "warn" : "neutral"}>{a.type}</Badge>
              <span class="action-sum" title={actionSummary(a)}>{actionSummary(a)}</span>
              <div class="row-tools">
                <IconButton icon="up" label={`Move action ${i + 1} up`} disabled={i === 0} onClick={() => setActions((l) => move(l, i, -1))} />
                <IconButton icon="down" label={`Move action ${i + 1} down`} disabled={i === actions.length - 1} onClick={() => setActions((l) => move(l, i, 1))} />
                <IconButton
                  icon="copy"
                  label={`Duplicate action ${i + 1}`}
                  onClick={() => setActions((l) => [...l.slice(0, i + 1), deepCopy(l[i]), ...l.slice(i + 1)])}
                />
                <IconButton icon="trash" label={`Delete action ${i + 1}`} onClick={() => setActions((l) => l.filter((_, j) => j !== i))} />
              </div>
            </div>
            <ActionFields
              action={a}
              defaultLocale={dl}
              onChange={(fn) => setActions((l) => l.map((x, j) => (j === i ? fn({ ...x }) : x)))}
            />
          </li>
        ))}
      </ol>
    </Card>
  );
}

const SELECTOR_TYPES = ["click", "move", "hover", "type", "highlight"];

function ActionFields({ action: a, defaultLocale, onChange }: { action: Action; defaultLocale: string; onChange: (fn: (a: Action) => Action) => void }) {
  const { easings } = useStudio().vocab;
  const set = <K extends keyof Action>(key: K, value: Action[K]) => onChange((x) => ({ ...x, [key]: value }));
  const showSelector = SELECTOR_TYPES.includes(a.type) || (a.type === "zoom" && (a.target || "cursor") === "selector");
  return (
    <div class="form-grid action-fields">
      {a.type === "goto" && (
        <>
          <TextInput label="URL" value={a.url ?? ""} mono wide onInput={(v) => set("url", v)} />
          <Select label="Wait until" value={a.wait_until || "load"} options={WAIT_UNTIL} onChange={(v) => set("wait_until", v)} />
        </>
      )}
      {a.type === "zoom" && (
        <Select label="Target" value={a.target || "cursor"} options={ZOOM_TARGETS} onChange={(v) => set("target", v)} />
      )}
      {showSelector && <TextInput label="CSS selector" value={a.selector ?? ""} mono onInput={(v) => set("selector", v)} />}
      {a.type === "type" && <TextInput label="Typed text" value={textString(a.text)} onInput={(v) => set("text", v)} />}
      {a.type === "zoom" && a.target !== "reset" && (
        <Field label="Scale">
          {(id) => (
            <div class="range-row">
              <input
                id={id}
                type="range"
                min={1}
                max={3}
                step={0.05}
                value={a.scale || 1.4}
                onInput={(e) => set("scale", numberFrom((e.currentTarget as HTMLInputElement).value, 1.4))}
              />
              <NumberBox
                class="range-num"
                ariaLabel="Scale value"
                min={1}
                max={3}
                step={0.05}
                value={a.scale || 1.4}
                onInput={(v) => set("scale", numberFrom(v, 1.4))}
              />
            </div>
          )}
        </Field>
      )}
      {(a.type === "zoom" || a.type === "move" || a.type === "scroll") && (
        <Select label="Easing" value={a.easing || DEFAULT_EASING} options={easings} onChange={(v) => set("easing", v)} />
      )}
      {a.type === "highlight" && (
        <>
          <Select label="Style" value={a.style || "ring"} options={HIGHLIGHT_STYLES} onChange={(v) => set("style", v)} />
          <Field label="Colour">
            {(id) => (
              <div class="color-row">
                <span class="swatch-dot" style={{ background: a.color || "#38bdf8" }} aria-hidden="true" />
                <input id={id} class="input mono" type="text" value={a.color || "#38bdf8"} onInput={(e) => set("color", (e.currentTarget as HTMLInputElement).value)} />
              </div>
            )}
          </Field>
        </>
      )}
      {a.type === "scroll" && (
        <NumberInput label="Scroll distance (delta_y, px)" value={a.delta_y || 360} step={10} onInput={(v) => set("delta_y", numberFrom(v))} />
      )}
      {a.type === "wait" && (
        <NumberInput label="Wait (ms)" value={a.ms ?? 500} min={0} max={60000} step={50} onInput={(v) => set("ms", numberFrom(v))} />
      )}
      {a.type !== "goto" && (
        <NumberInput label="Duration (ms)" value={a.duration_ms ?? 600} min={0} max={120000} step={50} onInput={(v) => set("duration_ms", numberFrom(v))} />
      )}
      {a.type === "caption" && (
        <Field label={`Caption · ${localeLabel(defaultLocale)}`} wide>
          {(id) => (
            <textarea
              id={id}
              class="input"
              rows={2}
              value={captionFor(a, defaultLocale, defaultLocale)}
              onInput={(e) => {
                const v = (e.currentTarget as HTMLTextAreaElement).value;
                onChange((x) => withCaption(x, defaultLocale, defaultLocale, v));
              }}
            />
          )}
        </Field>
      )}
    </div>
  );
}
