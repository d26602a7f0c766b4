// Markup helpers: line icons, busy labels and status pills.

import { BRAND, escapeText } from "./text.js";

const ICON_PATHS = {
  blocks:
    '<rect x="3" y="3" width="7" height="7" rx="1.5"/><rect x="14" y="3" width="7" height="7" rx="1.5"/><rect x="3" y="14" width="7" height="7" rx="1.5"/><rect x="14" y="14" width="7" height="7" rx="1.5"/>',
  laptop: '<rect x="4" y="5" width="16" height="11" rx="2"/><path d="M2 20h20"/>',
  ellipsis: '<circle cx="5" cy="12" r="1"/><circle cx="12" cy="12" r="1"/><circle cx="19" cy="12" r="1"/>',
  plus: '<path d="M12 5v14"/><path d="M5 12h14"/>',
  chevronRight: '<path d="m9 6 6 6-6 6"/>',
  refresh:
    '<path d="M20 11a8 8 0 0 0-14.5-4.5L3 9"/><path d="M3 4v5h5"/><path d="M4 13a8 8 0 0 0 14.5 4.5L21 15"/><path d="M21 20v-5h-5"/>',
};

export function lineIcon(name, className = "") {
  const cls = className ? ` class="${escapeText(className)}"` : "";
  return `<svg${cls} viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">${ICON_PATHS[name]}</svg>`;
}

export function busyLabel(label) {
  return `<span class="spinner" aria-hidden="true"></span>${escapeText(label)}`;
}

export function pillHtml(pill) {
  return `<span class="row-status"><span class="status-dot status-${escapeText(pill.dot)}" aria-hidden="true"></span>${escapeText(pill.text)}</span>`;
}

export function connectionPill(snapshot) {
  switch (snapshot?.connection_status?.tag) {
    case "Connected":
      return { dot: "connected", text: "Connected" };
    case "Connecting":
      return { dot: "connecting", text: "Connecting…" };
    case "Error":
      return { dot: "error", text: `Can't reach ${BRAND}` };
    default:
      return { dot: "idle", text: "Disconnected" };
  }
}

// Parses markup into nodes of the given document.
export function fragment(document, markup) {
  const template = document.createElement("template");
  template.innerHTML = markup;
  return template.content;
}
