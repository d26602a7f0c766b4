// The Applications tab: toolbar, the Fusion add-in row, connector rows with their pills,
// install buttons and options menus, the CAE section, and the MCP-server dialog.

import { BRAND, errorText, escapeText, relativeAge } from "./text.js";
import { busyLabel, fragment, lineIcon, pillHtml } from "./markup.js";
import { buildCaeSection, buildCaeSetupPanel, caeDetailPill, caeMark, caeModeLine, isCaeRow, simulationSummary, toggleManageIntegration } from "./cae.js";

const MARKS = {
  rhino: "/icons/rhino.png",
  blender: "/icons/blender.svg",
  sketchup: "/icons/sketchup.svg",
  unreal: "/icons/unreal.svg",
  solidworks: "/icons/solidworks.svg",
  nx: "/icons/nx-transparent.png",
  inventor: "/icons/inventor.png",
  creo: "/icons/creo.svg",
  catia: "/icons/catia.png",
  solidedge: "/icons/solidedge.png",
  kicad: "/icons/kicad.svg",
  altium: "/icons/altium.svg",
  revit: "/icons/revit.png",
};
const FUSION_READ_EVERY_MS = 5000;
const CONNECTING_FOR_MS = 4000;
const DETAIL_STATES = new Set(["app_closed", "needs_attention", "needs_install"]);

const STATE_PILLS = {
  ready: { dot: "connected", text: "Connected" },
  busy: { dot: "connecting", text: "Working…" },
  needs_attention: { dot: "error", text: "Can't reach it" },
  needs_install: { dot: "attention", text: "Not installed" },
  app_closed: { dot: "installed", text: "Installed" },
  app_not_found: { dot: "idle", text: "Not detected" },
};

export function connectorPill(row) {
  const detailPill = caeDetailPill(row);
  if (detailPill) return detailPill;
  return STATE_PILLS[row.state] ?? STATE_PILLS.app_not_found;
}

export function customPill(row, connecting) {
  if (connecting.has(row.slug)) return { dot: "connecting", text: "Connecting…" };
  if (row.status === "connected") return { dot: "connected", text: "Connected" };
  if (row.status === "error") return { dot: "error", text: "Can't reach it" };
  return { dot: "idle", text: "Not reachable" };
}

function markHtml(row) {
  if (!row.custom) {
    const src = MARKS[row.slug] ?? caeMark(row.slug);
    if (src) return `<img src="${src}" alt="">`;
  }
  return '<img class="mono" src="/icons/mcp.svg" alt="">';
}

export function statusRank(row) {
  if (row.status === "connected") return "0";
  return row.installed === true ? "1" : "2";
}

// ---- toolbar -------------------------------------------------------------------------

export function buildToolbar(ctx) {
  const { state } = ctx;
  const toolbar = fragment(
    ctx.document,
    `<div class="toolbar"><button type="button" class="btn btn-ghost btn-refresh"${state.refreshing ? " disabled" : ""}>${lineIcon("refresh", state.refreshing ? "spin" : "")}Refresh</button><span class="toolbar-note" id="checked-note">${checkedNoteHtml(ctx)}</span></div>`,
  ).firstElementChild;
  toolbar.querySelector("button").addEventListener("click", () => ctx.runRefresh());
  return toolbar;
}

export function checkedNoteHtml(ctx) {
  if (ctx.state.refreshing) return busyLabel("Checking…");
  return escapeText(`Checked ${relativeAge(ctx.state.lastRefreshAt, ctx.now())}`);
}

// ---- the panel -----------------------------------------------------------------------

