// A page rebuilt after the window dropped it: what it reads from its address's fragment,
// where it opens, and what it tells the window before being dropped.
import { test } from "node:test";
import assert from "node:assert/strict";
import { JSDOM } from "jsdom";
import { mountApp, readRestore } from "../../src/app.js";

const fragment = (value) => "#ui=" + encodeURIComponent(typeof value === "string" ? value : JSON.stringify(value));

test("the fragment gives the tab and the scroll offsets; anything malformed is left out", () => {
  const cases = [
    ["no fragment", "", null],
    ["another fragment", "#top", null],
    ["not JSON", fragment("{tab:"), null],
    ["not an object", fragment("7"), null],
    ["tab and offsets", fragment({ tab: "device", scroll: { applications: 120, device: 0 } }), { tab: "device", scroll: { applications: 120, device: 0 } }],
    ["unknown tab", fragment({ tab: "settings", scroll: {} }), { scroll: {} }],
    ["bad offsets", fragment({ tab: "applications", scroll: { applications: -4, device: "12", other: 3 } }), { tab: "applications", scroll: {} }],
    ["no offsets", fragment({ tab: "device" }), { tab: "device", scroll: {} }],
  ];
  for (const [name, hash, expected] of cases) assert.deepEqual(readRestore(hash), expected, name);
});

function page() {
  const dom = new JSDOM('<!doctype html><body><div id="app"></div></body>', { pretendToBeVisual: true });
  return dom.window;
}

const paired = { paired: true, connection_status: { tag: "Connected" }, connectors: [], api_url: "https://api.zelvo.test" };
const unpaired = { ...paired, paired: false, connection_status: { tag: "Disconnected" } };

function host(snapshot) {
  const answers = {
    get_update_state: { status: "idle", currentVersion: "0.1.2289", latestVersion: null, error: null, progress: null },
    get_state: snapshot,
    take_pending_pair_code: null,
    refresh_connectors: snapshot,
    get_fusion_setup: { bundled_version: "" },
  };
  return {
    async invoke(command) {
      return structuredClone(answers[command]);
    },
    async listen() {
      return () => {};
    },
  };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 30));

test("a rebuilt page opens on the tab it reports, and says when a rebuild would lose something", async () => {
  const win = page();
  const dispose = mountApp({
    document: win.document,
    host: host(paired),
    version: "0.1.2289",
    restore: { tab: "device", scroll: { applications: 40 } },
  });
  await settle();
  assert.equal(win.document.querySelector(".tabs").dataset.tab, "device");
  assert.deepEqual(win.__zelvoUiState(), { tab: "device", scroll: { applications: 40, device: 0 }, settled: true });

  win.document.querySelector("#tab-applications").click();
  await settle();
  win.document.querySelector('[data-action="add-server"]').click();
  assert.equal(win.__zelvoUiState().settled, false, "an open dialog is not settled");
  dispose();
  assert.equal(win.__zelvoUiState, undefined, "disposal takes the question away");
});

test("a pairing form with a code typed in is not settled; an empty one is", async () => {
  const win = page();
  const dispose = mountApp({ document: win.document, host: host(unpaired), version: "0.1.2289" });
  await settle();
  assert.equal(win.__zelvoUiState().settled, true);
  const input = win.document.getElementById("pair-code");
  input.value = "ABCD";
  input.dispatchEvent(new win.Event("input", { bubbles: true }));
  assert.equal(win.__zelvoUiState().settled, false);
  dispose();
});
