// Shared set-up for the browser tests: a real `frim studio` on loopback in a
// scratch workspace, Debian's Chromium driven by playwright-core, axe-core, a
// static page to film, and the folder where screenshots are kept.
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const uiDir = path.resolve(here, "../..");
export const repoDir = path.resolve(uiDir, "..");

export const frimBin = process.env.FRIM_BIN || path.join(repoDir, "build", "frim");
export const artifactsDir = process.env.FRIM_UI_ARTIFACTS || path.join(repoDir, "build", "ui-artifacts");
export const chromiumPath = process.env.FRIM_UI_CHROMIUM || "/usr/bin/chromium";

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

export function scratchDir(prefix = "frim-ui-") {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

async function waitFor(fn, what, ms = 20000) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ""}`);
}

/** Starts `frim studio` on a free loopback port over a scratch workspace. */
export async function startStudio({ workspace = scratchDir(), env = {} } = {}) {
  // FRIM_UI_MOCK=1 swaps in the stand-in API while working on looks alone.
  const mock = process.env.FRIM_UI_MOCK === "1";
  if (!mock && !fs.existsSync(frimBin)) throw new Error(`frim binary not found at ${frimBin} (set FRIM_BIN)`);
  const port = await freePort();
  const [cmd, args] = mock
    ? [process.execPath, [path.join(here, "mock-studio.mjs"), String(port)]]
    : [frimBin, ["studio", "--workspace", workspace, "--port", String(port)]];
  const child = spawn(cmd, args, {
    cwd: workspace,
    // The studio finds the browser like the render command does; point it at
    // Debian's Chromium unless the caller chose another.
    env: { FRIM_CHROME_PATH: chromiumPath, ...process.env, ...env },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let log = "";
  child.stdout.on("data", (d) => (log += d));
  child.stderr.on("data", (d) => (log += d));
  let exited = null;
  child.on("exit", (code, sig) => (exited = { code, sig }));
  const base = `http://127.0.0.1:${port}`;
  try {
    await waitFor(async () => {
      if (exited) throw new Error(`studio exited (${JSON.stringify(exited)}): ${log}`);
      const r = await fetch(`${base}/healthz`);
      return r.ok;
    }, "the studio to answer /healthz");
  } catch (e) {
    child.kill("SIGKILL");
    throw e;
  }
  return {
    base,
    port,
    workspace,
    log: () => log,
    /** A write to the API as the page would send it, Origin included. */
    api: (method, p, body) => apiCall(port, method, p, body),
    async stop() {
      if (exited) return;
      const done = new Promise((r) => child.once("exit", r));
      child.kill("SIGTERM");
      const t = setTimeout(() => child.kill("SIGKILL"), 5000);
      await done;
      clearTimeout(t);
    },
  };
}

function apiCall(port, method, p, body) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? undefined : Buffer.from(JSON.stringify(body));
    const req = http.request(
      {
        host: "127.0.0.1",
        port,
        method,
        path: p.startsWith("/") ? p : `/api/local/v1/${p}`,
        headers: {
          "Content-Type": "application/json",
          Origin: `http://127.0.0.1:${port}`,
          ...(data ? { "Content-Length": data.length } : {}),
        },
      },
      (res) => {
        let text = "";
        res.setEncoding("utf8");
        res.on("data", (c) => (text += c));
        res.on("end", () => {
          let json;
          try {
            json = text ? JSON.parse(text) : undefined;
          } catch {
            json = undefined;
          }
          resolve({ status: res.statusCode, text, json });
        });
      },
    );
    req.on("error", reject);
    if (data) req.write(data);
    req.end();
  });
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumPath,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--autoplay-policy=no-user-gesture-required",
    ],
  });
}

/** A page at 1440×900 with the theme preset in local storage before the app starts. */
export async function openStudio(browser, studio, { theme = "light", path: p = "/", viewport = { width: 1440, height: 900 } } = {}) {
  const context = await browser.newContext({ viewport, baseURL: studio.base });
  // CI shares two cores with everything else; be patient rather than flaky.
  context.setDefaultTimeout(60000);
  await context.addInitScript((t) => {
    if (!sessionStorage.getItem("frim_test_theme_set")) {
      localStorage.setItem("frim_studio_theme", t);
      sessionStorage.setItem("frim_test_theme_set", "1");
    }
  }, theme);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  page.errors = errors;
  await page.goto(p);
  await page.locator(".brand-name").waitFor();
  return page;
}

const axeSource = () => fs.readFileSync(path.join(uiDir, "node_modules", "axe-core", "axe.min.js"), "utf8");

/** Runs axe-core on the page and returns the serious and critical violations. */
export async function seriousViolations(page) {
  if (!(await page.evaluate(() => typeof window.axe !== "undefined"))) {
    await page.addScriptTag({ content: axeSource() });
  }
  const result = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ["violations"] });
    return r.violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      help: v.help,
      nodes: v.nodes.slice(0, 5).map((n) => `${n.target.join(" ")} :: ${n.failureSummary}`),
    }));
  });
  return result.filter((v) => v.impact === "serious" || v.impact === "critical");
}

export async function screenshot(page, name) {
  fs.mkdirSync(artifactsDir, { recursive: true });
  const file = path.join(artifactsDir, `${name}.png`);
  await page.screenshot({ path: file, fullPage: false });
  return file;
}

/** A small product page on loopback for renders to film. */
export async function serveSite() {
  const html = `<!doctype html><html><head><meta charset="utf-8"><title>Demo App</title>
<style>body{font-family:sans-serif;margin:0;background:#0f172a;color:#e2e8f0}main{padding:48px}
button{font-size:18px;padding:12px 20px;border-radius:10px;border:0;background:#6172f3;color:#fff}
input{font-size:18px;padding:10px;margin-left:12px}</style></head>
<body><main><h1>Demo App</h1><p>A page served on loopback for the studio tests.</p>
<button class="primary" data-testid="cta">Start</button><input type="text" aria-label="Name"></main></body></html>`;
  const srv = http.createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end(html);
  });
  await new Promise((r) => srv.listen(0, "127.0.0.1", r));
  const { port } = srv.address();
  return { url: `http://127.0.0.1:${port}/`, close: () => new Promise((r) => srv.close(r)) };
}

export const projectFile = (studio) => path.join(studio.workspace, "frim.yaml");
export const readProject = (studio) => fs.readFileSync(projectFile(studio), "utf8");

export { waitFor };

let logicModule;
/** The app's own starter storyboard, as the workspace form builds it. */
export async function starter(input = {}) {
  if (!logicModule) logicModule = await (await import("./ts.mjs")).importTs("src/logic.ts");
  return logicModule.starterStoryboard({
    name: "Studio Test",
    url: "http://127.0.0.1:4173/",
    aspect: "16:9",
    preset: "midnight-aurora",
    locale: "en",
    ...input,
  });
}

/** Stores a storyboard through the API, as the editors do, and checks that it was taken. */
export async function seedProject(studio, storyboard) {
  const r = await studio.api("PUT", "project", { storyboard });
  if (r.status !== 200) throw new Error(`seeding the project failed: ${r.status} ${r.text}`);
  return r.json;
}

/** Texts of the current notice, waiting for one that matches. */
export async function noticeText(page, pattern) {
  const region = page.locator(".notice-region .notice-text");
  await waitFor(async () => pattern.test((await region.allTextContents()).join("\n")), `a notice matching ${pattern}`, 15000);
  return (await region.allTextContents()).join("\n");
}
