// The stage and captions section against a real `frim studio`: preview,
// swatches, output toggles, locale toggles with their fallback, the caption
// matrix and the subtitle export that writes files into the workspace.
import assert from "node:assert/strict";
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { after, before, beforeEach, test } from "node:test";
import { launchBrowser, noticeText, openStudio, projectFile, readProject, seedProject, starter, startStudio } from "../support/harness.mjs";

const require = createRequire(import.meta.url);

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

// A 3:1 red PNG, for the logo.
function redPNG() {
  const zlib = require("node:zlib");
  const w = 90, h = 30;
  const raw = Buffer.alloc((w * 4 + 1) * h);
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) raw.set([255, 0, 0, 255], y * (w * 4 + 1) + 1 + x * 4);
  const crcTable = Array.from({ length: 256 }, (_, n) => { let c = n; for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1; return c >>> 0; });
  const crc = (b) => { let c = 0xffffffff; for (const x of b) c = crcTable[(c ^ x) & 255] ^ (c >>> 8); return (c ^ 0xffffffff) >>> 0; };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4); len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type), data]);
    const c = Buffer.alloc(4); c.writeUInt32BE(crc(td));
    return Buffer.concat([len, td, c]);
  };
  const ihdr = Buffer.alloc(13); ihdr.writeUInt32BE(w, 0); ihdr.writeUInt32BE(h, 4); ihdr.set([8, 6, 0, 0, 0], 8);
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk("IHDR", ihdr), chunk("IDAT", zlib.deflateSync(raw)), chunk("IEND", Buffer.alloc(0))]);
}

test("the preview draws what the render will: backdrop kind, shadow, logo, caption box and title cards", async () => {
  fs.writeFileSync(path.join(studio.workspace, "logo.png"), redPNG());
  fs.writeFileSync(path.join(studio.workspace, "notes.txt"), "not a picture");
  const page = await openStudio(browser, studio, { path: "/stage" });
  const preview = page.locator(".stage-preview");
  const look = page.locator("#look");
  await look.waitFor();

  // Picking a preset drops the starter's own colours, which would hide every preset.
  await page.getByRole("button", { name: "Sunset Ember" }).click();
  assert.equal(await look.getByLabel("Backdrop colours").inputValue(), "");
  assert.match(await preview.evaluate((e) => e.style.background), /rgb\(28, 10, 0\)/);

  await look.getByLabel("Backdrop", { exact: true }).selectOption("radial-gradient");
  assert.match(await preview.evaluate((e) => e.style.background), /^radial-gradient/);
  await look.getByLabel("Backdrop colours").fill("#112233");
  await look.getByLabel("Backdrop", { exact: true }).selectOption("solid");
  assert.equal(await preview.evaluate((e) => e.style.background), "rgb(17, 34, 51)");

  // The shadow: on by default, off with the switch.
  assert.notEqual(await preview.locator(".win").evaluate((e) => e.style.boxShadow), "none");
  await look.getByRole("switch", { name: "Window shadow" }).click();
  assert.equal(await preview.locator(".win").evaluate((e) => e.style.boxShadow), "none");

  // The logo, served from the workspace, in its corner; the window gives way to it.
  await look.getByLabel("Logo", { exact: true }).fill("logo.png");
  const logo = preview.locator("img.brand-logo");
  await logo.waitFor();
  await page.waitForFunction(() => document.querySelector("img.brand-logo")?.naturalWidth === 90);
  const box = await preview.boundingBox();
  const lb = await logo.boundingBox();
  assert.ok(lb.x + lb.width > box.x + box.width * 0.9 && lb.y + lb.height > box.y + box.height * 0.9, "bottom right");
  assert.ok(Math.abs(lb.height - box.height * 0.06) < 2, `6 % of the height: ${lb.height} of ${box.height}`);
  const win = await preview.locator(".win").boundingBox();
  assert.ok(win.y + win.height <= lb.y, "the window stays clear of the logo");
  await look.getByLabel("Logo position").selectOption("top-left");
  const tl = await logo.boundingBox();
  assert.ok(tl.x < box.x + box.width * 0.1 && tl.y < box.y + box.height * 0.1, "top left");
  // The studio hands out pictures only, and only from the workspace.
  assert.equal((await studio.api("GET", "assets/logo.png")).status, 200);
  assert.equal((await studio.api("GET", "assets/notes.txt")).status, 404);
  assert.equal((await studio.api("GET", `assets/${encodeURIComponent("../etc/passwd")}`)).status, 404);

  // The caption box and font.
  const caption = preview.locator(".caption-pill");
  assert.equal(await caption.evaluate((e) => getComputedStyle(e).borderRadius), "999px");
  await look.getByLabel("Caption box").selectOption("box");
  assert.equal(await caption.evaluate((e) => getComputedStyle(e).borderRadius), "3px");
  await look.getByLabel("Caption font family").fill("DejaVu Serif");
  assert.match(await caption.evaluate((e) => e.style.fontFamily), /DejaVu Serif/);

  // Title cards: on the preview and on the timeline.
  await look.getByLabel("Intro card text").fill("Welcome aboard");
  await page.getByRole("tab", { name: "Intro card" }).click();
  await preview.locator(".title-card").getByText("Welcome aboard").waitFor();
  assert.equal(await preview.locator(".win").count(), 0);
  assert.equal(await preview.locator("img.brand-logo").count(), 1);

  await page.getByRole("button", { name: "Save Stage & Captions" }).click();
  await noticeText(page, /^Saved .*frim\.yaml cleanly$/m);
  const sb = (await project()).storyboard;
  assert.deepEqual(sb.stage.background, { type: "solid", colors: ["#112233"], angle: 135, image_path: "" });
  assert.equal(sb.stage.shadow.enabled, false);
  assert.equal(sb.stage.brand.logo_path, "logo.png");
  assert.equal(sb.stage.brand.logo_position, "top-left");
  assert.equal(sb.stage.brand.intro_text, "Welcome aboard");
  assert.equal(sb.subtitles.style.box_style, "box");
  // The saved estimate includes the 2000 ms intro.
  assert.equal((await project()).validation.estimated_duration_ms, 400 + 600 + 400 + 2000);
  await page.context().close();
});

