import { isActive } from "./logic";
import { StudioProvider, useStudio } from "./state";
import { SECTIONS } from "./tables";
import { Icon, Spinner } from "./components/ui";
import { WorkspaceSection } from "./components/Workspace";
import { TimelineSection } from "./components/Timeline";
import { StageSection } from "./components/Stage";
import { RenderSection } from "./components/Render";
import { AgentSection } from "./components/Agent";

export function App() {
  return (
    <StudioProvider>
      <Shell />
    </StudioProvider>
  );
}

function Shell() {
  const { section } = useStudio();
  const current = SECTIONS.find((s) => s.id === section)!;
  return (
    <div class="app">
      <a class="skip-link" href="#main">Skip to content</a>
      <TopBar />
      <SideNav />
      <main id="main" class="main" tabIndex={-1} aria-labelledby="section-title">
        <div class="section-head">
          <h1 id="section-title">{current.label}</h1>
        </div>
        {section === "workspace" && <WorkspaceSection />}
        {section === "timeline" && <TimelineSection />}
        {section === "stage" && <StageSection />}
        {section === "render" && <RenderSection />}
        {section === "agent" && <AgentSection />}
      </main>
      <Notices />
    </div>
  );
}

function TopBar() {
  const { health, doctor, loading, theme, go, reloadAll, toggleTheme } = useStudio();
  const themeLabel = theme === "dark" ? "Switch to light mode" : "Switch to dark mode";
  return (
    <header class="topbar">
      <div class="brand">
        <BrandMark />
        <div class="brand-text">
          <div class="brand-name">
            Qualden Frim Studio <span class="version">v{health?.version || "0.1.0"}</span>
          </div>
          {/* The address this page was loaded from: the port is the one the studio was started on. */}
          <div class="brand-sub">{location.host} · Local Timeline Studio · Zero Cloud Upload</div>
        </div>
      </div>
      <div class="topbar-actions">
        <button type="button" class={`pill ${doctor?.ready ? "pill-ok" : "pill-warn"}`} onClick={() => go("workspace")}>
          <span class="pill-dot" aria-hidden="true" />
          {doctor?.ready ? "Doctor Ready" : "Doctor Check"}
        </button>
        <button type="button" class="btn btn-icon" onClick={() => void reloadAll()} aria-label="Refresh" title="Refresh" disabled={loading}>
          {loading ? <Spinner /> : <Icon name="refresh" />}
        </button>
        <button type="button" class="btn btn-icon" aria-label={themeLabel} title={themeLabel} onClick={toggleTheme}>
          <Icon name={theme === "dark" ? "sun" : "moon"} />
        </button>
      </div>
    </header>
  );
}

function SideNav() {
  const { section, jobs, go } = useStudio();
  const activeJobs = jobs.filter(isActive).length;
  return (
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
  );
}

function Notices() {
  const { notice, closeNotice } = useStudio();
  return (
    <div class="notice-region" role="status" aria-live="polite">
      {notice && (
        <div class={`notice notice-${notice.kind}`} key={notice.id}>
          <Icon name={notice.kind === "ok" ? "check" : "close"} />
          <span class="notice-text">{notice.text}</span>
          <button type="button" class="notice-close" aria-label="Dismiss notice" onClick={() => closeNotice(notice.id)}>
            <Icon name="close" size={14} />
          </button>
        </div>
      )}
    </div>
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
