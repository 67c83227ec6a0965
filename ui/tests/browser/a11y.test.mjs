// Accessibility and looks: axe-core finds no serious or critical violation in
// any section, light or dark, and every section is kept as a 1440×900
// screenshot for review. Keyboard focus is always visible.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { launchBrowser, openStudio, screenshot, seedProject, seriousViolations, starter, startStudio } from "../support/harness.mjs";

let studio;
let browser;

// Finished jobs of every kind so that the render section shows each card variant.
const sampleJobs = [
  { id: "5f1c0e9a7b3d2c41", kind: "render", status: "done", progress: { phase: "done", frame: 96, total_frames: 96, percent: 100, locale: "ja", message: "Frame 96/96" }, outputs: [{ locale: "en", format: "mp4", path: "/ws/out/launch-en.mp4", bytes: 1843200, width: 1920, height: 1080, fps: 30, codec: "h264", duration_sec: 3.2 }, { locale: "ja", format: "gif", path: "/ws/out/launch-ja.gif", bytes: 734003, width: 960, height: 540, fps: 15, codec: "gif", duration_sec: 3.2 }], created_at: "2026-12-15T04:02:17Z" },
  { id: "9a0b1c2d3e4f5061", kind: "polish", status: "done", progress: { phase: "done", frame: 0, total_frames: 0, percent: 100, locale: "", message: "" }, outputs: [{ format: "mp4", path: "/ws/out/raw-polished.mp4" }], polish_plan: { original_duration_ms: 64000, trimmed_duration_ms: 51200, removed_silence_ms: 12800, segments: [{}, {}, {}] }, created_at: "2026-12-15T04:01:00Z" },
  { id: "0d9e8f7a6b5c4d3e", kind: "render", status: "error", progress: { phase: "compositing", frame: 40, total_frames: 96, percent: 0.41, locale: "en", message: "Frame 40/96" }, error: "context canceled", created_at: "2026-12-15T04:00:00Z" },
];

before(async () => {
  studio = await startStudio();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await studio?.stop();
});

const sections = [
  ["workspace", "/workspace", "Doctor & Workspace"],
  ["timeline", "/timeline", "Scene Timeline"],
  ["stage", "/stage", "Stage & 15-Lang Captions"],
  ["render", "/render", "Render Queue & Player"],
  ["agent", "/agent", "Agent Setup (MCP)"],
];

// Finishes entrance transitions so that screenshots show the settled page.
const settle = (page) =>
  page.evaluate(() => {
    for (const a of document.getAnimations()) {
      if (a.effect?.getComputedTiming().endTime !== Infinity) a.finish();
    }
  });

async function check(page, name) {
  const violations = await seriousViolations(page);
  await screenshot(page, name);
  assert.deepEqual(violations, [], `${name}: ${JSON.stringify(violations, null, 2)}`);
}

for (const theme of ["light", "dark"]) {
  test(`the starter form has no serious violations (${theme})`, async () => {
    const page = await openStudio(browser, studio, { theme, path: "/workspace" });
    await page.getByRole("heading", { name: "Create Your First Storyboard" }).waitFor();
    await check(page, `workspace-starter-${theme}`);
    await page.context().close();
  });
}

test("every section, light and dark", async (t) => {
  const sb = await starter({ name: "Launch Tour", preset: "midnight-aurora" });
  sb.subtitles.locales = ["en", "ja", "de"];
  sb.scenes[0].actions[1].text = { en: "Ship crisp product demos.", ja: "製品デモをすばやく。", de: "Produktdemos im Handumdrehen." };
  sb.scenes.push({ id: "tour", title: "Feature Tour", actions: [{ type: "click", selector: '[data-testid="cta"]', ripple: true, duration_ms: 350 }, { type: "highlight", selector: "button.primary", style: "ring", color: "#38bdf8", duration_ms: 1200, padding: 10 }, { type: "type", selector: 'input[type="text"]', text: "Qualden Frim", delay_ms: 45, clear: true }, { type: "scroll", delta_y: 360, duration_ms: 500, easing: "cubic-in-out" }] });
  await seedProject(studio, sb);
  for (const theme of ["light", "dark"]) {
    const page = await openStudio(browser, studio, { theme, path: "/workspace" });
    await page.route("**/api/local/v1/jobs", (route) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ jobs: sampleJobs }) }));
    await page.reload();
    for (const [id, path, title] of sections) {
      await t.test(`${id} (${theme})`, async () => {
        await page.getByRole("link", { name: title }).click();
        await page.getByRole("heading", { level: 1, name: title }).waitFor();
        assert.equal(new URL(page.url()).pathname, path);
        if (id === "workspace") await page.locator("#project").waitFor();
        if (id === "render") await page.getByRole("heading", { name: "Render Queue (3)" }).waitFor();
        await page.waitForFunction(() => !document.querySelector('.topbar [aria-label="Refresh"]')?.disabled);
        await settle(page);
        await check(page, `${id}-${theme}`);
      });
    }
    await t.test(`YAML view and polish form (${theme})`, async () => {
      await page.getByRole("link", { name: "Scene Timeline" }).click();
      await page.getByRole("tab", { name: "YAML Source" }).click();
      await check(page, `timeline-yaml-${theme}`);
      await page.getByRole("link", { name: "Render Queue & Player" }).click();
      await page.getByRole("tab", { name: "Polish Recording" }).click();
      await page.getByRole("button", { name: "Play launch-en.mp4" }).click();
      await page.getByRole("heading", { name: /^Studio Output Player/ }).waitFor();
      await check(page, `render-polish-player-${theme}`);
    });
    await page.context().close();
  }
});

