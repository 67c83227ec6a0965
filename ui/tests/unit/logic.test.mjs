// Rules behind what the studio shows: formatting, job percentages, the
// timeline estimate, summaries, the starter storyboard and the editing rules.
import assert from "node:assert/strict";
import { test } from "node:test";
import { importTs } from "../support/ts.mjs";

const L = await importTs("src/logic.ts");
const T = await importTs("src/tables.ts");
const A = await importTs("src/api.ts");

// What the studio's GET presets answers: the storyboard's own lists, in their order.
const PRESETS = {
  action_types: ["goto", "wait", "move", "click", "type", "scroll", "hover", "highlight", "zoom", "caption"],
  aspects: ["16:9", "9:16", "1:1"],
  easings: ["linear", "cubic-out", "cubic-in-out", "ease-in-out", "spring"],
  formats: ["mp4", "gif"],
  locales: ["en", "zh-CN", "zh-TW", "ja", "ko", "fr", "de", "es", "pt", "it", "ru", "mn", "vi", "id", "tr"],
  presets: ["midnight-aurora", "obsidian-grid", "slate-studio", "sunset-ember", "clean-light", "custom"],
  resolutions: ["720p", "1080p", "4k"],
};
const V = T.vocabulary(PRESETS);

test("formatDuration", () => {
  for (const [ms, want] of [[0, "0.0s"], [-5, "0.0s"], [undefined, "0.0s"], [49, "0.0s"], [50, "0.1s"], [3400, "3.4s"], [61234, "61.2s"]]) {
    assert.equal(L.formatDuration(ms), want, `ms=${ms}`);
  }
});

test("formatBytes", () => {
  for (const [n, want] of [[0, "0 B"], [-1, "0 B"], [1, "1 B"], [1023, "1023 B"], [1024, "1.0 KB"], [1536, "1.5 KB"], [1048576, "1.0 MB"], [1294967, "1.2 MB"], [3 * 1024 ** 3, "3.0 GB"], [5 * 1024 ** 4, "5120.0 GB"]]) {
    assert.equal(L.formatBytes(n), want, `n=${n}`);
  }
});

test("jobPercent reads fractions, caps and forces 100 when done", () => {
  const cases = [
    ["running", { percent: 0.5 }, 50],
    ["running", { percent: 37 }, 37],
    ["running", { percent: 1 }, 100],
    ["running", { percent: 0 }, 0],
    ["running", {}, 0],
    ["queued", undefined, 0],
    ["running", { percent: 0.004 }, 0],
    ["running", { percent: 0.996 }, 100],
    ["running", { percent: 250 }, 100],
    ["running", { percent: -3 }, 0],
    ["error", { percent: 0.5 }, 50],
    ["done", { percent: 0.3 }, 100],
    ["done", {}, 100],
  ];
  for (const [status, progress, want] of cases) {
    assert.equal(L.jobPercent(status, progress), want, `${status} ${JSON.stringify(progress)}`);
  }
});

test("actionLength follows the timeline estimate", () => {
  const cases = [
    [{ type: "wait", ms: 1200 }, 1200],
    [{ type: "wait" }, 500],
    [{ type: "wait", duration_ms: 900 }, 500],
    [{ type: "click", duration_ms: 350 }, 350],
    [{ type: "goto", url: "x" }, 800],
    [{ type: "goto", duration_ms: 100 }, 100],
    [{ type: "type", text: "hello" }, 400],
    [{ type: "type", text: "a much longer sentence to type", delay_ms: 50 }, 1500],
    [{ type: "type", text: { en: "map" } }, 400],
    [{ type: "type", text: { en: "map" }, delay_ms: 100 }, 800],
    [{ type: "caption" }, 500],
    [{ type: "zoom", duration_ms: -4 }, 500],
  ];
  for (const [a, want] of cases) assert.equal(L.actionLength(a), want, JSON.stringify(a));
});

test("timelineTrack sizes blocks and tints them by kind", () => {
  const sb = { scenes: [{ actions: [{ type: "wait", ms: 9000 }, { type: "caption", duration_ms: 1000 }] }, { actions: [{ type: "zoom", duration_ms: 10 }, { type: "highlight" }, { type: "click" }] }] };
  const { blocks, total } = L.timelineTrack(sb);
  assert.equal(total, 9000 + 1000 + 10 + 500 + 500);
  assert.deepEqual(blocks.map((b) => b.minWidth), [180, 4 * 9, 32, 32, 32]);
  assert.deepEqual(blocks.map((b) => b.tone), ["neutral", "caption", "camera", "camera", "neutral"]);
  assert.deepEqual(blocks.map((b) => [b.scene, b.index]), [[0, 0], [0, 1], [1, 0], [1, 1], [1, 2]]);
  assert.deepEqual(L.timelineTrack(null), { blocks: [], total: 0 });
});

