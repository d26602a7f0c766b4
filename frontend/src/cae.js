// The CAE integrations: catalogue, the Ansys group row, pills from the reported details,
// the SOLIDWORKS Simulation summary and the "Manage integration" settings panel.

import { escapeText } from "./text.js";
import { fragment, lineIcon, pillHtml } from "./markup.js";

export const CAE_CATALOGUE = [
  { slug: "ansys-mechanical", mark: "/icons/ansys.svg", mode: "persistent" },
  { slug: "ansys-fluent", mark: "/icons/ansys.svg", mode: "persistent" },
  { slug: "solidworks-simulation", mark: "/icons/solidworks.svg", mode: "simulation" },
  { slug: "ansys-workbench", mark: "/icons/ansys.svg", mode: "persistent" },
  { slug: "abaqus", mark: "/icons/abaqus.png", mode: "persistent" },
  { slug: "comsol", mark: "/icons/comsol.png", mode: "persistent" },
  { slug: "star-ccm", mark: "/icons/siemens.svg", mode: "persistent" },
  { slug: "hypermesh", mark: "/icons/altair.png", mode: "persistent" },
  { slug: "spaceclaim", mark: "/icons/ansys.svg", mode: "persistent" },
  { slug: "discovery", mark: "/icons/ansys.svg", mode: "persistent" },
  { slug: "lsdyna", mark: "/icons/ansys.svg", mode: "batch" },
];
const CATALOGUE_BY_SLUG = new Map(CAE_CATALOGUE.map((entry) => [entry.slug, entry]));
export const ANSYS_FAMILY = ["ansys-mechanical", "ansys-fluent", "ansys-workbench", "spaceclaim", "discovery", "lsdyna"];

const DETAIL_PILLS = new Map([
  ["Preparing CAE integration", { dot: "connecting", text: "Preparing…" }],
  ["CAE setup failed; check your connection and retry", { dot: "error", text: "Setup failed" }],
  ["Update Zelvo Connector to install CAE integrations", { dot: "attention", text: "Update connector" }],
  ["CAE application prerequisites are missing", { dot: "attention", text: "Check installation" }],
  ["Open SOLIDWORKS with Simulation enabled", { dot: "attention", text: "Enable Simulation" }],
  ["Couldn't check SOLIDWORKS Simulation. Please try again.", { dot: "error", text: "Check failed" }],
]);

export function isCaeRow(row) {
  return !row.custom && CATALOGUE_BY_SLUG.has(row.slug);
}

export function caeMark(slug) {
  return CATALOGUE_BY_SLUG.get(slug)?.mark;
}

export function caeDetailPill(row) {
  if (!isCaeRow(row) || row.status === "connected") return null;
  return DETAIL_PILLS.get(row.detail) ?? null;
}

export function caeModeLine(slug) {
  const mode = CATALOGUE_BY_SLUG.get(slug)?.mode;
  if (mode === "simulation") return "Uses SOLIDWORKS Simulation";
  if (mode === "persistent") return "Persistent native sessions";
  return "Native batch jobs";
}

export function simulationSummary(solidworks, simulation) {
  if (solidworks.status !== "connected" || solidworks.installed === false) return "Connect SOLIDWORKS";
  if (!simulation) return "Status unavailable";
  if (simulation.status === "connected" && simulation.installed !== false) return "Available";
  if (simulation.detail === "Open SOLIDWORKS with Simulation enabled") return "Enable add-in";
  if (simulation.detail === "Couldn't check SOLIDWORKS Simulation. Please try again.") return "Check failed";
  return "Unavailable";
}

const GROUP_PRECEDENCE = ["error", "attention", "connecting", "installed"];

// connectorPill is passed in so the group uses exactly the rows' own pills.
export function ansysGroupPill(members, connectorPill) {
  const connected = members.filter((m) => m.status === "connected" && m.installed !== false);
  if (connected.length > 0) return { pill: { dot: "connected", text: "Connected" }, connected: connected.length };
  const pills = members.map((m) => connectorPill(m.installed === false ? { ...m, status: "disconnected" } : m));
  for (const dot of GROUP_PRECEDENCE) {
    const found = pills.find((p) => p.dot === dot);
    if (found) return { pill: found, connected: 0 };
  }
  return { pill: { dot: "idle", text: "Not detected" }, connected: 0 };
}

function groupSubLine(connected) {
  if (connected === 0) return `${ANSYS_FAMILY.length} supported applications`;
  return connected === 1 ? "1 app connected" : `${connected} apps connected`;
}

// Builds the CAE section into `list`'s parent; `buildRow(row, opensUp)` is the
// Applications view's ConnectorRow.
export function buildCaeSection(ctx, rows, opensUpAt, buildRow, connectorPill) {
  const caeRows = rows.filter(isCaeRow);
  if (caeRows.length === 0) return null;
  const hasSolidworks = rows.some((r) => !r.custom && r.slug === "solidworks");
  const section = fragment(
    ctx.document,
    `<section class="cae-section" aria-labelledby="cae-heading"><h2 class="section-title" id="cae-heading">CAE</h2><p class="section-description">Simulation apps on this computer</p><div class="list"></div></section>`,
  ).firstElementChild;
  const list = section.querySelector(".list");
  const members = caeRows.filter((r) => ANSYS_FAMILY.includes(r.slug));
  if (members.length > 0) list.append(buildAnsysGroup(ctx, members, buildRow, connectorPill));
  for (const row of caeRows) {
    if (ANSYS_FAMILY.includes(row.slug)) continue;
    if (row.slug === "solidworks-simulation" && hasSolidworks) continue;
    list.append(buildRow(row, rows.indexOf(row) >= opensUpAt));
  }
  return section;
}

