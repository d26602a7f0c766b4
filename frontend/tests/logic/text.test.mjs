import { test } from "node:test";
import assert from "node:assert/strict";
import { accountHost, errorText, escapeText, formatPairCode, isFullPairCode, normalizePairCode, relativeAge } from "../../src/text.js";
import { decodeRejection } from "../../src/host.js";

test("relativeAge rounds halves upwards at each step", () => {
  const now = 10_000_000;
  const cases = [
    [now - 59_400, "just now"],
    [now - 59_500, "1 min ago"],
    [now - 60_000, "1 min ago"],
    [now - 90_000, "2 min ago"],
    [now - 59 * 60_000, "59 min ago"],
    [now - 89 * 60_000, "1 h ago"],
    [now - 90 * 60_000, "2 h ago"],
    [now + 5_000, "just now"],
    [Number.NaN, "just now"],
    [undefined, "just now"],
  ];
  for (const [then, expected] of cases) assert.equal(relativeAge(then, now), expected, `then=${then}`);
});

test("pairing codes are normalised to 8 upper-case letters or digits and shown with a hyphen", () => {
  const cases = [
    ["abcd efgh", "ABCDEFGH", "ABCD-EFGH"],
    ["ab-cd-ef-gh", "ABCDEFGH", "ABCD-EFGH"],
    ["ab-cd-ef-", "ABCDEF", "ABCD-EF"],
    ["abcd-efgh-ijkl", "ABCDEFGH", "ABCD-EFGH"],
    ["ab12-cd3", "AB12CD3", "AB12-CD3"],
    ["abcd", "ABCD", "ABCD"],
    ["äbc\u00a0d!", "BCD", "BCD"],
    ["", "", ""],
  ];
  for (const [typed, stored, shown] of cases) {
    assert.equal(normalizePairCode(typed), stored, typed);
    assert.equal(formatPairCode(stored), shown, typed);
  }
  assert.equal(isFullPairCode("ABCD1234"), true);
  assert.equal(isFullPairCode("ABCD123"), false);
  assert.equal(isFullPairCode("abcd1234"), false);
});

test("escapeText neutralises every character that can break markup, the apostrophe included", () => {
  assert.equal(escapeText(`<img src=x onerror="a('b')">&`), "&lt;img src=x onerror=&quot;a(&#39;b&#39;)&quot;&gt;&amp;");
  assert.equal(escapeText(null), "");
  assert.equal(escapeText(42), "42");
});

test("errorText shows a text rejection and the caller's sentence for anything else", () => {
  const cases = [
    ["Invalid code.", "Invalid code."],
    ["", ""],
    [null, "fallback"],
    [new Error("boom"), "fallback"],
    [{ message: "x" }, "fallback"],
  ];
  for (const [rejection, expected] of cases) assert.equal(errorText(rejection, "fallback"), expected);
});

test("the account line shows host and explicit port, or the value unchanged", () => {
  const cases = [
    ["https://api.zelvo.test", "api.zelvo.test"],
    ["https://api.zelvo.test:8443/v1", "api.zelvo.test:8443"],
    ["https://api.zelvo.test:443/", "api.zelvo.test"],
    ["http://127.0.0.1:8080", "127.0.0.1:8080"],
    ["not a url", "not a url"],
  ];
  for (const [url, expected] of cases) assert.equal(accountHost(url), expected, url);
});

test("a rejection from the shell is shown when it carries a text, plain or JSON-encoded", () => {
  const cases = [
    [new Error('"Pairing code expired."'), "Pairing code expired."],
    ['"Plain text reason."', "Plain text reason."],
    [new Error("Couldn't reach Zelvo. Check your connection."), "Couldn't reach Zelvo. Check your connection."],
    [new Error(""), null],
    [new Error('{"code":1}'), null],
    [new Error("42"), null],
    [undefined, null],
  ];
  for (const [reason, expected] of cases) assert.equal(decodeRejection(reason), expected, String(reason));
});
