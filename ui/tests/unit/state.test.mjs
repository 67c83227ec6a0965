// The studio's shared state: how each event changes it, and what it leaves alone.
import assert from "node:assert/strict";
import { test } from "node:test";
import { importTs } from "../support/ts.mjs";

const S = await importTs("src/state.tsx");
const L = await importTs("src/logic.ts");

const run = (events, start = S.initialState("workspace", "light")) => events.reduce(S.studioReducer, start);

const board = () => L.starterStoryboard({ name: "State", url: "", aspect: "16:9", preset: "midnight-aurora", locale: "en" });
const report = (valid) => ({ valid, errors: valid ? [] : ["fps must be 24, 30, or 60"], warnings: [], estimated_duration_ms: 3400, estimated_frames: 102 });
const reply = () => ({ path: "frim.yaml", storyboard: board(), validation: report(true), yaml: "version: 1\n" });

test("sections come from the path; anything else is the workspace", () => {
  const cases = [
    ["/timeline", "timeline"], ["/timeline/", "timeline"], ["/stage//", "stage"], ["/render", "render"], ["/agent", "agent"],
    ["/workspace", "workspace"], ["/", "workspace"], ["", "workspace"], ["/timeline/x", "workspace"], ["/TIMELINE", "workspace"],
  ];
  for (const [path, want] of cases) assert.equal(S.sectionFromPath(path), want, path);
});

test("a project load fills the editors; a failed one empties them", () => {
  const r = reply();
  const loaded = run([{ type: "projectFailed", missing: true, error: "path escapes workspace" }, { type: "projectLoaded", project: r }]);
  assert.equal(loaded.project, r);
  assert.deepEqual(loaded.storyboard, r.storyboard);
  assert.notEqual(loaded.storyboard, r.storyboard, "the editors work on a copy of the stored record");
  assert.equal(loaded.yaml, "version: 1\n");
  assert.equal(loaded.validation, r.validation);
  assert.deepEqual([loaded.projectMissing, loaded.projectError], [false, ""]);

  const cases = [
    // [missing, error]
    [true, "path escapes workspace"],
    [false, "parse frim.yaml: yaml: line 3: did not find expected key"],
  ];
  for (const [missing, error] of cases) {
    const s = S.studioReducer({ ...loaded, yaml: "edited", validation: report(false) }, { type: "projectFailed", missing, error });
    assert.deepEqual([s.project, s.storyboard, s.yaml, s.validation], [null, null, "", null]);
    assert.deepEqual([s.projectMissing, s.projectError], [missing, error]);
  }
});

test("edits change a copy: the stored reply and earlier states stay as they were", () => {
  const r = reply();
  const loaded = run([{ type: "projectLoaded", project: r }]);
  const edited = run([{ type: "edited", fn: (d) => { d.output.fps = 60; d.scenes[0].actions.push({ type: "wait", ms: 1 }); } }], loaded);
  assert.equal(edited.storyboard.output.fps, 60);
  assert.equal(edited.storyboard.scenes[0].actions.length, 5);
  assert.equal(loaded.storyboard.output.fps, 30);
  assert.equal(loaded.storyboard.scenes[0].actions.length, 4);
  assert.equal(r.storyboard.output.fps, 30, "the render form starts from the stored settings, not the edits");
  assert.equal(edited.project, r);

  // Without a storyboard there is nothing to edit.
  const empty = S.initialState("timeline", "light");
  let called = false;
  assert.equal(S.studioReducer(empty, { type: "edited", fn: () => { called = true; } }), empty);
  assert.equal(called, false);
});

test("a notice is closed by its own timer or button only, never by an older one's", () => {
  const two = run([{ type: "notified", kind: "ok", text: "Saved" }, { type: "notified", kind: "error", text: "invalid storyboard" }]);
  assert.deepEqual(two.notice, { kind: "error", text: "invalid storyboard", id: 2 });
  assert.equal(S.studioReducer(two, { type: "noticeClosed", id: 1 }), two, "the first notice's timer leaves the second");
  assert.equal(S.studioReducer(two, { type: "noticeClosed", id: 2 }).notice, null);
  const after = run([{ type: "noticeClosed", id: 2 }, { type: "notified", kind: "ok", text: "again" }], two);
  assert.equal(after.notice.id, 3, "ids keep growing after a close");
});

test("live progress is kept per job; jobs, player, theme and flags", () => {
  const s = run([
    { type: "progress", id: "a", progress: { percent: 0.2 } },
    { type: "progress", id: "b", progress: { percent: 0.5 } },
    { type: "progress", id: "a", progress: { percent: 0.4 } },
    { type: "jobs", jobs: [{ id: "a", kind: "render", status: "running" }] },
    { type: "player", player: { jobId: "a", file: "x.mp4", format: "mp4" } },
    { type: "themeToggled" },
    { type: "loading", on: true },
    { type: "saving", on: true },
    { type: "navigated", section: "render" },
    { type: "yamlTyped", yaml: "# typed" },
    { type: "validated", report: report(false) },
  ]);
  assert.deepEqual(s.live, { a: { percent: 0.4 }, b: { percent: 0.5 } });
  assert.deepEqual(s.jobs.map((j) => j.id), ["a"]);
  assert.equal(s.player.file, "x.mp4");
  assert.equal(s.theme, "dark");
  assert.equal(run([{ type: "themeToggled" }], s).theme, "light");
  assert.deepEqual([s.loading, s.saving, s.section, s.yaml, s.validation.valid], [true, true, "render", "# typed", false]);
  assert.equal(run([{ type: "player", player: null }], s).player, null);
});