test("actionSummary", () => {
  const cases = [
    [{ type: "goto", url: "http://127.0.0.1:4173/" }, "http://127.0.0.1:4173/"],
    [{ type: "click" }, "(selector)"],
    [{ type: "hover", selector: "nav a" }, "nav a"],
    [{ type: "type", text: "Hi" }, 'input ← "Hi"'],
    [{ type: "type", selector: "#q", text: "Hi" }, '#q ← "Hi"'],
    [{ type: "zoom" }, "cursor"],
    [{ type: "zoom", target: "selector", scale: 1.45, selector: "main" }, "selector ×1.45 (main)"],
    [{ type: "highlight", selector: "button" }, "ring button"],
    [{ type: "highlight", style: "spotlight", selector: "b" }, "spotlight b"],
    [{ type: "caption", text: { en: "One", ja: "二" } }, "2 locale(s): One"],
    [{ type: "caption", text: "Plain" }, "1 locale(s): Plain"],
    [{ type: "scroll" }, "Δy 300px"],
    [{ type: "scroll", delta_y: 360 }, "Δy 360px"],
    [{ type: "wait" }, "500 ms"],
    [{ type: "wait", ms: 600 }, "600 ms"],
    [{ type: "wait", ms: 0 }, "500 ms"],
    [{ type: "scroll", delta_y: 0 }, "Δy 300px"],
    [{ type: "zoom", target: "reset", scale: 0, selector: "" }, "reset"],
  ];
  for (const [a, want] of cases) assert.equal(L.actionSummary(a), want, JSON.stringify(a));
});

test("starter storyboard names, slugs and defaults", () => {
  const cases = [
    ["My App!", "My App!", "my-app"],
    ["   ", "Product Demo", "product-demo"],
    ["Café Déjà", "Café Déjà", "caf-d-j"],
    ["日本語", "日本語", "product-demo"],
  ];
  for (const [name, wantName, wantSlug] of cases) {
    const sb = L.starterStoryboard({ name, url: "", aspect: "9:16", preset: "sunset-ember", locale: "ja" });
    assert.equal(sb.project.name, wantName);
    assert.equal(sb.project.slug, wantSlug);
    assert.equal(sb.stage.window_title, wantName);
  }
  const sb = L.starterStoryboard({ name: "X", url: " http://127.0.0.1:9/ ", aspect: "1:1", preset: "clean-light", locale: "de" });
  assert.equal(sb.output.aspect, "1:1");
  assert.equal(sb.stage.preset, "clean-light");
  assert.deepEqual(sb.subtitles.locales, ["de"]);
  assert.equal(sb.project.default_locale, "de");
  const acts = sb.scenes[0].actions;
  assert.deepEqual(acts.map((a) => a.type), ["goto", "caption", "wait", "zoom"]);
  assert.equal(acts[0].url, "http://127.0.0.1:9/");
  assert.deepEqual(Object.keys(acts[1].text), ["de"]);
  assert.equal(L.starterStoryboard({ name: "", url: "  ", aspect: "16:9", preset: "midnight-aurora", locale: "en" }).scenes[0].actions[0].url, "http://127.0.0.1:4173/");
});

test("toggleFormat keeps at least mp4", () => {
  const cases = [
    [["mp4"], "mp4", ["mp4"]],
    [["gif"], "gif", ["mp4"]],
    [["mp4"], "gif", ["mp4", "gif"]],
    [["gif"], "mp4", ["mp4", "gif"]],
    [["mp4", "gif"], "mp4", ["gif"]],
    [[], "gif", ["gif"]],
  ];
  for (const [have, fmt, want] of cases) assert.deepEqual(L.toggleFormat(have, fmt), want, `${have} ${fmt}`);
});

test("toggleLocale keeps the supported order and falls back", () => {
  const order = V.locales.map((l) => l.code);
  assert.equal(order.length, 15);
  const cases = [
    [["en"], "ja", "en", ["en", "ja"]],
    [["ja"], "en", "en", ["en", "ja"]],
    [["en", "ja"], "ja", "en", ["en"]],
    [["ja"], "ja", "de", ["de"]],
    [["en"], "en", "en", ["en"]],
    [["fr"], "fr", "", ["en"]],
  ];
  for (const [have, code, dl, want] of cases) assert.deepEqual(L.toggleLocale(have, code, dl, order), want, `${have} ${code}`);
});

