// The Device tab and the unpair confirmation.

import { BRAND, accountHost, errorText, escapeText } from "./text.js";
import { busyLabel, connectionPill, fragment, lineIcon, pillHtml } from "./markup.js";
import { bindUpdatePanels, renderListScreen, updatesPanelHtml } from "./updates.js";

const UNPAIR_FAILED = "Unpair failed.";
export const NOT_REVOKED_NOTICE = `Unpaired locally, but the server could not be reached to revoke this device. Remove it from the ${BRAND} Integrations page to be safe.`;
const COPIED_FOR_MS = 1500;

export function buildDevicePanel(ctx, panel) {
  const { state } = ctx;
  const snapshot = state.snapshot;
  if (!snapshot) return;
  const status = snapshot.connection_status ?? {};
  const errorBlock =
    status.tag === "Error"
      ? `<div class="list-head"><p class="list-title">Unable to connect</p><p class="list-text">Reconnecting automatically. Check your internet connection if this continues. <button type="button" class="btn-link" data-action="copy-details">${state.copied ? "Copied" : "Copy details"}</button></p></div>`
      : "";
  const markup = `<div class="list">
<div class="row-line"><span class="row-icon">${lineIcon("laptop")}</span><span class="row-main"><span class="row-name">${escapeText(snapshot.device_name || "This device")}</span><span class="row-sub">This computer</span></span>${pillHtml(connectionPill(snapshot))}</div>
${errorBlock}
<div class="kv"><span class="kv-key">Account</span><span class="kv-val">${escapeText(accountHost(snapshot.api_url))}</span></div>
<div class="kv"><span class="kv-key">Device ID</span><span class="kv-val mono">${escapeText(snapshot.device_id ?? "")}</span></div>
<div class="kv"><span class="kv-key">Version</span><span class="kv-val">${escapeText(ctx.version)}</span></div>
</div>
${updatesPanelHtml()}
<button type="button" class="btn btn-outline btn-block btn-text-destructive" data-action="unpair">Unpair this device…</button>`;
  panel.append(fragment(ctx.document, markup));
  bindUpdatePanels(ctx, panel);
  panel.querySelector('[data-action="copy-details"]')?.addEventListener("click", () => copyDetails(ctx, status.message ?? ""));
  panel.querySelector('[data-action="unpair"]').addEventListener("click", () => {
    state.mode = "unpair-confirm";
    state.error = "";
    ctx.renderView();
  });
}

async function copyDetails(ctx, text) {
  await writeClipboard(ctx.document, text);
  if (ctx.disposed) return;
  ctx.state.copied = true;
  ctx.renderPanel();
  ctx.setTimeout(() => {
    ctx.state.copied = false;
    if (ctx.state.mode === "paired" && ctx.state.tab === "device") ctx.renderPanel();
  }, COPIED_FOR_MS);
}

// The asynchronous clipboard may be refused (no permission, no focus); the copy command on
// a temporary text area is the fallback, and its own failure is not reported.
export async function writeClipboard(document, text) {
  try {
    await document.defaultView.navigator.clipboard.writeText(text);
    return;
  } catch {
    // fall through to the copy command
  }
  const area = document.createElement("textarea");
  area.value = text;
  area.readOnly = true;
  area.style.position = "fixed";
  area.style.top = "0";
  area.style.left = "0";
  area.style.opacity = "0";
  document.body.append(area);
  try {
    area.select();
    document.execCommand("copy");
  } catch {
    // nothing more to try
  } finally {
    area.remove();
  }
}

export function renderUnpairConfirm(ctx) {
  const { state } = ctx;
  const disabled = state.loading ? " disabled" : "";
  const listInner = `<div class="list-head"><p class="list-title">Unpair this device?</p>
<p class="list-text">This computer will be disconnected from your ${BRAND} account. You can pair it again any time with a new code.</p></div>
<div class="pair-form">
${state.error ? `<p class="error-msg" role="alert">${escapeText(state.error)}</p>` : ""}
<div class="btn-row">
<button type="button" class="btn btn-outline" data-action="cancel"${disabled}>Cancel</button>
<button type="button" class="btn btn-destructive" data-action="unpair"${disabled}>${state.loading ? busyLabel("Unpairing…") : "Unpair"}</button>
</div></div>`;
  renderListScreen(ctx, listInner, {
    actions: {
      cancel: () => {
        state.mode = "paired";
        state.error = "";
        ctx.renderView();
      },
      unpair: () => runUnpair(ctx),
    },
  });
}

async function runUnpair(ctx) {
  const { state } = ctx;
  if (state.loading) return;
  state.loading = true;
  state.error = "";
  ctx.renderView();
  try {
    const result = await ctx.host.invoke("unpair", {});
    if (ctx.disposed) return;
    ctx.applySnapshot(result.snapshot);
    state.mode = "unpaired";
    state.loading = false;
    state.error = "";
    state.pairCode = "";
    state.notice = result.revoked === true ? "" : NOT_REVOKED_NOTICE;
  } catch (rejection) {
    if (ctx.disposed) return;
    state.loading = false;
    state.error = errorText(rejection, UNPAIR_FAILED);
  }
  ctx.renderView();
}
