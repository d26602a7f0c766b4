// The Applications view, the Device view with its update panel, and the CAE section.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  useBrowser, calls, callNames, dispatch, settle, setAnswer, screenshot,
  pairedSnapshot, defaultAnswers, IDLE_UPDATE, VERSION,
} from "./harness.mjs";

const session = useBrowser();
const { skip } = session;

function row(slug, name, fields = {}) {
  return { slug, name, status: "disconnected", install: "not_needed", state: "app_not_found", detail: "", custom: false, installed: false, url: null, updated_at_ms: 1000, ...fields };
}
const connected = { status: "connected", state: "ready", installed: true };
const custom = (slug, name, url, fields = {}) => row(slug, name, { custom: true, url, install: "not_needed", ...fields });
const FUSION_INSTALLED = { bundled_version: "2.4.0", plugin_installed: true, fusion_installed: true, outdated: [], restart_fusion: false };

async function openPaired(snapshot, extra = {}, options = {}) {
  const page = await session.open({
    ...options,
    answers: { ...defaultAnswers(snapshot), ...extra },
  });
  await page.waitForSelector(".tabs");
  return page;
}

const rowOrder = (page) => page.evaluate(() => [...document.querySelector(".panel > .list").children].filter((r) => !r.hidden).map((r) => r.dataset.slug));
const pillText = (page, slug) => page.evaluate((s) => document.querySelector(`.row[data-slug="${s}"] .row-status`)?.textContent ?? null, slug);
// The closed dialog stays in the page, transparent: Tab from the last control must not
// reach its fields. (Tab leaves the page's focus behind, so this ends a test's page.)
async function assertTabSkipsTheClosedDialog(page) {
  await page.focus('[data-action="add-server"]');
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.getElementById("modal").contains(document.activeElement)), false);
}

test("rows are ordered by rank, then by their place, with the Fusion row first among equals", { skip }, async () => {
  const snapshot = pairedSnapshot({
    connectors: [
      row("blender", "Blender", { installed: true, state: "app_closed", detail: "Blender is not running." }),
      row("unreal", "Unreal Engine"),
      row("rhino", "Rhino", connected),
    ],
  });
  const page = await openPaired(snapshot, { get_fusion_setup: { value: FUSION_INSTALLED } });
  await page.waitForSelector('.row[data-slug="fusion"]:not([hidden])');
  assert.deepEqual(await rowOrder(page), ["rhino", "fusion", "blender", "unreal"]);
  assert.equal(await page.textContent('.row[data-slug="blender"] .row-sub'), "Blender is not running.");
  await assertTabSkipsTheClosedDialog(page);
  await page.close();
});

test("in a list of five the rows at places 3 and 4 open their menus upwards", { skip }, async () => {
  const servers = [0, 1, 2, 3, 4].map((i) => custom(`srv-${i}`, `Server ${i}`, `http://127.0.0.1:80${i}0/mcp`, connected));
  const page = await openPaired(pairedSnapshot({ connectors: servers }));
  const sides = await page.evaluate(() => [...document.querySelectorAll(".menu")].map((m) => `${m.closest(".row").dataset.slug}:${m.dataset.side}`));
  assert.deepEqual(sides.sort(), ["srv-0:bottom", "srv-1:bottom", "srv-2:bottom", "srv-3:top", "srv-4:top"]);
  await page.close();
});

test("an install shows its busy label, then the note under its row; a failure stays as an alert", { skip }, async () => {
  const needs = row("sketchup", "SketchUp", { installed: true, state: "needs_install", install: "missing", detail: "The extension is missing." });
  const page = await openPaired(pairedSnapshot({ connectors: [needs] }), {
    install_connector: [{ hold: true }, { error: "SketchUp's plug-in folder is read-only." }],
  });
  assert.equal(await pillText(page, "sketchup"), null, "the Install button stands instead of a pill");
  await page.click('button[aria-label="Install SketchUp"]');
  await page.waitForSelector('button[aria-label="Install SketchUp"][aria-busy="true"]');
  assert.match(await page.textContent('button[aria-label="Install SketchUp"]'), /Installing…/);
  await settle(page, "install_connector", { value: { snapshot: pairedSnapshot({ connectors: [{ ...needs }] }), note: "Restart SketchUp to load the extension." } });
  await page.waitForSelector('.row[data-slug="sketchup"] .row-body [role="status"]');
  assert.equal(await page.textContent('.row[data-slug="sketchup"] .row-body'), "Restart SketchUp to load the extension.");
  await page.click('button[aria-label="Install SketchUp"]');
  await page.waitForSelector('.row[data-slug="sketchup"] .row-body [role="alert"]');
  assert.equal(await page.textContent('.row[data-slug="sketchup"] .row-body'), "SketchUp's plug-in folder is read-only.");
  assert.deepEqual((await calls(page)).filter((c) => c.command === "install_connector").map((c) => c.args), [{ slug: "sketchup" }, { slug: "sketchup" }]);
  await page.close();
});

