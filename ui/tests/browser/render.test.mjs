// The render section against a real `frim studio`: a render of a page served
// on loopback goes from queued through live percentages to done, its output
// plays, and the job can be deleted. Polish jobs and job-card figures too.
import assert from "node:assert/strict";
import fs from "node:fs";
import { after, before, test } from "node:test";
import { launchBrowser, openStudio, seedProject, serveSite, starter, startStudio, waitFor } from "../support/harness.mjs";

let studio;
let browser;
let site;

before(async () => {
  studio = await startStudio();
  browser = await launchBrowser();
  site = await serveSite();
});

after(async () => {
  await browser?.close();
  await studio?.stop();
  await site?.close();
});

test("a render goes from queued through live progress to done, plays, and is deleted", async (t) => {
  const sb = await starter({ name: "Render Test", url: site.url });
  sb.scenes[0].actions[2].ms = 2500; // enough frames for several progress events
  await seedProject(studio, sb);
  const page = await openStudio(browser, studio, { path: "/render" });
  await page.getByRole("heading", { name: "Render Queue (0)" }).waitFor();
  await page.getByText("No jobs yet").waitFor();

  await page.getByLabel("Resolution").selectOption("720p");
  await page.getByLabel("Frame rate (fps)").selectOption("24");
  const formats = page.getByRole("group", { name: "Formats" });
  await formats.getByRole("button", { name: "MP4" }).click(); // the only format stays on
  assert.equal(await formats.getByRole("button", { name: "MP4" }).getAttribute("aria-pressed"), "true");

  // Record every state the card shows, from the first moment it exists.
  await page.evaluate(() => {
    window.__seen = [];
    const note = () => {
      const card = document.querySelector("li.job");
      if (!card) return;
      const s = `${card.dataset.status}|${card.querySelector(".job-pct")?.textContent}`;
      if (window.__seen[window.__seen.length - 1] !== s) window.__seen.push(s);
    };
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  });

  const [req] = await Promise.all([
    page.waitForRequest((r) => r.url().endsWith("/api/local/v1/renders") && r.method() === "POST"),
    page.getByRole("button", { name: "Queue Render" }).click(),
  ]);
  assert.deepEqual(req.postDataJSON(), { locales: ["en"], formats: ["mp4"], resolution: "720p", fps: 24 });
  assert.equal(await req.headerValue("content-type"), "application/json");

  const card = page.locator("li.job").first();
  await card.waitFor();
  await waitFor(async () => (await card.getAttribute("data-status")) === "done", "the render to finish", 240000);
  const seen = await page.evaluate(() => window.__seen);
  t.diagnostic(`card states: ${seen.join(" → ")}`);
  const statuses = seen.map((s) => s.split("|")[0]);
  const pcts = seen.map((s) => Number(/(\d+)%$/.exec(s)?.[1]));
  const order = ["queued", "running", "done"];
  for (let i = 1; i < statuses.length; i++) {
    assert.ok(order.indexOf(statuses[i]) >= order.indexOf(statuses[i - 1]), `status went back: ${seen}`);
  }
  assert.ok(["queued", "running"].includes(statuses[0]), `first state: ${seen}`);
  assert.ok(pcts.some((p) => p > 0 && p < 100), `a live percentage between 0 and 100: ${seen}`);
  assert.equal(seen[seen.length - 1].split("|")[1].endsWith("100%"), true, `ends at 100%: ${seen}`);
  await page.getByRole("heading", { name: "Render Queue (1)" }).waitFor();
  assert.equal(await page.locator(".nav-badge").textContent(), "0");

  const row = card.locator("li.output").first();
  assert.equal(await row.locator(".output-name").textContent(), "render-test-en.mp4");
  assert.match(await row.locator(".output-meta").textContent(), /^\[en\] · MP4 · 1280×720 · 24fps · h264 · \d+\.\ds · [\d.]+ (KB|MB)$/);

  await row.getByRole("button", { name: "Play render-test-en.mp4" }).click();
  await page.getByRole("heading", { name: "Studio Output Player · render-test-en.mp4" }).waitFor();
  const video = page.locator("#player video");
  await waitFor(() => video.evaluate((v) => v.readyState >= 1 && v.duration > 0), "the video to load", 20000);
  const duration = await video.evaluate((v) => v.duration);
  assert.ok(duration > 2 && duration < 10, `duration ${duration}`);
  const job = (await studio.api("GET", "jobs")).json.jobs[0];
  assert.ok(fs.existsSync(job.outputs[0].path));

  await card.getByRole("button", { name: "Cancel or remove job" }).click();
  await page.getByRole("heading", { name: "Render Queue (0)" }).waitFor();
  assert.equal(await page.locator("#player").count(), 0, "deleting the job closes its player");
  assert.deepEqual((await studio.api("GET", "jobs")).json.jobs, []);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("the last footage: the render form tells its age, a render reuses it, the timeline previews from it", async () => {
  const sb = await starter({ name: "Footage Test", url: site.url });
  await seedProject(studio, sb);
  const page = await openStudio(browser, studio, { path: "/render" });
  await page.getByLabel("Resolution").selectOption("720p");
  const footage = page.getByRole("switch", { name: "Use the last footage" });
  await footage.waitFor();
  assert.equal(await footage.getAttribute("aria-checked"), "false");

  // Asked for with no footage kept: the render films and keeps it.
  const render = async () => {
    await footage.click();
    assert.equal(await footage.getAttribute("aria-checked"), "true");
    const [req] = await Promise.all([
      page.waitForRequest((r) => r.url().endsWith("/api/local/v1/renders") && r.method() === "POST"),
      page.getByRole("button", { name: "Queue Render" }).click(),
    ]);
    assert.equal(req.postDataJSON().reuse_take, true);
    const card = page.locator("li.job").first();
    await waitFor(async () => ["done", "error"].includes(await card.getAttribute("data-status")), "the render to finish", 240000);
    assert.equal(await card.getAttribute("data-status"), "done", await card.textContent());
    await card.getByRole("button", { name: "Cancel or remove job" }).click();
  };
  await render();
  const take = (await studio.api("GET", "take")).json.take;
  assert.ok(take && take.problem === "" && take.bytes > 0, JSON.stringify(take));

  // The form now tells how old the footage is; a render with it films nothing new.
  await page.reload();
  await page.getByText(/^Footage filmed \d+s ago \([\d.]+ (KB|MB)\)/).waitFor();
  await page.getByLabel("Resolution").selectOption("720p");
  await render();
  const again = (await studio.api("GET", "take")).json.take;
  assert.equal(again.key, take.key);
  assert.equal(again.created_ms, take.created_ms, "the take was not filmed again");

  // The timeline shows the frame at the playhead, and asks again when a caption changes.
  const tl = await openStudio(browser, studio, { path: "/timeline" });
  const still = tl.getByRole("img", { name: /^The frame at / });
  await still.waitFor();
  await waitFor(() => still.evaluate((img) => img.complete && img.naturalWidth >= 1280), "the still to load", 20000);
  const [moved] = await Promise.all([
    tl.waitForRequest((r) => r.url().endsWith("/api/local/v1/preview")),
    tl.getByLabel("Playhead").fill("500"),
  ]);
  assert.equal(moved.postDataJSON().at_ms, 500);
  const [edited] = await Promise.all([
    tl.waitForRequest((r) => r.url().endsWith("/api/local/v1/preview")),
    tl.getByLabel(/^Caption · /).first().fill("Words changed in the editor"),
  ]);
  assert.match(JSON.stringify(edited.postDataJSON().storyboard), /Words changed in the editor/);
  // Outside the video the server names the length; the still stays.
  const r = await studio.api("POST", "preview", { at_ms: 999999 });
  assert.equal(r.status, 400);
  assert.match(r.json.error, /outside the video, which lasts [\d.]+s/);
  assert.deepEqual(page.errors, []);
  assert.deepEqual(tl.errors, []);
  await page.context().close();
  await tl.context().close();
});

test("a polish job is queued with the form's defaults and shows its failure", async () => {
  const page = await openStudio(browser, studio, { path: "/render" });
  await page.getByRole("tab", { name: "Polish Recording" }).click();
  assert.equal(await page.getByLabel("Recording (workspace path)").getAttribute("placeholder"), "recordings/raw-demo.mp4");
  assert.equal(await page.getByLabel("Subtitles (optional)").getAttribute("placeholder"), "subs/en.srt");
  const presets = await page.getByLabel("Stage preset").locator("option").allTextContents();
  assert.ok(!presets.includes("Custom"));

  await page.getByLabel("Minimum silence (ms)").fill("0");
  const [req] = await Promise.all([
    page.waitForRequest((r) => r.url().endsWith("/api/local/v1/polish")),
    page.getByLabel("Recording (workspace path)").fill("  recordings/missing.mp4 ").then(() => page.getByRole("button", { name: "Queue Polish Job" }).click()),
  ]);
  assert.deepEqual(req.postDataJSON(), {
    input_path: "recordings/missing.mp4",
    silence_threshold_db: -35,
    min_silence_ms: 600,
    padding_ms: 140,
    preset: "midnight-aurora",
    aspect: "16:9",
  });
  const card = page.locator("li.job").first();
  await waitFor(async () => (await card.getAttribute("data-status")) === "error", "the polish job to fail", 60000);
  assert.equal(await card.locator(".badge").first().textContent(), "polish");
  await card.locator(".inline-error").getByText(/^Error: .+/).waitFor();
  await card.getByRole("button", { name: "Cancel or remove job" }).click();
  await page.getByRole("heading", { name: "Render Queue (0)" }).waitFor();

  // Framed in the project's look: the saved project file goes along.
  await page.getByRole("switch", { name: "Frame in the project's look" }).click();
  const [looked] = await Promise.all([
    page.waitForRequest((r) => r.url().endsWith("/api/local/v1/polish")),
    page.getByRole("button", { name: "Queue Polish Job" }).click(),
  ]);
  assert.match(looked.postDataJSON().storyboard_path, /frim\.yaml$/);
  const again = page.locator("li.job").first();
  await waitFor(async () => (await again.getAttribute("data-status")) === "error", "the second polish job to fail", 60000);
  await again.getByRole("button", { name: "Cancel or remove job" }).click();
  await page.getByRole("heading", { name: "Render Queue (0)" }).waitFor();
  await page.context().close();
});

test("job cards read fractions, force 100% when done and show polish figures", async () => {
  // Fixed job records stand in for states a real render only passes through.
  const jobs = [
    { id: "aaaaaaaaaaaaaaa1", kind: "render", status: "error", progress: { phase: "compositing", frame: 12, total_frames: 24, percent: 0.5, locale: "ja", message: "Frame 12/24" }, error: "ffmpeg: exit status 1: boom", created_at: "2026-12-15T04:02:17Z" },
    { id: "aaaaaaaaaaaaaaa2", kind: "render", status: "error", progress: { phase: "subtitles", frame: 0, total_frames: 0, percent: 37, locale: "", message: "" }, error: "context canceled", created_at: "2026-12-15T04:02:16Z" },
    { id: "aaaaaaaaaaaaaaa3", kind: "render", status: "done", progress: { phase: "done", frame: 3, total_frames: 30, percent: 0.3, locale: "en", message: "Frame 3/30" }, outputs: [{ locale: "en", format: "gif", path: "/ws/out/demo-en.gif", bytes: 2048, width: 960, height: 540, fps: 15, codec: "gif", duration_sec: 3.42 }], created_at: "2026-12-15T04:02:15Z" },
    { id: "aaaaaaaaaaaaaaa4", kind: "polish", status: "done", progress: { phase: "done", frame: 0, total_frames: 0, percent: 100, locale: "", message: "" }, outputs: [{ locale: "", format: "mp4", path: "C:\\ws\\out\\raw-polished.mp4", bytes: 0, width: 0, height: 0, fps: 0, codec: "", duration_sec: 0 }], polish_plan: { original_duration_ms: 12000, trimmed_duration_ms: 9500, removed_silence_ms: 2500, segments: [{ start: 0, end: 4000 }, { start: 6500, end: 12000 }] }, created_at: "2026-12-15T04:02:14Z" },
  ];
  const page = await openStudio(browser, studio, { path: "/workspace" });
  await page.route("**/api/local/v1/jobs", (route) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ jobs }) }));
  await page.getByRole("link", { name: /Render Queue/ }).click();
  await page.getByRole("heading", { name: "Render Queue (0)" }).waitFor();
  await page.getByRole("button", { name: "Refresh job list" }).click();
  await page.getByRole("heading", { name: "Render Queue (4)" }).waitFor();
  const cards = page.locator("li.job");
  const row = async (i) => [await cards.nth(i).locator(".job-caption").textContent(), await cards.nth(i).locator(".job-pct").textContent()];
  assert.deepEqual(await row(0), ["compositing [ja] — Frame 12/24", "12/24 frames · 50%"]);
  assert.deepEqual(await row(1), ["subtitles", "37%"]);
  assert.deepEqual(await row(2), ["done [en] — Frame 3/30", "3/30 frames · 100%"]);
  assert.equal(await cards.nth(0).locator(".inline-error").textContent(), "Error: ffmpeg: exit status 1: boom");
  assert.equal(await cards.nth(0).getByRole("progressbar").getAttribute("aria-valuenow"), "50");
  assert.equal(await cards.nth(2).locator(".output-meta").textContent(), "[en] · GIF · 960×540 · 15fps · gif · 3.4s · 2.0 KB");
  assert.deepEqual(await cards.nth(3).locator(".plan dd").allTextContents(), ["12.0s", "9.5s", "2.5s", "2"]);
  assert.equal(await cards.nth(3).locator(".output-name").textContent(), "raw-polished.mp4");
  await cards.nth(2).getByRole("button", { name: "Play demo-en.gif" }).click();
  await page.getByRole("heading", { name: "Studio Output Player · demo-en.gif" }).waitFor();
  assert.equal(await page.locator("#player img").getAttribute("src"), "/api/local/v1/outputs/aaaaaaaaaaaaaaa3/demo-en.gif");
  await page.getByRole("button", { name: "Close player" }).click();
  assert.equal(await page.locator("#player").count(), 0);
  await page.context().close();
});
