// Pure helpers behind the studio's views: formatting, the timeline estimate,
// action summaries, the starter storyboard and the small editing rules.
import { DEFAULT_TRANSITION_MS } from "./tables";
import type { Action, Job, Progress, Storyboard } from "./types";

/** Milliseconds as seconds with one decimal. */
// The studio's answer when the project file is simply not there yet (the starter form's
// cue); any other failure to read it is worth showing.
export function projectFileMissing(error: string): boolean {
  return error.endsWith(": no such file (frim init writes a starter)");
}

export function formatDuration(ms: number | undefined | null): string {
  if (!ms || !(ms > 0)) return "0.0s";
  return `${(ms / 1000).toFixed(1)}s`;
}

/** A byte count in B, KB, MB or GB, stepping by 1024. */
export function formatBytes(n: number | undefined | null): string {
  if (!n || !(n > 0)) return "0 B";
  const units = ["B", "KB", "MB", "GB"];
  let v = n;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return i === 0 ? `${Math.round(v)} B` : `${v.toFixed(1)} ${units[i]}`;
}

/**
 * The percentage a job card shows. The engine reports fractions (0..1) while
 * running and the queue writes 100 when done, so small values are scaled up.
 */
export function jobPercent(status: string, progress: Progress | undefined): number {
  if (status === "done") return 100;
  let p = typeof progress?.percent === "number" && Number.isFinite(progress.percent) ? progress.percent : 0;
  if (p <= 1) p *= 100;
  return Math.min(100, Math.max(0, Math.round(p)));
}

export const isActive = (j: Job) => j.status === "queued" || j.status === "running";

/** The last element of a path, split at "/" or "\". */
export function baseName(path: string): string {
  const parts = path.split(/[/\\]/);
  return parts[parts.length - 1] ?? path;
}

/** Text of an action as a string: strings as they are, numbers in decimal, anything else empty. */
export function textString(text: unknown): string {
  if (typeof text === "string") return text;
  if (typeof text === "number" && Number.isFinite(text)) return String(text);
  return "";
}

/** Text of an action as a locale map, or null when it is not a map. */
export function textMap(text: unknown): Record<string, string> | null {
  if (!text || typeof text !== "object" || Array.isArray(text)) return null;
  const out: Record<string, string> = {};
  for (const [k, v] of Object.entries(text as Record<string, unknown>)) {
    out[k] = typeof v === "string" ? v : v === null || v === undefined ? "" : String(v);
  }
  return out;
}

/** The caption text shown for a locale: the map's entry, or a plain text for the default locale. */
export function captionFor(a: Action, locale: string, defaultLocale: string): string {
  const m = textMap(a.text);
  if (m) return m[locale] ?? "";
  return locale === defaultLocale ? textString(a.text) : "";
}

/** Sets one locale's caption text; a plain text becomes the default locale's entry of a new map. */
export function withCaption(a: Action, locale: string, defaultLocale: string, value: string): Action {
  const m = textMap(a.text);
  if (m) return { ...a, text: { ...m, [locale]: value } };
  const plain = textString(a.text);
  if (locale === defaultLocale && typeof a.text === "string") return { ...a, text: value };
  const next: Record<string, string> = {};
  if (plain !== "") next[defaultLocale] = plain;
  next[locale] = value;
  return { ...a, text: next };
}

/** Expected length of one action on the timeline track, in milliseconds. */
export function actionLength(a: Action): number {
  if (a.type === "wait") return typeof a.ms === "number" && a.ms ? a.ms : 500;
  if (typeof a.duration_ms === "number" && a.duration_ms > 0) return a.duration_ms;
  if (a.type === "goto") return 800;
  if (a.type === "type") {
    const chars = typeof a.text === "string" ? [...a.text].length : 8;
    const delay = typeof a.delay_ms === "number" && a.delay_ms ? a.delay_ms : 45;
    return Math.max(400, chars * delay);
  }
  return 500;
}

export interface TrackBlock {
  key: string;
  scene: number;
  index: number;
  action: Action;
  length: number;
  minWidth: number;
  tone: "caption" | "camera" | "neutral" | "card" | "transition";
  /** A title card of the brand rather than an action; scene and index are -1 then. */
  card?: "intro" | "outro";
}

