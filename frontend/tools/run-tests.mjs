// Runs the page's test files with Node's own test runner, on every Node from Debian 12's
// 18.20 up. The files are named on the command line because a folder argument means
// "search it" to Node 18 and 20 but a pattern to later releases, and running them one at
// a time is done here because `--test-concurrency` only exists from Node 20.10.
//
// Usage: node tools/run-tests.mjs [--one-at-a-time] <folder>
//   Every *.test.mjs under <folder>, in name order. With --one-at-a-time each file runs in
//   a `node --test` of its own after the previous one ended (the browser tests start one
//   chromium per file); otherwise one `node --test` runs them all, Node choosing how many
//   at once. The exit status is non-zero when any file failed or none was found.
import { readdirSync } from "node:fs";
import { join, relative } from "node:path";
import { spawnSync } from "node:child_process";

function testFiles(folder) {
  const found = [];
  for (const entry of readdirSync(folder, { withFileTypes: true })) {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) found.push(...testFiles(path));
    else if (entry.isFile() && entry.name.endsWith(".test.mjs")) found.push(path);
  }
  return found.sort();
}

function runNodeTest(files) {
  const result = spawnSync(process.execPath, ["--test", "--test-reporter=spec", ...files], { stdio: "inherit" });
  if (result.error) {
    console.error(`run-tests: could not start node: ${result.error.message}`);
    return false;
  }
  if (result.signal) console.error(`run-tests: node --test ended by ${result.signal}`);
  return result.status === 0;
}

const args = process.argv.slice(2);
const oneAtATime = args[0] === "--one-at-a-time";
const folders = oneAtATime ? args.slice(1) : args;
if (folders.length !== 1) {
  console.error("usage: node tools/run-tests.mjs [--one-at-a-time] <folder>");
  process.exit(2);
}

const files = testFiles(folders[0]);
if (files.length === 0) {
  console.error(`run-tests: no *.test.mjs under ${folders[0]}`);
  process.exit(1);
}

const failed = [];
if (oneAtATime) {
  for (const file of files) if (!runNodeTest([file])) failed.push(relative(process.cwd(), file));
} else if (!runNodeTest(files)) {
  failed.push(folders[0]);
}
if (failed.length > 0) {
  console.error(`run-tests: failed: ${failed.join(", ")}`);
  process.exit(1);
}
