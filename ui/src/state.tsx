// The studio's client state: one reducer over everything the sections share,
// the operations that talk to the API, and the context that hands both to any
// component through useStudio(). Sections keep only their own form drafts.
import { createContext } from "preact";
import type { ComponentChildren } from "preact";
import { useContext, useEffect, useMemo, useReducer, useRef } from "preact/hooks";
import { api, ApiError, errorText, streamURL } from "./api";
import { isActive } from "./logic";
import { SECTIONS, vocabulary, type Vocabulary } from "./tables";
import type { DoctorReport, Health, Job, Notice, PresetsReply, ProjectReply, Progress, Report, SectionId, Storyboard } from "./types";

export type Theme = "light" | "dark";

export interface Player {
  jobId: string;
  file: string;
  format: string;
}

export interface StudioState {
  section: SectionId;
  theme: Theme;
  health: Health | null;
  doctor: DoctorReport | null;
  presets: PresetsReply | null;
  project: ProjectReply | null;
  projectMissing: boolean;
  projectError: string;
  /** The record being edited; replaced by the stored one at every project load. */
  storyboard: Storyboard | null;
  /** The YAML text being edited; likewise replaced at every project load. */
  yaml: string;
  validation: Report | null;
  jobs: Job[];
  /** The latest progress event of each job with an open stream. */
  live: Record<string, Progress>;
  player: Player | null;
  notice: Notice | null;
  noticeSeq: number;
  loading: boolean;
  saving: boolean;
}

export type StudioEvent =
  | { type: "navigated"; section: SectionId }
  | { type: "themeToggled" }
  | { type: "loading"; on: boolean }
  | { type: "saving"; on: boolean }
  | { type: "health"; health: Health | null }
  | { type: "doctor"; doctor: DoctorReport | null }
  | { type: "presets"; presets: PresetsReply | null }
  | { type: "projectLoaded"; project: ProjectReply }
  | { type: "projectFailed"; missing: boolean; error: string }
  | { type: "edited"; fn: (draft: Storyboard) => void }
  | { type: "yamlTyped"; yaml: string }
  | { type: "validated"; report: Report }
  | { type: "jobs"; jobs: Job[] }
  | { type: "progress"; id: string; progress: Progress }
  | { type: "player"; player: Player | null }
  | { type: "notified"; kind: Notice["kind"]; text: string }
  | { type: "noticeClosed"; id: number };

export function sectionFromPath(path: string): SectionId {
  const hit = SECTIONS.find((s) => s.path === path.replace(/\/+$/, ""));
  return hit ? hit.id : "workspace";
}

export function initialState(section: SectionId, theme: Theme): StudioState {
  return {
    section, theme, health: null, doctor: null, presets: null, project: null, projectMissing: false, projectError: "",
    storyboard: null, yaml: "", validation: null, jobs: [], live: {}, player: null, notice: null, noticeSeq: 0,
    loading: false, saving: false,
  };
}

export function studioReducer(s: StudioState, e: StudioEvent): StudioState {
  switch (e.type) {
    case "navigated":
      return { ...s, section: e.section };
    case "themeToggled":
      return { ...s, theme: s.theme === "dark" ? "light" : "dark" };
    case "loading":
      return { ...s, loading: e.on };
    case "saving":
      return { ...s, saving: e.on };
    case "health":
      return { ...s, health: e.health };
    case "doctor":
      return { ...s, doctor: e.doctor };
    case "presets":
      return { ...s, presets: e.presets };
    case "projectLoaded": {
      const p = e.project;
      const storyboard = structuredClone(p.storyboard);
      return { ...s, project: p, storyboard, yaml: p.yaml, validation: p.validation, projectMissing: false, projectError: "" };
    }
    case "projectFailed":
      return { ...s, project: null, storyboard: null, yaml: "", validation: null, projectMissing: e.missing, projectError: e.error };
    case "edited": {
      if (!s.storyboard) return s;
      const next = structuredClone(s.storyboard);
      e.fn(next);
      return { ...s, storyboard: next };
    }
    case "yamlTyped":
      return { ...s, yaml: e.yaml };
    case "validated":
      return { ...s, validation: e.report };
    case "jobs":
      return { ...s, jobs: e.jobs };
    case "progress":
      return { ...s, live: { ...s.live, [e.id]: e.progress } };
    case "player":
      return { ...s, player: e.player };
    case "notified": {
      const id = s.noticeSeq + 1;
      return { ...s, noticeSeq: id, notice: { kind: e.kind, text: e.text, id } };
    }
    case "noticeClosed":
      // A newer notice outlives the timer and the button of the one it replaced.
      return s.notice && s.notice.id === e.id ? { ...s, notice: null } : s;
  }
}

