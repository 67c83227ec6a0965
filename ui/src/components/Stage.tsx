import { useState } from "preact/hooks";
import { api, errorText } from "../api";
import { captionFor, numberFrom, toggleFormat, toggleLocale, withCaption } from "../logic";
import { useStudio } from "../state";
import {
  CURSOR_STYLES, EXPORT_FORMATS, FPS_CHOICES, localeLabel, presetFor, SAMPLE_CAPTION, WINDOW_CHROMES,
} from "../tables";
import type { Action, ExportFile, Storyboard } from "../types";
import {
  Button, Card, Empty, Field, Icon, NoProject, NumberBox, Select, Switch, TextInput, ToggleGroup, ValidationPanel,
} from "./ui";

export function StageSection() {
  const studio = useStudio();
  const sb = studio.storyboard;
  const [previewLocale, setPreviewLocale] = useState("");
  if (!sb) return <NoProject />;
  const locales = sb.subtitles.locales ?? [];
  const pl = locales.includes(previewLocale) ? previewLocale : locales[0] ?? sb.project.default_locale ?? "en";

  return (
    <div class="stack">
      <div class="toolbar">
        <p class="lede">Style the stage around the page and write every caption in each locale you ship.</p>
        <div class="toolbar-actions">
          <Button
            variant="primary"
            icon="save"
            busy={studio.saving}
            disabled={studio.saving}
            onClick={() => void studio.saveStoryboard(sb, "Failed to save storyboard")}
          >
            Save Stage &amp; Captions
          </Button>
        </div>
      </div>
      <div class="stage-grid">
        <Card id="preview" headingLevel={2} title="Live Preview" class="preview-card"
          actions={
            locales.length > 1 ? (
              <Select
                label="Preview locale"
                value={pl}
                options={locales.map((l) => ({ value: l, label: localeLabel(l) }))}
                onChange={setPreviewLocale}
              />
            ) : undefined
          }
        >
          <StagePreview sb={sb} locale={pl} />
          <Swatches sb={sb} />
        </Card>
        <StageControls sb={sb} />
      </div>
      <LocaleToggles sb={sb} />
      <CaptionMatrix sb={sb} />
      <SubtitleExport sb={sb} />
      {studio.validation && !studio.validation.valid && <ValidationPanel report={studio.validation} />}
    </div>
  );
}

function firstCaption(sb: Storyboard): Action | undefined {
  for (const s of sb.scenes ?? []) for (const a of s.actions ?? []) if (a.type === "caption") return a;
  return undefined;
}

export function StagePreview({ sb, locale }: { sb: Storyboard; locale: string }) {
  const { vocab } = useStudio();
  const st = sb.stage;
  const preset = presetFor(vocab.stagePresets, st.preset);
  const pad = Math.max(12, Math.round((st.padding || 0) / 3));
  const radius = Math.min(24, Math.max(0, st.border_radius || 0));
  const chrome = st.window_chrome || "macos-dark";
  const dl = sb.project.default_locale || "en";
  const cap = firstCaption(sb);
  const text = (cap && (captionFor(cap, locale, dl) || captionFor(cap, dl, dl))) || SAMPLE_CAPTION;
  const aspect = vocab.aspects.includes(sb.output.aspect) ? sb.output.aspect : "16:9";
  const position = sb.subtitles.style?.position === "top" ? "top" : "bottom";
  return (
    <figure class="preview-wrap">
      <div
        class={`stage-preview aspect-${aspect.replace(":", "x")}`}
        style={{ background: preset.backdrop, padding: `${pad}px` }}
        data-preset={preset.id}
        role="img"
        aria-label={`Stage preview: ${preset.label} backdrop, ${chrome} window, ${aspect}`}
      >
        <div
          class={`win ${chrome === "macos-light" ? "win-light" : "win-dark"}${st.shadow?.enabled ? " win-shadow" : ""}`}
          style={{ borderRadius: `${radius}px` }}
        >
          {chrome !== "none" && (
            <div class="win-bar">
              {chrome !== "minimal" && (
                <span class="lights">
                  <i /> <i /> <i />
                </span>
              )}
              <span class="win-title">{st.window_title || sb.project.name}</span>
            </div>
          )}
          <div class="mock-page">
            <div class="mock-nav"><i /><i /><i /></div>
            <div class="mock-hero"><b /><span /><span class="short" /></div>
            <div class="mock-cards"><i /><i /><i /></div>
          </div>
        </div>
        {sb.subtitles.enabled && (
          <div class={`caption-pill pos-${position}`}>
            <span>{text}</span>
          </div>
        )}
      </div>
      <figcaption class="preview-foot">
        {aspect} · {sb.output.resolution} · {sb.output.fps} fps · cursor {st.cursor?.style || "macos-arrow"}
      </figcaption>
    </figure>
  );
}

