// The scene timeline against a real `frim studio`: visual edits reach the
// file on save, the YAML view stores text verbatim, and a refused save shows
// the validation errors while the file stays as it was.
import assert from "node:assert/strict";
import { after, before, beforeEach, test } from "node:test";
import { launchBrowser, noticeText, openStudio, readProject, seedProject, starter, startStudio } from "../support/harness.mjs";

let studio;
let browser;

before(async () => {
  studio = await startStudio();
  browser = await launchBrowser();
});

beforeEach(async () => {
  await seedProject(studio, await starter({ name: "Timeline Test" }));
});

after(async () => {
  await browser?.close();
  await studio?.stop();
});

const project = async () => (await studio.api("GET", "project")).json;
const card = (page, n) => page.locator("ol.actions > li").nth(n - 1);

test("scenes: add, select, and the last one cannot be deleted", async () => {
  const page = await openStudio(browser, studio, { path: "/timeline" });
  await page.getByRole("heading", { name: "Scenes (1)" }).waitFor();
  const del = page.getByRole("button", { name: "The last scene cannot be deleted" });
  assert.equal(await del.isDisabled(), true);

  await page.getByRole("button", { name: "Add Scene" }).click();
  await page.getByRole("heading", { name: "Scenes (2)" }).waitFor();
  assert.equal(await page.getByLabel("Scene id").inputValue(), "scene-2");
  assert.equal(await page.getByLabel("Scene title").inputValue(), "Scene 2");
  assert.equal(await page.locator("ol.actions > li").count(), 1);
  assert.equal(await card(page, 1).locator(".action-sum").textContent(), "600 ms");

  // Moving scene 2 up makes it the first; the first cannot move further up.
  await page.getByRole("button", { name: "Move scene 2 up" }).click();
  assert.equal(await page.getByRole("button", { name: "Move scene 1 up" }).isDisabled(), true);
  assert.equal(await page.getByRole("button", { name: "Move scene 2 down" }).isDisabled(), true);
  await page.getByRole("button", { name: "Delete scene 1" }).click();
  await page.getByRole("heading", { name: "Scenes (1)" }).waitFor();
  assert.equal(await page.getByLabel("Scene id").inputValue(), "intro");
  assert.equal(await page.getByRole("button", { name: "The last scene cannot be deleted" }).isDisabled(), true);
  await page.context().close();
});

