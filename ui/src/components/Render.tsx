import { useEffect, useState } from "preact/hooks";
import { api, errorText, outputURL } from "../api";
import { baseName, formatBytes, formatDuration, isActive, jobPercent, orDefault, toggleFormat } from "../logic";
import { type Player, useStudio } from "../state";
import { DEFAULT_PRESET, FPS_CHOICES } from "../tables";
import type { Job, OutputFile, Progress, TakeSummary } from "../types";
import {
  Badge, Button, Card, Empty, Icon, IconButton, NumberInput, Segmented, Select, Spinner, Switch, TextInput, ToggleGroup,
} from "./ui";

type Mode = "render" | "polish";

export function RenderSection() {
  const studio = useStudio();
  const [mode, setMode] = useState<Mode>("render");
  return (
    <div class="stack">
      <Card id="queue-form" headingLevel={2} title="New Job">
        <Segmented
          label="Job type"
          value={mode}
          options={[
            { value: "render", label: "Render Storyboard", icon: "film" },
            { value: "polish", label: "Polish Recording", icon: "wand" },
          ]}
          onChange={setMode}
        />
        {mode === "render" ? <RenderForm /> : <PolishForm />}
      </Card>
      {studio.player && <OutputPlayer player={studio.player} onClose={() => studio.setPlayer(null)} />}
      <JobList />
    </div>
  );
}

function RenderForm() {
  const studio = useStudio();
  const out = studio.project?.storyboard.output;
  const [resolution, setResolution] = useState("1080p");
  const [fps, setFps] = useState(30);
  const [formats, setFormats] = useState<string[]>(["mp4"]);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const [reuse, setReuse] = useState(false);
  const [take, setTake] = useState<TakeSummary | null>(null);

  // The footage the stored storyboard would reuse, asked again whenever the project changes.
  useEffect(() => {
    let live = true;
    api.take().then((r) => live && setTake(r?.take ?? null)).catch(() => live && setTake(null));
    return () => { live = false; };
  }, [studio.project]);

  // The choices start from the stored storyboard and are sent with the
  // request only; the file keeps its own output settings.
  useEffect(() => {
    setResolution(out?.resolution || "1080p");
    setFps(out?.fps || 30);
    setFormats(out?.formats?.length ? [...out.formats] : ["mp4"]);
  }, [out]);

  const sbLocales = studio.storyboard?.subtitles.locales ?? [];
  const locales = sbLocales.length ? sbLocales : ["en"];

  if (studio.projectMissing) {
    return (
      <Empty icon="film" title="No storyboard to render">
        <p>Create one in the workspace section, or polish an existing recording instead.</p>
      </Empty>
    );
  }
  if (!studio.project) {
    // The choices start from the stored storyboard, so wait for it.
    return <p class="muted">{studio.loading ? "Loading the project…" : studio.projectError || "No project loaded."}</p>;
  }

  return (
    <form
      class="form-grid"
      onSubmit={async (e) => {
        e.preventDefault();
        setBusy(true);
        setError("");
        try {
          await api.render({ locales, formats, resolution, fps: fps || 30, ...(reuse ? { reuse_take: true } : {}) });
          await studio.loadJobs();
        } catch (err) {
          setError(errorText(err, "Failed to start render"));
        } finally {
          setBusy(false);
        }
      }}
    >
      <Select label="Resolution" value={resolution} options={studio.vocab.resolutions} onChange={setResolution} />
      <Select label="Frame rate (fps)" value={fps} options={FPS_CHOICES} onChange={setFps} />
      <ToggleGroup
        label="Formats"
        items={studio.vocab.formats.map((f) => ({ value: f, label: f.toUpperCase() }))}
        isOn={(f) => formats.includes(f)}
        onToggle={(f) => setFormats((l) => toggleFormat(l, f))}
      />
      <div class="field field-wide">
        <span class="field-label">Locales</span>
        <div class="chips">
          {locales.map((l) => <span key={l} class="chip chip-on">{l}</span>)}
        </div>
        <div class="field-hint">One video per locale, captions burnt in. Change locales in Stage &amp; 15-Lang Captions.</div>
      </div>
      <div class="field field-wide">
        <Switch
          label="Use the last footage"
          checked={reuse}
          onChange={setReuse}
          hint={footageHint(take)}
        />
      </div>
      {error && <p class="inline-error field-wide" role="alert">{error}</p>}
      <div class="form-submit">
        <Button type="submit" variant="primary" icon="play" busy={busy} disabled={busy}>Queue Render</Button>
      </div>
    </form>
  );
}