test("each Fusion add-in state shows its button or its status", { skip }, async () => {
  const cases = [
    [{ ...FUSION_INSTALLED, fusion_installed: false, plugin_installed: false }, { sub: null, button: null, status: "Not detected", dot: "idle" }],
    [{ ...FUSION_INSTALLED, plugin_installed: false }, { sub: "Plug-in not installed", button: "Install", status: null }],
    [{ ...FUSION_INSTALLED, outdated: [{ path: "/x", version: "2.1.0" }] }, { sub: "Update available: 2.4.0", button: "Update", status: null }],
    [{ ...FUSION_INSTALLED, plugin_installed: false, outdated: [{ path: "/x", version: "2.1.0" }] }, { sub: "Plug-in is incomplete", button: "Update", status: null }],
    [{ ...FUSION_INSTALLED, restart_fusion: true }, { sub: null, button: null, status: "Restart Fusion to finish", dot: "attention" }],
    [FUSION_INSTALLED, { sub: null, button: null, status: "Installed", dot: "installed" }],
  ];
  const page = await openPaired(pairedSnapshot(), { get_fusion_setup: { value: cases[0][0] } });
  const seen = () => page.evaluate(() => {
    const fusion = document.querySelector('.row[data-slug="fusion"]');
    const visible = (el) => el && !el.hidden;
    return {
      sub: visible(fusion.querySelector(".row-sub")) ? fusion.querySelector(".row-sub").textContent : null,
      button: visible(fusion.querySelector("button")) ? fusion.querySelector("button").textContent : null,
      status: visible(fusion.querySelector(".row-status")) ? fusion.querySelector("[data-status]").textContent : null,
      dot: fusion.querySelector(".status-dot").className.replace("status-dot status-", ""),
    };
  });
  for (const [setup, expected] of cases) {
    await setAnswer(page, "get_fusion_setup", { value: setup });
    await dispatch(page, "show-device-updates", null);
    await page.click("#tab-applications");
    await page.waitForFunction((s) => document.querySelector('.row[data-slug="fusion"] [data-status]')?.textContent !== "" && !document.querySelector('.row[data-slug="fusion"]').hidden, null);
    await page.waitForFunction((want) => {
      const fusion = document.querySelector('.row[data-slug="fusion"]');
      const text = fusion.querySelector(".row-sub").hidden ? fusion.querySelector("[data-status]").textContent : fusion.querySelector(".row-sub").textContent;
      return text === (want.sub ?? want.status);
    }, expected);
    const got = await seen();
    assert.equal(got.sub, expected.sub);
    assert.equal(got.button, expected.button);
    assert.equal(got.status, expected.status);
    if (expected.dot) assert.equal(got.dot, expected.dot);
  }
  await page.close();
});

test("the Fusion row is read again 5 s after each read while it is shown", { skip }, async () => {
  const page = await session.open({ time: Date.parse("2026-03-02T10:00:00Z"), answers: { ...defaultAnswers(pairedSnapshot()), get_fusion_setup: { value: FUSION_INSTALLED } } });
  await page.waitForSelector(".tabs");
  await page.clock.runFor(100);
  const reads = async () => (await callNames(page)).filter((n) => n === "get_fusion_setup").length;
  const first = await reads();
  await page.clock.runFor(5_000);
  assert.equal(await reads(), first + 1);
  await page.click("#tab-device");
  await page.clock.runFor(15_000);
  assert.equal(await reads(), first + 1, "a row that left the page stops reading");
  await page.close();
});