function Swatches({ sb }: { sb: Storyboard }) {
  const { edit, vocab } = useStudio();
  const presets = vocab.stagePresets;
  const current = presetFor(presets, sb.stage.preset);
  return (
    <div class="field field-wide">
      <span class="field-label" id="swatch-label">Stage preset</span>
      <div class="swatches" role="group" aria-labelledby="swatch-label">
        {presets.map((p) => (
          <button
            key={p.id}
            type="button"
            class={`swatch${sb.stage.preset === p.id ? " on" : ""}`}
            aria-pressed={sb.stage.preset === p.id}
            onClick={() => edit((d) => { d.stage.preset = p.id; })}
          >
            <span class="swatch-fill" style={{ background: p.backdrop }} aria-hidden="true" />
            <span class="swatch-label">{p.label}</span>
          </button>
        ))}
      </div>
      {presets.length > 0 && sb.stage.preset !== current.id && (
        <div class="field-hint">Unknown preset “{sb.stage.preset}”: previewed as {current.label}.</div>
      )}
    </div>
  );
}

function StageControls({ sb }: { sb: Storyboard }) {
  const { edit: e, vocab } = useStudio();
  const formats = sb.output.formats ?? [];
  return (
    <Card id="controls" headingLevel={2} title="Stage & Output">
      <div class="form-grid two">
        <Select label="Aspect" value={sb.output.aspect} options={vocab.aspects} onChange={(v) => e((d) => { d.output.aspect = v; })} />
        <Select label="Resolution" value={sb.output.resolution} options={vocab.resolutions} onChange={(v) => e((d) => { d.output.resolution = v; })} />
        <Select label="Frame rate (fps)" value={sb.output.fps} options={FPS_CHOICES} onChange={(v) => e((d) => { d.output.fps = v; })} />
        <Select label="Window chrome" value={sb.stage.window_chrome} options={WINDOW_CHROMES} onChange={(v) => e((d) => { d.stage.window_chrome = v; })} />
        <RangeField label="Stage padding" value={sb.stage.padding} min={0} max={240} onChange={(v) => e((d) => { d.stage.padding = v; })} />
        <RangeField label="Border radius" value={sb.stage.border_radius} min={0} max={48} onChange={(v) => e((d) => { d.stage.border_radius = v; })} />
        <Select
          label="Cursor style"
          value={sb.stage.cursor?.style || "macos-arrow"}
          options={CURSOR_STYLES}
          onChange={(v) => e((d) => { d.stage.cursor = { ...d.stage.cursor, style: v }; })}
        />
        <TextInput label="Window title" value={sb.stage.window_title ?? ""} onInput={(v) => e((d) => { d.stage.window_title = v; })} />
        <ToggleGroup
          label="Output formats"
          items={vocab.formats.map((f) => ({ value: f, label: f.toUpperCase() }))}
          isOn={(f) => formats.includes(f)}
          onToggle={(f) => e((d) => { d.output.formats = toggleFormat(d.output.formats ?? [], f); })}
        />
        <div class="field field-wide">
          <Switch
            label="Burnt-in subtitles"
            checked={!!sb.subtitles.enabled}
            onChange={(v) => e((d) => { d.subtitles.enabled = v; })}
          />
        </div>
      </div>
    </Card>
  );
}

function RangeField({ label, value, min, max, onChange }: { label: string; value: number; min: number; max: number; onChange: (v: number) => void }) {
  return (
    <Field label={label}>
      {(id) => (
        <div class="range-row">
          <input id={id} type="range" min={min} max={max} step={1} value={value ?? 0} onInput={(ev) => onChange(numberFrom((ev.currentTarget as HTMLInputElement).value))} />
          <NumberBox class="range-num" ariaLabel={`${label} value`} min={min} max={max} value={value ?? 0} onInput={(v) => onChange(numberFrom(v))} />
        </div>
      )}
    </Field>
  );
}