/** The operations the sections may start. */
export interface StudioOps {
  go: (s: SectionId) => void;
  toggleTheme: () => void;
  notify: (kind: Notice["kind"], text: string) => void;
  closeNotice: (id: number) => void;
  edit: (fn: (draft: Storyboard) => void) => void;
  setYaml: (v: string) => void;
  setPlayer: (p: Player | null) => void;
  reloadAll: () => Promise<void>;
  loadJobs: () => Promise<void>;
  saveStoryboard: (sb: Storyboard, fallback: string) => Promise<boolean>;
  saveYaml: () => Promise<boolean>;
  validateProject: () => Promise<void>;
  dryRun: () => Promise<void>;
}

/** Everything the sections read and the operations they may start. */
export type Studio = StudioState & StudioOps & { vocab: Vocabulary };

const StudioContext = createContext<Studio | null>(null);

export function useStudio(): Studio {
  const studio = useContext(StudioContext);
  if (!studio) throw new Error("useStudio needs a StudioProvider above it");
  return studio;
}

const THEME_KEY = "frim_studio_theme";

function storedTheme(): Theme {
  try {
    return localStorage.getItem(THEME_KEY) === "dark" ? "dark" : "light";
  } catch {
    return "light";
  }
}

type Dispatch = (e: StudioEvent) => void;

/** The loads of start-up and the refresh button; `latest` reads the state of the last render. */
function loaders(dispatch: Dispatch, latest: { current: StudioState }) {
  const loadProject = async () => {
    try {
      const p = await api.project();
      if (!p) throw new ApiError(200, "empty project reply");
      dispatch({ type: "projectLoaded", project: p });
    } catch (e) {
      if (e instanceof ApiError && e.status === 404) dispatch({ type: "projectFailed", missing: true, error: e.message });
      else dispatch({ type: "projectFailed", missing: false, error: errorText(e, "Could not load the project") });
    }
  };

  const loadJobs = async () => {
    try {
      const r = await api.jobs();
      dispatch({ type: "jobs", jobs: r?.jobs ?? [] });
    } catch {
      /* the list keeps what it showed */
    }
  };

  const reloadAll = async () => {
    dispatch({ type: "loading", on: true });
    await Promise.allSettled([
      api.health().then((h) => dispatch({ type: "health", health: h ?? null })),
      api.doctor().then((d) => dispatch({ type: "doctor", doctor: d ?? null })),
      loadJobs(),
      // The vocabularies never change while the studio runs; ask again only after a failure.
      latest.current.presets ? undefined : api.presets().then((p) => dispatch({ type: "presets", presets: p ?? null })),
    ]);
    await loadProject();
    dispatch({ type: "loading", on: false });
  };

  return { loadProject, loadJobs, reloadAll };
}