test("device frames, device emulation and the keystroke overlay", async () => {
  const page = await openStudio(browser, studio, { path: "/stage" });
  const preview = page.locator(".stage-preview");
  await page.getByLabel("Window chrome").selectOption("phone");
  const device = preview.locator(".device");
  assert.equal(await device.getAttribute("data-device"), "phone");
  assert.equal(await preview.locator(".win").count(), 0);
  assert.equal(await device.locator(".device-camera").count(), 1);
  assert.ok((await device.getAttribute("class")).includes("device-dark"));

  // The phone takes the viewport's shape: a device brings its own.
  await page.getByLabel("Device", { exact: true }).selectOption("phone");
  const screen = await device.locator(".device-screen").boundingBox();
  assert.ok(Math.abs(screen.width / screen.height - 390 / 844) < 0.03, `${screen.width}x${screen.height}`);
  const body = await device.boundingBox();
  const frame = await preview.boundingBox();
  assert.ok(body.height <= frame.height + 1 && body.width <= frame.width + 1);

  await page.getByLabel("Window chrome").selectOption("tablet");
  assert.equal(await device.locator(".device-camera").count(), 0);
  await page.getByRole("button", { name: "Clean Light" }).click();
  assert.ok((await device.getAttribute("class")).includes("device-light"));

  assert.equal(await preview.locator(".keys-label").count(), 0);
  await page.getByRole("switch", { name: "Keystroke overlay" }).click();
  assert.equal(await preview.locator(".keys-label").count(), 1);
  await page.getByRole("button", { name: "Save Stage & Captions" }).click();
  await noticeText(page, /^Saved .*frim\.yaml cleanly$/m);
  const sb = (await project()).storyboard;
  assert.equal(sb.stage.window_chrome, "tablet");
  assert.equal(sb.browser.device, "phone");
  assert.deepEqual(sb.browser.viewport, { width: 390, height: 844 });
  assert.equal(sb.browser.device_scale_factor, 3);
  assert.equal(sb.stage.keystrokes, true);
  await page.context().close();
});