test("a new server shows Connecting… until its row changes or 4 s pass", { skip }, async () => {
  const start = Date.parse("2026-03-02T10:00:00Z");
  const before = pairedSnapshot({ connectors: [row("rhino", "Rhino", connected)] });
  const added = pairedSnapshot({ connectors: [...before.connectors, custom("local-tools", "Local tools", "http://127.0.0.1:8000/mcp")] });
  const page = await session.open({ time: start, answers: { ...defaultAnswers(before), add_custom_connector: { value: added }, refresh_connectors: { value: before } } });
  await page.waitForSelector(".tabs");
  await page.clock.runFor(100);

  await page.click('[data-action="add-server"]');
  await page.clock.runFor(50);
  assert.equal(await page.getAttribute("#modal", "data-open"), "true");
  assert.equal(await page.evaluate(() => document.activeElement.id), "add-name");
  await page.keyboard.type("Local tools");
  await page.fill("#add-url", "http://127.0.0.1:8000/mcp");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.querySelector('.row[data-slug="local-tools"] .row-status')?.textContent === "Connecting…");
  assert.deepEqual((await calls(page)).find((c) => c.command === "add_custom_connector").args, { name: "Local tools", url: "http://127.0.0.1:8000/mcp" });
  assert.equal(await page.getAttribute("#modal", "data-open"), "false");
  await page.clock.runFor(3_900);
  assert.equal(await pillText(page, "local-tools"), "Connecting…");
  await page.clock.runFor(200);
  assert.equal(await pillText(page, "local-tools"), "Not reachable");

  // an edit that changes the URL marks it again, and a newer updated_at_ms ends the mark early
  const edited = pairedSnapshot({ connectors: [before.connectors[0], custom("local-tools", "Local tools", "http://127.0.0.1:9000/mcp")] });
  await setAnswer(page, "update_custom_connector", { value: edited });
  await page.hover('.row[data-slug="local-tools"]');
  await page.click('button[aria-label="Local tools options"]');
  await page.click('.row[data-slug="local-tools"] .menu-item:has-text("Edit")');
  await page.clock.runFor(50);
  assert.equal(await page.inputValue("#add-url"), "http://127.0.0.1:8000/mcp");
  await page.fill("#add-url", "http://127.0.0.1:9000/mcp");
  await page.click('#modal button[type="submit"]');
  await page.waitForFunction(() => document.querySelector('.row[data-slug="local-tools"] .row-status')?.textContent === "Connecting…");
  await dispatch(page, "state-changed", pairedSnapshot({ connectors: [before.connectors[0], custom("local-tools", "Local tools", "http://127.0.0.1:9000/mcp", { ...connected, updated_at_ms: 2000 })] }));
  assert.equal(await pillText(page, "local-tools"), "Connected");
  await page.close();
});

test("Escape closes the open menu, then the dialog; rejections of the dialog stand in its error line", { skip }, async () => {
  const snapshot = pairedSnapshot({ connectors: [custom("tools", "Tools", "http://127.0.0.1:8000/mcp", connected)] });
  const longName = "n".repeat(65);
  const page = await openPaired(snapshot, {
    add_custom_connector: [{ error: "Name must be 64 characters or fewer." }, { error: "Use a local http:// address such as http://127.0.0.1:8000/mcp." }, { raw: 7 }],
  });
  await page.hover('.row[data-slug="tools"]');
  await page.click('button[aria-label="Tools options"]');
  assert.equal(await page.getAttribute('.row[data-slug="tools"] .menu', "data-open"), "true");
  assert.ok(await page.$("#menu-scrim"));
  await page.keyboard.press("Escape");
  assert.equal(await page.getAttribute('.row[data-slug="tools"] .menu', "data-open"), "false");
  assert.equal(await page.$("#menu-scrim"), null);

  await page.click('[data-action="add-server"]');
  await page.waitForSelector('#modal[data-open="true"]');
  // the field stops at 64 characters; the engine's check is shown when a longer name arrives anyway
  await page.fill("#add-name", longName);
  assert.equal((await page.inputValue("#add-name")).length, 64);
  await page.evaluate((n) => {
    const input = document.getElementById("add-name");
    input.value = n;
    input.dispatchEvent(new Event("input"));
  }, longName);
  await page.fill("#add-url", "http://127.0.0.1:8000/mcp");
  await page.click('#modal button[type="submit"]');
  await page.waitForFunction(() => document.querySelector("#modal .error-msg").textContent !== "");
  assert.equal(await page.textContent("#modal .error-msg"), "Name must be 64 characters or fewer.");
  assert.equal((await calls(page)).find((c) => c.command === "add_custom_connector").args.name, longName);
  await page.fill("#add-name", "Tools two");
  await page.fill("#add-url", "ftp://example.com");
  await page.click('#modal button[type="submit"]');
  await page.waitForFunction(() => document.querySelector("#modal .error-msg").textContent.startsWith("Use a local"));
  assert.equal(await page.inputValue("#add-url"), "ftp://example.com", "the typed values stay");
  await page.click('#modal button[type="submit"]');
  await page.waitForFunction(() => document.querySelector("#modal .error-msg").textContent === "Couldn't add the server.");
  await screenshot(page, "add-server-dialog-error-light");
  await page.keyboard.press("Escape");
  assert.equal(await page.getAttribute("#modal", "data-open"), "false");
  assert.equal(await page.$$eval(".row[data-slug]", (rows) => rows.filter((r) => !r.hidden).length), 1);
  await assertTabSkipsTheClosedDialog(page);
  await page.close();
});

