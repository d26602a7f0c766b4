// The start-up sequence, the pairing screens and the paired shell in a real browser.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  useBrowser, callNames, calls, dispatch, settle, setAnswer, screenshot,
  snapshot, pairedSnapshot, defaultAnswers, IDLE_UPDATE, VERSION,
} from "./harness.mjs";

const session = useBrowser();
const { skip } = session;

const RHINO = { slug: "rhino", name: "Rhino", status: "connected", install: "installed", state: "ready", detail: "", custom: false, installed: true, url: null, updated_at_ms: 1 };
const BLENDER = { slug: "blender", name: "Blender", status: "disconnected", install: "installed", state: "app_closed", detail: "Blender is not running.", custom: false, installed: true, url: null, updated_at_ms: 1 };

const codeValue = (page) => page.inputValue("#pair-code");
const errorLine = (page) => page.textContent(".pair-form .error-msg");
const realProblems = (page) => page.problems.filter((p) => !p.includes("404"));

test("start-up asks for the update state, the state, a pending code, then refreshes; the page runs under the policy", { skip }, async () => {
  const page = await session.open();
  await page.waitForSelector("#pair-code");
  await page.waitForFunction(() => window.__shell.names().includes("refresh_connectors"));
  assert.deepEqual(await callNames(page), ["get_update_state", "get_state", "take_pending_pair_code", "refresh_connectors"]);
  assert.deepEqual(realProblems(page), []);
  assert.equal(await page.textContent(".footer"), `Version ${VERSION}`);
  await page.close();

  const paired = await session.open({ answers: defaultAnswers(pairedSnapshot({ connectors: [RHINO] })) });
  await paired.waitForSelector(".tabs");
  await paired.waitForFunction(() => window.__shell.names().includes("refresh_connectors"));
  const names = await callNames(paired);
  assert.deepEqual(names.slice(0, 3), ["get_update_state", "get_state", "refresh_connectors"], "no pending code is taken while paired");
  await paired.close();
});

test("typing a code formats it as it grows and pairing sends it without the hyphen", { skip }, async () => {
  const page = await session.open({
    answers: { ...defaultAnswers(), pair: { hold: true } },
  });
  await page.waitForSelector("#pair-code");
  await page.click("#pair-code");
  await page.keyboard.type("abcd");
  assert.equal(await codeValue(page), "ABCD");
  await page.keyboard.type(" e");
  assert.equal(await codeValue(page), "ABCD-E");
  await page.keyboard.type("fgh");
  assert.equal(await codeValue(page), "ABCD-EFGH");
  await page.keyboard.type("x");
  assert.equal(await codeValue(page), "ABCD-EFGH", "a full field takes no further character");
  await screenshot(page, "pairing-form-filled-light");
  await page.keyboard.press("Enter");

  await page.waitForSelector("#pair-btn:disabled");
  assert.match(await page.textContent("#pair-btn"), /Pairing…/);
  assert.equal(await page.isDisabled("#pair-code"), true);
  const pairCalls = (await calls(page)).filter((c) => c.command === "pair");
  assert.deepEqual(pairCalls.map((c) => c.args), [{ code: "ABCDEFGH" }]);

  // a state change and a pairing link while the request runs change nothing on screen
  await dispatch(page, "state-changed", pairedSnapshot());
  await dispatch(page, "deep-link-pair", "ZZZZ-ZZZZ");
  assert.equal(await page.isVisible("#pair-btn"), true);
  assert.equal(await page.isVisible(".tabs"), false);

  await settle(page, "pair", { value: pairedSnapshot({ connectors: [RHINO, BLENDER] }) });
  await page.waitForSelector(".tabs");
  assert.equal(await page.getAttribute("#tab-applications", "aria-selected"), "true");
  await page.close();
});

test("pasting keeps at most nine characters before normalising", { skip }, async () => {
  const page = await session.open({ permissions: ["clipboard-read", "clipboard-write"] });
  await page.waitForSelector("#pair-code");
  await page.evaluate(() => navigator.clipboard.writeText("ab-cd-ef-gh"));
  await page.click("#pair-code");
  await page.keyboard.press("Control+V");
  assert.equal(await codeValue(page), "ABCD-EF");
  await page.close();
});