function LocaleToggles({ sb }: { sb: Storyboard }) {
  const { edit, vocab } = useStudio();
  const locales = sb.subtitles.locales ?? [];
  const dl = sb.project.default_locale || "en";
  const order = vocab.locales.map((l) => l.code);
  return (
    <Card id="locales" headingLevel={2} title={`Subtitle Locales (${locales.length} of ${order.length})`}>
      <ToggleGroup
        label="Locales to produce"
        compact
        items={vocab.locales.map((l) => ({ value: l.code, label: l.label }))}
        isOn={(c) => locales.includes(c)}
        onToggle={(c) => edit((d) => { d.subtitles.locales = toggleLocale(d.subtitles.locales ?? [], c, dl, order); })}
      />
    </Card>
  );
}

function CaptionMatrix({ sb }: { sb: Storyboard }) {
  const studio = useStudio();
  const locales = sb.subtitles.locales ?? [];
  const dl = sb.project.default_locale || "en";
  const captions: { scene: number; action: number; title: string; a: Action }[] = [];
  (sb.scenes ?? []).forEach((s, si) =>
    (s.actions ?? []).forEach((a, ai) => {
      if (a.type === "caption") captions.push({ scene: si, action: ai, title: s.title || s.id, a });
    }),
  );
  return (
    <Card id="captions" headingLevel={2} title="Caption Matrix">
      {captions.length === 0 ? (
        <Empty icon="layers" title="No caption actions yet">
          <p>Add a caption action in the Scene Timeline, then write its text for every locale here.</p>
          <Button icon="layers" onClick={() => studio.go("timeline")}>Open Scene Timeline</Button>
        </Empty>
      ) : (
        <ol class="caption-cards">
          {captions.map((c, n) => (
            <li key={`${c.scene}-${c.action}`} class="caption-card">
              <div class="caption-head">
                <h3>Caption #{n + 1} · {c.title}</h3>
                <span class="muted">{c.a.duration_ms || 1800} ms</span>
              </div>
              <div class="caption-fields">
                {locales.map((l) => (
                  <Field key={l} label={localeLabel(l)}>
                    {(id) => (
                      <input
                        id={id}
                        class="input"
                        type="text"
                        lang={l}
                        value={captionFor(c.a, l, dl)}
                        onInput={(ev) => {
                          const v = (ev.currentTarget as HTMLInputElement).value;
                          studio.edit((d) => {
                            const acts = d.scenes?.[c.scene]?.actions;
                            if (acts?.[c.action]) acts[c.action] = withCaption(acts[c.action], l, dl, v);
                          });
                        }}
                      />
                    )}
                  </Field>
                ))}
              </div>
            </li>
          ))}
        </ol>
      )}
    </Card>
  );
}

function SubtitleExport({ sb }: { sb: Storyboard }) {
  const studio = useStudio();
  const [format, setFormat] = useState("ass");
  const [files, setFiles] = useState<ExportFile[] | null>(null);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const locales = sb.subtitles.locales ?? [];
  return (
    <Card id="export" headingLevel={2} title="Subtitle Export">
      <p class="muted">Writes one file per selected locale from the saved project file into out/subs.</p>
      <div class="append-row">
        <Select label="Format" value={format} options={EXPORT_FORMATS.map((f) => ({ value: f, label: f.toUpperCase() }))} onChange={setFormat} />
        <Button
          icon="download"
          busy={busy}
          disabled={busy}
          onClick={async () => {
            setBusy(true);
            setError("");
            try {
              const r = await api.exportSubtitles({
                source_path: studio.project?.path || "frim.yaml",
                locales,
                format,
                output_dir: "out/subs",
              });
              setFiles(r?.files ?? []);
            } catch (e) {
              setFiles(null);
              setError(errorText(e, "Subtitle export failed"));
            } finally {
              setBusy(false);
            }
          }}
        >
          Export Subtitles
        </Button>
      </div>
      {error && <p class="inline-error" role="alert">{error}</p>}
      {files && (
        <div class="export-result">
          <h3>Exported {files.length} subtitle file(s)</h3>
          <ul class="file-list">
            {files.map((f) => (
              <li key={f.path}>
                <Icon name="check" /> <span class="mono">[{f.locale}] {f.path} ({f.cue_count} cues)</span>
              </li>
            ))}
          </ul>
        </div>
      )}
    </Card>
  );
}
