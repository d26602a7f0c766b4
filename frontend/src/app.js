// The window's user interface: one UiState, the start-up sequence, the shell's events,
// full and partial rendering, the tab bar and the timers, all ended by dispose.

import { escapeText, relativeAge } from "./text.js";
import { connectionPill, fragment, lineIcon } from "./markup.js";
import { mountScrollArea } from "./scroll.js";
import { fillUpdatePanels } from "./updates.js";
import { offerPairCode, renderDeepLinkConfirm, renderPairingForm } from "./pairing.js";
import { buildDevicePanel, renderUnpairConfirm } from "./device.js";
import { buildApplicationsPanel, buildDialog, buildToolbar, closeDialog, closeMenu, menuScrim, placeOpenMenu } from "./applications.js";

const CHECKED_NOTE_EVERY_MS = 30000;
const TABS = ["applications", "device"];

function initialState(now, restore) {
  return {
    mode: "loading",
    snapshot: null,
    pairCode: "",
    deepLinkCode: "",
    error: "",
    notice: "",
    loading: false,
    tab: restore?.tab ?? "applications",
    modal: "closed",
    editing: null,
    addName: "",
    addUrl: "",
    addError: "",
    addLoading: false,
    menuFor: null,
    refreshing: false,
    lastRefreshAt: now,
    connecting: new Set(),
    connectorError: "",
    fusionSetup: null,
    copied: false,
    installing: new Set(),
    installMessages: new Map(),
  };
}

// A page the window rebuilt opens where the one it dropped stood: the address's fragment
// "#ui=" carries that page's tab and scroll offsets as JSON. Anything else is ignored.
export function readRestore(hash) {
  if (typeof hash !== "string" || !hash.startsWith("#ui=")) return null;
  let value;
  try {
    value = JSON.parse(decodeURIComponent(hash.slice("#ui=".length)));
  } catch {
    return null;
  }
  if (!value || typeof value !== "object") return null;
  const restore = { scroll: {} };
  if (TABS.includes(value.tab)) restore.tab = value.tab;
  for (const tab of TABS) {
    const offset = value.scroll?.[tab];
    if (Number.isFinite(offset) && offset >= 0) restore.scroll[tab] = offset;
  }
  return restore;
}

// What the window asks before it drops the page: where it stands, and whether it holds
// something a rebuild from the engine's state would lose (an open dialog, confirmation or
// integration settings panel, a half-typed code, a busy mark of a call).
export function uiState(ctx) {
  const { state } = ctx;
  const scroll = { ...ctx.scrollOffsets };
  if (ctx.scrollArea) scroll[state.tab] = ctx.scrollArea.viewport.scrollTop;
  const restful =
    state.mode === "paired" || (state.mode === "unpaired" && state.pairCode === "" && state.error === "");
  const settled =
    restful &&
    state.modal === "closed" &&
    !state.loading &&
    !state.addLoading &&
    state.installing.size === 0 &&
    state.connecting.size === 0 &&
    ![...ctx.caeSetup.values()].some((setup) => setup.open);
  return { tab: state.tab, scroll, settled };
}