test("a short code shows the message, sends nothing and selects the field", { skip }, async () => {
  const page = await session.open();
  await page.waitForSelector("#pair-code");
  await page.click("#pair-code");
  await page.keyboard.type("ab12-cd3");
  assert.equal(await codeValue(page), "AB12-CD3");
  await page.click("#pair-btn");
  await page.waitForFunction(() => document.querySelector(".pair-form .error-msg").textContent !== "");
  assert.equal(await errorLine(page), "Enter the full 8-character pairing code.");
  assert.equal(await page.evaluate(() => document.activeElement.id), "pair-code");
  await page.waitForFunction(() => {
    const input = document.getElementById("pair-code");
    return input.selectionStart === 0 && input.selectionEnd === input.value.length;
  });
  assert.equal((await callNames(page)).includes("pair"), false);
  await page.close();
});

test("a failed pairing shows the shell's text or the fallback, keeps the code, and a later success clears it", { skip }, async () => {
  const page = await session.open({
    answers: {
      ...defaultAnswers(),
      pair: [{ error: "This pairing code has expired. Generate a new one." }, { raw: 500 }, { value: pairedSnapshot() }],
    },
  });
  await page.waitForSelector("#pair-code");
  await page.click("#pair-code");
  await page.keyboard.type("abcdefgh");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.querySelector(".pair-form .error-msg")?.textContent !== "");
  assert.equal(await errorLine(page), "This pairing code has expired. Generate a new one.");
  assert.equal(await codeValue(page), "ABCD-EFGH");
  await screenshot(page, "pairing-form-error-light");

  await page.click("#pair-btn");
  await page.waitForFunction(() => document.querySelector(".pair-form .error-msg")?.textContent === "Pairing failed. Please try again.");
  await page.click("#pair-btn");
  await page.waitForSelector(".tabs");
  assert.equal(await page.$(".pair-form"), null);
  await page.close();
});

test("a pairing link asks first; a second link replaces the code; Continue only fills the form", { skip }, async () => {
  const page = await session.open();
  await page.waitForSelector("#pair-code");
  await dispatch(page, "deep-link-pair", "abcd-efgh-ijkl");
  await page.waitForSelector(".list-title >> text=Pair this computer with code ABCD-EFGH?");
  await dispatch(page, "deep-link-pair", "wxyz-2345");
  await page.waitForSelector(".list-title >> text=Pair this computer with code WXYZ-2345?");
  assert.equal(
    await page.textContent(".list-head .list-text"),
    "A link asked to pair this computer with a Zelvo account. Only continue if you generated this code yourself on the Zelvo Integrations page.",
  );
  await dispatch(page, "deep-link-pair", "--");
  assert.equal(await page.textContent(".list-title"), "Pair this computer with code WXYZ-2345?", "a link that normalises to nothing is ignored");
  await screenshot(page, "pairing-link-confirmation-light");
  await page.click("button[data-action=continue]");
  await page.waitForSelector("#pair-code");
  assert.equal(await codeValue(page), "WXYZ-2345");
  assert.equal(await page.textContent("#pair-btn"), "Pair this device");
  assert.equal((await callNames(page)).includes("pair"), false);

  await dispatch(page, "deep-link-pair", "abcd-efgh");
  await page.click("button[data-action=cancel]");
  await page.waitForSelector("#pair-code");
  assert.equal(await codeValue(page), "WXYZ-2345", "Cancel keeps the form as it was");
  await page.close();
});

test("a code pending at start-up opens the confirmation; links are ignored while paired", { skip }, async () => {
  const page = await session.open({ answers: { ...defaultAnswers(), take_pending_pair_code: { value: "qrst-uvwx" } } });
  await page.waitForSelector(".list-title >> text=Pair this computer with code QRST-UVWX?");
  await dispatch(page, "state-changed", pairedSnapshot());
  await page.waitForSelector(".tabs");
  await dispatch(page, "deep-link-pair", "abcd-efgh");
  assert.equal(await page.isVisible(".tabs"), true);
  assert.equal(await page.$("button[data-action=continue]"), null);
  await page.close();
});

test("the tab bar follows the arrow, Home and End keys and moves the focus", { skip }, async () => {
  const page = await session.open({ answers: defaultAnswers(pairedSnapshot({ connectors: [RHINO] })) });
  await page.waitForSelector(".tabs");
  await page.focus("#tab-applications");
  const selected = () => page.evaluate(() => ({
    tab: document.querySelector(".tabs").dataset.tab,
    focused: document.activeElement.id,
    selected: [...document.querySelectorAll(".tab")].map((t) => `${t.id}:${t.getAttribute("aria-selected")}:${t.tabIndex}`),
  }));
  const steps = [
    ["ArrowRight", "device"],
    ["ArrowRight", "applications"],
    ["ArrowLeft", "device"],
    ["Home", "applications"],
    ["End", "device"],
  ];
  for (const [key, tab] of steps) {
    await page.keyboard.press(key);
    const now = await selected();
    assert.equal(now.tab, tab, key);
    assert.equal(now.focused, `tab-${tab}`, key);
    assert.deepEqual(now.selected, tab === "device"
      ? ["tab-applications:false:-1", "tab-device:true:0"]
      : ["tab-applications:true:0", "tab-device:false:-1"], key);
    assert.equal(await page.getAttribute(`#panel-${tab}`, "aria-labelledby"), `tab-${tab}`);
  }
  await page.close();
});