export function buildApplicationsPanel(ctx, panel) {
  const { state } = ctx;
  const rows = state.snapshot?.connectors ?? [];
  const opensUpAt = Math.ceil(rows.length / 2);
  if (state.connectorError) {
    panel.append(fragment(ctx.document, `<p class="error-msg" role="alert">${escapeText(state.connectorError)}</p>`));
  }
  const list = ctx.document.createElement("div");
  list.className = "list";
  const fusion = buildFusionRow(ctx, list);
  fusion.dataset.sortOrder = "0";
  const mainRows = [fusion];
  const hasSolidworks = rows.some((r) => !r.custom && r.slug === "solidworks");
  const build = (row, opensUp) => buildConnectorRow(ctx, row, rows, opensUp);
  for (const [index, row] of rows.entries()) {
    if (isCaeRow(row)) continue;
    if (!row.custom && row.slug === "solidworks-simulation" && hasSolidworks) continue;
    const element = build(row, index >= opensUpAt);
    element.dataset.sortOrder = String(mainRows.length);
    mainRows.push(element);
  }
  list.append(...mainRows);
  sortRows(list);
  panel.append(list);
  const cae = buildCaeSection(ctx, rows, opensUpAt, build, connectorPill);
  if (cae) {
    setMenuSides(cae.querySelector(".list"));
    panel.append(cae);
  }
  const add = fragment(
    ctx.document,
    `<div class="list"><button type="button" class="row-line" data-action="add-server"><span class="row-icon">${lineIcon("plus")}</span><span class="row-main"><span class="row-name">Add an MCP server…</span></span>${lineIcon("chevronRight", "row-chevron")}</button></div>`,
  ).firstElementChild;
  add.querySelector("button").addEventListener("click", () => openDialog(ctx, "add"));
  panel.append(add);
}

export function sortRows(list) {
  const rank = (el) => Number(el.dataset.statusRank ?? 2);
  const order = (el) => Number(el.dataset.sortOrder ?? 0);
  const sorted = [...list.children].sort((a, b) => rank(a) - rank(b) || order(a) - order(b));
  list.append(...sorted);
  setMenuSides(list);
}

// A row in the lower half of its list, as the rows are shown (sorted, hidden ones left
// out), opens its menu upwards. Rows inside the Ansys group keep their own side.
export function setMenuSides(list) {
  const shown = [...list.children].filter((row) => !row.hidden);
  const opensUpAt = Math.ceil(shown.length / 2);
  for (const [index, row] of shown.entries()) {
    const menu = row.querySelector(":scope > .row-line > .row-swap .menu");
    if (menu) menu.dataset.side = menu.dataset.preferredSide = index >= opensUpAt ? "top" : "bottom";
  }
}

function buildConnectorRow(ctx, row, allRows, opensUp) {
  const { state } = ctx;
  const subs = [];
  const cae = isCaeRow(row);
  if (!row.custom && row.slug === "solidworks") {
    const simulation = allRows.find((r) => !r.custom && r.slug === "solidworks-simulation");
    subs.push(`Simulation · ${simulationSummary(row, simulation)}`);
  }
  if (cae) subs.push(caeModeLine(row.slug));
  if (row.custom && row.url) subs.push(row.url);
  if (!row.custom && !cae && row.detail && DETAIL_STATES.has(row.state)) subs.push(row.detail);
  const element = fragment(
    ctx.document,
    `<div class="row" data-slug="${escapeText(row.slug)}" data-status-rank="${statusRank(row)}"><div class="row-line"><span class="row-icon">${markHtml(row)}</span><span class="row-main"><span class="row-name">${escapeText(row.name)}</span>${subs.map((s) => `<span class="row-sub">${escapeText(s)}</span>`).join("")}</span></div></div>`,
  ).firstElementChild;
  const line = element.querySelector(".row-line");
  if (row.custom) {
    line.append(
      buildOptionsMenu(ctx, row, customPill(row, state.connecting), opensUp, [
        { label: "Edit", run: () => openDialog(ctx, "edit", row) },
        { label: "Remove", destructive: true, run: () => removeServer(ctx, row.slug) },
      ]),
    );
  } else if (row.state === "needs_install") {
    line.append(buildInstallButton(ctx, row));
  } else if (cae && row.slug === "ansys-fluent") {
    line.append(buildOptionsMenu(ctx, row, connectorPill(row), opensUp, [{ label: "Manage integration", run: () => toggleManageIntegration(ctx, row.slug) }]));
  } else {
    line.append(fragment(ctx.document, pillHtml(connectorPill(row))));
  }
  if (cae && ctx.caeSetup.get(row.slug)?.open) {
    element.append(buildCaeSetupPanel(ctx, row));
  } else if (state.installMessages.has(row.slug)) {
    const message = state.installMessages.get(row.slug);
    const paragraph = message.error
      ? `<p class="error-msg" role="alert">${escapeText(message.text)}</p>`
      : `<p class="row-sub" role="status">${escapeText(message.text)}</p>`;
    element.append(fragment(ctx.document, `<div class="row-body">${paragraph}</div>`));
  }
  return element;
}

