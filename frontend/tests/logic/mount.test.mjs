// mountApp with a fake host in jsdom: the order of start-up, what state changes render,
// and that disposal ends every timer and subscription.
import { test } from "node:test";
import assert from "node:assert/strict";
import { JSDOM } from "jsdom";
import { mountApp } from "../../src/app.js";

function fakeHost(answers) {
  const log = [];
  const handlers = new Map();
  let unsubscribed = 0;
  return {
    log,
    handlers,
    unsubscribed: () => unsubscribed,
    fire(event, payload) {
      for (const handler of handlers.get(event) ?? []) handler({ event, payload });
    },
    async invoke(command, args) {
      log.push(command);
      const answer = answers[command];
      if (typeof answer === "function") return answer(args);
      if (answer instanceof Error) throw answer.message;
      return structuredClone(answer);
    },
    async listen(event, handler) {
      log.push(`listen:${event}`);
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event).add(handler);
      return () => {
        unsubscribed += 1;
        handlers.get(event).delete(handler);
      };
    },
  };
}

function page() {
  const dom = new JSDOM('<!doctype html><body><div id="app"></div></body>', { pretendToBeVisual: true });
  return dom.window.document;
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 20));
const paired = { paired: true, connection_status: { tag: "Connected" }, connectors: [], api_url: "https://api.zelvo.test" };
const unpaired = { paired: false, connection_status: { tag: "Disconnected" }, connectors: [], api_url: "https://api.zelvo.test" };
const baseAnswers = (state) => ({
  get_update_state: { status: "idle", currentVersion: "0.1.2289", latestVersion: null, error: null, progress: null },
  get_state: state,
  take_pending_pair_code: null,
  refresh_connectors: state,
  get_fusion_setup: { bundled_version: "" },
});

test("start-up subscribes and asks in order, each step after the one before", async () => {
  const document = page();
  const host = fakeHost(baseAnswers(unpaired));
  const dispose = mountApp({ document, host, version: "0.1.2289" });
  await settle();
  assert.ok(document.getElementById("pair-code"));
  dispose();
  assert.deepEqual(host.log, [
    "listen:connector-update-changed",
    "listen:show-device-updates",
    "get_update_state",
    "get_state",
    "take_pending_pair_code",
    "listen:state-changed",
    "listen:connectors-probed",
    "listen:deep-link-pair",
    "refresh_connectors",
  ]);
});

test("a failing get_state shows the pairing form without a snapshot", async () => {
  const document = page();
  const host = fakeHost({ ...baseAnswers(unpaired), get_state: new Error("down") });
  const dispose = mountApp({ document, host, version: "0.1.2289" });
  await settle();
  assert.ok(document.getElementById("pair-code"));
  assert.equal(host.log.includes("take_pending_pair_code"), false);
  dispose();
});

test("mounting without #app fails with the documented message", () => {
  const document = new JSDOM("<!doctype html><body></body>").window.document;
  assert.throws(() => mountApp({ document, host: fakeHost({}), version: "x" }), /missing #app root element/);
});

test("a state change during an unpair request updates the state but keeps the busy screen", async () => {
  const document = page();
  let finishUnpair;
  const host = fakeHost({ ...baseAnswers(paired), unpair: () => new Promise((resolve) => (finishUnpair = resolve)) });
  const dispose = mountApp({ document, host, version: "0.1.2289" });
  await settle();
  document.querySelector('[id="tab-device"]').click();
  document.querySelector('[data-action="unpair"]').click();
  document.querySelector('.btn-destructive[data-action="unpair"]').click();
  await settle();
  assert.match(document.querySelector(".btn-destructive").textContent, /Unpairing…/);
  host.fire("state-changed", unpaired);
  assert.match(document.querySelector(".btn-destructive").textContent, /Unpairing…/);
  finishUnpair({ snapshot: unpaired, revoked: true });
  await settle();
  assert.ok(document.getElementById("pair-code"));
  assert.equal(document.querySelector(".pair-form .row-text"), null, "no notice after a confirmed revocation");
  dispose();
});

test("after disposal no timer invokes a command, no event renders, and late subscriptions are cancelled", async () => {
  const document = page();
  const host = fakeHost(baseAnswers(paired));
  const dispose = mountApp({ document, host, version: "0.1.2289" });
  await settle();
  assert.ok(document.querySelector(".tabs"));
  dispose();
  assert.equal(document.getElementById("app").childElementCount, 0);
  const calls = host.log.length;
  host.fire("state-changed", unpaired);
  host.fire("show-device-updates", null);
  document.defaultView.dispatchEvent(new document.defaultView.Event("focus"));
  await new Promise((resolve) => setTimeout(resolve, 5200));
  assert.equal(host.log.length, calls, "the Fusion read and refresh timers are gone");
  assert.equal(document.getElementById("app").childElementCount, 0);
  assert.equal(host.unsubscribed(), 5);

  // a subscription that completes only after disposal is cancelled at once
  const slow = fakeHost(baseAnswers(paired));
  const listen = slow.listen.bind(slow);
  let release;
  slow.listen = (event, handler) => new Promise((resolve) => (release = () => resolve(listen(event, handler))));
  const disposeEarly = mountApp({ document: page(), host: slow, version: "0.1.2289" });
  disposeEarly();
  release();
  await settle();
  assert.equal(slow.unsubscribed(), 1);
  assert.equal(slow.log.includes("get_update_state"), false);
});

test("a Fusion status read again unchanged leaves the page as it was", async () => {
  const document = page();
  const fusion = { bundled_version: "2.4.0", plugin_installed: true, fusion_installed: true, outdated: [], restart_fusion: false };
  const host = fakeHost({ ...baseAnswers(paired), get_fusion_setup: fusion });
  const dispose = mountApp({ document, host, version: "0.1.2289" });
  // At rest: the first refresh over and the Fusion row shown.
  const shownRow = () => document.querySelector('.row[data-slug="fusion"]:not([hidden])');
  const refreshed = () => document.querySelector(".btn-refresh")?.disabled === false;
  for (let waited = 0; !(shownRow() && refreshed()) && waited < 5000; waited += 20) await settle();
  await settle();
  const row = shownRow();
  assert.ok(row && refreshed(), "the page came to rest");
  const reads = host.log.filter((command) => command === "get_fusion_setup").length;
  const changes = [];
  const observer = new document.defaultView.MutationObserver((records) => changes.push(...records));
  observer.observe(document.getElementById("app"), { subtree: true, childList: true, attributes: true, characterData: true });
  // Until the next timed read has come back, however late a busy machine fires it.
  const readsNow = () => host.log.filter((command) => command === "get_fusion_setup").length;
  for (let waited = 0; readsNow() === reads && waited < 60000; waited += 50) {
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  await new Promise((resolve) => setTimeout(resolve, 200));  // its answer drawn, were anything drawn
  await settle();
  observer.disconnect();
  dispose();
  assert.ok(readsNow() > reads, "read again");
  assert.deepEqual(
    changes.map((record) => `${record.type} ${record.target.className ?? ""} ${record.attributeName ?? ""}`),
    [],
  );
});
