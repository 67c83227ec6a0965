import { useState } from "preact/hooks";
import { shellQuote, starterStoryboard } from "../logic";
import { useStudio } from "../state";
import { DEFAULT_PRESET } from "../tables";
import { Button, Card, Chip, CopyButton, Icon, Select, TextInput, ValidationPanel } from "./ui";

export function WorkspaceSection() {
  const studio = useStudio();
  return (
    <div class="stack">
      <p class="lede">
        Check that this machine can film, then create or open the project storyboard. Everything stays on 127.0.0.1.
      </p>
      <DoctorCards />
      {studio.projectMissing ? (
        <StarterForm />
      ) : (
        <ProjectCard />
      )}
      {studio.validation && <ValidationPanel report={studio.validation} />}
      <CompanionCommands />
    </div>
  );
}

function DoctorCards() {
  const studio = useStudio();
  const d = studio.doctor;
  return (
    <Card
      id="doctor"
      headingLevel={2}
      title="Environment Doctor"
      actions={
        <Button icon="refresh" busy={studio.loading} disabled={studio.loading} onClick={() => void studio.reloadAll()}>
          Re-check
        </Button>
      }
    >
      <div class="doctor-grid">
        <div class={`doc-card doc-ready ${d?.ready ? "is-ok" : "is-warn"}`}>
          <div class="doc-label">Readiness</div>
          <div class="doc-value">{d ? (d.ready ? "Ready to Film" : "Setup Required") : "—"}</div>
          <div class="doc-meta">Browser, FFmpeg and libx264</div>
        </div>
        <div class="doc-card">
          <div class="doc-label">Browser</div>
          <div class="doc-value">{d ? (d.chrome.found ? d.chrome.version || "Detected" : "Not found in PATH") : "—"}</div>
          <div class="doc-meta mono" title={d?.chrome.path}>{d ? d.chrome.path || "Set FRIM_CHROME_PATH or install Chrome" : ""}</div>
        </div>
        <div class="doc-card">
          <div class="doc-label">FFmpeg</div>
          <div class="chips">
            <Chip on={!!d?.ffmpeg.libx264}>libx264 {d?.ffmpeg.libx264 ? "yes" : "no"}</Chip>
            <Chip on={!!d?.ffmpeg.libass}>libass {d?.ffmpeg.libass ? "yes" : "no"}</Chip>
          </div>
          <div class="doc-meta mono" title={d?.ffmpeg.path}>{d ? d.ffmpeg.path || "Install FFmpeg with libx264 + libass" : ""}</div>
        </div>
        <div class="doc-card">
          <div class="doc-label">Fonts</div>
          <div class="chips">
            <Chip on={!!d?.fonts.latin}>Latin</Chip>
            <Chip on={!!d?.fonts.zh_cn}>zh-CN</Chip>
            <Chip on={!!d?.fonts.zh_tw}>zh-TW</Chip>
            <Chip on={!!d?.fonts.ja}>ja</Chip>
            <Chip on={!!d?.fonts.ko}>ko</Chip>
          </div>
          <div class="doc-meta">
            Missing a script? Point <code>subtitles.style.fonts_dir</code> at a workspace folder of fonts.
          </div>
        </div>
      </div>
      <div class="workspace-path">
        <Icon name="terminal" />
        <span class="muted">Workspace</span>
        <code class="mono">{d?.workspace || "—"}</code>
      </div>
    </Card>
  );
}