/** A title card's length: its duration, or 2000 ms, when its text is not blank; else 0. */
export function cardLength(text: unknown, ms: unknown): number {
  if (typeof text !== "string" || text.trim() === "") return 0;
  return typeof ms === "number" && ms > 0 ? ms : 2000;
}

/** The intro and outro cards' lengths, as the render plans them. */
export function cardLengths(sb: Storyboard | null): { intro: number; outro: number } {
  const b = sb?.stage?.brand ?? {};
  return { intro: cardLength(b.intro_text, b.intro_duration_ms), outro: cardLength(b.outro_text, b.outro_duration_ms) };
}

/** How long scene `index` fades in, as the render plans it: 0 for a cut and for the first scene. */
export function transitionLength(sb: Storyboard | null, index: number): number {
  const s = sb?.scenes?.[index];
  if (!s || index === 0 || s.transition !== "fade") return 0;
  const ms = s.transition_ms;
  if (typeof ms === "number" && ms < 0) return 0;
  return typeof ms === "number" && ms > 0 ? ms : DEFAULT_TRANSITION_MS;
}

export function timelineTrack(sb: Storyboard | null): { blocks: TrackBlock[]; total: number } {
  const blocks: TrackBlock[] = [];
  const cards = cardLengths(sb);
  const card = (which: "intro" | "outro", length: number, text: string | undefined) =>
    blocks.push({ key: which, scene: -1, index: -1, action: { type: which, text }, length, minWidth: 0, tone: "card", card: which });
  if (cards.intro > 0) card("intro", cards.intro, sb?.stage?.brand?.intro_text);
  let total = cards.intro + cards.outro;
  (sb?.scenes ?? []).forEach((s, si) => {
    const fade = transitionLength(sb, si);
    if (fade > 0) {
      total += fade;
      blocks.push({ key: `${si}-fade`, scene: si, index: -1, action: { type: "fade" }, length: fade, minWidth: 0, tone: "transition" });
    }
    (s.actions ?? []).forEach((a, ai) => {
      const length = actionLength(a);
      total += length;
      blocks.push({
        key: `${si}-${ai}`,
        scene: si,
        index: ai,
        action: a,
        length,
        minWidth: 0,
        tone: a.type === "caption" ? "caption" : a.type === "zoom" || a.type === "highlight" ? "camera" : "neutral",
      });
    });
  });
  if (cards.outro > 0) card("outro", cards.outro, sb?.stage?.brand?.outro_text);
  for (const b of blocks) b.minWidth = Math.min(180, 4 * Math.max(8, Math.round((b.length * 100) / Math.max(1, total))));
  return { blocks, total };
}

/** One line that tells what an action does, for blocks and cards. */
export function actionSummary(a: Action): string {
  switch (a.type) {
    case "goto":
      return a.url ?? "";
    case "click":
    case "move":
    case "hover":
      return a.selector || "(selector)";
    case "type":
      return `${a.selector || "input"} ← "${textString(a.text)}"`;
    case "zoom": {
      let s = a.target || "cursor";
      if (a.scale) s += ` ×${a.scale}`;
      if (a.selector) s += ` (${a.selector})`;
      return s;
    }
    case "highlight":
      return `${a.style || "ring"} ${a.selector ?? ""}`.trim();
    case "caption": {
      const m = textMap(a.text);
      const texts = m ? Object.values(m) : [textString(a.text)];
      const n = m ? Object.keys(m).length : texts[0] ? 1 : 0;
      return `${n} locale(s): ${texts[0] ?? ""}`;
    }
    case "scroll":
      return `Δy ${a.delta_y || 300}px`;
    case "wait":
      return `${a.ms || 500} ms`;
    case "intro":
    case "outro":
      return textString(a.text);
    case "fade":
      return "crossfade from the scene before";
    default:
      return "";
  }
}

/** Lower-case slug: runs of anything but a-z and 0-9 become one "-", trimmed at both ends. */
export function slugify(name: string): string {
  return name
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "");
}