test("removing a server applies the new list, and a failure stands above the list", { skip }, async () => {
  const both = pairedSnapshot({ connectors: [custom("a", "Alpha", "http://127.0.0.1:1/mcp", connected), custom("b", "Beta", "http://127.0.0.1:2/mcp")] });
  const page = await openPaired(both, {
    remove_custom_connector: [{ value: pairedSnapshot({ connectors: [both.connectors[1]] }) }, { raw: null }],
  });
  await page.hover('.row[data-slug="a"]');
  await page.click('button[aria-label="Alpha options"]');
  await page.click('.row[data-slug="a"] .menu-item:has-text("Remove")');
  await page.waitForFunction(() => !document.querySelector('.row[data-slug="a"]'));
  await page.hover('.row[data-slug="b"]');
  await page.click('button[aria-label="Beta options"]');
  await page.click('.row[data-slug="b"] .menu-item:has-text("Remove")');
  await page.waitForSelector('.panel > .error-msg[role="alert"]');
  assert.equal(await page.textContent(".panel > .error-msg"), "Couldn't remove the server.");
  assert.ok(await page.$('.row[data-slug="b"]'));
  await page.close();
});

test("the update panel follows the updater's state and its failures", { skip }, async () => {
  const page = await openPaired(pairedSnapshot(), { check_connector_update: { error: "Update server answered 503." }, install_connector_update: { value: { ...IDLE_UPDATE, status: "installing", latestVersion: "0.2.0" } } });
  await page.click("#tab-device");
  const panel = () => page.evaluate(() => {
    const p = document.querySelector("[data-connector-updates]");
    const b = p.querySelector("button");
    const e = p.querySelector("[data-update-error]");
    return [p.querySelector("[data-update-description]").textContent, b.textContent, b.className, b.disabled, e.hidden ? null : e.textContent];
  });
  const cases = [
    [{ status: "downloading", progress: 42 }, ["Downloading the update · 42%", "Downloading…", "btn btn-block btn-outline", true, null]],
    [{ status: "downloading", progress: null }, ["Downloading the update…", "Downloading…", "btn btn-block btn-outline", true, null]],
    [{ status: "current" }, ["Version 0.1.2289 · You're up to date.", "Check for updates", "btn btn-block btn-outline", false, null]],
    [{ status: "available", latestVersion: "0.2.0" }, ["Version 0.2.0 is available. You have 0.1.2289.", "Download and install update", "btn btn-block btn-primary", false, null]],
    [{ status: "installing", latestVersion: "0.2.0" }, ["The connector will close to install the update.", "Installing…", "btn btn-block btn-outline", true, null]],
    [{ status: "error", error: "Couldn't check for updates. Please try again." }, ["Installed version 0.1.2289", "Check for updates", "btn btn-block btn-outline", false, "Couldn't check for updates. Please try again."]],
  ];
  for (const [change, expected] of cases) {
    await dispatch(page, "connector-update-changed", { ...IDLE_UPDATE, ...change });
    assert.deepEqual(await panel(), expected, JSON.stringify(change));
  }
  // a failed check with no known version offers the check again with the panel's own sentence
  await dispatch(page, "connector-update-changed", IDLE_UPDATE);
  await page.click("[data-connector-updates] button");
  await page.waitForFunction(() => !document.querySelector("[data-update-error]").hidden);
  assert.deepEqual(await panel(), ["Installed version 0.1.2289", "Check for updates", "btn btn-block btn-outline", false, "Couldn't complete the update. Please try again."]);
  // with a newer version known, the button installs it
  await dispatch(page, "connector-update-changed", { ...IDLE_UPDATE, status: "available", latestVersion: "0.2.0" });
  await page.click("[data-connector-updates] button");
  await page.waitForFunction(() => document.querySelector("[data-connector-updates] button").textContent === "Installing…");
  assert.equal((await callNames(page)).filter((n) => n === "install_connector_update").length, 1);
  await page.close();
});

