import { useState } from "preact/hooks";
import { api, assetURL, errorText } from "../api";
import {
  backdropCSS, BACKGROUND_TYPES, BOX_STYLES, captionFor, cardLengths, colorList, deviceFrame, LOGO_POSITIONS, logoPlacement,
  musicVolume, numberFrom, shadowCSS, shadowOn, textString, toggleFormat, toggleLocale, withCaption,
} from "../logic";
import { useStudio } from "../state";
import {
  CURSOR_STYLES, DEVICES, EXPORT_FORMATS, FPS_CHOICES, localeLabel, presetFor, SAMPLE_CAPTION, WINDOW_CHROMES,
} from "../tables";
import type { Action, ExportFile, Storyboard } from "../types";
import {
  Button, Card, Empty, Field, Icon, NoProject, NumberBox, NumberInput, Segmented, Select, Switch, TextInput, ToggleGroup,
  ValidationPanel,
} from "./ui";

export function StageSection() {
  const studio = useStudio();
  const sb = studio.storyboard;
  const [previewLocale, setPreviewLocale] = useState("");
  const [shot, setShot] = useState<PreviewShot>("scene");
  if (!sb) return <NoProject />;
  const locales = sb.subtitles.locales ?? [];
  const pl = locales.includes(previewLocale) ? previewLocale : locales[0] ?? sb.project.default_locale ?? "en";
  const cards = cardLengths(sb);
  const shots: { value: PreviewShot; label: string }[] = [{ value: "scene", label: "Scene" }];
  if (cards.intro > 0) shots.push({ value: "intro", label: "Intro card" });
  if (cards.outro > 0) shots.push({ value: "outro", label: "Outro card" });
  const view = shots.some((o) => o.value === shot) ? shot : "scene";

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
          {shots.length > 1 && <Segmented label="Preview shot" value={view} options={shots} onChange={setShot} />}
          <StagePreview sb={sb} locale={pl} shot={view} />
          <Swatches sb={sb} />
        </Card>
        <StageControls sb={sb} />
      </div>
      <LookControls sb={sb} />
      <LocaleToggles sb={sb} />
      <CaptionMatrix sb={sb} />
      <SubtitleExport sb={sb} />
      {studio.validation && !studio.validation.valid && <ValidationPanel report={studio.validation} />}
    </div>
  );
}

/** The text of the first type action, for the keystroke label of the preview. */
function firstTyped(sb: Storyboard): string {
  for (const s of sb.scenes ?? []) for (const a of s.actions ?? []) if (a.type === "type") return textString(a.text);
  return "";
}

function firstCaption(sb: Storyboard): Action | undefined {
  for (const s of sb.scenes ?? []) for (const a of s.actions ?? []) if (a.type === "caption") return a;
  return undefined;
}

type PreviewShot = "scene" | "intro" | "outro";

// The preview is drawn at about a third of 1080 lines.
const PREVIEW_SCALE = 1 / 3;

