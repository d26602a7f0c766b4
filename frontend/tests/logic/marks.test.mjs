import { test } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

const icons = fileURLToPath(new URL("../../icons/", import.meta.url));

test("the provenance notes carry the SHA-256 of the marks as committed", () => {
  for (const name of ["catia", "solidedge"]) {
    const digest = createHash("sha256").update(readFileSync(`${icons}${name}.png`)).digest("hex");
    assert.match(readFileSync(`${icons}${name}.SOURCES.txt`, "utf8"), new RegExp(`SHA-256 of the file as made: ${digest}\\n`), name);
  }
});

test("the raster marks have the sizes the rows are laid out for", () => {
  const sizes = {
    abaqus: [311, 311], altair: [180, 180], catia: [400, 400], comsol: [64, 64], inventor: [121, 128],
    "nx-transparent": [4096, 4096], revit: [512, 512], rhino: [360, 364], solidedge: [500, 500],
  };
  for (const [name, [width, height]] of Object.entries(sizes)) {
    const png = readFileSync(`${icons}${name}.png`);
    assert.equal(png.toString("latin1", 12, 16), "IHDR", name);
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [width, height], name);
  }
});