test("the Device view shows the device, the account host with its port, and copies the error for 1.5 s", { skip }, async () => {
  const start = Date.parse("2026-03-02T10:00:00Z");
  const failing = pairedSnapshot({ device_name: null, api_url: "https://api.zelvo.test:8443/v1", connection_status: { tag: "Error", message: "relay: TLS handshake failed (certificate expired)" } });
  const page = await session.open({ time: start, answers: defaultAnswers(failing), permissions: ["clipboard-read", "clipboard-write"] });
  await page.waitForSelector(".tabs");
  await page.click("#tab-device");
  const values = await page.$$eval(".kv", (rows) => rows.map((r) => [r.querySelector(".kv-key").textContent, r.querySelector(".kv-val").textContent]));
  assert.deepEqual(values, [["Account", "api.zelvo.test:8443"], ["Device ID", "dev_7f3a9c21"], ["Version", VERSION]]);
  assert.equal(await page.textContent("#panel-device .row-name"), "This device");
  assert.equal(await page.textContent("#panel-device .row-line .row-status"), "Can't reach Zelvo");
  assert.equal(await page.textContent("#panel-device .list-title"), "Unable to connect");
  await page.click("text=Copy details");
  await page.waitForSelector('.btn-link:has-text("Copied")');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "relay: TLS handshake failed (certificate expired)");
  await page.clock.runFor(1_400);
  assert.equal(await page.textContent(".btn-link"), "Copied");
  await page.clock.runFor(200);
  assert.equal(await page.textContent(".btn-link"), "Copy details");
  await page.close();
});

test("unpairing: the notice after an unconfirmed revocation, none after a confirmed one, the error on failure", { skip }, async () => {
  const unpaired = { ...pairedSnapshot(), paired: false, device_name: null, device_id: null };
  const page = await openPaired(pairedSnapshot(), {
    unpair: [{ error: "Couldn't stop the relay session." }, { value: { snapshot: unpaired, revoked: false } }],
  });
  await page.click("#tab-device");
  await page.click("text=Unpair this device…");
  await page.click(".btn-destructive");
  await page.waitForSelector('.pair-form .error-msg[role="alert"]');
  assert.equal(await page.textContent(".pair-form .error-msg"), "Couldn't stop the relay session.");
  await page.click(".btn-destructive");
  await page.waitForSelector("#pair-code");
  assert.equal(await page.textContent(".pair-form .row-text"), "Unpaired locally, but the server could not be reached to revoke this device. Remove it from the Zelvo Integrations page to be safe.");
  assert.equal(await page.inputValue("#pair-code"), "");
  await page.close();

  const clean = await openPaired(pairedSnapshot(), { unpair: { value: { snapshot: unpaired, revoked: true } } });
  await clean.click("#tab-device");
  await clean.click("text=Unpair this device…");
  await clean.click(".btn-destructive");
  await clean.waitForSelector("#pair-code");
  assert.equal(await clean.$(".pair-form .row-text"), null);
  await clean.close();
});

const ansys = (slug, name, fields) => row(slug, name, { installed: true, state: "app_closed", ...fields });

