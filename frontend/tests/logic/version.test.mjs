import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

const frontend = fileURLToPath(new URL("../..", import.meta.url));
const readJson = (name) => JSON.parse(readFileSync(`${frontend}${name}`, "utf8"));

// npm keeps the package's version as a literal of its own; ctest passes the project's
// (the top-level CMakeLists.txt) as ZELVO_VERSION.
test("package.json and its lock carry the project's version", { skip: !process.env.ZELVO_VERSION && "ZELVO_VERSION not set" }, () => {
  const version = process.env.ZELVO_VERSION;
  const lock = readJson("package-lock.json");
  assert.deepEqual(
    { "package.json": readJson("package.json").version, "package-lock.json": lock.version, "package-lock.json root package": lock.packages[""].version },
    { "package.json": version, "package-lock.json": version, "package-lock.json root package": version },
    `the page's npm package must carry the project's version ${version}: run \`npm version ${version} --no-git-tag-version\` in frontend/`);
});
