// The pairing form and the confirmation of a pairing link.

import { BRAND, escapeText, errorText, formatPairCode, isFullPairCode, normalizePairCode } from "./text.js";
import { busyLabel } from "./markup.js";
import { renderListScreen } from "./updates.js";

export const SHORT_CODE = "Enter the full 8-character pairing code.";
const PAIR_FAILED = "Pairing failed. Please try again.";

export function renderPairingForm(ctx) {
  const { state } = ctx;
  const busy = state.mode === "pairing" && state.loading;
  const disabled = busy ? " disabled" : "";
  const listInner = `<div class="list-head">
<p class="list-title">Pair this computer</p>
<p class="list-text">Generate a pairing code on the <b>Integrations</b> page of ${BRAND}, then paste it here.</p>
<ol class="pair-steps">
<li>Open ${BRAND} in your browser.</li>
<li>Go to <b>Integrations</b> and choose the app to connect.</li>
<li>Click <b>Generate pairing code</b> and copy it.</li>
</ol>
</div>
<form class="pair-form" novalidate>
<div class="field"><label class="field-label" for="pair-code">Pairing code</label>
<input class="input code-input" id="pair-code" type="text" placeholder="XXXX-XXXX" value="${escapeText(formatPairCode(state.pairCode))}" autocomplete="off" spellcheck="false" maxlength="9"${disabled}></div>
${state.notice ? `<p class="row-text">${escapeText(state.notice)}</p>` : ""}
<p class="error-msg" role="alert">${escapeText(state.error)}</p>
<button class="btn btn-primary btn-block" id="pair-btn" type="submit"${disabled}>${busy ? busyLabel("Pairing…") : "Pair this device"}</button>
</form>`;
  renderListScreen(ctx, listInner, { footer: `<p class="footer">Version ${escapeText(ctx.version)}</p>` });

  const input = ctx.root.querySelector("#pair-code");
  input.addEventListener("input", () => {
    state.pairCode = normalizePairCode(input.value);
    input.value = formatPairCode(state.pairCode);
  });
  ctx.root.querySelector(".pair-form").addEventListener("submit", (event) => {
    event.preventDefault();
    submitPairing(ctx);
  });
  if (!busy && (state.pairCode === "" || state.error)) {
    const selectAll = Boolean(state.error);
    ctx.setTimeout(() => {
      if (!input.isConnected) return;
      input.focus();
      if (selectAll) input.select();
    }, 0);
  }
}

async function submitPairing(ctx) {
  const { state } = ctx;
  if (state.mode === "pairing") return;
  if (!isFullPairCode(state.pairCode)) {
    state.error = SHORT_CODE;
    ctx.renderView();
    return;
  }
  state.mode = "pairing";
  state.loading = true;
  state.error = "";
  state.notice = "";
  ctx.renderView();
  try {
    const snapshot = await ctx.host.invoke("pair", { code: state.pairCode });
    if (ctx.disposed) return;
    ctx.applySnapshot(snapshot);
    state.mode = "paired";
    state.tab = "applications";
    state.loading = false;
    state.error = "";
    state.lastRefreshAt = ctx.now();
  } catch (rejection) {
    if (ctx.disposed) return;
    state.mode = "unpaired";
    state.loading = false;
    state.error = errorText(rejection, PAIR_FAILED);
  }
  ctx.renderView();
}

export function offerPairCode(ctx, code) {
  const { state } = ctx;
  if (state.snapshot?.paired || state.mode === "pairing") return;
  const normalized = normalizePairCode(code);
  if (!normalized) return;
  state.deepLinkCode = normalized;
  state.error = "";
  state.mode = "deeplink-confirm";
  ctx.renderView();
}

export function renderDeepLinkConfirm(ctx) {
  const { state } = ctx;
  const listInner = `<div class="list-head">
<p class="list-title">Pair this computer with code ${escapeText(formatPairCode(state.deepLinkCode))}?</p>
<p class="list-text">A link asked to pair this computer with a ${BRAND} account. Only continue if you generated this code yourself on the ${BRAND} Integrations page.</p>
</div>
<div class="pair-form"><div class="btn-row">
<button type="button" class="btn btn-outline" data-action="cancel">Cancel</button>
<button type="button" class="btn btn-primary" data-action="continue">Continue</button>
</div></div>`;
  renderListScreen(ctx, listInner, {
    actions: {
      cancel: () => {
        state.deepLinkCode = "";
        state.mode = "unpaired";
        ctx.renderView();
      },
      continue: () => {
        state.pairCode = state.deepLinkCode;
        state.deepLinkCode = "";
        state.error = "";
        state.mode = "unpaired";
        ctx.renderView();
      },
    },
  });
}