test("the Ansys group pill prefers connected, then error, attention, connecting and installed members", { skip }, async () => {
  const cases = [
    [[ansys("ansys-fluent", "Ansys Fluent", { detail: "Preparing CAE integration" }), ansys("lsdyna", "Ansys LS-DYNA", { installed: false, state: "needs_install" })], "Not installed", "6 supported applications"],
    [[ansys("ansys-fluent", "Ansys Fluent", { detail: "Preparing CAE integration" }), ansys("lsdyna", "Ansys LS-DYNA", { installed: false, state: "needs_install" }), ansys("ansys-mechanical", "Ansys Mechanical", connected)], "Connected", "1 app connected"],
    [[ansys("ansys-fluent", "Ansys Fluent", { detail: "CAE setup failed; check your connection and retry" }), ansys("spaceclaim", "Ansys SpaceClaim", { detail: "Preparing CAE integration" })], "Setup failed", "6 supported applications"],
    [[ansys("ansys-fluent", "Ansys Fluent", { detail: "Preparing CAE integration" }), ansys("discovery", "Ansys Discovery", {})], "Preparing…", "6 supported applications"],
    [[ansys("discovery", "Ansys Discovery", {}), ansys("lsdyna", "Ansys LS-DYNA", { installed: false, state: "app_not_found" })], "Installed", "6 supported applications"],
    [[ansys("ansys-mechanical", "Ansys Mechanical", connected), ansys("ansys-workbench", "Ansys Workbench", connected)], "Connected", "2 apps connected"],
    [[ansys("ansys-mechanical", "Ansys Mechanical", { ...connected, detail: "CAE setup failed; check your connection and retry" })], "Connected", "1 app connected"],
  ];
  const page = await openPaired(pairedSnapshot({ connectors: cases[0][0] }));
  for (const [members, pill, sub] of cases) {
    await dispatch(page, "state-changed", pairedSnapshot({ connectors: members }));
    assert.equal(await page.textContent("#ansys-toggle .row-status"), pill, JSON.stringify(members.map((m) => m.slug)));
    assert.equal(await page.textContent("#ansys-toggle .row-sub"), sub);
  }
  // the group opens in place and stays open across renders
  assert.equal(await page.isHidden("#ansys-applications"), true);
  await page.click("#ansys-toggle");
  assert.equal(await page.getAttribute("#ansys-toggle", "aria-expanded"), "true");
  await dispatch(page, "state-changed", pairedSnapshot({ connectors: cases[0][0] }));
  assert.equal(await page.isVisible("#ansys-applications"), true);
  assert.equal(await page.textContent('.row[data-slug="lsdyna"] .row-sub'), "Native batch jobs");
  await page.close();
});

test("CAE rows sit in their own section; only Fluent manages its integration", { skip }, async () => {
  const snapshot = pairedSnapshot({
    connectors: [
      row("solidworks", "SOLIDWORKS", connected),
      row("solidworks-simulation", "SOLIDWORKS Simulation", { installed: true, state: "app_closed", detail: "Open SOLIDWORKS with Simulation enabled" }),
      row("abaqus", "Abaqus/CAE", { ...connected, detail: "Preparing CAE integration" }),
      ansys("ansys-fluent", "Ansys Fluent", connected),
    ],
  });
  const report = { applications: [{ application: "ansys-fluent", candidates: [{ executable: "/opt/ansys/v241/fluent", version: "2024 R1" }], configured_executable: "/opt/ansys/v232/fluent", configured_version: null }] };
  const page = await openPaired(snapshot, {
    cae_settings: [{ value: report }, { value: { state: "needs_restart" } }, { value: report }],
  });
  assert.equal(await page.textContent('.row[data-slug="solidworks"] .row-sub'), "Simulation · Enable add-in");
  assert.equal(await page.$('.row[data-slug="solidworks-simulation"]'), null, "its summary stands for the simulation row");
  assert.equal(await pillText(page, "abaqus"), "Connected", "a connected row ignores the detail texts");
  assert.equal(await page.textContent(".cae-section .section-description"), "Simulation apps on this computer");
  await page.click("#ansys-toggle");
  assert.deepEqual(await page.$$eval(".row[data-slug] .btn-icon", (b) => b.map((x) => x.getAttribute("aria-label"))), ["Ansys Fluent options"]);
  await page.hover('.row[data-slug="ansys-fluent"]');
  await page.click('button[aria-label="Ansys Fluent options"]');
  await page.click('.menu-item:has-text("Manage integration")');
  await page.waitForSelector(".cae-setup select");
  const options = await page.$$eval(".cae-setup option", (o) => o.map((x) => [x.textContent, x.selected]));
  assert.deepEqual(options, [["/opt/ansys/v232/fluent", true], ["2024 R1 · /opt/ansys/v241/fluent", false]]);
  await page.selectOption(".cae-setup select", "1");
  await page.waitForSelector('.cae-setup [role="status"]');
  assert.equal(await page.textContent('.cae-setup [role="status"]'), "Restart the native application to finish setup.");
  const caeCalls = (await calls(page)).filter((c) => c.command === "cae_settings").map((c) => c.args);
  assert.deepEqual(caeCalls, [
    { application: "ansys-fluent", action: "diagnose" },
    { application: "ansys-fluent", action: "select_version", executable: "/opt/ansys/v241/fluent", version: "2024 R1" },
    { application: "ansys-fluent", action: "diagnose" },
  ]);
  await page.close();
});