export function mountApp({ document, host, version, restore = null }) {
  const root = document.getElementById("app");
  if (!root) throw new Error("missing #app root element");
  const win = document.defaultView;
  const now = () => Date.now();

  const ctx = {
    document,
    host,
    version,
    root,
    now,
    state: initialState(now(), restore),
    update: { status: "idle", currentVersion: version, latestVersion: null, error: null, progress: null },
    caeSetup: new Map(),
    ansysExpanded: false,
    scrollOffsets: { ...restore?.scroll },
    disposed: false,
    timeouts: new Set(),
    intervals: new Set(),
    frames: new Set(),
    observers: new Set(),
    cleanups: [],
    scrollArea: null,
  };

  ctx.setTimeout = (fn, ms) => {
    const id = win.setTimeout(() => {
      ctx.timeouts.delete(id);
      if (!ctx.disposed) fn();
    }, ms);
    ctx.timeouts.add(id);
    return id;
  };
  ctx.setInterval = (fn, ms) => {
    const id = win.setInterval(() => {
      if (!ctx.disposed) fn();
    }, ms);
    ctx.intervals.add(id);
    return id;
  };
  ctx.requestFrame = (fn) => {
    const id = win.requestAnimationFrame(() => {
      ctx.frames.delete(id);
      if (!ctx.disposed) fn();
    });
    ctx.frames.add(id);
    return id;
  };
  ctx.renderView = () => renderView(ctx);
  ctx.renderPanel = () => renderPanel(ctx);
  ctx.applySnapshot = (snapshot) => applySnapshot(ctx, snapshot);
  ctx.runRefresh = () => runRefresh(ctx);
  ctx.offerPairCode = (code) => offerPairCode(ctx, code);
  ctx.setUpdateState = (update) => {
    ctx.update = update;
    fillUpdatePanels(ctx);
  };
  ctx.switchTab = (tab) => switchTab(ctx, tab);

  win.__zelvoUiState = () => uiState(ctx);
  ctx.cleanups.push(() => delete win.__zelvoUiState);

  startUp(ctx);
  return () => dispose(ctx);
}

function dispose(ctx) {
  if (ctx.disposed) return;
  ctx.disposed = true;
  takeDownScrollArea(ctx);
  for (const cleanup of ctx.cleanups.splice(0)) cleanup();
  const win = ctx.document.defaultView;
  for (const id of ctx.timeouts) win.clearTimeout(id);
  for (const id of ctx.intervals) win.clearInterval(id);
  for (const id of ctx.frames) win.cancelAnimationFrame(id);
  ctx.timeouts.clear();
  ctx.intervals.clear();
  ctx.frames.clear();
  disconnectObservers(ctx);
  ctx.root.replaceChildren();
}

// Subscribes and keeps the unsubscribe for disposal; one that completes after disposal is
// cancelled at once.
async function subscribe(ctx, event, handler) {
  const unlisten = await ctx.host.listen(event, (record) => {
    if (!ctx.disposed) handler(record?.payload);
  });
  if (ctx.disposed) unlisten();
  else ctx.cleanups.push(unlisten);
}

function addListener(ctx, target, type, handler) {
  target.addEventListener(type, handler);
  ctx.cleanups.push(() => target.removeEventListener(type, handler));
}

async function startUp(ctx) {
  const { host, state, document } = ctx;
  const win = document.defaultView;
  await subscribe(ctx, "connector-update-changed", (payload) => ctx.setUpdateState(payload));
  await subscribe(ctx, "show-device-updates", () => {
    state.tab = "device";
    ctx.renderView();
  });
  if (ctx.disposed) return;
  try {
    ctx.setUpdateState(await host.invoke("get_update_state", {}));
  } catch {
    // The command does not fail in this program; the panels keep the state from mount.
  }
  if (ctx.disposed) return;
  try {
    const snapshot = await host.invoke("get_state", {});
    if (ctx.disposed) return;
    applySnapshot(ctx, snapshot);
    if (!snapshot?.paired) {
      try {
        const code = await host.invoke("take_pending_pair_code", {});
        if (!ctx.disposed && typeof code === "string" && code !== "") offerPairCode(ctx, code);
      } catch {
        // No pending code to confirm.
      }
    }
  } catch {
    state.mode = "unpaired";
  }
  if (ctx.disposed) return;
  renderView(ctx);

  addListener(ctx, document, "keydown", (event) => {
    if (event.key !== "Escape") return;
    if (state.modal !== "closed") closeDialog(ctx);
    else closeMenu(ctx);
  });
  // An open menu is laid out against the window: it follows its row when the panel
  // scrolls (scroll events do not bubble, so they are caught on the way down) and when
  // the window changes size.
  const followMenu = () => placeOpenMenu(ctx);
  document.addEventListener("scroll", followMenu, { capture: true, passive: true });
  ctx.cleanups.push(() => document.removeEventListener("scroll", followMenu, { capture: true }));
  addListener(ctx, win, "resize", followMenu);

  await subscribe(ctx, "state-changed", (snapshot) => {
    const before = state.mode;
    applySnapshot(ctx, snapshot);
    if (before === "pairing" || (before === "unpair-confirm" && state.loading)) return;
    renderView(ctx);
  });
  await subscribe(ctx, "connectors-probed", () => {
    if (state.refreshing) return;
    state.lastRefreshAt = ctx.now();
    rewriteCheckedNote(ctx);
  });
  await subscribe(ctx, "deep-link-pair", (code) => offerPairCode(ctx, code));
  if (ctx.disposed) return;

  const refreshWhenVisible = () => {
    if (!document.hidden) runRefresh(ctx);
  };
  addListener(ctx, win, "focus", refreshWhenVisible);
  addListener(ctx, document, "visibilitychange", refreshWhenVisible);
  runRefresh(ctx);
  ctx.setInterval(() => rewriteCheckedNote(ctx), CHECKED_NOTE_EVERY_MS);
}