test("visual edits are saved to frim.yaml; a duplicated action is independent", async () => {
  const page = await openStudio(browser, studio, { path: "/timeline" });
  await page.getByLabel("Scene title").fill("Hero Shot");
  assert.equal(await page.getByLabel("Action type").inputValue(), "click");
  await page.getByRole("button", { name: "Append Action" }).click();
  assert.equal(await card(page, 5).getByLabel("CSS selector").inputValue(), '[data-testid="cta"]');
  await page.getByRole("button", { name: "Duplicate action 5" }).click();
  await card(page, 6).getByLabel("CSS selector").fill("#other");
  assert.equal(await card(page, 5).getByLabel("CSS selector").inputValue(), '[data-testid="cta"]');
  assert.equal(await card(page, 6).locator(".action-sum").textContent(), "#other");

  // Append a type action through its label, then move it up one place.
  await page.getByLabel("Action type").selectOption({ label: "type (Type Text)" });
  await page.getByRole("button", { name: "Append Action" }).click();
  await card(page, 7).getByLabel("Typed text").fill("hello frim");
  await page.getByRole("button", { name: "Move action 7 up" }).click();
  assert.equal(await card(page, 6).locator(".action-sum").textContent(), 'input[type="text"] ← "hello frim"');
  assert.equal(await page.getByRole("button", { name: "Move action 1 up" }).isDisabled(), true);
  assert.equal(await page.getByRole("button", { name: "Move action 7 down" }).isDisabled(), true);

  // A cleared number becomes 0; the summary then falls back to 500 ms.
  const wait = card(page, 3).getByLabel("Wait (ms)");
  await wait.fill("");
  assert.equal(await card(page, 3).locator(".action-sum").textContent(), "500 ms");
  await wait.blur();
  assert.equal(await wait.inputValue(), "0");
  // Typing after clearing keeps what was typed.
  await wait.fill("");
  await wait.pressSequentially("750");
  assert.equal(await wait.inputValue(), "750");
  assert.equal(await card(page, 3).locator(".action-sum").textContent(), "750 ms");

  const track = page.locator(".track > li");
  assert.equal(await track.count(), 7);

  await page.getByRole("button", { name: "Save Storyboard" }).click();
  await noticeText(page, /^Saved .*frim\.yaml cleanly$/m);
  const sb = (await project()).storyboard;
  const acts = sb.scenes[0].actions;
  assert.equal(sb.scenes[0].title, "Hero Shot");
  assert.deepEqual(acts.map((a) => a.type), ["goto", "caption", "wait", "zoom", "click", "type", "click"]);
  assert.equal(acts[2].ms, 750);
  assert.equal(acts[4].selector, '[data-testid="cta"]');
  assert.equal(acts[5].text, "hello frim");
  assert.equal(acts[6].selector, "#other");
  const disk = readProject(studio);
  assert.match(disk, /Hero Shot/);
  assert.match(disk, /#other/);
  assert.match(disk, /hello frim/);
  await page.getByText(/^Est\. \d+\.\ds · 7 steps$/).waitFor();
  await page.context().close();
});

test("zoom fields follow the target", async () => {
  const page = await openStudio(browser, studio, { path: "/timeline" });
  const zoom = card(page, 4);
  assert.equal(await zoom.getByLabel("Target").inputValue(), "reset");
  assert.equal(await zoom.getByLabel("Scale", { exact: true }).count(), 0);
  assert.equal(await zoom.getByLabel("CSS selector").count(), 0);
  await zoom.getByLabel("Target").selectOption("selector");
  assert.equal(await zoom.getByLabel("Scale", { exact: true }).inputValue(), "1.4");
  await zoom.getByLabel("CSS selector").fill("main");
  await zoom.getByLabel("Scale value").fill("2");
  assert.equal(await zoom.locator(".action-sum").textContent(), "selector ×2 (main)");
  const easings = await zoom.getByLabel("Easing").locator("option").allTextContents();
  assert.deepEqual(easings, ["cubic-in-out", "cubic-out", "ease-in-out", "spring", "linear"]);
  await page.context().close();
});

test("the YAML view saves text verbatim", async () => {
  const page = await openStudio(browser, studio, { path: "/timeline" });
  const before = readProject(studio);
  await page.getByRole("tab", { name: "YAML Source" }).click();
  const area = page.getByLabel(/^Project file/);
  assert.equal(await area.inputValue(), before);
  const edited = `# kept as typed\n${before.replace("Opening Shot", "Edited In YAML")}`;
  await area.fill(edited);
  await page.getByRole("button", { name: "Dry-run Validate" }).click();
  await noticeText(page, /^Storyboard valid \(\d+ frames\)$/m);
  assert.equal(readProject(studio), before, "a dry run writes nothing");
  await page.getByRole("button", { name: "Save frim.yaml" }).click();
  await noticeText(page, /^Saved .*frim\.yaml cleanly$/m);
  assert.equal(readProject(studio), edited);
  // After the reload the visual editor shows what the file says.
  await page.getByRole("tab", { name: "Visual Timeline" }).click();
  assert.equal(await page.getByLabel("Scene title").inputValue(), "Edited In YAML");
  await page.context().close();
});

test("an invalid save shows the errors and leaves the file alone", async () => {
  const page = await openStudio(browser, studio, { path: "/timeline" });
  const before = readProject(studio);
  assert.match(before, /\bfps: 30\b/);
  await page.getByRole("tab", { name: "YAML Source" }).click();
  const area = page.getByLabel(/^Project file/);
  await area.fill(before.replace(/\bfps: 30\b/, "fps: 7"));

  await page.getByRole("button", { name: "Dry-run Validate" }).click();
  await noticeText(page, /^Storyboard blocked: 1 error\(s\)$/m);
  await page.locator(".validation").getByText("BLOCKED", { exact: true }).waitFor();
  await page.locator(".validation").getByText("fps must be 24, 30, or 60").waitFor();

  await page.getByRole("button", { name: "Save frim.yaml" }).click();
  await noticeText(page, /^invalid storyboard$/m);
  await page.locator(".validation").getByText("fps must be 24, 30, or 60").waitFor();
  assert.equal(readProject(studio), before);

  // Text that is not a storyboard at all is refused with the parser's message.
  await area.fill(before.replace(/\bfps: 30\b/, "fsp: 30"));
  await page.getByRole("button", { name: "Save frim.yaml" }).click();
  await noticeText(page, /^parse frim\.yaml: /m);
  assert.equal(readProject(studio), before);

  // The visual editor's refused save reports through the same panel.
  await page.getByRole("tab", { name: "Visual Timeline" }).click();
  await card(page, 3).getByLabel("Wait (ms)").fill("70000");
  await page.getByRole("button", { name: "Save Storyboard" }).click();
  await noticeText(page, /^invalid storyboard$/m);
  await page.locator(".validation").getByText("BLOCKED", { exact: true }).waitFor();
  assert.equal(readProject(studio), before);
  await page.context().close();
});

test("a scene fades in: the track shows the fade and the file keeps it", async () => {
  const page = await openStudio(browser, studio, { path: "/timeline" });
  await page.getByRole("button", { name: "Add Scene" }).click();
  await page.getByRole("heading", { name: "Scenes (2)" }).waitFor();
  assert.equal(await page.locator(".track > li.tone-transition").count(), 0);
  await page.getByLabel("Transition in").selectOption("fade");
  assert.equal(await page.getByLabel("Fade length (ms)").inputValue(), "400");
  assert.equal(await page.locator(".track > li.tone-transition").count(), 1);
  await page.getByLabel("Fade length (ms)").fill("650");
  await page.getByRole("button", { name: "Save Storyboard" }).click();
  await noticeText(page, /^Saved .*frim\.yaml cleanly$/m);
  const sb = (await project()).storyboard;
  assert.equal(sb.scenes[1].transition, "fade");
  assert.equal(sb.scenes[1].transition_ms, 650);
  assert.match(readProject(studio), /transition: fade\n\s+transition_ms: 650/);
  // Back to a cut: the fade leaves the track.
  await page.getByLabel("Transition in").selectOption("");
  assert.equal(await page.locator(".track > li.tone-transition").count(), 0);
  await page.context().close();
});