test("the Device tab shows a dot of the connection's kind unless connected", { skip }, async () => {
  const page = await session.open({ answers: defaultAnswers(pairedSnapshot()) });
  await page.waitForSelector(".tabs");
  const dot = () => page.evaluate(() => document.querySelector("#tab-device .status-dot")?.className ?? null);
  const cases = [
    [{ tag: "Connected" }, null],
    [{ tag: "Connecting" }, "status-dot status-connecting"],
    [{ tag: "Disconnected" }, "status-dot status-idle"],
    [{ tag: "Error", message: "relay refused" }, "status-dot status-error"],
  ];
  for (const [status, expected] of cases) {
    await dispatch(page, "state-changed", pairedSnapshot({ connection_status: status }));
    assert.equal(await dot(), expected, status.tag);
  }
  await page.close();
});

test("the checked note is rewritten every 30 s with the age of the last refresh", { skip }, async () => {
  const start = Date.parse("2026-03-02T10:00:00Z");
  const page = await session.open({ time: start, answers: defaultAnswers(pairedSnapshot({ connectors: [RHINO] })) });
  await page.waitForSelector("#checked-note");
  await page.clock.runFor(100);
  assert.equal(await page.textContent("#checked-note"), "Checked just now");
  const ticks = [
    [59_000, "Checked just now"],
    [1_000, "Checked 1 min ago"],
    [30_000, "Checked 2 min ago"],
    [3_600_000 - 90_000, "Checked 1 h ago"],
  ];
  for (const [advance, expected] of ticks) {
    await page.clock.runFor(advance);
    assert.equal(await page.textContent("#checked-note"), expected, `after ${advance} ms more`);
  }
  await dispatch(page, "connectors-probed", null);
  assert.equal(await page.textContent("#checked-note"), "Checked just now");
  await page.close();
});

test("screenshots of the pairing form and the paired shell in light, dark and reduced motion", { skip }, async () => {
  const variants = [
    ["light", { colorScheme: "light" }],
    ["dark", { colorScheme: "dark" }],
    ["reduced-motion", { colorScheme: "light", reducedMotion: "reduce" }],
  ];
  for (const [name, options] of variants) {
    const page = await session.open(options);
    await page.waitForSelector("#pair-code");
    await screenshot(page, `pairing-form-${name}`);
    await dispatch(page, "state-changed", pairedSnapshot({ connectors: [RHINO, BLENDER] }));
    await page.waitForSelector(".tabs");
    await screenshot(page, `paired-shell-${name}`);
    if (name === "dark") {
      const background = await page.evaluate(() => getComputedStyle(document.documentElement).backgroundColor);
      assert.match(background, /oklch\(0\.205 0 0\)|rgb\(23, 23, 23\)/);
    }
    await page.close();
  }
});

test("an update published while the pairing form is shown reaches its panel", { skip }, async () => {
  const page = await session.open();
  await page.waitForSelector("[data-update-description]");
  assert.equal(await page.textContent("[data-update-description]"), "Installed version 0.1.2289");
  await dispatch(page, "connector-update-changed", { ...IDLE_UPDATE, status: "checking" });
  assert.equal(await page.textContent("[data-connector-updates] button"), "Checking…");
  assert.equal(await page.isDisabled("[data-connector-updates] button"), true);
  await page.close();
});

test("a full render keeps the focused field and its selection", { skip }, async () => {
  const page = await session.open();
  await page.waitForSelector("#pair-code");
  await page.click("#pair-code");
  await page.keyboard.type("abcdef");
  await page.evaluate(() => {
    const input = document.getElementById("pair-code");
    input.setSelectionRange(1, 4);
    input.dataset.seen = "yes";
  });
  await dispatch(page, "state-changed", snapshot({ connection_status: { tag: "Connecting" } }));
  const after = await page.evaluate(() => {
    const input = document.getElementById("pair-code");
    return { focused: document.activeElement === input, start: input.selectionStart, end: input.selectionEnd, value: input.value, fresh: !input.dataset.seen };
  });
  // `fresh`: the field is a new element, so the render really rebuilt the form
  assert.deepEqual(after, { focused: true, start: 1, end: 4, value: "ABCD-EF", fresh: true });
  await page.close();
});