// ---- install -------------------------------------------------------------------------

function buildInstallButton(ctx, row) {
  const busy = ctx.state.installing.has(row.slug);
  const button = fragment(
    ctx.document,
    `<button type="button" class="btn btn-outline" aria-label="${escapeText(`Install ${row.name}`)}"${busy ? ' disabled aria-busy="true"' : ""}>${busy ? busyLabel("Installing…") : "Install"}</button>`,
  ).firstElementChild;
  button.addEventListener("click", () => installConnector(ctx, row.slug));
  return button;
}

async function installConnector(ctx, slug) {
  const { state } = ctx;
  if (state.installing.has(slug)) return;
  state.installing.add(slug);
  state.installMessages.delete(slug);
  ctx.renderPanel();
  try {
    const result = await ctx.host.invoke("install_connector", { slug });
    if (!ctx.disposed) {
      ctx.applySnapshot(result.snapshot);
      if (typeof result.note === "string" && result.note !== "") state.installMessages.set(slug, { text: result.note, error: false });
    }
  } catch (rejection) {
    state.installMessages.set(slug, { text: errorText(rejection, "Couldn't install. Please try again."), error: true });
  }
  state.installing.delete(slug);
  if (!ctx.disposed && state.mode === "paired") ctx.renderPanel();
}

// ---- Fusion add-in row ---------------------------------------------------------------

export function fusionView(setup) {
  const outdated = Array.isArray(setup.outdated) && setup.outdated.length > 0;
  const action = Boolean(setup.fusion_installed) && (outdated || !setup.plugin_installed);
  const restart = Boolean(setup.fusion_installed) && !action && Boolean(setup.restart_fusion);
  let sub = "Plug-in not installed";
  if (outdated && setup.plugin_installed) sub = `Update available: ${setup.bundled_version}`;
  else if (outdated) sub = "Plug-in is incomplete";
  return {
    hidden: !setup.bundled_version,
    action,
    sub,
    dot: restart ? "attention" : setup.fusion_installed ? "installed" : "idle",
    text: restart ? "Restart Fusion to finish" : setup.fusion_installed ? "Installed" : "Not detected",
    rank: setup.fusion_installed ? "1" : "2",
    button: outdated ? "Update" : "Install",
    busyButton: outdated ? "Updating…" : "Installing…",
  };
}

function buildFusionRow(ctx, list) {
  const row = fragment(
    ctx.document,
    `<div class="row" data-slug="fusion" hidden><div class="row-line"><span class="row-icon"><img src="/icons/fusion.svg" alt=""></span><span class="row-main"><span class="row-name">Fusion</span><span class="row-sub" hidden></span></span><span class="row-status"><span class="status-dot" aria-hidden="true"></span><span data-status></span></span><button type="button" class="btn btn-primary" hidden></button></div><div class="row-body" hidden><p class="error-msg" role="alert"></p></div></div>`,
  ).firstElementChild;
  const sub = row.querySelector(".row-sub");
  const status = row.querySelector(".row-status");
  const dot = row.querySelector(".status-dot");
  const statusText = row.querySelector("[data-status]");
  const button = row.querySelector("button");
  const body = row.querySelector(".row-body");
  const errorLine = body.querySelector(".error-msg");
  let busy = false;
  let shown = null;
  // What the row was last drawn from. The status is read every few seconds and
  // seldom changes; redrawing it unchanged would still re-sort the list and lay
  // the panel out again.
  let drawn = null;

  const show = (setup) => {
    shown = setup;
    const key = `${busy}|${row.parentNode === list}|${errorLine.textContent}|${JSON.stringify(setup)}`;
    if (key === drawn) return;
    drawn = key;
    const view = fusionView(setup);
    row.hidden = view.hidden;
    sub.hidden = !view.action;
    sub.textContent = view.action ? view.sub : "";
    status.hidden = view.action;
    dot.className = `status-dot status-${view.dot}`;
    statusText.textContent = view.text;
    row.dataset.statusRank = view.rank;
    button.hidden = !view.action;
    button.disabled = busy;
    if (busy) {
      button.setAttribute("aria-busy", "true");
      button.innerHTML = busyLabel(view.busyButton);
    } else {
      button.removeAttribute("aria-busy");
      button.textContent = view.button;
    }
    body.hidden = errorLine.textContent === "";
    if (row.parentNode === list) sortRows(list);
  };

  const read = async () => {
    try {
      const setup = await ctx.host.invoke("get_fusion_setup", {});
      if (ctx.disposed) return;
      if (row.isConnected) ctx.state.fusionSetup = setup;
      show(setup);
    } catch {
      row.hidden = true;
      drawn = null;
    }
  };

  const readLoop = async () => {
    if (ctx.disposed || !row.isConnected) return;
    await read();
    if (!ctx.disposed && row.isConnected) ctx.setTimeout(readLoop, FUSION_READ_EVERY_MS);
  };

  button.addEventListener("click", async () => {
    if (busy) return;
    busy = true;
    button.disabled = true;
    errorLine.textContent = "";
    if (shown) show(shown);
    await read();
    try {
      await ctx.host.invoke("install_fusion_plugin", {});
    } catch (rejection) {
      errorLine.textContent = errorText(rejection, "Couldn't install the plug-in. Please try again.");
    }
    busy = false;
    // A successful read shows the row with the button ready again; after a failed one
    // the row stays hidden until a later read succeeds.
    await read();
  });

  if (ctx.state.fusionSetup) show(ctx.state.fusionSetup);
  // The row is attached by the caller in this same turn; the first read waits for that.
  ctx.setTimeout(readLoop, 0);
  return row;
}

