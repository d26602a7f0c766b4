import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, statSync, symlinkSync, writeFileSync, rmSync } from "node:fs";
import { join, relative } from "node:path";
import { tmpdir } from "node:os";
import { fileURLToPath } from "node:url";
import { bundle, stampVersion } from "../../tools/bundle.mjs";

const frontend = fileURLToPath(new URL("../..", import.meta.url));

function checksAsModule(source) {
  const dir = mkdtempSync(join(tmpdir(), "bundle-"));
  try {
    const file = join(dir, "out.mjs");
    writeFileSync(file, source);
    return spawnSync(process.execPath, ["--check", file], { encoding: "utf8" });
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

test("the page's modules join into one module with no import or export left", () => {
  const source = bundle(join(frontend, "src/main.js"));
  assert.doesNotMatch(source, /^\s*(import|export)\b/m);
  assert.match(source, /function mountApp\(/);
  assert.equal(checksAsModule(source).status, 0);
  // the entry runs last, after everything it uses is defined, with the version written in
  assert.match(stampVersion(source, "12.0.345").trimEnd(), /mountApp\(\{ document, host: createWebkitHost\(window\), version: "12\.0\.345", restore: readRestore\(window\.location\.hash\) \}\);$/);
});

test("a page that names no version to write over is refused instead of shipping without one", () => {
  assert.throws(() => stampVersion('mountApp({ version: "0.1.2289" });\n', "0.1.2290"), /PROJECT_VERSION/);
});

test("a top-level name defined in two modules makes the joined module fail to parse", () => {
  const dir = mkdtempSync(join(tmpdir(), "bundle-src-"));
  try {
    writeFileSync(join(dir, "a.js"), "export function shared() { return 1; }\n");
    writeFileSync(join(dir, "b.js"), "export function shared() { return 2; }\n");
    writeFileSync(join(dir, "main.js"), 'import { shared } from "./a.js";\nimport "./b.js";\nshared();\n');
    const result = checksAsModule(bundle(join(dir, "main.js")));
    assert.notEqual(result.status, 0);
    assert.match(result.stderr, /shared/);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test("an import cycle is reported instead of emitting a module twice", () => {
  const dir = mkdtempSync(join(tmpdir(), "bundle-cycle-"));
  try {
    writeFileSync(join(dir, "a.js"), 'import "./b.js";\nexport const a = 1;\n');
    writeFileSync(join(dir, "b.js"), 'import "./a.js";\nexport const b = 2;\n');
    assert.throws(() => bundle(join(dir, "a.js")), /import cycle/);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test("the bundler started through a link to the sources writes the page with the version", () => {
  const dir = mkdtempSync(join(tmpdir(), "bundle-link-"));
  try {
    symlinkSync(frontend, join(dir, "frontend"));
    const output = join(dir, "out/index.js");
    const run = spawnSync(process.execPath, [join(dir, "frontend/tools/bundle.mjs"), join(dir, "frontend/src/main.js"), output, "12.0.345"], { encoding: "utf8" });
    assert.equal(run.status, 0, run.stderr);
    assert.equal(readFileSync(output, "utf8"), stampVersion(bundle(join(frontend, "src/main.js")), "12.0.345"));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

const EXPECTED_DIST = [
  "index.html", "zelvo-logo.svg",
  "assets/index-DdGUEFJ3.js", "assets/index-CmORqoXs.css",
  "assets/geist-latin-wght-normal-BgDaEnEv.woff2", "assets/geist-latin-ext-wght-normal-DC-KSUi6.woff2",
  "assets/geist-cyrillic-wght-normal-BEAKL7Jp.woff2", "assets/geist-cyrillic-ext-wght-normal-DjL33-gN.woff2",
  "assets/geist-vietnamese-wght-normal-6IgcOCM7.woff2",
  ...["abaqus.png", "altair.png", "altium.svg", "ansys.svg", "blender.svg", "cae.svg", "catia.png", "comsol.png",
    "creo.svg", "fusion.svg", "inventor.png", "kicad.svg", "mcp.svg", "nx-transparent.png", "revit.png", "rhino.png",
    "siemens.svg", "sketchup.svg", "solidedge.png", "solidworks.svg", "unreal.svg",
    "altium.LICENSE.txt", "kicad.LICENSE.txt", "cae-logos.SOURCES.txt", "catia.SOURCES.txt", "solidedge.SOURCES.txt"].map((n) => `icons/${n}`),
].sort();

function listFiles(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? listFiles(path) : [path];
  });
}

test("the assembled page holds exactly the embedded files, and its script is the joined module with the project's version", { skip: !(process.env.FRONTEND_DIST && process.env.ZELVO_VERSION) && "FRONTEND_DIST or ZELVO_VERSION not set" }, () => {
  const dist = process.env.FRONTEND_DIST;
  const files = listFiles(dist).map((p) => relative(dist, p)).sort();
  assert.deepEqual(files, EXPECTED_DIST);
  const shipped = execFileSync("cat", [join(dist, "assets/index-DdGUEFJ3.js")], { encoding: "utf8" });
  assert.equal(shipped, stampVersion(bundle(join(frontend, "src/main.js")), process.env.ZELVO_VERSION));
});
