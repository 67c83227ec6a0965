// How the studio presents the storyboard's vocabularies. Which values exist,
// and their order, is the server's to say (GET presets); the tables here only
// add what a person sees: labels, preview backdrops, the record that "Append
// Action" inserts and the order of a few menus. A value the server lists that
// these tables do not know is still offered, under its own name.
import type { IconName } from "./components/ui";
import type { Action, PresetsReply, SectionId } from "./types";

export const SECTIONS: { id: SectionId; label: string; path: string; icon: IconName }[] = [
  { id: "workspace", label: "Doctor & Workspace", path: "/workspace", icon: "doctor" },
  { id: "timeline", label: "Scene Timeline", path: "/timeline", icon: "layers" },
  { id: "stage", label: "Stage & 15-Lang Captions", path: "/stage", icon: "stage" },
  { id: "render", label: "Render Queue & Player", path: "/render", icon: "film" },
  { id: "agent", label: "Agent Setup (MCP)", path: "/agent", icon: "bot" },
];

export interface StagePreset {
  id: string;
  label: string;
  backdrop: string;
}

// Preview backdrops only approximate what the compositor paints.
const PRESET_LOOKS = new Map<string, { label: string; backdrop: string }>([
  ["midnight-aurora", { label: "Midnight Aurora", backdrop: "linear-gradient(135deg, #0f172a 0%, #1e1b4b 48%, #0ea5e9 100%)" }],
  ["obsidian-grid", { label: "Obsidian Grid", backdrop: "radial-gradient(circle at 20% 20%, #312e81 0%, #090d16 60%, #020617 100%)" }],
  ["slate-studio", { label: "Slate Studio", backdrop: "linear-gradient(135deg, #1e293b 0%, #334155 55%, #475569 100%)" }],
  ["sunset-ember", { label: "Sunset Ember", backdrop: "linear-gradient(135deg, #431407 0%, #c2410c 52%, #fb923c 100%)" }],
  ["clean-light", { label: "Clean Light", backdrop: "linear-gradient(135deg, #f8fafc 0%, #e0e7ff 55%, #dbeafe 100%)" }],
  ["custom", { label: "Custom", backdrop: "linear-gradient(135deg, #0f172a 0%, #3730a3 50%, #06b6d4 100%)" }],
]);

/** The preset a new storyboard or polish job starts from. */
export const DEFAULT_PRESET = "midnight-aurora";

function stagePreset(id: string): StagePreset {
  const look = PRESET_LOOKS.get(id);
  return { id, label: look?.label ?? id, backdrop: (look ?? PRESET_LOOKS.get(DEFAULT_PRESET)!).backdrop };
}

/** The preset to preview for an id: its own, or the first one offered when the id is unknown. */
export function presetFor(presets: StagePreset[], id: string | undefined): StagePreset {
  return presets.find((p) => p.id === id) ?? presets[0] ?? stagePreset(DEFAULT_PRESET);
}

const LOCALE_NAMES = new Map<string, string>([
  ["en", "English"],
  ["zh-CN", "简体中文"],
  ["zh-TW", "繁體中文"],
  ["ja", "日本語"],
  ["ko", "한국어"],
  ["fr", "Français"],
  ["de", "Deutsch"],
  ["es", "Español"],
  ["pt", "Português"],
  ["it", "Italiano"],
  ["ru", "Русский"],
  ["mn", "Монгол"],
  ["vi", "Tiếng Việt"],
  ["id", "Bahasa Indonesia"],
  ["tr", "Türkçe"],
]);

export function localeLabel(code: string): string {
  const name = LOCALE_NAMES.get(code);
  return name ? `${name} (${code})` : code;
}

export const FPS_CHOICES = [24, 30, 60];
export const WINDOW_CHROMES = ["macos-dark", "macos-light", "minimal", "none"];
export const CURSOR_STYLES = ["macos-arrow", "dot", "none"];
export const ZOOM_TARGETS = ["selector", "cursor", "point", "reset"];
export const HIGHLIGHT_STYLES = ["ring", "spotlight"];
export const WAIT_UNTIL = ["load", "networkidle"];
export const EXPORT_FORMATS = ["ass", "srt", "vtt"];

