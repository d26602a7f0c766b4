// Texts and small pure helpers shared by every screen.

export const BRAND = "Zelvo";

const ENTITIES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

// Every outside text goes through this before it is put into markup. The apostrophe is
// escaped as well, so a text can never close a single-quoted attribute.
export function escapeText(value) {
  return String(value ?? "").replace(/[&<>"']/g, (ch) => ENTITIES[ch]);
}

// Commands reject with a user-facing text; anything else gets the caller's sentence.
export function errorText(rejection, fallback) {
  return typeof rejection === "string" ? rejection : fallback;
}

// Rounds a half upwards, as Math.round does for positive values.
function roundHalfUp(value) {
  return Math.floor(value + 0.5);
}

export function relativeAge(then, now) {
  if (!Number.isFinite(then)) return "just now";
  const seconds = Math.max(0, roundHalfUp((now - then) / 1000));
  if (seconds < 60) return "just now";
  const minutes = roundHalfUp(seconds / 60);
  if (minutes < 60) return `${minutes} min ago`;
  return `${roundHalfUp(minutes / 60)} h ago`;
}

export function normalizePairCode(value) {
  return String(value ?? "").replace(/[^A-Za-z0-9]/g, "").toUpperCase().slice(0, 8);
}

export function formatPairCode(code) {
  return code.length > 4 ? `${code.slice(0, 4)}-${code.slice(4)}` : code;
}

export function isFullPairCode(code) {
  return /^[A-Z0-9]{8}$/.test(code);
}

// The account line of the Device view: host and, when given, the port.
export function accountHost(apiUrl) {
  try {
    return new URL(String(apiUrl)).host || String(apiUrl ?? "");
  } catch {
    return String(apiUrl ?? "");
  }
}
