import { useCallback, useEffect, useMemo, useRef, useState } from "preact/hooks";
import { api, ApiError, streamURL } from "./api";
import { isActive } from "./logic";
import type { DoctorReport, Health, Job, Notice, ProjectReply, Progress, Report, SectionId, Storyboard } from "./types";
import { Icon, Spinner } from "./components/ui";
import { WorkspaceSection } from "./components/Workspace";
import { TimelineSection } from "./components/Timeline";
import { StageSection } from "./components/Stage";
import { RenderSection } from "./components/Render";
import { AgentSection } from "./components/Agent";

export const SECTIONS: { id: SectionId; label: string; path: string; icon: Parameters<typeof Icon>[0]["name"] }[] = [
  { id: "workspace", label: "Doctor & Workspace", path: "/workspace", icon: "doctor" },
  { id: "timeline", label: "Scene Timeline", path: "/timeline", icon: "layers" },
  { id: "stage", label: "Stage & 15-Lang Captions", path: "/stage", icon: "stage" },
  { id: "render", label: "Render Queue & Player", path: "/render", icon: "film" },
  { id: "agent", label: "Agent Setup (MCP)", path: "/agent", icon: "bot" },
];

const THEME_KEY = "frim_studio_theme";

function sectionFromPath(path: string): SectionId {
  const hit = SECTIONS.find((s) => s.path === path.replace(/\/+$/, ""));
  return hit ? hit.id : "workspace";
}

function initialTheme(): "light" | "dark" {
  try {
    return localStorage.getItem(THEME_KEY) === "dark" ? "dark" : "light";
  } catch {
    return "light";
  }
}

export interface Player {
  jobId: string;
  file: string;
  format: string;
}

/** Everything the sections read and the operations they may start. */
export interface Studio {
  health: Health | null;
  doctor: DoctorReport | null;
  project: ProjectReply | null;
  projectMissing: boolean;
  projectError: string;
  storyboard: Storyboard | null;
  edit: (fn: (draft: Storyboard) => void) => void;
  yaml: string;
  setYaml: (v: string) => void;
  validation: Report | null;
  jobs: Job[];
  live: Record<string, Progress>;
  player: Player | null;
  setPlayer: (p: Player | null) => void;
  loading: boolean;
  saving: boolean;
  reloadAll: () => Promise<void>;
  loadJobs: () => Promise<void>;
  saveStoryboard: (sb: Storyboard, fallback: string) => Promise<boolean>;
  saveYaml: () => Promise<boolean>;
  validateProject: () => Promise<void>;
  dryRun: () => Promise<void>;
  notify: (kind: Notice["kind"], text: string) => void;
  go: (s: SectionId) => void;
}

const errText = (e: unknown, fallback: string) => (e instanceof ApiError && e.message ? e.message : fallback);