/** The easing an action without one is shown with, first in the menu. */
export const DEFAULT_EASING = "cubic-in-out";
const EASING_ORDER = [DEFAULT_EASING, "cubic-out", "ease-in-out", "spring", "linear"];

export interface ActionKind {
  type: string;
  label: string;
  preset: () => Action;
}

// What "Append Action" inserts for each type, in the order offered.
const ACTION_PRESETS: ActionKind[] = [
  { type: "goto", label: "goto (Navigate URL)", preset: () => ({ type: "goto", url: "http://127.0.0.1:4173/", wait_until: "load", timeout_ms: 15000 }) },
  { type: "click", label: "click (Click Selector)", preset: () => ({ type: "click", selector: '[data-testid="cta"]', ripple: true, duration_ms: 350 }) },
  { type: "type", label: "type (Type Text)", preset: () => ({ type: "type", selector: 'input[type="text"]', text: "Qualden Frim", delay_ms: 45, clear: true }) },
  { type: "zoom", label: "zoom (Camera Focus)", preset: () => ({ type: "zoom", target: "selector", selector: "main", scale: 1.45, duration_ms: 600, easing: "cubic-in-out" }) },
  { type: "highlight", label: "highlight (Ring / Spotlight)", preset: () => ({ type: "highlight", selector: "button.primary", style: "ring", color: "#38bdf8", duration_ms: 1200, padding: 10 }) },
  {
    type: "caption",
    label: "caption (15-Lang Subtitle)",
    preset: () => ({
      type: "caption",
      duration_ms: 2000,
      text: { en: "Ship crisp product demos straight from frim.yaml.", "zh-CN": "用一份 frim.yaml 分镜直接生成产品演示视频。" },
    }),
  },
  { type: "move", label: "move (Cursor Glide)", preset: () => ({ type: "move", selector: "button", duration_ms: 450, easing: "cubic-out" }) },
  { type: "hover", label: "hover (Hover Selector)", preset: () => ({ type: "hover", selector: "button", duration_ms: 400 }) },
  { type: "scroll", label: "scroll (Scroll Page)", preset: () => ({ type: "scroll", delta_y: 360, duration_ms: 500, easing: "cubic-in-out" }) },
  { type: "wait", label: "wait (Pause ms)", preset: () => ({ type: "wait", ms: 600 }) },
];

function actionKind(type: string): ActionKind {
  return ACTION_PRESETS.find((k) => k.type === type) ?? { type, label: type, preset: () => ({ type }) };
}

/** A fresh record of the action "Append Action" inserts for a type. */
export const actionPreset = (type: string): Action => actionKind(type).preset();

export const DEFAULT_APPEND_TYPE = "click";

export const SAMPLE_CAPTION = "Your captions appear here, in every locale you ship.";

/** The lists the editors offer, built from what the server accepts. */
export interface Vocabulary {
  aspects: string[];
  resolutions: string[];
  formats: string[];
  locales: { code: string; label: string }[];
  stagePresets: StagePreset[];
  /** The starter and polish forms offer every preset but "custom". */
  formPresets: StagePreset[];
  actionKinds: ActionKind[];
  easings: string[];
}

/** The strings of one reply list, each once, in the server's order; anything else is dropped. */
function names(list: unknown): string[] {
  if (!Array.isArray(list)) return [];
  return [...new Set(list.filter((v): v is string => typeof v === "string" && v !== ""))];
}

/** Known values in the menu order first, then whatever else the server lists, in its order. */
function ordered(values: string[], menu: string[]): string[] {
  return [...menu.filter((v) => values.includes(v)), ...values.filter((v) => !menu.includes(v))];
}

/** The editors' lists for a presets reply; before one arrives, every list is empty. */
export function vocabulary(reply: PresetsReply | null | undefined): Vocabulary {
  const stagePresets = names(reply?.presets).map(stagePreset);
  return {
    aspects: names(reply?.aspects),
    resolutions: names(reply?.resolutions),
    formats: names(reply?.formats),
    locales: names(reply?.locales).map((code) => ({ code, label: localeLabel(code) })),
    stagePresets,
    formPresets: stagePresets.filter((p) => p.id !== "custom"),
    actionKinds: ordered(names(reply?.action_types), ACTION_PRESETS.map((k) => k.type)).map(actionKind),
    easings: ordered(names(reply?.easings), EASING_ORDER),
  };
}
