// Draws the application marks: our own monogram tiles in each application's colour.
// Run by hand (node tools/make-marks.mjs) after changing a mark; the outputs are committed.
// PNG marks are rasterised from the same drawing with rsvg-convert.
import { writeFileSync, mkdtempSync, rmSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { join, dirname } from "node:path";
import { tmpdir } from "node:os";
import { fileURLToPath } from "node:url";

const iconsDir = join(dirname(fileURLToPath(import.meta.url)), "..", "icons");

// name, file kind, width, height, tile colour, letters, letter colour
const MARKS = [
  ["abaqus", "png", 311, 311, "#1f5fa8", "Ab", "#ffffff"],
  ["altair", "png", 180, 180, "#d4202a", "Al", "#ffffff"],
  ["altium", "svg", 28, 44, "#a5671b", "A", "#ffffff"],
  ["ansys", "svg", 24, 24, "#ffb71b", "An", "#1a1a1a"],
  ["blender", "svg", 24, 24, "#e87d0d", "Bl", "#ffffff"],
  ["cae", "svg", 48, 48, "#4b5563", "CAE", "#ffffff"],
  ["catia", "png", 400, 400, "#005386", "Ca", "#ffffff"],
  ["comsol", "png", 64, 64, "#2b6cb0", "Co", "#ffffff"],
  ["creo", "svg", 42, 47.5, "#3f9c35", "Cr", "#ffffff"],
  ["fusion", "svg", 256, 256, "#f26522", "F", "#ffffff"],
  ["inventor", "png", 121, 128, "#d59f18", "I", "#1a1a1a"],
  ["kicad", "svg", 48, 48, "#314cb0", "Ki", "#ffffff"],
  ["nx-transparent", "png", 4096, 4096, "#00647d", "NX", "#ffffff"],
  ["revit", "png", 512, 512, "#1d6fb8", "Rv", "#ffffff"],
  ["rhino", "png", 360, 364, "#555555", "Rh", "#ffffff"],
  ["siemens", "svg", 555, 555, "#009999", "S", "#ffffff"],
  ["sketchup", "svg", 24, 24, "#d62f2f", "Su", "#ffffff"],
  ["solidedge", "png", 500, 500, "#ee7203", "SE", "#ffffff"],
  ["solidworks", "svg", 32, 32, "#c8102e", "SW", "#ffffff"],
  ["unreal", "svg", 24, 24, "#404040", "U", "#ffffff"],
];

function num(value) {
  return Number(value.toFixed(2)).toString();
}

function tileSvg(width, height, colour, letters, ink) {
  const side = Math.min(width, height);
  const x = (width - side) / 2;
  const y = (height - side) / 2;
  const radius = side * 0.22;
  const fontSize = side * (letters.length >= 3 ? 0.34 : letters.length === 2 ? 0.44 : 0.58);
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${num(width)}" height="${num(height)}" viewBox="0 0 ${num(width)} ${num(height)}">
  <rect x="${num(x)}" y="${num(y)}" width="${num(side)}" height="${num(side)}" rx="${num(radius)}" fill="${colour}"/>
  <text x="${num(width / 2)}" y="${num(height / 2)}" dy="0.35em" text-anchor="middle" font-family="DejaVu Sans, Helvetica, Arial, sans-serif" font-weight="700" font-size="${num(fontSize)}" letter-spacing="${num(-side * 0.01)}" fill="${ink}">${letters}</text>
</svg>
`;
}

// The generic mark for MCP servers: two linked plugs drawn with dark strokes,
// inverted by the stylesheet in the dark scheme.
const MCP_SVG = `<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24" fill="none" stroke="#171717" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round">
  <path d="M9 7.5 12.5 4a3.5 3.5 0 0 1 5 5L14 12.5"/>
  <path d="M15 16.5 11.5 20a3.5 3.5 0 0 1-5-5L10 11.5"/>
  <path d="m9.5 14.5 5-5"/>
</svg>
`;

const scratch = mkdtempSync(join(tmpdir(), "marks-"));
try {
  for (const [name, kind, width, height, colour, letters, ink] of MARKS) {
    const svg = tileSvg(width, height, colour, letters, ink);
    if (kind === "svg") {
      writeFileSync(join(iconsDir, `${name}.svg`), svg);
      continue;
    }
    const source = join(scratch, `${name}.svg`);
    writeFileSync(source, svg);
    execFileSync("rsvg-convert", ["-w", String(width), "-h", String(height), "-o", join(iconsDir, `${name}.png`), source]);
  }
  writeFileSync(join(iconsDir, "mcp.svg"), MCP_SVG);
} finally {
  rmSync(scratch, { recursive: true, force: true });
}
