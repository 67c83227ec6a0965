// The stage and captions section against a real `frim studio`: preview,
// swatches, output toggles, locale toggles with their fallback, the caption
// matrix and the subtitle export that writes files into the workspace.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, beforeEach, test } from "node:test";
import { launchBrowser, noticeText, openStudio, projectFile, readProject, seedProject, starter, startStudio } from "../support/harness.mjs";

let studio;
let browser;

before(async () => {
  studio = await startStudio();
  browser = await launchBrowser();
});

beforeEach(async () => {
  await seedProject(studio, await starter({ name: "Stage Test" }));
});

after(async () => {
  await browser?.close();
  await studio?.stop();
});

const project = async () => (await studio.api("GET", "project")).json;
const pressed = async (loc) => (await loc.getAttribute("aria-pressed")) === "true";

test("swatches set the preset and the preview follows the controls", async () => {
  const page = await openStudio(browser, studio, { path: "/stage" });
  const preview = page.locator(".stage-preview");
  assert.equal(await preview.getAttribute("data-preset"), "midnight-aurora");
  const swatches = page.getByRole("group", { name: "Stage preset" }).getByRole("button");
  assert.deepEqual(await swatches.allTextContents(), ["Midnight Aurora", "Obsidian Grid", "Slate Studio", "Sunset Ember", "Clean Light", "Custom"]);
  await page.getByRole("button", { name: "Clean Light" }).click();
  assert.equal(await pressed(page.getByRole("button", { name: "Clean Light" })), true);
  assert.equal(await preview.getAttribute("data-preset"), "clean-light");
  assert.match(await preview.evaluate((e) => e.style.background), /rgb\(248, 250, 252\)/);

  // Window chrome: light frame, no bar for "none", no lights for "minimal".
  await page.getByLabel("Window chrome").selectOption("macos-light");
  assert.equal(await preview.locator(".win-light").count(), 1);
  await page.getByLabel("Window chrome").selectOption("minimal");
  assert.equal(await preview.locator(".win-bar").count(), 1);
  assert.equal(await preview.locator(".lights").count(), 0);
  await page.getByLabel("Window chrome").selectOption("none");
  assert.equal(await preview.locator(".win-bar").count(), 0);

  await page.getByLabel("Aspect").selectOption("9:16");
  assert.equal(await preview.evaluate((e) => getComputedStyle(e).aspectRatio), "9 / 16");
  await page.getByLabel("Stage padding value").fill("120");
  assert.equal(await preview.evaluate((e) => e.style.padding), "40px");
  await page.getByLabel("Border radius value").fill("40");
  assert.equal(await preview.locator(".win").evaluate((e) => e.style.borderRadius), "24px");
  await page.getByText("9:16 · 1080p · 30 fps · cursor macos-arrow").waitFor();

  // Subtitles off hides the caption pill.
  assert.equal(await preview.locator(".caption-pill").count(), 1);
  await page.getByRole("switch", { name: "Burnt-in subtitles" }).click();
  assert.equal(await preview.locator(".caption-pill").count(), 0);

  await page.getByRole("button", { name: "Save Stage & Captions" }).click();
  await noticeText(page, /^Saved .*frim\.yaml cleanly$/m);
  const sb = (await project()).storyboard;
  assert.equal(sb.stage.preset, "clean-light");
  assert.equal(sb.stage.window_chrome, "none");
  assert.equal(sb.stage.padding, 120);
  assert.equal(sb.stage.border_radius, 40);
  assert.equal(sb.output.aspect, "9:16");
  assert.equal(sb.subtitles.enabled, false);
  await page.context().close();
});

test("switching off the last output format leaves mp4", async () => {
  const page = await openStudio(browser, studio, { path: "/stage" });
  const formats = page.getByRole("group", { name: "Output formats" });
  const mp4 = formats.getByRole("button", { name: "MP4" });
  const gif = formats.getByRole("button", { name: "GIF" });
  await mp4.click();
  assert.deepEqual([await pressed(mp4), await pressed(gif)], [true, false]);
  await gif.click();
  await mp4.click();
  assert.deepEqual([await pressed(mp4), await pressed(gif)], [false, true]);
  await gif.click();
  assert.deepEqual([await pressed(mp4), await pressed(gif)], [true, false]);
  await page.context().close();
});