export interface StarterInput {
  name: string;
  url: string;
  aspect: string;
  preset: string;
  locale: string;
}

/** The whole first storyboard the workspace form creates. */
export function starterStoryboard(f: StarterInput): Storyboard {
  const name = f.name.trim() || "Product Demo";
  const slug = slugify(name) || "product-demo";
  const url = f.url.trim() || "http://127.0.0.1:4173/";
  const locale = f.locale || "en";
  return {
    version: 1,
    project: { name, slug, default_locale: locale },
    output: {
      aspect: f.aspect,
      resolution: "1080p",
      fps: 30,
      formats: ["mp4"],
      gif_fps: 15,
      gif_width: 960,
      dir: "out",
      filename_template: "{slug}-{locale}.{ext}",
    },
    browser: { viewport: { width: 1440, height: 900 }, device_scale_factor: 1, color_scheme: "dark", headless: true },
    stage: {
      preset: f.preset,
      background: { type: "linear-gradient", colors: ["#0f172a", "#1e1b4b", "#0ea5e9"], angle: 135 },
      padding: 64,
      border_radius: 16,
      shadow: { enabled: true, blur: 40, opacity: 0.45, offset_y: 20 },
      window_chrome: "macos-dark",
      window_title: name,
      cursor: { style: "macos-arrow", size: 28, ripple_color: "#38bdf8" },
      brand: {},
    },
    subtitles: {
      enabled: true,
      locales: [locale],
      style: {
        font_family: "Arial",
        font_size: 42,
        position: "bottom",
        margin_v: 44,
        primary_color: "#FFFFFF",
        outline_color: "#0F172A",
        back_color: "#0F172ACC",
        box_style: "pill",
      },
    },
    audio: { voiceover_by_locale: {}, bgm: { volume: 0.15 } },
    scenes: [
      {
        id: "intro",
        title: "Opening Shot",
        actions: [
          { type: "goto", url, wait_until: "load", timeout_ms: 15000 },
          { type: "caption", duration_ms: 2000, text: { [locale]: "Script, film, auto-zoom, and subtitle demos from one frim.yaml." } },
          { type: "wait", ms: 600 },
          { type: "zoom", target: "reset", duration_ms: 400, easing: "cubic-in-out" },
        ],
      },
    ],
  };
}

/** Toggles an output format; switching off the last one leaves mp4. */
export function toggleFormat(formats: string[], fmt: string): string[] {
  const order = ["mp4", "gif"];
  const has = formats.includes(fmt);
  const next = has ? formats.filter((f) => f !== fmt) : [...formats, fmt];
  const sorted = order.filter((f) => next.includes(f)).concat(next.filter((f) => !order.includes(f)));
  return sorted.length ? sorted : ["mp4"];
}

/** Toggles a subtitle locale in the supported order; removing the last falls back to the default locale. */
export function toggleLocale(locales: string[], code: string, defaultLocale: string, order: string[]): string[] {
  const has = locales.includes(code);
  const next = has ? locales.filter((l) => l !== code) : [...locales, code];
  if (!next.length) return [defaultLocale || "en"];
  return order.filter((l) => next.includes(l)).concat(next.filter((l) => !order.includes(l)));
}

/** Moves an item of a list one place; out-of-range moves give the list unchanged. */
export function move<T>(list: T[], index: number, delta: number): T[] {
  const to = index + delta;
  if (index < 0 || index >= list.length || to < 0 || to >= list.length) return list;
  const next = list.slice();
  const [item] = next.splice(index, 1);
  next.splice(to, 0, item);
  return next;
}

export function deepCopy<T>(v: T): T {
  return JSON.parse(JSON.stringify(v)) as T;
}

/** A numeric field that is cleared becomes 0 (the caller picks another fallback where needed). */
export function numberFrom(text: string, fallback = 0): number {
  if (text.trim() === "") return fallback;
  const n = Number(text);
  return Number.isFinite(n) ? n : fallback;
}

/** A number that is blank, zero or not a number falls back to the default. */
export function orDefault(text: string, def: number): number {
  const n = Number(text);
  return text.trim() === "" || !Number.isFinite(n) || n === 0 ? def : n;
}

