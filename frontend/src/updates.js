// The desktop connector's update panel, shown on the pairing, unpair and Device screens.

import { fragment } from "./markup.js";

export const UPDATE_FAILED = "Couldn't complete the update. Please try again.";

export function updatesPanelHtml() {
  return `<div class="list" data-connector-updates=""><div class="list-head">
<p class="list-title">Desktop connector updates</p>
<p class="list-text" data-update-description aria-live="polite"></p>
<p class="error-msg" data-update-error role="alert" hidden></p>
<button type="button" class="btn btn-outline btn-block">Check for updates</button>
</div></div>`;
}

const BUSY = new Set(["checking", "downloading", "installing"]);

export function describeUpdate(update) {
  switch (update.status) {
    case "available":
      return {
        description: `Version ${update.latestVersion} is available. You have ${update.currentVersion}.`,
        button: "Download and install update",
        classes: "btn btn-block btn-primary",
      };
    case "current":
      return { description: `Version ${update.currentVersion} · You're up to date.`, button: "Check for updates", classes: "btn btn-block btn-outline" };
    case "downloading":
      return {
        description: update.progress == null ? "Downloading the update…" : `Downloading the update · ${update.progress}%`,
        button: "Downloading…",
        classes: "btn btn-block btn-outline",
      };
    case "installing":
      return { description: "The connector will close to install the update.", button: "Installing…", classes: "btn btn-block btn-outline" };
    case "checking":
      return { description: `Installed version ${update.currentVersion}`, button: "Checking…", classes: "btn btn-block btn-outline" };
    default:
      return { description: `Installed version ${update.currentVersion}`, button: "Check for updates", classes: "btn btn-block btn-outline" };
  }
}

// Texts go in as plain text (textContent), so nothing here reaches markup.
export function fillUpdatePanel(panel, update) {
  const description = panel.querySelector("[data-update-description]");
  const error = panel.querySelector("[data-update-error]");
  const button = panel.querySelector("button");
  if (!description || !error || !button) throw new Error("Missing connector update panel elements");
  const view = describeUpdate(update);
  description.textContent = view.description;
  button.textContent = view.button;
  button.className = view.classes;
  button.disabled = BUSY.has(update.status);
  error.textContent = update.error ?? "";
  error.hidden = !update.error;
}

export function fillUpdatePanels(ctx) {
  for (const panel of ctx.root.querySelectorAll("[data-connector-updates]")) fillUpdatePanel(panel, ctx.update);
}

export function bindUpdatePanels(ctx, container) {
  for (const panel of container.querySelectorAll("[data-connector-updates]")) {
    panel.querySelector("button").addEventListener("click", () => runUpdateButton(ctx));
    fillUpdatePanel(panel, ctx.update);
  }
}

async function runUpdateButton(ctx) {
  const command = ctx.update.status === "available" ? "install_connector_update" : "check_connector_update";
  try {
    const result = await ctx.host.invoke(command, {});
    if (ctx.disposed) return;
    ctx.setUpdateState(result);
  } catch {
    if (ctx.disposed) return;
    ctx.setUpdateState({ ...ctx.update, status: ctx.update.latestVersion ? "available" : "error", error: UPDATE_FAILED });
  }
}

// The screens outside the tabs share one frame: a list, the update panel below it and an
// optional footer. `actions` maps a button's data-action to its click handler.
export function renderListScreen(ctx, listInner, { footer = "", actions = {} } = {}) {
  ctx.root.append(
    fragment(ctx.document, `<div class="view"><div class="panel"><div class="list">${listInner}</div>${updatesPanelHtml()}</div>${footer}</div>`),
  );
  bindUpdatePanels(ctx, ctx.root);
  for (const [action, handler] of Object.entries(actions)) {
    ctx.root.querySelector(`[data-action="${action}"]`).addEventListener("click", handler);
  }
}
