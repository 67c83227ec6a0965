// Shapes of the studio API replies. Storyboard records keep the YAML keys so
// that what the server sends can be edited and sent back unchanged.

export type TextValue = string | number | Record<string, unknown> | null | undefined;

export interface Action {
  type: string;
  url?: string;
  wait_until?: string;
  timeout_ms?: number;
  duration_ms?: number;
  blocking?: boolean | null;
  text?: TextValue;
  selector?: string;
  easing?: string;
  target?: string;
  scale?: number;
  style?: string;
  color?: string;
  padding?: number;
  ripple?: boolean | null;
  delay_ms?: number;
  clear?: boolean | null;
  delta_y?: number;
  ms?: number;
  x?: number;
  y?: number;
  [key: string]: unknown;
}

export interface Scene {
  id: string;
  title: string;
  actions: Action[] | null;
  transition?: string;
  transition_ms?: number;
}

export interface Brand {
  logo_path?: string;
  logo_position?: string;
  intro_text?: string;
  intro_duration_ms?: number;
  outro_text?: string;
  outro_duration_ms?: number;
}

export interface Storyboard {
  version: number;
  project: { name: string; slug: string; default_locale: string };
  output: {
    aspect: string;
    resolution: string;
    fps: number;
    formats: string[] | null;
    gif_fps: number;
    gif_width: number;
    dir: string;
    filename_template: string;
  };
  browser: {
    viewport: { width: number; height: number };
    device_scale_factor: number;
    color_scheme: string;
    headless: boolean | null;
    device?: string;
  };
  stage: {
    preset: string;
    background?: { type?: string; colors?: string[] | null; angle?: number; image_path?: string };
    padding: number;
    border_radius: number;
    shadow?: { enabled?: boolean | null; blur?: number; opacity?: number; offset_y?: number };
    window_chrome: string;
    window_title: string;
    cursor: { style: string; size: number; ripple_color: string };
    brand?: Brand;
    keystrokes?: boolean;
  };
  subtitles: {
    enabled: boolean;
    locales: string[] | null;
    style: {
      font_family: string;
      fonts_dir?: string;
      font_size: number;
      position: string;
      margin_v: number;
      primary_color: string;
      outline_color: string;
      back_color: string;
      box_style: string;
    };
  };
  audio?: { voiceover_by_locale?: Record<string, string> | null; bgm?: { path?: string; volume?: number } };
  scenes: Scene[] | null;
}

export interface Report {
  valid: boolean;
  errors: string[] | null;
  warnings: string[] | null;
  estimated_duration_ms: number;
  estimated_frames: number;
}

export interface ProjectReply {
  path: string;
  storyboard: Storyboard;
  validation: Report;
  yaml: string;
}

export interface Health {
  status: string;
  version: string;
}

/** The storyboard vocabularies the server accepts (GET presets). */
export interface PresetsReply {
  action_types?: string[];
  aspects?: string[];
  easings?: string[];
  formats?: string[];
  locales?: string[];
  presets?: string[];
  resolutions?: string[];
}

export interface DoctorReport {
  ready: boolean;
  chrome: { found: boolean; path?: string; version?: string };
  ffmpeg: { found: boolean; path?: string; ffprobe?: string; version?: string; libx264: boolean; libass: boolean };
  fonts: { latin: boolean; zh_cn: boolean; zh_tw: boolean; ja: boolean; ko: boolean };
  workspace: string;
  /** The caption face each locale will use: family and file ("" for none). */
  faces?: Record<string, { family: string; path: string }>;
}

export interface Progress {
  phase?: string;
  frame?: number;
  total_frames?: number;
  percent?: number;
  locale?: string;
  message?: string;
}

export interface OutputFile {
  locale?: string;
  format?: string;
  path: string;
  bytes?: number;
  width?: number;
  height?: number;
  fps?: number;
  codec?: string;
  duration_sec?: number;
}

export interface PolishPlan {
  original_duration_ms: number;
  trimmed_duration_ms: number;
  removed_silence_ms: number;
  segments: unknown[] | null;
}

export interface Job {
  id: string;
  kind: string;
  status: string;
  progress?: Progress;
  error?: string;
  outputs?: OutputFile[];
  polish_plan?: PolishPlan;
  created_at?: string;
}

export interface ExportFile {
  locale: string;
  format: string;
  path: string;
  cue_count: number;
}

export type SectionId = "workspace" | "timeline" | "stage" | "render" | "agent";

export interface Notice {
  kind: "ok" | "error";
  text: string;
  id: number;
}

/** Footage kept by a filming (a take): how old and how large it is, or why it cannot be used. */
export interface TakeSummary {
  key: string;
  board: string;
  project: string;
  created_ms: number;
  age_sec: number;
  age: string;
  bytes: number;
  shots: number;
  film_ms: number;
  problem: string;
}
