// The shell and the workspace section against a real `frim studio`: a fresh
// workspace offers the starter form, the form writes frim.yaml, the header and
// navigation work, and the theme survives a reload.
import assert from "node:assert/strict";
import fs from "node:fs";
import { after, before, test } from "node:test";
import { launchBrowser, noticeText, openStudio, projectFile, startStudio, waitFor } from "../support/harness.mjs";

let studio;
let browser;

before(async () => {
  studio = await startStudio();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await studio?.stop();
});

test("a workspace without a project shows the starter form and editor hints", async () => {
  const page = await openStudio(browser, studio);
  await page.getByRole("heading", { name: "Create Your First Storyboard" }).waitFor();
  assert.equal(await page.getByRole("heading", { name: "Project", exact: true }).count(), 0);
  assert.equal(await page.getByLabel("Project name").inputValue(), "Product Launch Demo");
  assert.equal(await page.getByLabel("Target app URL").inputValue(), "http://127.0.0.1:4173/");
  const presets = await page.getByLabel("Stage preset").locator("option").allTextContents();
  assert.deepEqual(presets, ["Midnight Aurora", "Obsidian Grid", "Slate Studio", "Sunset Ember", "Clean Light"]);
  const locales = await page.getByLabel("Default locale").locator("option").allTextContents();
  assert.equal(locales.length, 15);
  assert.deepEqual([locales[0], locales[3], locales[14]], ["English (en)", "日本語 (ja)", "Türkçe (tr)"]);

  for (const [link, path] of [["Scene Timeline", "/timeline"], ["Stage & 15-Lang Captions", "/stage"]]) {
    await page.getByRole("link", { name: link }).click();
    await page.getByText("No storyboard yet").waitFor();
    assert.equal(new URL(page.url()).pathname, path);
  }
  assert.ok(!fs.existsSync(projectFile(studio)));
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("the header shows the version, the doctor pill and the five sections in order", async () => {
  const page = await openStudio(browser, studio, { path: "/agent" });
  const health = await (await fetch(`${studio.base}/healthz`)).json();
  await page.getByText(`v${health.version}`, { exact: true }).waitFor();
  await page.getByText(`127.0.0.1:${studio.port} · Local Timeline Studio · Zero Cloud Upload`).waitFor();
  const nav = page.getByRole("navigation", { name: "Sections" });
  const labels = await nav.getByRole("link").evaluateAll((els) => els.map((e) => e.querySelector(".nav-label").textContent));
  assert.deepEqual(labels, ["Doctor & Workspace", "Scene Timeline", "Stage & 15-Lang Captions", "Render Queue & Player", "Agent Setup (MCP)"]);
  assert.equal(await nav.locator(".nav-badge").textContent(), "0");

  const doctor = await (await fetch(`${studio.base}/api/local/v1/doctor`)).json();
  const pill = page.getByRole("button", { name: doctor.ready ? "Doctor Ready" : "Doctor Check" });
  await pill.click();
  await page.getByRole("heading", { name: "Environment Doctor" }).waitFor();
  assert.equal(new URL(page.url()).pathname, "/workspace");
  await page.getByText(doctor.ready ? "Ready to Film" : "Setup Required").waitFor();
  await page.getByText(doctor.workspace, { exact: true }).first().waitFor();

  // Client-side routes survive a reload: the server answers them with the page.
  await page.goto("/stage");
  await page.getByRole("heading", { level: 1, name: "Stage & 15-Lang Captions" }).waitFor();
  await page.context().close();
});

test("the header names the address the page was loaded from", async () => {
  // The studio runs on a free port (never the default 4340 among the kernel's
  // ephemeral ports), reached by two of the names the guard accepts.
  for (const host of [`127.0.0.1:${studio.port}`, `localhost:${studio.port}`]) {
    const page = await openStudio(browser, { ...studio, base: `http://${host}` }, { path: "/agent" });
    await page.getByText(`${host} · Local Timeline Studio · Zero Cloud Upload`, { exact: true }).waitFor();
    if (studio.port !== 4340) assert.equal(await page.getByText(/4340/).count(), 0, host);
    // The page talks to the studio it came from: the doctor's workspace arrives.
    const doctor = await (await fetch(`${studio.base}/api/local/v1/doctor`)).json();
    await page.locator(".snippet pre").filter({ hasText: doctor.workspace }).waitFor();
    assert.deepEqual(page.errors, []);
    await page.context().close();
  }
});

test("the menus wait for the studio's vocabularies, and a refresh asks again after a failure", async () => {
  const page = await openStudio(browser, studio, { path: "/stage" });
  let refused = 0;
  await page.route("**/api/local/v1/presets", (route) => {
    refused += 1;
    return route.fulfill({ status: 500, contentType: "application/json", body: '{"error":"boom"}' });
  });
  await page.reload();
  await page.getByRole("link", { name: "Doctor & Workspace" }).click();
  await page.getByRole("heading", { name: "Create Your First Storyboard" }).waitFor();
  assert.equal(refused, 1);
  assert.equal(await page.getByLabel("Stage preset").locator("option").count(), 0);
  assert.equal(await page.getByLabel("Default locale").locator("option").count(), 0);

  await page.unroute("**/api/local/v1/presets");
  await page.getByRole("button", { name: "Refresh" }).click();
  await page.getByLabel("Default locale").locator("option").nth(14).waitFor({ state: "attached" });
  assert.equal(await page.getByLabel("Stage preset").locator("option").count(), 5);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("the starter form writes a complete storyboard and the project card appears", async () => {
  const page = await openStudio(browser, studio);
  await page.getByLabel("Project name").fill("My App!");
  await page.getByLabel("Aspect ratio").selectOption("9:16");
  await page.getByLabel("Stage preset").selectOption({ label: "Sunset Ember" });
  await page.getByLabel("Default locale").selectOption({ label: "日本語 (ja)" });
  await page.getByRole("button", { name: "Create Starter Storyboard" }).click();
  const text = await noticeText(page, /^Saved .*frim\.yaml cleanly$/m);
  assert.match(text, new RegExp(`Saved ${fs.realpathSync(studio.workspace).replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}/frim\\.yaml cleanly`));

  assert.ok(fs.existsSync(projectFile(studio)), "frim.yaml was written");
  const got = (await studio.api("GET", "project")).json;
  const sb = got.storyboard;
  assert.equal(sb.project.name, "My App!");
  assert.equal(sb.project.slug, "my-app");
  assert.equal(sb.project.default_locale, "ja");
  assert.equal(sb.stage.window_title, "My App!");
  assert.equal(sb.stage.preset, "sunset-ember");
  assert.equal(sb.output.aspect, "9:16");
  assert.deepEqual(sb.subtitles.locales, ["ja"]);
  assert.deepEqual(sb.scenes.map((s) => s.id), ["intro"]);
  assert.deepEqual(sb.scenes[0].actions.map((a) => a.type), ["goto", "caption", "wait", "zoom"]);
  assert.equal(sb.scenes[0].actions[1].text.ja, "Script, film, auto-zoom, and subtitle demos from one frim.yaml.");
  assert.equal(got.validation.valid, true);

  const card = page.locator("#project");
  await card.getByText("My App!", { exact: true }).waitFor();
  const stats = await card.locator(".stats dd").allTextContents();
  assert.deepEqual(stats, ["1", "4", "1"]);
  await page.locator(".validation").getByText("VALID", { exact: true }).waitFor();

  await card.getByRole("button", { name: "Validate" }).click();
  await noticeText(page, new RegExp(`^Storyboard valid \\(${got.validation.estimated_frames} frames\\)$`, "m"));

  await card.getByRole("button", { name: "Open Timeline" }).click();
  await page.getByRole("heading", { level: 1, name: "Scene Timeline" }).waitFor();
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("companion commands name the project and the workspace", async () => {
  const page = await openStudio(browser, studio, { path: "/workspace" });
  const doctor = await (await fetch(`${studio.base}/api/local/v1/doctor`)).json();
  // Until the page's own doctor request returns, the command names the workspace ".".
  await page.locator("#companion code").filter({ hasText: doctor.workspace }).waitFor();
  const cmds = await page.locator("#companion code").allTextContents();
  assert.deepEqual(cmds, ["frim validate frim.yaml", "frim render frim.yaml --formats mp4,gif", `frim mcp --workspace ${doctor.workspace}`]);
  await page.context().close();
});

test("the agent section shows a snippet per host and a copy button", async () => {
  const page = await openStudio(browser, studio, { path: "/agent" });
  const ws = (await (await fetch(`${studio.base}/api/local/v1/doctor`)).json()).workspace;
  const code = page.locator(".snippet pre");
  await page.getByRole("tab", { name: "Claude Code" }).waitFor();
  await code.filter({ hasText: ws }).waitFor();  // the page's doctor request has returned
  assert.equal(await code.textContent(), `claude mcp add qualden-frim -- frim mcp --workspace ${ws}`);

  await page.getByRole("tab", { name: "Codex CLI" }).click();
  assert.match(await code.textContent(), /^\[mcp_servers\.qualden_frim\]\ncommand = "frim"\nargs = \["mcp", "--workspace", ".+"\]$/);

  await page.getByRole("tab", { name: "Cursor / Windsurf" }).click();
  assert.deepEqual(JSON.parse(await code.textContent()), { mcpServers: { "qualden-frim": { command: "frim", args: ["mcp", "--workspace", ws] } } });

  // Arrow keys move between hosts.
  await page.getByRole("tab", { name: "Cursor / Windsurf" }).press("ArrowRight");
  assert.equal(await page.getByRole("tab", { selected: true }).textContent(), "Project .mcp.json");
  assert.deepEqual(JSON.parse(await code.textContent()).mcpServers["qualden-frim"].args, ["mcp", "--workspace", "."]);

  const copy = page.locator(".snippet").getByRole("button", { name: /Copy/ });
  await copy.click();
  await page.locator(".snippet").getByText("Copied", { exact: true }).waitFor();
  await page.locator(".snippet").getByText("Copy", { exact: true }).waitFor({ timeout: 5000 });
  await page.context().close();
});

test("dark mode is remembered across a reload", async () => {
  const page = await openStudio(browser, studio, { theme: "light" });
  const isDark = () => page.evaluate(() => document.documentElement.classList.contains("dark"));
  assert.equal(await isDark(), false);
  // The class and the stored choice follow the render in an effect, a moment after the click.
  const stored = () => page.evaluate(() => localStorage.getItem("frim_studio_theme"));
  await page.getByRole("button", { name: "Switch to dark mode" }).click();
  await waitFor(isDark, "the dark class after the click");
  await waitFor(async () => (await stored()) === "dark", "the stored dark theme");
  await page.reload();
  await page.getByRole("button", { name: "Switch to light mode" }).waitFor();
  assert.equal(await isDark(), true);
  const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert.equal(bg, "rgb(10, 15, 28)");
  await page.getByRole("button", { name: "Switch to light mode" }).click();
  await waitFor(async () => !(await isDark()), "the light theme after the click");
  await waitFor(async () => (await stored()) === "light", "the stored light theme");
  await page.reload();
  await waitFor(async () => !(await isDark()), "the light theme after reload");
  await page.context().close();
});