export function App() {
  const [section, setSection] = useState<SectionId>(() => sectionFromPath(location.pathname));
  const [theme, setTheme] = useState<"light" | "dark">(initialTheme);
  const [health, setHealth] = useState<Health | null>(null);
  const [doctor, setDoctor] = useState<DoctorReport | null>(null);
  const [project, setProject] = useState<ProjectReply | null>(null);
  const [projectMissing, setProjectMissing] = useState(false);
  const [projectError, setProjectError] = useState("");
  const [storyboard, setStoryboard] = useState<Storyboard | null>(null);
  const [yaml, setYaml] = useState("");
  const [validation, setValidation] = useState<Report | null>(null);
  const [jobs, setJobs] = useState<Job[]>([]);
  const [live, setLive] = useState<Record<string, Progress>>({});
  const [player, setPlayer] = useState<Player | null>(null);
  const [notice, setNotice] = useState<Notice | null>(null);
  const [loading, setLoading] = useState(false);
  const [saving, setSaving] = useState(false);
  const noticeSeq = useRef(0);

  useEffect(() => {
    const root = document.documentElement;
    root.classList.toggle("dark", theme === "dark");
    root.style.colorScheme = theme;
    try {
      localStorage.setItem(THEME_KEY, theme);
    } catch {
      /* storage may be off; the theme still applies to this visit */
    }
  }, [theme]);

  useEffect(() => {
    const onPop = () => setSection(sectionFromPath(location.pathname));
    addEventListener("popstate", onPop);
    return () => removeEventListener("popstate", onPop);
  }, []);

  const go = useCallback((s: SectionId) => {
    const path = SECTIONS.find((x) => x.id === s)!.path;
    if (location.pathname !== path) history.pushState(null, "", path);
    setSection(s);
    document.getElementById("main")?.focus({ preventScroll: true });
    scrollTo({ top: 0 });
  }, []);

  const notify = useCallback((kind: Notice["kind"], text: string) => {
    noticeSeq.current += 1;
    setNotice({ kind, text, id: noticeSeq.current });
  }, []);

  useEffect(() => {
    if (!notice) return;
    const t = setTimeout(() => setNotice((n) => (n && n.id === notice.id ? null : n)), 4000);
    return () => clearTimeout(t);
  }, [notice]);

  const loadProject = useCallback(async () => {
    try {
      const p = await api.project();
      if (!p) throw new ApiError(200, "empty project reply");
      setProject(p);
      setStoryboard(structuredClone(p.storyboard));
      setYaml(p.yaml);
      setValidation(p.validation);
      setProjectMissing(false);
      setProjectError("");
    } catch (e) {
      setProject(null);
      setStoryboard(null);
      setYaml("");
      setValidation(null);
      if (e instanceof ApiError && e.status === 404) {
        setProjectMissing(true);
        setProjectError(e.message);
      } else {
        setProjectMissing(false);
        setProjectError(errText(e, "Could not load the project"));
      }
    }
  }, []);

  const loadJobs = useCallback(async () => {
    try {
      const r = await api.jobs();
      setJobs(r?.jobs ?? []);
    } catch {
      /* the list keeps what it showed */
    }
  }, []);

  const reloadAll = useCallback(async () => {
    setLoading(true);
    await Promise.allSettled([
      api.health().then((h) => setHealth(h ?? null)),
      api.doctor().then((d) => setDoctor(d ?? null)),
      loadJobs(),
    ]);
    await loadProject();
    setLoading(false);
  }, [loadJobs, loadProject]);

  useEffect(() => {
    void reloadAll();
  }, [reloadAll]);

  const edit = useCallback((fn: (draft: Storyboard) => void) => {
    setStoryboard((sb) => {
      if (!sb) return sb;
      const next = structuredClone(sb);
      fn(next);
      return next;
    });
  }, []);

  const afterSave = useCallback(
    async (r: { path: string; validation: Report } | undefined) => {
      if (r?.validation) setValidation(r.validation);
      await loadProject();
      notify("ok", `Saved ${r?.path ?? ""} cleanly`);
    },
    [loadProject, notify],
  );

  const failSave = useCallback(
    (e: unknown, fallback: string) => {
      if (e instanceof ApiError && e.validation) setValidation(e.validation);
      notify("error", errText(e, fallback));
    },
    [notify],
  );

  const saveStoryboard = useCallback(
    async (sb: Storyboard, fallback: string) => {
      setSaving(true);
      try {
        await afterSave(await api.saveStoryboard(sb));
        return true;
      } catch (e) {
        failSave(e, fallback);
        return false;
      } finally {
        setSaving(false);
      }
    },
    [afterSave, failSave],
  );

  const saveYaml = useCallback(async () => {
    setSaving(true);
    try {
      await afterSave(await api.saveYaml(yaml));
      return true;
    } catch (e) {
      failSave(e, "Failed to save frim.yaml");
      return false;
    } finally {
      setSaving(false);
    }
  }, [afterSave, failSave, yaml]);

  const showReport = useCallback(
    (r: Report | undefined) => {
      if (!r) return;
      setValidation(r);
      if (r.valid) notify("ok", `Storyboard valid (${r.estimated_frames} frames)`);
      else notify("error", `Storyboard blocked: ${(r.errors ?? []).length} error(s)`);
    },
    [notify],
  );

  const validateProject = useCallback(async () => {
    try {
      showReport(await api.validate());
    } catch (e) {
      notify("error", errText(e, "Validation failed"));
    }
  }, [notify, showReport]);

  const dryRun = useCallback(async () => {
    try {
      showReport(await api.validate(yaml));
    } catch (e) {
      notify("error", errText(e, "Validation failed"));
    }
  }, [notify, showReport, yaml]);

  useJobStreams(section === "render", jobs, setLive, loadJobs);

  const activeJobs = jobs.filter(isActive).length;

  const studio: Studio = {
    health, doctor, project, projectMissing, projectError, storyboard, edit, yaml, setYaml, validation,
    jobs, live, player, setPlayer, loading, saving,
    reloadAll, loadJobs, saveStoryboard, saveYaml, validateProject, dryRun, notify, go,
  };

  const current = SECTIONS.find((s) => s.id === section)!;

  return (
    <div class="app">
      <a class="skip-link" href="#main">Skip to content</a>
      <header class="topbar">
        <div class="brand">
          <BrandMark />
          <div class="brand-text">
            <div class="brand-name">
              Qualden Frim Studio <span class="version">v{health?.version || "0.1.0"}</span>
            </div>
            <div class="brand-sub">127.0.0.1:4340 · Local Timeline Studio · Zero Cloud Upload</div>
          </div>
        </div>
        <div class="topbar-actions">
          <button
            type="button"
            class={`pill ${doctor?.ready ? "pill-ok" : "pill-warn"}`}
            onClick={() => go("workspace")}
          >
            <span class="pill-dot" aria-hidden="true" />
            {doctor?.ready ? "Doctor Ready" : "Doctor Check"}
          </button>
          <button type="button" class="btn btn-icon" onClick={() => void reloadAll()} aria-label="Refresh" title="Refresh" disabled={loading}>
            {loading ? <Spinner /> : <Icon name="refresh" />}
          </button>
          <button
            type="button"
            class="btn btn-icon"
            aria-label={theme === "dark" ? "Switch to light mode" : "Switch to dark mode"}
            title={theme === "dark" ? "Switch to light mode" : "Switch to dark mode"}
            onClick={() => setTheme((t) => (t === "dark" ? "light" : "dark"))}
          >
            <Icon name={theme === "dark" ? "sun" : "moon"} />
          </button>
        </div>
      </header>
      <nav class="sidenav" aria-label="Sections">
        <ol>
          {SECTIONS.map((s, i) => (
            <li key={s.id}>
              <a
                href={s.path}
                class={`navlink${s.id === section ? " active" : ""}`}
                aria-current={s.id === section ? "page" : undefined}
                onClick={(e) => {
                  if (e.metaKey || e.ctrlKey || e.shiftKey || e.button !== 0) return;
                  e.preventDefault();
                  go(s.id);
                }}
              >
                <span class="nav-step" aria-hidden="true">{i + 1}</span>
                <span class="nav-label">{s.label}</span>
                {s.id === "render" && (
                  <span class={`nav-badge${activeJobs ? " busy" : ""}`} aria-label={`${activeJobs} active job(s)`}>
                    {activeJobs}
                  </span>
                )}
              </a>
            </li>
          ))}
        </ol>
      </nav>
      <main id="main" class="main" tabIndex={-1} aria-labelledby="section-title">
        <div class="section-head">
          <h1 id="section-title">{current.label}</h1>
        </div>
        {section === "workspace" && <WorkspaceSection studio={studio} />}
        {section === "timeline" && <TimelineSection studio={studio} />}
        {section === "stage" && <StageSection studio={studio} />}
        {section === "render" && <RenderSection studio={studio} />}
        {section === "agent" && <AgentSection studio={studio} />}
      </main>
      <div class="notice-region" role="status" aria-live="polite">
        {notice && (
          <div class={`notice notice-${notice.kind}`} key={notice.id}>
            <Icon name={notice.kind === "ok" ? "check" : "close"} />
            <span class="notice-text">{notice.text}</span>
            <button type="button" class="notice-close" aria-label="Dismiss notice" onClick={() => setNotice(null)}>
              <Icon name="close" size={14} />
            </button>
          </div>
        )}
      </div>
    </div>
  );
}