test("the YAML view and every monospace field render in a monospace face", async () => {
  await seedProject(studio, await starter({ name: "Mono Test" }));
  const page = await openStudio(browser, studio, { path: "/timeline" });
  // The face that renders for an element's computed font is monospaced when a
  // narrow and a wide letter advance alike.
  const faces = (els) =>
    els.map((el) => {
      const cs = getComputedStyle(el);
      const ctx = document.createElement("canvas").getContext("2d");
      ctx.font = `${cs.fontStyle} ${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`;
      const mono = ctx.measureText("iiiiiiiiii").width === ctx.measureText("MMMMMMMMMM").width;
      return { what: `${el.tagName.toLowerCase()}.${[...el.classList].join(".")}`, mono };
    });
  const monospaced = async (loc) => (await loc.evaluateAll(faces)).map((f) => f.mono);
  await page.getByLabel("Scene id").waitFor();
  assert.deepEqual(await monospaced(page.getByLabel("Scene id")), [true], "scene id");
  assert.deepEqual(await monospaced(page.locator("ol.actions > li").first().getByLabel("URL")), [true], "goto URL");
  assert.deepEqual(await monospaced(page.getByLabel("Scene title")), [false], "prose fields keep the text face");
  await page.getByRole("tab", { name: "YAML Source" }).click();
  assert.deepEqual(await monospaced(page.getByLabel(/^Project file/)), [true], "YAML view");

  // Every element marked monospace, in every view that has them.
  const views = [
    // [path, tab, what shows that the view is complete]
    ["/timeline", null, "#scene-editor"],
    ["/timeline", "YAML Source", "#yaml textarea"],
    ["/workspace", null, "#project .project-name"],
    ["/render", "Polish Recording", "#queue-form form"],
    ["/agent", null, ".snippet"],
  ];
  for (const [path, tab, ready] of views) {
    await page.goto(path);
    if (tab) await page.getByRole("tab", { name: tab }).click();
    await page.locator(ready).waitFor();
    const marked = await page.locator(".mono").evaluateAll(faces);
    assert.ok(marked.length > 0, `${path} ${tab ?? ""} has monospace elements`);
    assert.deepEqual(marked.filter((m) => !m.mono), [], `${path} ${tab ?? ""}`);
  }
  await page.context().close();
});

test("keyboard focus is visible on every stop of the shell", async () => {
  const page = await openStudio(browser, studio, { path: "/timeline" });
  await page.getByRole("heading", { name: /^Scenes/ }).waitFor();
  const seen = [];
  for (let i = 0; i < 14; i++) {
    await page.keyboard.press("Tab");
    const f = await page.evaluate(() => {
      const el = document.activeElement;
      if (!el || el === document.body) return null;
      const cs = getComputedStyle(el);
      return { tag: el.tagName, name: el.getAttribute("aria-label") || el.textContent?.trim().slice(0, 30), outline: cs.outlineStyle, width: parseFloat(cs.outlineWidth) };
    });
    if (!f) continue;
    seen.push(f.name);
    assert.ok(f.outline !== "none" && f.width >= 1, `focus ring on ${f.tag} "${f.name}": ${JSON.stringify(f)}`);
  }
  assert.ok(seen.includes("Skip to content"));
  assert.ok(seen.some((n) => n?.includes("Scene Timeline")));
  // Sections are reachable from the keyboard alone.
  await page.getByRole("link", { name: "Agent Setup (MCP)" }).focus();
  await page.keyboard.press("Enter");
  await page.getByRole("heading", { level: 1, name: "Agent Setup (MCP)" }).waitFor();
  await page.context().close();
});