function buildAnsysGroup(ctx, members, buildRow, connectorPill) {
  const { pill, connected } = ansysGroupPill(members, connectorPill);
  const expanded = ctx.ansysExpanded;
  const row = fragment(
    ctx.document,
    `<div class="row" data-slug="ansys"><button type="button" class="row-line" id="ansys-toggle" aria-controls="ansys-applications" aria-expanded="${expanded}"><span class="row-icon"><img src="/icons/ansys.svg" alt=""></span><span class="row-main"><span class="row-name">Ansys</span><span class="row-sub">${escapeText(groupSubLine(connected))}</span></span>${pillHtml(pill)}${lineIcon("chevronRight", "app-group-chevron")}</button><div class="app-group-children" id="ansys-applications"${expanded ? "" : " hidden"}></div></div>`,
  ).firstElementChild;
  const children = row.querySelector(".app-group-children");
  for (const slug of ANSYS_FAMILY) {
    const member = members.find((m) => m.slug === slug);
    if (member) children.append(buildRow(member, false));
  }
  const toggle = row.querySelector("#ansys-toggle");
  toggle.addEventListener("click", () => {
    ctx.ansysExpanded = !ctx.ansysExpanded;
    children.hidden = !ctx.ansysExpanded;
    toggle.setAttribute("aria-expanded", String(ctx.ansysExpanded));
  });
  return row;
}

// The error-report hook of the page: no destination is configured, so a failure only
// reaches the console.
function reportError(ctx, error) {
  ctx.document.defaultView?.console?.warn?.("[cae]", error);
}

export async function toggleManageIntegration(ctx, slug) {
  const current = ctx.caeSetup.get(slug);
  if (current?.open) {
    current.open = false;
    ctx.renderView();
    return;
  }
  const setup = { open: true, loading: true, data: null, message: "" };
  ctx.caeSetup.set(slug, setup);
  ctx.renderView();
  try {
    setup.data = await ctx.host.invoke("cae_settings", { application: slug, action: "diagnose" });
  } catch (error) {
    reportError(ctx, error);
    setup.message = "Couldn't load integration settings. Please try again.";
  }
  setup.loading = false;
  if (!ctx.disposed) ctx.renderView();
}

function actionMessage(action, result) {
  const state = result?.state;
  if (state === "needs_restart") return "Restart the native application to finish setup.";
  if (action === "select_version") return "Release selected for new sessions.";
  if (state === "ready") return "Integration is prepared.";
  if (state === "failed") return "Couldn't prepare this integration. Please try again.";
  return "Preparing integration. Its connection status will update automatically.";
}

export async function runCaeAction(ctx, slug, action, release) {
  const setup = ctx.caeSetup.get(slug);
  if (!setup || setup.loading) return;
  setup.loading = true;
  setup.message = "";
  ctx.renderView();
  try {
    const args = { application: slug, action };
    if (action === "select_version") {
      args.executable = release.executable;
      args.version = release.version;
    }
    const result = await ctx.host.invoke("cae_settings", args);
    setup.message = actionMessage(action, result);
    setup.data = await ctx.host.invoke("cae_settings", { application: slug, action: "diagnose" });
  } catch (error) {
    reportError(ctx, error);
    setup.message = "Couldn't update the integration. Please try again.";
  }
  setup.loading = false;
  if (!ctx.disposed) ctx.renderView();
}

export function releaseChoices(report, slug) {
  const entry = report?.applications?.find?.((a) => a.application === slug);
  if (!entry) return [];
  const releases = Array.isArray(entry.candidates) ? [...entry.candidates] : [];
  const configured = entry.configured_executable;
  if (configured && !releases.some((r) => r.executable === configured)) {
    releases.unshift({ executable: configured, version: entry.configured_version || "unknown" });
  }
  return releases.map((r) => ({ ...r, selected: Boolean(configured) && r.executable === configured }));
}

export function buildCaeSetupPanel(ctx, row) {
  const setup = ctx.caeSetup.get(row.slug);
  const releases = releaseChoices(setup.data, row.slug);
  const disabled = setup.loading ? " disabled" : "";
  const options = releases
    .map((r, index) => {
      const label = r.version === "unknown" ? r.executable : `${r.version} · ${r.executable}`;
      return `<option value="${index}"${r.selected ? " selected" : ""}>${escapeText(label)}</option>`;
    })
    .join("");
  const markup = `<div class="row-body cae-setup">
${setup.loading ? '<p class="row-sub">Loading integration settings…</p>' : ""}
${releases.length > 0 ? `<label>Installed release<select class="input"${disabled} aria-label="${escapeText(`${row.name} installed release`)}">${options}</select></label><p class="row-sub">Applies to new sessions. Open sessions keep their current release.</p>` : ""}
<button type="button" class="btn btn-outline"${setup.loading || row.installed === false ? " disabled" : ""}>Repair integration</button>
${setup.message ? `<p class="row-sub" role="status">${escapeText(setup.message)}</p>` : ""}
</div>`;
  const body = fragment(ctx.document, markup).firstElementChild;
  body.querySelector("select")?.addEventListener("change", (event) => {
    const release = releases[Number(event.target.value)];
    if (release) runCaeAction(ctx, row.slug, "select_version", release);
  });
  body.querySelector("button").addEventListener("click", () => runCaeAction(ctx, row.slug, "prepare"));
  return body;
}