// ---- options menu --------------------------------------------------------------------

function buildOptionsMenu(ctx, row, pill, opensUp, items) {
  const open = ctx.state.menuFor === row.slug;
  const swap = fragment(
    ctx.document,
    `<span class="row-swap" data-open="${open}">${pillHtml(pill)}<span class="menu-anchor"><button type="button" class="btn btn-ghost btn-icon" aria-haspopup="menu" aria-expanded="${open}" aria-label="${escapeText(`${row.name} options`)}">${lineIcon("ellipsis")}</button><span class="menu" role="menu" data-open="${open}" data-side="${opensUp ? "top" : "bottom"}" data-preferred-side="${opensUp ? "top" : "bottom"}"${open ? "" : " inert"}>${items
      .map((item, index) => `<button type="button" class="menu-item${item.destructive ? " btn-text-destructive" : ""}" role="menuitem" data-item="${index}">${escapeText(item.label)}</button>`)
      .join("")}</span></span></span>`,
  ).firstElementChild;
  swap.querySelector(".btn-icon").addEventListener("click", () => {
    if (ctx.state.menuFor === row.slug) closeMenu(ctx);
    else openMenu(ctx, row.slug);
  });
  for (const button of swap.querySelectorAll(".menu-item")) {
    button.addEventListener("click", () => {
      closeMenu(ctx);
      items[Number(button.dataset.item)].run();
    });
  }
  return swap;
}

function menuParts(ctx, slug) {
  const row = [...ctx.root.querySelectorAll(".row[data-slug]")].find((r) => r.dataset.slug === slug);
  const swap = row?.querySelector(":scope > .row-line > .row-swap");
  const menu = swap?.querySelector(".menu");
  const button = swap?.querySelector(".btn-icon");
  return swap && menu && button ? { swap, menu, button } : null;
}

export function openMenu(ctx, slug) {
  closeMenu(ctx);
  ctx.state.menuFor = slug;
  const parts = menuParts(ctx, slug);
  if (!parts) {
    ctx.renderView();
    return;
  }
  parts.swap.dataset.open = "true";
  parts.menu.dataset.open = "true";
  parts.menu.inert = false;
  parts.menu.removeAttribute("inert");
  parts.button.setAttribute("aria-expanded", "true");
  ctx.root.append(menuScrim(ctx));
  placeOpenMenu(ctx);
}

const MENU_GAP = 4;
const MENU_MARGIN = 4;