/** Quotes a value for a POSIX shell when it holds anything but plain path characters. */
export function shellQuote(s: string): string {
  if (/^[A-Za-z0-9_./:=@%+-]+$/.test(s)) return s;
  return `'${s.replace(/'/g, `'\\''`)}'`;
}

export interface AgentHost {
  id: string;
  label: string;
  file: string;
  snippet: (workspace: string) => string;
}

const mcpJSON = (workspace: string) =>
  JSON.stringify({ mcpServers: { "qualden-frim": { command: "frim", args: ["mcp", "--workspace", workspace] } } }, null, 2);

export const AGENT_HOSTS: AgentHost[] = [
  {
    id: "claude",
    label: "Claude Code",
    file: "Terminal",
    snippet: (ws) => `claude mcp add qualden-frim -- frim mcp --workspace ${shellQuote(ws)}`,
  },
  {
    id: "codex",
    label: "Codex CLI",
    file: "~/.codex/config.toml",
    snippet: (ws) => `[mcp_servers.qualden_frim]\ncommand = "frim"\nargs = ["mcp", "--workspace", ${JSON.stringify(ws)}]`,
  },
  { id: "cursor", label: "Cursor / Windsurf", file: "mcp.json", snippet: (ws) => mcpJSON(ws) },
  { id: "project", label: "Project .mcp.json", file: ".mcp.json", snippet: () => mcpJSON(".") },
];

// ---- the stage as the render paints it ----

/** The compositor's preset palettes, first to last along the gradient. */
export const PRESET_PALETTES: Record<string, string[]> = {
  "slate-studio": ["#0f172a", "#1e293b", "#334155"],
  "sunset-ember": ["#1c0a00", "#9a3412", "#fb7185"],
  "obsidian-grid": ["#080a10", "#111827", "#030712"],
  "clean-light": ["#f8fafc", "#e2e8f0", "#cbd5e1"],
  "midnight-aurora": ["#090d16", "#172554", "#312e81"],
};

/** A storyboard colour as CSS: "#RRGGBB" or "RRGGBBAA" (alpha dropped, as the backdrop does); anything else black. */
export function cssColor(c: string): string {
  const m = /^#?([0-9a-f]{6})([0-9a-f]{2})?$/i.exec(c.trim());
  return m ? `#${m[1].toLowerCase()}` : "#000000";
}

/** The backdrop's colours: the background's own when it names any, else the preset's palette. */
export function palette(sb: Storyboard): string[] {
  const own = (sb.stage.background?.colors ?? []).filter((c) => typeof c === "string" && c !== "").map(cssColor);
  return own.length ? own : PRESET_PALETTES[sb.stage.preset] ?? PRESET_PALETTES["midnight-aurora"];
}

/**
 * The backdrop as CSS: "solid" the first colour, "radial-gradient" from the centre out to the
 * corners, "image" the picture covering the frame (over the gradient), anything else the linear
 * gradient at the background's angle (0 runs left to right, 90 top to bottom).
 */
export function backdropCSS(sb: Storyboard, pictureURL: (path: string) => string): string {
  const bg = sb.stage.background ?? {};
  const colors = palette(sb);
  const stops = (colors.length === 1 ? [colors[0], colors[0]] : colors).join(", ");
  const angle = typeof bg.angle === "number" && Number.isFinite(bg.angle) ? bg.angle : 0;
  const linear = `linear-gradient(${angle + 90}deg, ${stops})`;
  switch (bg.type) {
    case "solid":
      return colors[0];
    case "radial-gradient":
      return `radial-gradient(circle farthest-corner at 50% 50%, ${stops})`;
    case "image":
      return bg.image_path?.trim() ? `url("${pictureURL(bg.image_path.trim())}") center / cover no-repeat, ${linear}` : linear;
    default:
      return linear;
  }
}

/** Whether the window casts a shadow: unless the shadow is switched off. */
export const shadowOn = (sb: Storyboard) => sb.stage.shadow?.enabled !== false;

/**
 * The window's shadow as a CSS box-shadow at the preview's scale (output pixels times scale):
 * the classic shadow's reach and darkness unless blur or opacity say otherwise.
 */