function rewriteCheckedNote(ctx) {
  if (ctx.state.refreshing) return;
  const note = ctx.root.querySelector("#checked-note");
  const text = `Checked ${relativeAge(ctx.state.lastRefreshAt, ctx.now())}`;
  // Rewritten with the same words it would still be laid out and painted again.
  if (note && note.textContent !== text) note.textContent = text;
}

export function applySnapshot(ctx, snapshot) {
  const { state } = ctx;
  const rows = snapshot?.connectors ?? [];
  const before = state.snapshot?.connectors ?? [];
  for (const slug of [...state.connecting]) {
    const row = rows.find((r) => r.slug === slug);
    const previous = before.find((r) => r.slug === slug);
    if (!row || (previous && row.updated_at_ms !== previous.updated_at_ms)) state.connecting.delete(slug);
  }
  if (state.menuFor != null && !rows.some((r) => r.slug === state.menuFor)) state.menuFor = null;
  if (state.editing != null && !rows.some((r) => r.slug === state.editing)) closeDialog(ctx);
  state.snapshot = snapshot;
  if (snapshot?.paired) {
    if (state.mode !== "unpair-confirm") state.mode = "paired";
  } else if (state.mode !== "pairing" && state.mode !== "deeplink-confirm") {
    state.mode = "unpaired";
  }
}

async function runRefresh(ctx) {
  const { state } = ctx;
  if (state.refreshing) return;
  state.refreshing = true;
  state.connectorError = "";
  renderPanel(ctx);
  try {
    const snapshot = await ctx.host.invoke("refresh_connectors", {});
    if (!ctx.disposed) applySnapshot(ctx, snapshot);
  } catch {
    // The note still reads "Checked just now"; the next refresh tries again.
  }
  state.refreshing = false;
  state.lastRefreshAt = ctx.now();
  if (state.mode === "paired") renderPanel(ctx);
}

// ---- rendering ------------------------------------------------------------------------

function disconnectObservers(ctx) {
  for (const observer of ctx.observers) observer.disconnect();
  ctx.observers.clear();
}

function takeDownScrollArea(ctx) {
  ctx.scrollArea?.takeDown();
  ctx.scrollArea = null;
}

function renderView(ctx) {
  if (ctx.disposed) return;
  const { root, state, document } = ctx;
  disconnectObservers(ctx);
  const focused = document.activeElement;
  const focusId = focused && root.contains(focused) && focused.id ? focused.id : null;
  const selection =
    focusId && typeof focused.selectionStart === "number" ? { start: focused.selectionStart, end: focused.selectionEnd } : null;
  takeDownScrollArea(ctx);
  root.replaceChildren();
  switch (state.mode) {
    case "loading":
      root.append(fragment(document, '<div class="view"><p class="muted loading">Loading…</p></div>'));
      break;
    case "unpaired":
    case "pairing":
      renderPairingForm(ctx);
      break;
    case "paired":
      renderTabbedView(ctx);
      if (state.menuFor != null) root.append(menuScrim(ctx));
      root.append(buildDialog(ctx));
      placeOpenMenu(ctx);
      break;
    case "unpair-confirm":
      renderUnpairConfirm(ctx);
      break;
    case "deeplink-confirm":
      renderDeepLinkConfirm(ctx);
      break;
  }
  if (focusId) {
    const again = document.getElementById(focusId);
    if (again && root.contains(again)) {
      again.focus({ preventScroll: true });
      if (selection && typeof again.setSelectionRange === "function") {
        try {
          again.setSelectionRange(selection.start, selection.end);
        } catch {
          // not a text field any more
        }
      }
    }
  }
}