/** What the footage switch says of the take: its age and size, why it cannot serve, or that none is kept. */
export function footageHint(take: TakeSummary | null): string {
  if (!take) return "No footage kept yet: the render films the page and keeps it.";
  if (take.problem) return `The kept footage cannot be used (${take.problem}); the render films afresh.`;
  return `Footage filmed ${take.age} ago (${formatBytes(take.bytes)}): captions, stage, locales and formats change without the browser.`;
}

function PolishForm() {
  const studio = useStudio();
  const { aspects, formPresets } = studio.vocab;
  const st = studio.project?.storyboard;
  const initPreset = formPresets.some((p) => p.id === st?.stage.preset) ? st!.stage.preset : DEFAULT_PRESET;
  const [input, setInput] = useState("");
  const [threshold, setThreshold] = useState("-35");
  const [minSilence, setMinSilence] = useState("600");
  const [padding, setPadding] = useState("140");
  const [preset, setPreset] = useState(initPreset);
  const [aspect, setAspect] = useState(st?.output.aspect && aspects.includes(st.output.aspect) ? st.output.aspect : "16:9");
  const [subs, setSubs] = useState("");
  const [look, setLook] = useState(false);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  return (
    <form
      class="form-grid"
      onSubmit={async (e) => {
        e.preventDefault();
        if (!input.trim()) {
          setError("Enter the workspace path of the recording to polish.");
          return;
        }
        setBusy(true);
        setError("");
        const body: Record<string, unknown> = {
          input_path: input.trim(),
          silence_threshold_db: orDefault(threshold, -35),
          min_silence_ms: Math.round(orDefault(minSilence, 600)),
          padding_ms: Math.round(orDefault(padding, 140)),
          preset,
          aspect,
        };
        if (subs.trim()) body.subtitles_path = subs.trim();
        if (look && studio.project) body.storyboard_path = studio.project.path;
        try {
          await api.polish(body);
          await studio.loadJobs();
        } catch (err) {
          setError(errorText(err, "Failed to start polish job"));
        } finally {
          setBusy(false);
        }
      }}
    >
      <TextInput label="Recording (workspace path)" value={input} onInput={setInput} placeholder="recordings/raw-demo.mp4" mono wide required />
      <NumberInput label="Silence threshold (dB)" value={threshold} step={1} onInput={setThreshold} />
      <NumberInput label="Minimum silence (ms)" value={minSilence} min={0} step={50} onInput={setMinSilence} />
      <NumberInput label="Kept padding (ms)" value={padding} min={0} step={10} onInput={setPadding} />
      <Select label="Stage preset" value={preset} options={formPresets.map((p) => ({ value: p.id, label: p.label }))} onChange={setPreset} />
      <Select label="Aspect" value={aspect} options={aspects} onChange={setAspect} />
      <TextInput label="Subtitles (optional)" value={subs} onInput={setSubs} placeholder="subs/en.srt" mono />
      {studio.project && (
        <div class="field field-wide">
          <Switch
            label="Frame in the project's look"
            checked={look}
            onChange={setLook}
            hint="Backdrop, shadow, logo, caption font and caption box from the saved project."
          />
        </div>
      )}
      {error && <p class="inline-error field-wide" role="alert">{error}</p>}
      <div class="form-submit">
        <Button type="submit" variant="primary" icon="wand" busy={busy} disabled={busy}>Queue Polish Job</Button>
      </div>
    </form>
  );
}

function OutputPlayer({ player, onClose }: { player: Player; onClose: () => void }) {
  const url = outputURL(player.jobId, player.file);
  return (
    <Card
      id="player"
      headingLevel={2}
      class="player"
      title={`Studio Output Player · ${player.file}`}
      actions={
        <>
          <a class="btn btn-sm" href={url} download={player.file}><Icon name="download" />Download</a>
          <IconButton icon="close" label="Close player" onClick={onClose} />
        </>
      }
    >
      <div class="player-frame">
        {player.format === "gif" ? (
          <img src={url} alt={`Output ${player.file}`} />
        ) : (
          <video src={url} controls preload="metadata" aria-label={`Output ${player.file}`} />
        )}
      </div>
    </Card>
  );
}

function JobList() {
  const studio = useStudio();
  const jobs = studio.jobs;
  return (
    <Card
      id="jobs"
      headingLevel={2}
      title={`Render Queue (${jobs.length})`}
      actions={<IconButton icon="refresh" label="Refresh job list" onClick={() => void studio.loadJobs()} />}
    >
      {jobs.length === 0 ? (
        <Empty icon="film" title="No jobs yet">
          <p>Queue a storyboard render or polish a recording above; progress streams in live.</p>
        </Empty>
      ) : (
        <ul class="jobs">
          {jobs.map((j) => (
            <JobCard key={j.id} job={j} live={studio.live[j.id]} />
          ))}
        </ul>
      )}
    </Card>
  );
}