/** What the render draws, in miniature: backdrop, shadow, window, logo, caption box and font, title cards. */
export function StagePreview({ sb, locale, shot = "scene" }: { sb: Storyboard; locale: string; shot?: PreviewShot }) {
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
  const [aw, ah] = aspect.split(":").map(Number);
  const position = sb.subtitles.style?.position === "top" ? "top" : "bottom";
  const style = sb.subtitles.style ?? ({} as Storyboard["subtitles"]["style"]);
  const box = BOX_STYLES.includes(style.box_style) ? style.box_style : "pill";
  const family = style.font_family?.trim() ? `"${style.font_family.trim().replace(/["\\]/g, "")}", sans-serif` : undefined;
  const logo = logoPlacement(sb);
  // Percentages of the frame's height, written as shares of its width where CSS measures that way.
  const ofHeight = (pct: number) => `${(pct * ah) / aw}%`;
  const padding = [pad, pad, pad, pad].map((p) => `${p}px`);
  // The window gives way to the logo: its band is at least the logo and its margins, 10 % of the height.
  if (logo) padding[logo.top ? 0 : 2] = `max(${pad}px, ${ofHeight(10)})`;
  const card = shot === "intro" ? st.brand?.intro_text : shot === "outro" ? st.brand?.outro_text : undefined;
  const device = deviceFrame(sb);
  const mockPage = (
    <div class="mock-page">
      <div class="mock-nav"><i /><i /><i /></div>
      <div class="mock-hero"><b /><span /><span class="short" /></div>
      <div class="mock-cards"><i /><i /><i /></div>
    </div>
  );
  const pct = (v: number, of: number) => `${(v / of) * 100}%`;
  return (
    <figure class="preview-wrap">
      <div
        class={`stage-preview aspect-${aspect.replace(":", "x")}${st.preset === "obsidian-grid" ? " with-grid" : ""}`}
        style={{ background: backdropCSS(sb, assetURL), padding: padding.join(" "), "--grid": `${(48 / 1920) * 100}%` } as Record<string, string>}
        data-preset={preset.id}
        data-backdrop={st.background?.type || "linear-gradient"}
        role="img"
        aria-label={`Stage preview: ${preset.label} backdrop, ${chrome} window, ${aspect}${card !== undefined ? `, ${shot} card` : ""}`}
      >
        {card !== undefined ? (
          <div class="title-card" style={{ fontFamily: family }}>
            {card.split("\n").map((line, i) => <span key={i}>{line}</span>)}
          </div>
        ) : device ? (
          <div class="device-fit">
            <div
              class={`device device-${device.chrome} ${device.light ? "device-light" : "device-dark"}`}
              data-device={device.chrome}
              style={{
                "--body-ratio": `${device.bodyW / device.bodyH}`,
                aspectRatio: `${device.bodyW} / ${device.bodyH}`,
                borderRadius: `${pct(device.radius, device.bodyW)} / ${pct(device.radius, device.bodyH)}`,
                boxShadow: shadowCSS(sb, PREVIEW_SCALE),
              } as Record<string, string>}
            >
              {device.camera && (
                <i
                  class="device-camera"
                  style={device.camera === "top"
                    ? { left: "50%", top: pct(device.bezel / 2, device.bodyH) }
                    : { left: pct(device.bezel / 2, device.bodyW), top: "50%" }}
                />
              )}
              <div
                class="device-screen"
                style={{
                  left: pct(device.bezel, device.bodyW),
                  top: pct(device.bezel, device.bodyH),
                  width: pct(device.screenW, device.bodyW),
                  height: pct(device.screenH, device.bodyH),
                  borderRadius: `${pct(Math.max(0, device.radius - device.bezel), device.screenW)} / ${pct(Math.max(0, device.radius - device.bezel), device.screenH)}`,
                }}
              >
                {mockPage}
              </div>
            </div>
          </div>
        ) : (
          <div
            class={`win ${chrome === "macos-light" ? "win-light" : "win-dark"}${shadowOn(sb) ? " win-shadow" : ""}`}
            style={{ borderRadius: `${radius}px`, boxShadow: shadowCSS(sb, PREVIEW_SCALE) }}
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
            {mockPage}
          </div>
        )}
        {logo && (
          <img
            class={`brand-logo logo-${logo.position}`}
            src={assetURL(st.brand!.logo_path!.trim())}
            alt="Brand logo"
            style={{
              [logo.top ? "top" : "bottom"]: "2%",
              [logo.left ? "left" : "right"]: ofHeight(2),
            }}
          />
        )}
        {st.keystrokes && card === undefined && (
          <div class={`keys-label${sb.subtitles.enabled && position === "bottom" ? " over-caption" : ""}`} aria-label="Keystroke overlay">
            {(firstTyped(sb) || "hello").slice(-32)}
          </div>
        )}
        {sb.subtitles.enabled && card === undefined && (
          <div class={`caption-pill box-${box} pos-${position}`} style={{ fontFamily: family }}>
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
            onClick={() =>
              edit((d) => {
                d.stage.preset = p.id;
                // Colours of the background replace every preset's palette: a preset picked
                // here is meant to be seen, so they go (the custom preset keeps them).
                if (p.id !== "custom" && d.stage.background?.colors?.length) d.stage.background.colors = [];
              })
            }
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
        <Select
          label="Device"
          value={DEVICES.some((x) => x.value === (sb.browser.device ?? "")) ? sb.browser.device ?? "" : ""}
          options={DEVICES.map((x) => ({ value: x.value, label: x.label }))}
          hint="Phones and tablets get touch, a mobile user agent and taps for clicks."
          onChange={(v) => e((d) => {
            // A device brings its own screen: its viewport and scale factor.
            const dev = DEVICES.find((x) => x.value === v) ?? DEVICES[0];
            d.browser.device = v || undefined;
            d.browser.viewport = { width: dev.width, height: dev.height };
            d.browser.device_scale_factor = dev.scale;
          })}
        />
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
            label="Keystroke overlay"
            checked={!!sb.stage.keystrokes}
            hint="Shows what type actions type, near the bottom of the stage."
            onChange={(v) => e((d) => { d.stage.keystrokes = v || undefined; })}
          />
        </div>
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

function LookControls({ sb }: { sb: Storyboard }) {
  const { edit: e, doctor } = useStudio();
  const bg = sb.stage.background ?? {};
  const shadow = sb.stage.shadow ?? {};
  const brand = sb.stage.brand ?? {};
  const style = sb.subtitles.style;
  const bgm = sb.audio?.bgm ?? {};
  const type = BACKGROUND_TYPES.includes(bg.type ?? "") ? bg.type! : "linear-gradient";
  const faces = doctor?.faces;
  const face = faces?.[sb.project.default_locale || "en"];
  return (
    <Card id="look" headingLevel={2} title="Backdrop, Brand & Music">
      <div class="form-grid two">
        <Select
          label="Backdrop"
          value={type}
          options={BACKGROUND_TYPES}
          onChange={(v) => e((d) => { d.stage.background = { ...d.stage.background, type: v }; })}
        />
        <TextInput
          label="Backdrop colours"
          value={(bg.colors ?? []).join(", ")}
          placeholder="the preset's"
          mono
          onInput={(v) => e((d) => { d.stage.background = { ...d.stage.background, colors: colorList(v) }; })}
        />
        {type === "linear-gradient" && (
          <NumberInput
            label="Gradient angle"
            value={bg.angle ?? 0}
            min={0}
            max={360}
            onInput={(v) => e((d) => { d.stage.background = { ...d.stage.background, angle: numberFrom(v) }; })}
          />
        )}
        {type === "image" && (
          <TextInput
            label="Backdrop image"
            value={bg.image_path ?? ""}
            placeholder="backdrop.jpg"
            mono
            onInput={(v) => e((d) => { d.stage.background = { ...d.stage.background, image_path: v }; })}
          />
        )}
        <div class="field field-wide">
          <Switch
            label="Window shadow"
            checked={shadowOn(sb)}
            onChange={(v) => e((d) => { d.stage.shadow = { ...d.stage.shadow, enabled: v }; })}
          />
        </div>
        <NumberInput
          label="Shadow blur"
          value={shadow.blur ?? 0}
          min={0}
          max={200}
          hint="Pixels at 1080 lines; 0 keeps the classic shadow."
          onInput={(v) => e((d) => { d.stage.shadow = { ...d.stage.shadow, blur: numberFrom(v) }; })}
        />
        <NumberInput
          label="Shadow opacity"
          value={shadow.opacity ?? 0}
          min={0}
          max={1}
          step={0.05}
          onInput={(v) => e((d) => { d.stage.shadow = { ...d.stage.shadow, opacity: numberFrom(v) }; })}
        />
        <TextInput
          label="Logo"
          value={brand.logo_path ?? ""}
          placeholder="logo.png"
          mono
          onInput={(v) => e((d) => { d.stage.brand = { ...d.stage.brand, logo_path: v }; })}
        />
        <Select
          label="Logo position"
          value={LOGO_POSITIONS.includes(brand.logo_position ?? "") ? brand.logo_position! : "bottom-right"}
          options={LOGO_POSITIONS}
          onChange={(v) => e((d) => { d.stage.brand = { ...d.stage.brand, logo_position: v }; })}
        />
        <TextInput
          label="Intro card text"
          value={brand.intro_text ?? ""}
          onInput={(v) => e((d) => { d.stage.brand = { ...d.stage.brand, intro_text: v }; })}
        />
        <NumberInput
          label="Intro card (ms)"
          value={brand.intro_duration_ms ?? 0}
          min={0}
          max={120000}
          hint="0 is 2000 ms when there is text."
          onInput={(v) => e((d) => { d.stage.brand = { ...d.stage.brand, intro_duration_ms: numberFrom(v) }; })}
        />
        <TextInput
          label="Outro card text"
          value={brand.outro_text ?? ""}
          onInput={(v) => e((d) => { d.stage.brand = { ...d.stage.brand, outro_text: v }; })}
        />
        <NumberInput
          label="Outro card (ms)"
          value={brand.outro_duration_ms ?? 0}
          min={0}
          max={120000}
          onInput={(v) => e((d) => { d.stage.brand = { ...d.stage.brand, outro_duration_ms: numberFrom(v) }; })}
        />
        <TextInput
          label="Caption font family"
          value={style.font_family ?? ""}
          placeholder="each locale's default"
          hint={face ? `The ${sb.project.default_locale || "en"} captions now use ${face.family || "the built-in font"}.` : undefined}
          onInput={(v) => e((d) => { d.subtitles.style = { ...d.subtitles.style, font_family: v }; })}
        />
        <Select
          label="Caption box"
          value={BOX_STYLES.includes(style.box_style) ? style.box_style : "pill"}
          options={BOX_STYLES}
          onChange={(v) => e((d) => { d.subtitles.style = { ...d.subtitles.style, box_style: v }; })}
        />
        <TextInput
          label="Music"
          value={bgm.path ?? ""}
          placeholder="music.mp3"
          mono
          onInput={(v) => e((d) => { d.audio = { ...d.audio, bgm: { ...d.audio?.bgm, path: v } }; })}
        />
        <NumberInput
          label="Music volume"
          value={musicVolume(sb)}
          min={0}
          max={1}
          step={0.05}
          hint="Under a voice-over the music ducks."
          onInput={(v) => e((d) => { d.audio = { ...d.audio, bgm: { ...d.audio?.bgm, volume: numberFrom(v) } }; })}
        />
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