test("move refuses moves past either end", () => {
  const cases = [
    [[1, 2, 3], 0, -1, [1, 2, 3]],
    [[1, 2, 3], 2, 1, [1, 2, 3]],
    [[1, 2, 3], 0, 1, [2, 1, 3]],
    [[1, 2, 3], 2, -1, [1, 3, 2]],
  ];
  for (const [list, i, d, want] of cases) assert.deepEqual(L.move(list, i, d), want);
});

test("captions per locale", () => {
  const cases = [
    // [text, locale, default, value, wantText, wantShown]
    [{ en: "Hi" }, "ja", "en", "やあ", { en: "Hi", ja: "やあ" }],
    ["Hi", "en", "en", "Hello", "Hello"],
    ["Hi", "ja", "en", "やあ", { en: "Hi", ja: "やあ" }],
    [null, "ja", "en", "やあ", { ja: "やあ" }],
    [{ en: 5 }, "en", "en", "6", { en: "6" }],
  ];
  for (const [text, loc, dl, value, want] of cases) {
    const a = { type: "caption", text };
    const b = L.withCaption(a, loc, dl, value);
    assert.deepEqual(b.text, want);
    assert.deepEqual(a.text, text, "the original action is left alone");
    assert.equal(L.captionFor(b, loc, dl), value);
  }
  assert.equal(L.captionFor({ type: "caption", text: "Hi" }, "ja", "en"), "");
  assert.equal(L.captionFor({ type: "caption", text: { en: 7 } }, "en", "en"), "7");
});

test("presets and action kinds", () => {
  assert.deepEqual(V.stagePresets.map((p) => p.id), ["midnight-aurora", "obsidian-grid", "slate-studio", "sunset-ember", "clean-light", "custom"]);
  assert.equal(T.presetFor(V.stagePresets, "neon").id, "midnight-aurora");
  assert.equal(T.presetFor(V.stagePresets, undefined).id, "midnight-aurora");
  assert.equal(T.presetFor(V.stagePresets, "clean-light").id, "clean-light");
  assert.ok(!V.formPresets.some((p) => p.id === "custom"));
  assert.deepEqual(V.actionKinds.map((k) => k.type), ["goto", "click", "type", "zoom", "highlight", "caption", "move", "hover", "scroll", "wait"]);
  const a = V.actionKinds[5].preset();
  a.text.en = "changed";
  assert.equal(V.actionKinds[5].preset().text.en, "Ship crisp product demos straight from frim.yaml.", "each append gets a fresh preset");
  assert.equal(T.localeLabel("ja"), "日本語 (ja)");
  assert.equal(T.localeLabel("tr"), "Türkçe (tr)");
});

