// Joins the page's ES modules into the one module the page loads, with the program's
// version written in.
// Usage: node tools/bundle.mjs <entry.js> <output.js> <version>
// Modules are emitted dependencies first; their import lines are dropped and their
// export keywords removed, so all of them share the one module scope. Top-level names
// must therefore be unique across modules: a clash fails to parse, which the tests check.
import { readFileSync, writeFileSync, mkdirSync, realpathSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const IMPORT_LINE = /^import\s+(?:[\s\S]*?\s+from\s+)?["'](\.[^"']+)["'];?\s*$/gm;

export function bundle(entry) {
  const ordered = [];
  const seen = new Set();
  const visit = (file, trail) => {
    if (trail.includes(file)) throw new Error(`import cycle: ${[...trail, file].join(" -> ")}`);
    if (seen.has(file)) return;
    const source = readFileSync(file, "utf8");
    for (const match of source.matchAll(IMPORT_LINE)) visit(resolve(dirname(file), match[1]), [...trail, file]);
    seen.add(file);
    ordered.push({ file, source });
  };
  visit(resolve(entry), []);
  const parts = ordered.map(({ source }) => {
    const body = source
      .replace(IMPORT_LINE, "")
      .replace(/^export\s+\{[^}]*\};?\s*$/gm, "")
      .replace(/^export\s+(?=(?:async\s+)?function|const|let|class)/gm, "");
    if (/^\s*(?:import|export)\b/m.test(body)) throw new Error("an import or export form the bundler does not know is left");
    return body.trim();
  });
  return `${parts.join("\n\n")}\n`;
}

// The page shows the program's version, the project's; the entry names it as this
// string, which the build replaces.
export const VERSION_PLACEHOLDER = '"@PROJECT_VERSION@"';

export function stampVersion(source, version) {
  if (!source.includes(VERSION_PLACEHOLDER)) throw new Error(`the page names no ${VERSION_PLACEHOLDER} to write the version over`);
  return source.replaceAll(VERSION_PLACEHOLDER, JSON.stringify(version));
}

// Run as a program, not imported. Node names this module by its real path, so the path it
// was started by is resolved through links before comparing.
if (process.argv[1] && realpathSync(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const [entry, output, version] = process.argv.slice(2);
  if (!entry || !output || !version) {
    console.error("usage: node tools/bundle.mjs <entry.js> <output.js> <version>");
    process.exit(2);
  }
  mkdirSync(dirname(output), { recursive: true });
  writeFileSync(output, stampVersion(bundle(entry), version));
}