function StarterForm() {
  const studio = useStudio();
  const [name, setName] = useState("Product Launch Demo");
  const [url, setUrl] = useState("http://127.0.0.1:4173/");
  const [aspect, setAspect] = useState("16:9");
  const [preset, setPreset] = useState(DEFAULT_PRESET);
  const [locale, setLocale] = useState("en");
  return (
    <Card id="starter" headingLevel={2} title="Create Your First Storyboard" class="card-accent">
      <p class="muted">
        No storyboard was found in this workspace. Fill in a few details and frim writes a complete, valid
        frim.yaml with one opening scene that you can shape in the timeline.
      </p>
      {studio.projectError && studio.projectError !== "path escapes workspace" && (
        <p class="inline-error" role="note">
          The project file could not be read: {studio.projectError}. Creating the starter replaces it.
        </p>
      )}
      <form
        class="form-grid"
        onSubmit={(e) => {
          e.preventDefault();
          void studio.saveStoryboard(starterStoryboard({ name, url, aspect, preset, locale }), "Failed to save storyboard");
        }}
      >
        <TextInput label="Project name" value={name} onInput={setName} />
        <TextInput label="Target app URL" value={url} onInput={setUrl} mono />
        <Select label="Aspect ratio" value={aspect} options={studio.vocab.aspects} onChange={setAspect} />
        <Select
          label="Stage preset"
          value={preset}
          options={studio.vocab.formPresets.map((p) => ({ value: p.id, label: p.label }))}
          onChange={setPreset}
        />
        <Select
          label="Default locale"
          value={locale}
          options={studio.vocab.locales.map((l) => ({ value: l.code, label: l.label }))}
          onChange={setLocale}
        />
        <div class="form-submit">
          <Button type="submit" variant="primary" icon="wand" busy={studio.saving} disabled={studio.saving}>
            Create Starter Storyboard
          </Button>
        </div>
      </form>
    </Card>
  );
}

function ProjectCard() {
  const studio = useStudio();
  const p = studio.project;
  const sb = p?.storyboard;
  if (!p || !sb) {
    return (
      <Card id="project" headingLevel={2} title="Project">
        <p class="muted">{studio.projectError || (studio.loading ? "Loading the project…" : "No project loaded.")}</p>
      </Card>
    );
  }
  const scenes = sb.scenes ?? [];
  const actions = scenes.reduce((n, s) => n + (s.actions?.length ?? 0), 0);
  const locales = sb.subtitles.locales ?? [];
  const formats = (sb.output.formats ?? []).map((f) => f.toUpperCase()).join(" + ") || "MP4";
  return (
    <Card
      id="project"
      headingLevel={2}
      title="Project"
      actions={
        <>
          <Button icon="check" onClick={() => void studio.validateProject()}>Validate</Button>
          <Button icon="layers" onClick={() => studio.go("timeline")}>Open Timeline</Button>
          <Button variant="primary" icon="film" onClick={() => studio.go("render")}>Go to Render</Button>
        </>
      }
    >
      <div class="project-row">
        <div>
          <div class="project-name">{sb.project.name || sb.project.slug}</div>
          <div class="mono muted">{p.path || "frim.yaml"}</div>
        </div>
        <dl class="stats">
          <div><dt>Scenes</dt><dd>{scenes.length}</dd></div>
          <div><dt>Actions</dt><dd>{actions}</dd></div>
          <div><dt>Locales</dt><dd>{locales.length}</dd></div>
        </dl>
      </div>
      <div class="summary-line">
        <Icon name="film" />
        {sb.output.aspect} · {sb.output.resolution} · {sb.output.fps} fps · {formats} → {sb.output.dir}/
      </div>
    </Card>
  );
}

function CompanionCommands() {
  const studio = useStudio();
  const file = studio.project?.path || "frim.yaml";
  const ws = studio.doctor?.workspace || ".";
  const cmds = [
    { label: "Validate the project file", cmd: `frim validate ${shellQuote(file)}` },
    { label: "Render it to MP4 and GIF", cmd: `frim render ${shellQuote(file)} --formats mp4,gif` },
    { label: "Start the agent tool server on this workspace", cmd: `frim mcp --workspace ${shellQuote(ws)}` },
  ];
  return (
    <Card id="companion" headingLevel={2} title="Companion Commands">
      <ul class="cmd-list">
        {cmds.map((c) => (
          <li key={c.cmd} class="cmd">
            <span class="cmd-label">{c.label}</span>
            <code class="cmd-code mono">{c.cmd}</code>
            <CopyButton text={c.cmd} label={`Copy: ${c.label}`} />
          </li>
        ))}
      </ul>
    </Card>
  );
}