// The open menu is laid out against the window, not inside its card or the scroll
// area, so neither can cut it off: 4 px below the options button at its right edge,
// or above it for a row in the lower half; when that side lacks the room and the other
// has more, it opens there. It stays inside the window either way. Called after each
// render, scroll and resize while a menu is open.
export function placeOpenMenu(ctx) {
  const slug = ctx.state.menuFor;
  if (slug == null) return;
  const parts = menuParts(ctx, slug);
  if (!parts) return;
  const { menu, button } = parts;
  const bounds = ctx.root.getBoundingClientRect();
  const anchor = button.getBoundingClientRect();
  const height = menu.offsetHeight;
  const width = menu.offsetWidth;
  const below = bounds.bottom - MENU_MARGIN - (anchor.bottom + MENU_GAP);
  const above = anchor.top - MENU_GAP - (bounds.top + MENU_MARGIN);
  let side = menu.dataset.preferredSide === "top" ? "top" : "bottom";
  if (side === "bottom" && height > below && above > below) side = "top";
  else if (side === "top" && height > above && below > above) side = "bottom";
  menu.dataset.side = side;
  const wanted = side === "top" ? anchor.top - MENU_GAP - height : anchor.bottom + MENU_GAP;
  const top = Math.max(bounds.top + MENU_MARGIN, Math.min(wanted, bounds.bottom - MENU_MARGIN - height));
  const left = Math.max(bounds.left + MENU_MARGIN, Math.min(anchor.right - width, bounds.right - MENU_MARGIN - width));
  menu.style.top = `${Math.round(top)}px`;
  menu.style.left = `${Math.round(left)}px`;
}

export function menuScrim(ctx) {
  const scrim = ctx.document.createElement("div");
  scrim.className = "menu-scrim";
  scrim.id = "menu-scrim";
  scrim.setAttribute("aria-hidden", "true");
  scrim.addEventListener("click", () => closeMenu(ctx));
  return scrim;
}

export function closeMenu(ctx) {
  const slug = ctx.state.menuFor;
  if (slug == null) return;
  ctx.state.menuFor = null;
  const parts = menuParts(ctx, slug);
  if (parts) {
    parts.swap.dataset.open = "false";
    parts.menu.dataset.open = "false";
    parts.menu.inert = true;
    parts.menu.setAttribute("inert", "");
    parts.button.setAttribute("aria-expanded", "false");
    parts.menu.dataset.side = parts.menu.dataset.preferredSide ?? parts.menu.dataset.side;
  }
  ctx.root.querySelector("#menu-scrim")?.remove();
}

// ---- custom servers ------------------------------------------------------------------

async function removeServer(ctx, slug) {
  ctx.state.connectorError = "";
  try {
    const snapshot = await ctx.host.invoke("remove_custom_connector", { slug });
    if (ctx.disposed) return;
    ctx.applySnapshot(snapshot);
  } catch (rejection) {
    if (ctx.disposed) return;
    ctx.state.connectorError = errorText(rejection, "Couldn't remove the server.");
  }
  ctx.renderView();
}

export function buildDialog(ctx) {
  const { state } = ctx;
  const open = state.modal !== "closed";
  const editing = state.modal === "edit";
  const title = editing ? "Edit MCP server" : "Add an MCP server";
  const submit = editing ? (state.addLoading ? busyLabel("Saving…") : "Save") : state.addLoading ? busyLabel("Adding…") : "Add";
  const nodes = fragment(
    ctx.document,
    `<div class="scrim" id="modal-scrim" data-open="${open}" aria-hidden="true"></div>
<div class="modal" id="modal" data-open="${open}" role="dialog" aria-modal="true" aria-label="${title}"${open ? "" : " inert"}>
<p class="modal-title">${title}</p>
<p class="modal-text">${editing ? "Changing the URL reconnects the server." : `A local server by URL. It appears in ${BRAND} like any other app.`}</p>
<form class="modal-form" novalidate>
<div class="field"><label class="field-label" for="add-name">Name</label><input class="input" id="add-name" type="text" placeholder="My MCP server" maxlength="64" value="${escapeText(state.addName)}"></div>
<div class="field"><label class="field-label" for="add-url">URL</label><input class="input" id="add-url" type="text" placeholder="http://127.0.0.1:8000/mcp" autocomplete="off" spellcheck="false" value="${escapeText(state.addUrl)}"></div>
<p class="error-msg" role="alert">${escapeText(state.addError)}</p>
<div class="btn-row"><button type="button" class="btn btn-ghost" data-action="cancel">Cancel</button><button type="submit" class="btn btn-primary"${state.addLoading ? " disabled" : ""}>${submit}</button></div>
</form>
</div>`,
  );
  nodes.querySelector("#modal-scrim").addEventListener("click", () => closeDialog(ctx));
  const modal = nodes.querySelector("#modal");
  modal.addEventListener("keydown", (event) => {
    if (event.key === "Escape") {
      event.stopPropagation();
      closeDialog(ctx);
    }
  });
  nodes.querySelector("#add-name").addEventListener("input", (event) => (state.addName = event.target.value));
  nodes.querySelector("#add-url").addEventListener("input", (event) => (state.addUrl = event.target.value));
  nodes.querySelector('[data-action="cancel"]').addEventListener("click", () => closeDialog(ctx));
  nodes.querySelector("form").addEventListener("submit", (event) => {
    event.preventDefault();
    submitDialog(ctx);
  });
  return nodes;
}

