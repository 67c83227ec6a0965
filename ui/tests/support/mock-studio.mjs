// A stand-in studio API for working on the front-end without building the
// C++ program: `node tests/support/mock-studio.mjs [port]`. It keeps the
// project in memory (YAML is accepted only in its JSON subset) and fakes job
// progress. The browser tests never use it; they run the real `frim studio`.
import http from "node:http";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const dist = path.join(path.dirname(fileURLToPath(import.meta.url)), "../../dist");
const port = Number(process.argv[2] || 4340);
let project = null;
const jobs = new Map();

const report = (sb) => {
  const errors = [];
  if (!sb || sb.version !== 1) errors.push("version must be 1");
  let ms = 0;
  for (const s of sb?.scenes ?? []) for (const a of s.actions ?? []) ms += a.type === "wait" ? a.ms || 0 : a.duration_ms || 400;
  return { valid: !errors.length, errors, warnings: [], estimated_duration_ms: ms, estimated_frames: Math.floor((ms * (sb?.output?.fps || 30)) / 1000) };
};

const send = (res, status, body) => {
  res.writeHead(status, { "Content-Type": "application/json" });
  res.end(JSON.stringify(body) + "\n");
};

const readBody = (req) => new Promise((r) => { let b = ""; req.on("data", (c) => (b += c)); req.on("end", () => r(b)); });

function startJob(kind) {
  const id = [...crypto.getRandomValues(new Uint8Array(8))].map((b) => b.toString(16).padStart(2, "0")).join("");
  const job = { id, kind, status: "queued", progress: { phase: "", frame: 0, total_frames: 0, percent: 0, locale: "", message: "" }, created_at: new Date().toISOString() };
  jobs.set(id, job);
  let i = 0;
  const t = setInterval(() => {
    if (!jobs.has(id)) return clearInterval(t);
    i++;
    if (i > 20) {
      clearInterval(t);
      job.status = "done";
      job.progress = { ...job.progress, phase: "done", percent: 100 };
      job.outputs = [{ locale: "en", format: "mp4", path: "/tmp/out/demo-en.mp4", bytes: 1234567, width: 1920, height: 1080, fps: 30, codec: "h264", duration_sec: 4.6 }];
      return;
    }
    job.status = "running";
    job.progress = { phase: "compositing", frame: i * 7, total_frames: 140, percent: i / 20, locale: "en", message: `Frame ${i * 7}/140` };
  }, 300);
  return id;
}

http.createServer(async (req, res) => {
  const url = new URL(req.url, "http://x");
  const p = url.pathname;
  const api = p.startsWith("/api/local/v1") ? p.slice(13) : null;
  if (p === "/healthz") return send(res, 200, { status: "ok", version: "0.1.0" });
  if (api === "/doctor") return send(res, 200, { ready: true, chrome: { found: true, path: "/usr/bin/chromium", version: "Chromium 156" }, ffmpeg: { found: true, path: "/usr/bin/ffmpeg", libx264: true, libass: true }, fonts: { latin: true, zh_cn: true, zh_tw: true, ja: true, ko: false }, workspace: "/tmp/mock-ws" });
  if (api === "/presets") {
    return send(res, 200, {
      action_types: ["goto", "wait", "move", "click", "type", "scroll", "hover", "highlight", "zoom", "caption"],
      aspects: ["16:9", "9:16", "1:1"],
      easings: ["linear", "cubic-out", "cubic-in-out", "ease-in-out", "spring"],
      formats: ["mp4", "gif"],
      locales: ["en", "zh-CN", "zh-TW", "ja", "ko", "fr", "de", "es", "pt", "it", "ru", "mn", "vi", "id", "tr"],
      presets: ["midnight-aurora", "obsidian-grid", "slate-studio", "sunset-ember", "clean-light", "custom"],
      resolutions: ["720p", "1080p", "4k"],
    });
  }
  if (api === "/jobs") return send(res, 200, { jobs: [...jobs.values()].reverse() });
  if (api === "/project" && req.method === "GET") {
    if (!project) return send(res, 404, { error: "path escapes workspace" });
    return send(res, 200, { path: "frim.yaml", storyboard: project, validation: report(project), yaml: JSON.stringify(project, null, 4) });
  }
  if (api === "/project" && req.method === "PUT") {
    const b = JSON.parse(await readBody(req));
    let sb = b.storyboard;
    if (!sb) try { sb = JSON.parse(b.yaml); } catch (e) { return send(res, 400, { error: `parse frim.yaml: ${e.message}` }); }
    const r = report(sb);
    if (!r.valid) return send(res, 400, { error: "invalid storyboard", validation: r });
    project = sb;
    return send(res, 200, { path: "/tmp/mock-ws/frim.yaml", validation: r });
  }
  if (api === "/project/validate") {
    const b = JSON.parse((await readBody(req)) || "{}");
    try { return send(res, 200, report(b.yaml ? JSON.parse(b.yaml) : project)); } catch (e) { return send(res, 400, { error: `parse frim.yaml: ${e.message}` }); }
  }
  if (api === "/subtitles/export") {
    const b = JSON.parse(await readBody(req));
    return send(res, 200, { files: b.locales.map((l) => ({ locale: l, format: b.format, path: `/tmp/mock-ws/out/subs/sub_${l}.${b.format}`, cue_count: 1 })) });
  }
  if (api === "/renders" || api === "/polish") return send(res, 202, { job_id: startJob(api === "/renders" ? "render" : "polish"), status: "queued" });
  const m = api && api.match(/^\/jobs\/([^/]+)(\/stream)?$/);
  if (m) {
    const job = jobs.get(m[1]);
    if (req.method === "DELETE") { jobs.delete(m[1]); if (!job) return send(res, 404, { error: "job not found" }); res.writeHead(204); return res.end(); }
    if (!job) return send(res, 404, { error: "job not found" });
    if (!m[2]) return send(res, 200, job);
    res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
    let last = "";
    const t = setInterval(() => {
      const j = jobs.get(m[1]);
      if (!j) { clearInterval(t); return res.end("job not found\n"); }
      const payload = JSON.stringify(j.progress);
      if (payload !== last) { res.write(`event: progress\ndata: ${payload}\n\n`); last = payload; }
      if (j.status === "done") { clearInterval(t); res.end('event: done\ndata: {"status":"done"}\n\n'); }
    }, 30);
    req.on("close", () => clearInterval(t));
    return;
  }
  let file = path.join(dist, path.normalize(p).replace(/^\/+/, ""));
  if (!file.startsWith(dist) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
    if (path.extname(p)) { res.writeHead(404); return res.end("404 page not found\n"); }
    file = path.join(dist, "index.html");
  }
  const types = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml" };
  res.writeHead(200, { "Content-Type": types[path.extname(file)] ?? "application/octet-stream" });
  fs.createReadStream(file).pipe(res);
}).listen(port, "127.0.0.1", () => console.error(`mock studio http://127.0.0.1:${port}`));