/**
 * Keeps one event stream open per queued or running job while the render
 * section is shown, and reloads the list when a stream ends.
 */
function useJobStreams(
  enabled: boolean,
  jobs: Job[],
  setLive: (fn: (m: Record<string, Progress>) => Record<string, Progress>) => void,
  loadJobs: () => Promise<void>,
) {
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
          const p = JSON.parse((ev as MessageEvent).data) as Progress;
          setLive((m) => ({ ...m, [id]: p }));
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
  }, [wanted, setLive, loadJobs]);

  useEffect(
    () => () => {
      for (const es of streams.current.values()) es.close();
      streams.current.clear();
    },
    [],
  );
}

export function BrandMark({ size = 34 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 32 32" aria-hidden="true" focusable="false" class="brand-mark">
      <rect width="32" height="32" rx="7" fill="#101828" />
      <rect x="5" y="7" width="22" height="18" rx="3" fill="none" stroke="#6172F3" stroke-width="2" />
      <line x1="5" y1="11.5" x2="27" y2="11.5" stroke="#6172F3" stroke-width="1.5" />
      <path d="M14 14.5v7.5l6.2-3.75z" fill="#38BDF8" />
      <circle cx="8.5" cy="9.25" r="1.1" fill="#F97316" />
      <circle cx="11.5" cy="9.25" r="1.1" fill="#34D399" />
    </svg>
  );
}