test("the editors offer what the server lists, in their own menu order where they have one", () => {
  assert.deepEqual(V.easings, ["cubic-in-out", "cubic-out", "ease-in-out", "spring", "linear"]);
  assert.deepEqual(V.aspects, PRESETS.aspects);
  assert.deepEqual(V.resolutions, PRESETS.resolutions);
  assert.deepEqual(V.formats, PRESETS.formats);
  assert.deepEqual(V.locales.slice(0, 2), [{ code: "en", label: "English (en)" }, { code: "zh-CN", label: "简体中文 (zh-CN)" }]);

  // A value the server adds is offered under its own name; one it drops is not offered.
  const W = T.vocabulary({
    action_types: ["wait", "drag", "goto"],
    easings: ["bounce", "linear"],
    locales: ["en", "xx"],
    presets: ["forest-dawn", "clean-light", "__proto__", "constructor"],
    aspects: ["4:3"],
  });
  assert.deepEqual(W.actionKinds.map((k) => [k.type, k.label]), [["goto", "goto (Navigate URL)"], ["wait", "wait (Pause ms)"], ["drag", "drag"]]);
  assert.deepEqual(W.actionKinds[2].preset(), { type: "drag" });
  assert.deepEqual(W.easings, ["linear", "bounce"]);
  assert.deepEqual(W.locales.map((l) => l.label), ["English (en)", "xx"]);
  assert.deepEqual(W.stagePresets.map((p) => p.label), ["forest-dawn", "Clean Light", "__proto__", "constructor"]);
  for (const p of W.stagePresets) assert.match(p.backdrop, /gradient\(/, `a backdrop for ${p.id}`);
  assert.equal(T.presetFor(W.stagePresets, "midnight-aurora").id, "forest-dawn", "an id the server does not list previews as its first preset");
  assert.deepEqual(W.aspects, ["4:3"]);
  assert.deepEqual(W.resolutions, []);

  // Whatever else a reply holds is dropped: non-strings, empty names, repeats, lists that are not lists.
  const odd = T.vocabulary({ locales: ["ja", 7, null, "", "ja", { code: "de" }, "de"], presets: "custom", easings: { 0: "linear" } });
  assert.deepEqual(odd.locales.map((l) => l.code), ["ja", "de"]);
  assert.deepEqual(odd.stagePresets, []);
  assert.deepEqual(odd.easings, []);

  // Before the reply arrives (or when it failed) nothing is offered, and the preview still has a look.
  for (const none of [null, undefined, {}]) {
    const E = T.vocabulary(none);
    assert.deepEqual([E.aspects, E.locales, E.stagePresets, E.actionKinds, E.easings], [[], [], [], [], []]);
    assert.equal(T.presetFor(E.stagePresets, "clean-light").id, "midnight-aurora");
  }
  assert.deepEqual(T.actionPreset("wait"), { type: "wait", ms: 600 });
});

test("numbers from fields", () => {
  assert.equal(L.numberFrom(""), 0);
  assert.equal(L.numberFrom("", 1.4), 1.4);
  assert.equal(L.numberFrom("2.5"), 2.5);
  for (const [text, def, want] of [["", -35, -35], ["0", 600, 600], ["abc", 140, 140], ["-40", -35, -40], ["800", 600, 800]]) {
    assert.equal(L.orDefault(text, def), want);
  }
});

test("agent snippets register qualden-frim", () => {
  const ws = "/home/me/my demo";
  const by = Object.fromEntries(L.AGENT_HOSTS.map((h) => [h.label, h.snippet(ws)]));
  assert.deepEqual(Object.keys(by), ["Claude Code", "Codex CLI", "Cursor / Windsurf", "Project .mcp.json"]);
  assert.equal(by["Claude Code"], "claude mcp add qualden-frim -- frim mcp --workspace '/home/me/my demo'");
  assert.match(by["Codex CLI"], /^\[mcp_servers\.qualden_frim\]\ncommand = "frim"\nargs = \["mcp", "--workspace", "\/home\/me\/my demo"\]$/);
  assert.deepEqual(JSON.parse(by["Cursor / Windsurf"]), { mcpServers: { "qualden-frim": { command: "frim", args: ["mcp", "--workspace", ws] } } });
  assert.deepEqual(JSON.parse(by["Project .mcp.json"]).mcpServers["qualden-frim"].args, ["mcp", "--workspace", "."]);
  assert.equal(L.shellQuote("it's"), `'it'\\''s'`);
});

test("reply handling", async () => {
  const cases = [
    // [status, body, want value | {error, status, validation}]
    [200, '{"a":1}\n', { value: { a: 1 } }],
    [204, null, { value: undefined }],
    [200, "", { value: undefined }],
    [404, '{"error":"job not found"}\n', { error: "job not found", status: 404 }],
    [403, "forbidden\n", { error: "forbidden\n", status: 403 }],
    [500, "", { error: "Request failed (500)", status: 500 }],
    [400, '{"error":"invalid storyboard","validation":{"valid":false,"errors":["fps must be 24, 30, or 60"]}}', { error: "invalid storyboard", status: 400, validation: { valid: false, errors: ["fps must be 24, 30, or 60"] } }],
    [400, '{"message":"x"}', { error: "Request failed (400)", status: 400 }],
  ];
  for (const [status, body, want] of cases) {
    const res = new Response(body, { status });
    if ("value" in want) {
      assert.deepEqual(await A.readReply(res), want.value);
      continue;
    }
    await assert.rejects(A.readReply(res), (e) => {
      assert.ok(e instanceof A.ApiError);
      assert.equal(e.message, want.error);
      assert.equal(e.status, want.status);
      assert.deepEqual(e.validation, want.validation);
      return true;
    });
  }
  assert.equal(A.outputURL("ab/c", "demo en.mp4"), "/api/local/v1/outputs/ab%2Fc/demo%20en.mp4");
  // Every failure reads the same way: the server's message, else the caller's fallback.
  const texts = [
    [new A.ApiError(400, "invalid storyboard"), "invalid storyboard"],
    [new A.ApiError(500, ""), "Fallback"],
    [new TypeError("Failed to fetch"), "Fallback"],
    ["plain text", "Fallback"],
    [undefined, "Fallback"],
  ];
  for (const [e, want] of texts) assert.equal(A.errorText(e, "Fallback"), want, String(e));
  assert.equal(A.streamURL("0123456789abcdef"), "/api/local/v1/jobs/0123456789abcdef/stream");
});