function JobCard({ job, live }: { job: Job; live?: Progress }) {
  const studio = useStudio();
  const progress = live ?? job.progress;
  // The list is not polled: a live event is the first sign that a queued job runs.
  const status = job.status === "queued" && live ? "running" : job.status;
  const pct = jobPercent(status, progress);
  const tone = status === "error" ? "error" : status === "done" ? "ok" : "accent";
  let caption = progress?.phase || status;
  if (progress?.locale) caption += ` [${progress.locale}]`;
  if (progress?.message) caption += ` — ${progress.message}`;
  const frames = progress?.total_frames ? `${progress.frame ?? 0}/${progress.total_frames} frames · ` : "";
  const plan = job.polish_plan;
  return (
    <li class={`job job-${status}`} data-job-id={job.id} data-status={status} aria-label={`${job.kind} job ${job.id}`}>
      <div class="job-head">
        <Badge tone="neutral">{job.kind}</Badge>
        <code class="job-id mono">{job.id}</code>
        <span class={`status status-${status}`}>
          {isActive(job) && <Spinner />}
          {status}
        </span>
        <IconButton
          icon="trash"
          label="Cancel or remove job"
          onClick={async () => {
            try {
              await api.deleteJob(job.id);
            } catch {
              /* the list reload below shows what is left */
            }
            if (studio.player?.jobId === job.id) studio.setPlayer(null);
            await studio.loadJobs();
          }}
        />
      </div>
      <div class="job-progress">
        <span class="job-caption">{caption}</span>
        <span class="job-pct">{frames}{pct}%</span>
      </div>
      <div
        class={`bar bar-${tone}`}
        role="progressbar"
        aria-label={`Progress of ${job.kind} job ${job.id}`}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={pct}
      >
        <span style={{ width: `${pct}%` }} />
      </div>
      {job.status === "error" && job.error && <p class="inline-error">Error: {job.error}</p>}
      {plan && (
        <dl class="stats plan">
          <div><dt>Original</dt><dd>{formatDuration(plan.original_duration_ms)}</dd></div>
          <div><dt>Trimmed</dt><dd>{formatDuration(plan.trimmed_duration_ms)}</dd></div>
          <div><dt>Removed silence</dt><dd>{formatDuration(plan.removed_silence_ms)}</dd></div>
          <div><dt>Segments</dt><dd>{plan.segments?.length ?? 0}</dd></div>
        </dl>
      )}
      {job.outputs && job.outputs.length > 0 && (
        <ul class="outputs">
          {job.outputs.map((o) => <OutputRow key={o.path} job={job} o={o} />)}
        </ul>
      )}
    </li>
  );
}

function outputMeta(o: OutputFile): string {
  const parts: string[] = [];
  if (o.locale) parts.push(`[${o.locale}]`);
  if (o.format) parts.push(o.format.toUpperCase());
  if (o.width && o.height) parts.push(`${o.width}×${o.height}`);
  if (o.fps) parts.push(`${Math.round(o.fps)}fps`);
  if (o.codec) parts.push(o.codec);
  if (o.duration_sec) parts.push(`${o.duration_sec.toFixed(1)}s`);
  if (o.bytes) parts.push(formatBytes(o.bytes));
  return parts.join(" · ");
}

function OutputRow({ job, o }: { job: Job; o: OutputFile }) {
  const { setPlayer } = useStudio();
  const name = baseName(o.path);
  const url = outputURL(job.id, name);
  const playable = o.format === "mp4" || o.format === "gif" || /\.(mp4|gif|webm|mov)$/i.test(name);
  return (
    <li class="output">
      <Icon name={o.format === "gif" ? "stage" : "film"} />
      <div class="output-text">
        <span class="output-name mono">{name}</span>
        <span class="output-meta">{outputMeta(o)}</span>
      </div>
      <div class="row-tools">
        {playable && (
          <Button small icon="play" onClick={() => setPlayer({ jobId: job.id, file: name, format: o.format || "" })} aria-label={`Play ${name}`}>
            Play
          </Button>
        )}
        <a class="btn btn-sm" href={url} download={name} aria-label={`Save ${name}`}>
          <Icon name="download" />Save
        </a>
      </div>
    </li>
  );
}