/** The operations of the sections, made once per studio: they read the current state through `latest`. */
function makeOps(dispatch: Dispatch, latest: { current: StudioState }): StudioOps {
  const { loadProject, loadJobs, reloadAll } = loaders(dispatch, latest);
  const notify = (kind: Notice["kind"], text: string) => dispatch({ type: "notified", kind, text });

  const save = async (send: () => Promise<{ path: string; validation: Report } | undefined>, fallback: string) => {
    dispatch({ type: "saving", on: true });
    try {
      const r = await send();
      if (r?.validation) dispatch({ type: "validated", report: r.validation });
      await loadProject();
      notify("ok", `Saved ${r?.path ?? ""} cleanly`);
      return true;
    } catch (e) {
      if (e instanceof ApiError && e.validation) dispatch({ type: "validated", report: e.validation });
      notify("error", errorText(e, fallback));
      return false;
    } finally {
      dispatch({ type: "saving", on: false });
    }
  };

  const validate = async (yaml?: string) => {
    try {
      const r = await api.validate(yaml);
      if (!r) return;
      dispatch({ type: "validated", report: r });
      if (r.valid) notify("ok", `Storyboard valid (${r.estimated_frames} frames)`);
      else notify("error", `Storyboard blocked: ${(r.errors ?? []).length} error(s)`);
    } catch (e) {
      notify("error", errorText(e, "Validation failed"));
    }
  };

  return {
    go: (section) => {
      const path = SECTIONS.find((x) => x.id === section)!.path;
      if (location.pathname !== path) history.pushState(null, "", path);
      dispatch({ type: "navigated", section });
      document.getElementById("main")?.focus({ preventScroll: true });
      scrollTo({ top: 0 });
    },
    toggleTheme: () => dispatch({ type: "themeToggled" }),
    notify,
    closeNotice: (id) => dispatch({ type: "noticeClosed", id }),
    edit: (fn) => dispatch({ type: "edited", fn }),
    setYaml: (yaml) => dispatch({ type: "yamlTyped", yaml }),
    setPlayer: (player) => dispatch({ type: "player", player }),
    reloadAll,
    loadJobs,
    saveStoryboard: (sb, fallback) => save(() => api.saveStoryboard(sb), fallback),
    saveYaml: () => save(() => api.saveYaml(latest.current.yaml), "Failed to save frim.yaml"),
    validateProject: () => validate(),
    dryRun: () => validate(latest.current.yaml),
  };
}

export function StudioProvider({ children }: { children: ComponentChildren }) {
  const [state, dispatch] = useReducer(studioReducer, undefined, () =>
    initialState(sectionFromPath(location.pathname), storedTheme()),
  );
  const latest = useRef(state);
  latest.current = state;
  const ops = useMemo(() => makeOps(dispatch, latest), []);
  const vocab = useMemo(() => vocabulary(state.presets), [state.presets]);

  useEffect(() => {
    void ops.reloadAll();
  }, [ops]);

  useEffect(() => {
    const onPop = () => dispatch({ type: "navigated", section: sectionFromPath(location.pathname) });
    addEventListener("popstate", onPop);
    return () => removeEventListener("popstate", onPop);
  }, []);

  useEffect(() => {
    const root = document.documentElement;
    root.classList.toggle("dark", state.theme === "dark");
    root.style.colorScheme = state.theme;
    try {
      localStorage.setItem(THEME_KEY, state.theme);
    } catch {
      /* storage may be off; the theme still applies to this visit */
    }
  }, [state.theme]);

  const notice = state.notice;
  useEffect(() => {
    if (!notice) return;
    const t = setTimeout(() => dispatch({ type: "noticeClosed", id: notice.id }), 4000);
    return () => clearTimeout(t);
  }, [notice]);

  useJobStreams(state.section === "render", state.jobs, dispatch, ops.loadJobs);

  const studio: Studio = { ...state, ...ops, vocab };
  return <StudioContext.Provider value={studio}>{children}</StudioContext.Provider>;
}

/**
 * Keeps one event stream open per queued or running job while the render
 * section is shown, and reloads the list when a stream ends.
 */
function useJobStreams(enabled: boolean, jobs: Job[], dispatch: Dispatch, loadJobs: () => Promise<void>) {
  const streams = useRef(new Map<string, EventSource>());
  const wanted = useMemo(() => (enabled ? jobs.filter(isActive).map((j) => j.id) : []), [enabled, jobs]);

  useEffect(() => {
    const open = streams.current;
    for (const [id, es] of open) {
      if (!wanted.includes(id)) {
        es.close();
        open.delete(id);
      }
    }
    for (const id of wanted) {
      if (open.has(id)) continue;
      const es = new EventSource(streamURL(id));
      open.set(id, es);
      es.addEventListener("progress", (ev) => {
        try {
          dispatch({ type: "progress", id, progress: JSON.parse((ev as MessageEvent).data) as Progress });
        } catch {
          /* a payload that is not JSON is skipped */
        }
      });
      const end = () => {
        es.close();
        if (open.get(id) === es) open.delete(id);
        void loadJobs();
      };
      es.addEventListener("done", end);
      es.addEventListener("error", end);
    }
  }, [wanted, dispatch, loadJobs]);

  useEffect(
    () => () => {
      for (const es of streams.current.values()) es.close();
      streams.current.clear();
    },
    [],
  );
}
