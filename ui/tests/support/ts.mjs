// Loads a TypeScript module of the app in Node by bundling it with esbuild,
// so unit tests exercise the very source that Vite ships.
import { build } from "esbuild";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const uiDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");

export async function importTs(rel) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "frim-ui-ts-"));
  const out = path.join(dir, path.basename(rel).replace(/\.tsx?$/, ".mjs"));
  await build({
    entryPoints: [path.join(uiDir, rel)],
    bundle: true,
    format: "esm",
    platform: "node",
    outfile: out,
    logLevel: "silent",
    jsx: "automatic",
    jsxImportSource: "preact",
  });
  try {
    return await import(pathToFileURL(out).href);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}