export function openDialog(ctx, kind, server = null) {
  const { state } = ctx;
  state.modal = kind;
  state.editing = kind === "edit" ? server.slug : null;
  state.addName = kind === "edit" ? server.name : "";
  state.addUrl = kind === "edit" ? server.url ?? "" : "";
  state.addError = "";
  state.addLoading = false;
  const wasOpen = ctx.root.querySelector("#modal")?.dataset.open === "true";
  ctx.renderView();
  const scrim = ctx.root.querySelector("#modal-scrim");
  const modal = ctx.root.querySelector("#modal");
  if (!wasOpen && scrim && modal) {
    scrim.dataset.open = "false";
    modal.dataset.open = "false";
    ctx.requestFrame(() => {
      scrim.dataset.open = "true";
      modal.dataset.open = "true";
    });
  }
  ctx.root.querySelector("#add-name")?.focus();
}

export function closeDialog(ctx) {
  const { state } = ctx;
  if (state.modal === "closed") return;
  state.modal = "closed";
  state.editing = null;
  state.addName = "";
  state.addUrl = "";
  state.addError = "";
  state.addLoading = false;
  for (const id of ["#modal-scrim", "#modal"]) {
    const element = ctx.root.querySelector(id);
    if (element) element.dataset.open = "false";
  }
  // A closed dialog stays in the page, drawn transparent: inert keeps Tab out of its fields.
  ctx.root.querySelector("#modal")?.setAttribute("inert", "");
  ctx.document.activeElement?.blur?.();
}

async function submitDialog(ctx) {
  const { state } = ctx;
  if (state.addLoading || state.modal === "closed") return;
  const slug = state.editing;
  const editing = state.modal === "edit";
  state.addLoading = true;
  state.addError = "";
  ctx.renderView();
  const previous = state.snapshot?.connectors ?? [];
  try {
    const snapshot = editing
      ? await ctx.host.invoke("update_custom_connector", { slug, name: state.addName, url: state.addUrl })
      : await ctx.host.invoke("add_custom_connector", { name: state.addName, url: state.addUrl });
    if (ctx.disposed) return;
    const previousRow = editing ? previous.find((r) => r.slug === slug) : undefined;
    const previousSlugs = new Set(previous.map((r) => r.slug));
    ctx.applySnapshot(snapshot);
    const rows = snapshot?.connectors ?? [];
    const target = editing ? rows.find((r) => r.slug === slug) : rows.find((r) => r.custom && !previousSlugs.has(r.slug));
    if (target && (!previousRow || previousRow.url !== target.url)) markConnecting(ctx, target.slug);
    closeDialog(ctx);
  } catch (rejection) {
    if (ctx.disposed) return;
    state.addLoading = false;
    state.addError = errorText(rejection, editing ? "Couldn't save the server." : "Couldn't add the server.");
  }
  ctx.renderView();
}

function markConnecting(ctx, slug) {
  ctx.state.connecting.add(slug);
  ctx.setTimeout(() => {
    const wasThere = ctx.state.connecting.delete(slug);
    if (wasThere && ctx.state.mode === "paired") ctx.renderPanel();
  }, CONNECTING_FOR_MS);
}
