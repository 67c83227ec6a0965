import type { Action } from "./types";

export interface StagePreset {
  id: string;
  label: string;
  backdrop: string;
}

// Preview backdrops only approximate what the compositor paints.
export const STAGE_PRESETS: StagePreset[] = [
  { id: "midnight-aurora", label: "Midnight Aurora", backdrop: "linear-gradient(135deg, #0f172a 0%, #1e1b4b 48%, #0ea5e9 100%)" },
  { id: "obsidian-grid", label: "Obsidian Grid", backdrop: "radial-gradient(circle at 20% 20%, #312e81 0%, #090d16 60%, #020617 100%)" },
  { id: "slate-studio", label: "Slate Studio", backdrop: "linear-gradient(135deg, #1e293b 0%, #334155 55%, #475569 100%)" },
  { id: "sunset-ember", label: "Sunset Ember", backdrop: "linear-gradient(135deg, #431407 0%, #c2410c 52%, #fb923c 100%)" },
  { id: "clean-light", label: "Clean Light", backdrop: "linear-gradient(135deg, #f8fafc 0%, #e0e7ff 55%, #dbeafe 100%)" },
  { id: "custom", label: "Custom", backdrop: "linear-gradient(135deg, #0f172a 0%, #3730a3 50%, #06b6d4 100%)" },
];

/** The starter and polish forms offer every preset but "custom". */
export const FORM_PRESETS = STAGE_PRESETS.filter((p) => p.id !== "custom");

export function presetFor(id: string | undefined): StagePreset {
  return STAGE_PRESETS.find((p) => p.id === id) ?? STAGE_PRESETS[0];
}

export const LOCALES: { code: string; name: string }[] = [
  { code: "en", name: "English" },
  { code: "zh-CN", name: "简体中文" },
  { code: "zh-TW", name: "繁體中文" },
  { code: "ja", name: "日本語" },
  { code: "ko", name: "한국어" },
  { code: "fr", name: "Français" },
  { code: "de", name: "Deutsch" },
  { code: "es", name: "Español" },
  { code: "pt", name: "Português" },
  { code: "it", name: "Italiano" },
  { code: "ru", name: "Русский" },
  { code: "mn", name: "Монгол" },
  { code: "vi", name: "Tiếng Việt" },
  { code: "id", name: "Bahasa Indonesia" },
  { code: "tr", name: "Türkçe" },
];

export function localeLabel(code: string): string {
  const l = LOCALES.find((x) => x.code === code);
  return l ? `${l.name} (${l.code})` : code;
}

export const ASPECTS = ["16:9", "9:16", "1:1"];
export const RESOLUTIONS = ["720p", "1080p", "4k"];
export const FPS_CHOICES = [24, 30, 60];
export const FORMATS = ["mp4", "gif"];
export const EASINGS = ["cubic-in-out", "cubic-out", "ease-in-out", "spring", "linear"];
export const WINDOW_CHROMES = ["macos-dark", "macos-light", "minimal", "none"];
export const CURSOR_STYLES = ["macos-arrow", "dot", "none"];
export const ZOOM_TARGETS = ["selector", "cursor", "point", "reset"];
export const HIGHLIGHT_STYLES = ["ring", "spotlight"];
export const WAIT_UNTIL = ["load", "networkidle"];
export const EXPORT_FORMATS = ["ass", "srt", "vtt"];

export interface ActionKind {
  type: string;
  label: string;
  preset: () => Action;
}

// What "Append Action" inserts for each type, in the order offered.
export const ACTION_KINDS: ActionKind[] = [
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

export const DEFAULT_APPEND_TYPE = "click";

export const SAMPLE_CAPTION = "Your captions appear here, in every locale you ship.";