export function shadowCSS(sb: Storyboard, scale: number): string {
  if (!shadowOn(sb)) return "none";
  const s = sb.stage.shadow ?? {};
  const blur = typeof s.blur === "number" && s.blur > 0 ? s.blur : 24;
  const opacity = typeof s.opacity === "number" && s.opacity > 0 ? Math.min(1, s.opacity) : 0.45;
  const offset = typeof s.offset_y === "number" && s.offset_y !== 0 ? s.offset_y : 18;
  const r = (v: number) => Math.round(v * scale * 10) / 10;
  return `0 ${r(offset)}px ${r(blur * 2)}px rgba(0, 0, 0, ${opacity})`;
}

export const LOGO_POSITIONS = ["bottom-right", "bottom-left", "top-right", "top-left"];
export const BOX_STYLES = ["pill", "box", "outline"];
export const BACKGROUND_TYPES = ["linear-gradient", "solid", "radial-gradient", "image"];

/** Where the logo goes: its corner, with sizes as shares of the frame (6 % high, 2 % margins). */
export function logoPlacement(sb: Storyboard): { top: boolean; left: boolean; position: string } | null {
  const b = sb.stage.brand ?? {};
  if (!b.logo_path || !b.logo_path.trim()) return null;
  const position = LOGO_POSITIONS.includes(b.logo_position ?? "") ? b.logo_position! : "bottom-right";
  return { top: position.startsWith("top"), left: position.endsWith("left"), position };
}

/** The background music level: its volume, or 0.25. */
export function musicVolume(sb: Storyboard): number {
  const v = sb.audio?.bgm?.volume;
  return typeof v === "number" && v !== 0 ? v : 0.25;
}

/** Colours typed as a list ("#111, #222") to the stored list; blanks dropped. */
export function colorList(text: string): string[] {
  return text.split(/[,\s]+/).filter((c) => c !== "");
}

/** Whether the backdrop reads as light, as the compositor decides a device body's colour: its palette's middle. */
export function lightBackdrop(sb: Storyboard): boolean {
  const cols = palette(sb).map((c) => [1, 3, 5].map((i) => parseInt(c.slice(i, i + 2), 16)));
  if (cols.length === 0) return false;
  const pos = 0.5 * (cols.length - 1);
  const i = Math.min(Math.floor(pos), cols.length - 1);
  const j = Math.min(i + 1, cols.length - 1);
  const f = pos - i;
  const [r, g, b] = [0, 1, 2].map((k) => cols[i][k] + (cols[j][k] - cols[i][k]) * f);
  return 0.2126 * r + 0.7152 * g + 0.0722 * b > 160;
}

export interface DeviceFrame {
  chrome: string;
  light: boolean;
  /** The body's width and height in viewport units (screen plus two bezels). */
  bodyW: number;
  bodyH: number;
  bezel: number;
  /** Corner radius of the body, in the same units. */
  radius: number;
  screenW: number;
  screenH: number;
  camera: "top" | "left" | null;
}

/** The device body the render draws for a phone or tablet window chrome; null for a desktop window. */
export function deviceFrame(sb: Storyboard): DeviceFrame | null {
  const chrome = sb.stage.window_chrome;
  if (chrome !== "phone" && chrome !== "phone-landscape" && chrome !== "tablet") return null;
  let w = sb.browser?.viewport?.width ?? 0;
  let h = sb.browser?.viewport?.height ?? 0;
  if (!(w > 0 && h > 0)) {
    [w, h] = chrome === "tablet" ? [820, 1180] : chrome === "phone-landscape" ? [844, 390] : [390, 844];
  }
  const tablet = chrome === "tablet";
  const bezel = (tablet ? 0.06 : 0.045) * Math.min(w, h);
  const bodyW = w + 2 * bezel;
  const bodyH = h + 2 * bezel;
  return {
    chrome,
    light: lightBackdrop(sb),
    bodyW,
    bodyH,
    bezel,
    radius: Math.min(bodyW, bodyH) * (tablet ? 0.06 : 0.14),
    screenW: w,
    screenH: h,
    camera: tablet ? null : chrome === "phone-landscape" ? "left" : "top",
  };
}