test("screenshots of the Applications and Device views in light and dark", { skip }, async () => {
  const snapshot = pairedSnapshot({
    connectors: [
      row("rhino", "Rhino", connected),
      row("blender", "Blender", { installed: true, state: "app_closed", detail: "Blender is not running." }),
      row("sketchup", "SketchUp", { installed: true, state: "needs_install", install: "missing", detail: "The extension is not installed." }),
      row("unreal", "Unreal Engine", { installed: true, status: "error", state: "needs_attention", detail: "The MCP server did not answer." }),
      row("kicad", "KiCad", { state: "busy", status: "connected", installed: true }),
      custom("local-tools", "Local tools", "http://127.0.0.1:8000/mcp", connected),
      custom("cad-scripts", "CAD scripts", "http://localhost:9100/mcp", { status: "error" }),
    ],
  });
  for (const scheme of ["light", "dark"]) {
    const page = await openPaired(snapshot, { get_fusion_setup: { value: { ...FUSION_INSTALLED, outdated: [{ path: "/x", version: "2.1.0" }] } } }, { colorScheme: scheme });
    await page.waitForSelector('.row[data-slug="fusion"]:not([hidden])');
    await screenshot(page, `applications-${scheme}`);
    await page.click("#tab-device");
    await page.waitForSelector("#panel-device .kv");
    await screenshot(page, `device-${scheme}`);
    await page.close();
  }
});

test("after an install, a failed Fusion read keeps the row hidden until a read succeeds", { skip }, async () => {
  const needsPlugin = { ...FUSION_INSTALLED, plugin_installed: false };
  const page = await session.open({
    time: Date.parse("2026-03-02T10:00:00Z"),
    answers: { ...defaultAnswers(pairedSnapshot()), get_fusion_setup: { value: needsPlugin }, install_fusion_plugin: { value: null } },
  });
  await page.waitForSelector(".tabs");
  await page.clock.runFor(100);
  await page.waitForSelector('.row[data-slug="fusion"]:not([hidden]) button:not([hidden])');
  const reads = async () => (await callNames(page)).filter((n) => n === "get_fusion_setup").length;
  const before = await reads();
  // The read before the install succeeds, the one after it fails.
  await setAnswer(page, "get_fusion_setup", [{ value: needsPlugin }, { error: "Couldn't read the Fusion add-in folder." }]);
  await page.click('.row[data-slug="fusion"] button');
  await page.waitForFunction((n) => window.__shell.names().filter((c) => c === "get_fusion_setup").length === n + 2, before);
  assert.ok((await callNames(page)).includes("install_fusion_plugin"));
  assert.equal(await page.isHidden('.row[data-slug="fusion"]'), true, "the failed read hides the row");
  await page.clock.runFor(100);
  assert.equal(await page.isHidden('.row[data-slug="fusion"]'), true, "nothing shows it again with the old status");
  // The next read that succeeds shows it, with the button ready again.
  await setAnswer(page, "get_fusion_setup", { value: FUSION_INSTALLED });
  await page.clock.runFor(5_000);
  await page.waitForSelector('.row[data-slug="fusion"]:not([hidden])');
  assert.equal(await page.textContent('.row[data-slug="fusion"] [data-status]'), "Installed");
  assert.ok((await reads()) >= before + 3);
  await page.close();
});

test("hovering the Ansys group's header leaves its members' pills and options alone", { skip }, async () => {
  const members = [ansys("ansys-mechanical", "Ansys Mechanical", connected), ansys("ansys-fluent", "Ansys Fluent", connected)];
  const page = await openPaired(pairedSnapshot({ connectors: members }));
  await page.click("#ansys-toggle");
  const fluent = '.row[data-slug="ansys-fluent"] > .row-line > .row-swap';
  const opacities = () => page.evaluate((swap) => {
    const element = document.querySelector(swap);
    return [getComputedStyle(element.querySelector(".row-status")).opacity, getComputedStyle(element.querySelector(".menu-anchor")).opacity];
  }, fluent);
  const settlesAt = (expected) => page.waitForFunction(([swap, want]) => {
    const element = document.querySelector(swap);
    return getComputedStyle(element.querySelector(".row-status")).opacity === want[0] && getComputedStyle(element.querySelector(".menu-anchor")).opacity === want[1];
  }, [fluent, expected]);
  await page.hover("#ansys-toggle");
  await page.waitForTimeout(300);
  assert.deepEqual(await opacities(), ["1", "0"], "the member shows its pill, not its options button");
  // Hovering the member's own row swaps them.
  await page.hover('.row[data-slug="ansys-fluent"] > .row-line .row-name');
  await settlesAt(["0", "1"]);
  await page.hover("#ansys-toggle");
  await settlesAt(["1", "0"]);
  await page.close();
});