function renderTabbedView(ctx) {
  const { state, document } = ctx;
  const view = document.createElement("div");
  view.className = "view";
  view.append(buildTabBar(ctx));
  ctx.root.append(view);
  buildTabContent(ctx, view);
}

function buildTabBar(ctx) {
  const { state } = ctx;
  const pill = connectionPill(state.snapshot);
  const deviceDot = pill.dot === "connected" ? "" : `<span class="status-dot status-${escapeText(pill.dot)}" aria-hidden="true"></span>`;
  const tab = (name, icon, label, extra = "") => {
    const selected = state.tab === name;
    return `<button type="button" class="tab" id="tab-${name}" role="tab" aria-controls="panel-${name}" aria-selected="${selected}" data-active="${selected}" tabindex="${selected ? 0 : -1}">${lineIcon(icon)}<span>${label}</span>${extra}</button>`;
  };
  const bar = fragment(
    ctx.document,
    `<div class="tabs" role="tablist" data-tab="${state.tab}"><span class="tabs-pill"></span>${tab("applications", "blocks", "Applications")}${tab("device", "laptop", "Device", deviceDot)}</div>`,
  ).firstElementChild;
  for (const button of bar.querySelectorAll(".tab")) {
    button.addEventListener("click", () => switchTab(ctx, button.id.slice("tab-".length)));
  }
  bar.addEventListener("keydown", (event) => {
    const index = TABS.indexOf(state.tab);
    let next = null;
    if (event.key === "ArrowRight") next = TABS[(index + 1) % TABS.length];
    else if (event.key === "ArrowLeft") next = TABS[(index - 1 + TABS.length) % TABS.length];
    else if (event.key === "Home") next = TABS[0];
    else if (event.key === "End") next = TABS[TABS.length - 1];
    if (next === null) return;
    event.preventDefault();
    switchTab(ctx, next);
    ctx.root.querySelector(`#tab-${next}`)?.focus();
  });
  return bar;
}

function switchTab(ctx, tab) {
  const { state, root } = ctx;
  if (state.tab === tab) return;
  state.tab = tab;
  closeMenu(ctx);
  const bar = root.querySelector(".view > .tabs");
  if (!bar) {
    renderView(ctx);
    return;
  }
  bar.dataset.tab = tab;
  for (const button of bar.querySelectorAll(".tab")) {
    const selected = button.id === `tab-${tab}`;
    button.setAttribute("aria-selected", String(selected));
    button.dataset.active = String(selected);
    button.tabIndex = selected ? 0 : -1;
  }
  renderPanel(ctx);
}

function buildTabContent(ctx, view) {
  const { state, document } = ctx;
  if (state.tab === "applications") view.append(buildToolbar(ctx));
  const panelHost = document.createElement("div");
  panelHost.className = "panel-host";
  view.append(panelHost);
  const panel = document.createElement("div");
  panel.className = "panel";
  panel.id = `panel-${state.tab}`;
  panel.setAttribute("role", "tabpanel");
  panel.setAttribute("aria-labelledby", `tab-${state.tab}`);
  if (state.tab === "device") buildDevicePanel(ctx, panel);
  else buildApplicationsPanel(ctx, panel);
  ctx.scrollArea = mountScrollArea(ctx, panelHost, panel);
}

function renderPanel(ctx) {
  if (ctx.disposed) return;
  disconnectObservers(ctx);
  const view = ctx.root.querySelector(".view");
  const bar = view?.querySelector(":scope > .tabs");
  if (!bar) {
    renderView(ctx);
    return;
  }
  takeDownScrollArea(ctx);
  while (bar.nextSibling) bar.nextSibling.remove();
  buildTabContent(ctx, view);
  placeOpenMenu(ctx);
}