test("locales, the caption matrix and the fallback of the last locale", async () => {
  const page = await openStudio(browser, studio, { path: "/stage" });
  const group = page.getByRole("group", { name: "Locales to produce" });
  const toggle = (label) => group.getByRole("button", { name: label, exact: true });
  await group.waitFor();
  assert.equal(await group.getByRole("button").count(), 15);
  await toggle("日本語 (ja)").click();
  const matrix = page.locator("#captions");
  await matrix.getByText("Caption #1 · Opening Shot").waitFor();
  await matrix.getByText("2000 ms").waitFor();
  await matrix.getByLabel("日本語 (ja)").fill("ようこそ、フリムへ");

  // The preview shows the chosen preview locale's caption.
  await page.getByLabel("Preview locale").selectOption("ja");
  await page.locator(".caption-pill").getByText("ようこそ、フリムへ").waitFor();

  // Removing every locale falls back to the default locale.
  await toggle("English (en)").click();
  assert.equal(await pressed(toggle("English (en)")), false);
  await toggle("日本語 (ja)").click();
  assert.equal(await pressed(toggle("English (en)")), true);
  assert.equal(await group.locator("[aria-pressed=true]").count(), 1);
  await toggle("日本語 (ja)").click();

  await page.getByRole("button", { name: "Save Stage & Captions" }).click();
  await noticeText(page, /^Saved .*frim\.yaml cleanly$/m);
  const sb = (await project()).storyboard;
  assert.deepEqual(sb.subtitles.locales, ["en", "ja"]);
  const caption = sb.scenes[0].actions[1];
  assert.equal(caption.text.ja, "ようこそ、フリムへ");
  assert.equal(caption.text.en, "Script, film, auto-zoom, and subtitle demos from one frim.yaml.");
  assert.match(readProject(studio), /ようこそ、フリムへ/);
  await page.context().close();
});

test("subtitle export writes one file per selected locale", async () => {
  const sb = await starter({ name: "Export Test" });
  sb.subtitles.locales = ["en", "ja"];
  sb.scenes[0].actions[1].text = { en: "Hello export", ja: "こんにちは" };
  await seedProject(studio, sb);
  const page = await openStudio(browser, studio, { path: "/stage" });
  await page.getByLabel("Format", { exact: true }).selectOption("srt");
  await page.getByRole("button", { name: "Export Subtitles" }).click();
  const result = page.locator(".export-result");
  await result.getByRole("heading", { name: "Exported 2 subtitle file(s)" }).waitFor();
  const ws = fs.realpathSync(studio.workspace);
  const lines = await result.locator("li").allTextContents();
  assert.equal(lines.length, 2);
  assert.match(lines[0], new RegExp(`\\[en\\] ${ws}/out/subs/sub_en\\.srt \\(1 cues\\)`));
  assert.match(lines[1], /\[ja\] .*\/out\/subs\/sub_ja\.srt \(1 cues\)/);
  assert.match(fs.readFileSync(path.join(ws, "out/subs/sub_ja.srt"), "utf8"), /こんにちは/);

  // An export failure is shown in the panel.
  fs.rmSync(projectFile(studio));
  await page.getByRole("button", { name: "Export Subtitles" }).click();
  await page.locator("#export .inline-error").waitFor();
  await page.context().close();
});

test("an unknown preset previews as the first, and no captions gives a hint", async () => {
  const sb = await starter({ name: "Odd Preset" });
  sb.scenes[0].actions.splice(1, 1);
  await seedProject(studio, sb);
  fs.writeFileSync(projectFile(studio), readProject(studio).replace("preset: midnight-aurora", "preset: neon-fog"));
  const page = await openStudio(browser, studio, { path: "/stage" });
  const preview = page.locator(".stage-preview");
  assert.equal(await preview.getAttribute("data-preset"), "midnight-aurora");
  await page.getByText(/Unknown preset “neon-fog”/).waitFor();
  await page.locator("#captions").getByText("No caption actions yet").waitFor();
  // The sample sentence stands in for the missing caption.
  await preview.locator(".caption-pill").getByText("Your captions appear here, in every locale you ship.").waitFor();
  await page.context().close();
});