// Every options menu opens wholly inside the window and each of its items takes the
// click at its centre, wherever its row stands, at the window's size and its minimum.
const MENU_SETS = {
  "one-custom-server": pairedSnapshot({
    connectors: [
      row("rhino", "Rhino"), row("blender", "Blender"), row("sketchup", "SketchUp"), row("unreal", "Unreal Engine"), row("kicad", "KiCad"),
      custom("local-tools", "Local tools", "http://127.0.0.1:8000/mcp", connected),
    ],
  }),
  "all-connected": pairedSnapshot({
    connectors: [
      row("rhino", "Rhino", connected), row("blender", "Blender", connected), row("unreal", "Unreal Engine", connected),
      custom("alpha", "Alpha", "http://127.0.0.1:8001/mcp", connected), custom("beta", "Beta", "http://127.0.0.1:8002/mcp", connected),
      custom("gamma", "Gamma", "http://127.0.0.1:8003/mcp", connected),
    ],
  }),
  "long-list": pairedSnapshot({
    connectors: Array.from({ length: 14 }, (_, i) => custom(`srv-${i}`, `Server ${i}`, `http://127.0.0.1:${9000 + i}/mcp`, i % 3 === 0 ? connected : {})),
  }),
  // Fluent is the group's last member and the group the section's last row.
  "ansys-group": pairedSnapshot({
    connectors: [row("rhino", "Rhino", connected), ansys("ansys-mechanical", "Ansys Mechanical", {}), ansys("ansys-fluent", "Ansys Fluent", connected)],
  }),
};

async function checkEveryMenu(page, size) {
  if (await page.$("#ansys-toggle")) await page.click("#ansys-toggle");
  const slugs = await page.$$eval(".row[data-slug]", (rows) => rows.filter((r) => r.querySelector(":scope > .row-line > .row-swap")).map((r) => r.dataset.slug));
  assert.ok(slugs.length > 0);
  for (const slug of slugs) {
    const line = `.row[data-slug="${slug}"] > .row-line`;
    await page.hover(line);
    await page.click(`${line} .btn-icon`);
    const menu = `${line} .menu`;
    await page.waitForFunction((m) => {
      const style = getComputedStyle(document.querySelector(m));
      return style.opacity === "1" && style.transform === "none";
    }, menu);
    const found = await page.evaluate((m) => {
      const element = document.querySelector(m);
      const box = element.getBoundingClientRect();
      const items = [...element.querySelectorAll(".menu-item")].map((item) => {
        const r = item.getBoundingClientRect();
        return { label: item.textContent, hit: document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) === item };
      });
      return { inside: box.top >= 0 && box.left >= 0 && box.bottom <= innerHeight && box.right <= innerWidth, items, side: element.dataset.side };
    }, menu);
    assert.ok(found.inside, `${size} ${slug}: the menu leaves the window`);
    for (const item of found.items) assert.ok(item.hit, `${size} ${slug}: "${item.label}" cannot be clicked`);
    await page.keyboard.press("Escape");
  }
  return slugs;
}

for (const [name, snapshot] of Object.entries(MENU_SETS)) {
  test(`every options menu is wholly visible and clickable: ${name}`, { skip }, async () => {
    for (const viewport of [{ width: 420, height: 620 }, { width: 360, height: 480 }]) {
      const size = `${viewport.width}x${viewport.height}`;
      for (const colorScheme of ["light", "dark"]) {
        const page = await openPaired(snapshot, {}, { viewport, colorScheme });
        const slugs = await checkEveryMenu(page, size);
        if (colorScheme === "light" && name === "one-custom-server") {
          // The server's Edit item opens the dialog for it.
          await page.hover('.row[data-slug="local-tools"] > .row-line');
          await page.click('button[aria-label="Local tools options"]');
          await page.click('.row[data-slug="local-tools"] .menu-item:has-text("Edit")');
          await page.waitForSelector('#modal[data-open="true"]');
          assert.equal(await page.inputValue("#add-url"), "http://127.0.0.1:8000/mcp");
          await page.keyboard.press("Escape");
        }
        // A screenshot with the last row's menu open, for anyone to look at.
        const last = `.row[data-slug="${slugs[slugs.length - 1]}"] > .row-line`;
        await page.hover(last);
        await page.click(`${last} .btn-icon`);
        await page.waitForFunction((m) => getComputedStyle(document.querySelector(m)).opacity === "1", `${last} .menu`);
        await screenshot(page, `menu-${name}-${size}-${colorScheme}`);
        await page.close();
      }
    }
  });
}
