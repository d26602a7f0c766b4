// Browser test set-up: the assembled page served over loopback with the program's content
// security policy, Debian's chromium driven by playwright-core, and a fake shell behind
// the page's real WebKit-message bridge.
import { createServer } from "node:http";
import { createHash } from "node:crypto";
import { readFile, mkdir } from "node:fs/promises";
import { join, extname, normalize } from "node:path";
import { before, after } from "node:test";
import { chromium } from "playwright-core";

export const DIST = process.env.FRONTEND_DIST;
// The project's version, which the build writes into the page.
export const VERSION = process.env.ZELVO_VERSION;
export const SCREENSHOTS = process.env.SCREENSHOT_DIR;
const CHROMIUM = process.env.CHROMIUM_PATH || "/usr/bin/chromium";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".woff2": "font/woff2",
  ".txt": "text/plain; charset=utf-8",
};

export async function startServer() {
  const script = await readFile(join(DIST, "assets/index-DdGUEFJ3.js"));
  const digest = createHash("sha256").update(script).digest("base64");
  const policy = `default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: zelvo://app; script-src 'self' 'sha256-${digest}'`;
  const server = createServer(async (request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url, "http://x").pathname));
    const file = path === "/" ? "/index.html" : path;
    try {
      const body = await readFile(join(DIST, file));
      const headers = { "content-type": TYPES[extname(file)] ?? "application/octet-stream" };
      if (extname(file) === ".html") headers["content-security-policy"] = policy;
      response.writeHead(200, headers).end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { server, origin: `http://127.0.0.1:${server.address().port}` };
}

export async function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, args: ["--no-sandbox", "--disable-gpu"] });
}

// The fake shell. `answers` maps a command to one answer or a list used in turn (the last
// one repeats): {value}, {error: text} (the shell's rejection: WebKit rejects with an Error
// whose message is the text), {raw: value} (a message that is a JSON value other than a
// text) or {hold: true} (settled later by the test).
function installFakeShell(answers) {
  const queue = {};
  for (const [command, answer] of Object.entries(answers)) queue[command] = Array.isArray(answer) ? [...answer] : [answer];
  const shell = { calls: [], held: {} };
  window.__shell = shell;
  shell.setAnswer = (command, answer) => {
    queue[command] = Array.isArray(answer) ? [...answer] : [answer];
  };
  shell.settle = (command, outcome) => {
    const pending = shell.held[command]?.shift();
    if (!pending) throw new Error(`no held call of ${command}`);
    if ("value" in outcome) pending.resolve(outcome.value);
    else pending.reject(new Error(outcome.error));
  };
  shell.names = () => shell.calls.map((c) => c.command);
  window.webkit = {
    messageHandlers: {
      zelvo: {
        postMessage(message) {
          shell.calls.push(JSON.parse(JSON.stringify(message)));
          const list = queue[message.command];
          const answer = list ? (list.length > 1 ? list.shift() : list[0]) : { raw: 0 };
          if (answer.hold) {
            return new Promise((resolve, reject) => {
              (shell.held[message.command] ??= []).push({ resolve, reject });
            });
          }
          if ("value" in answer) return Promise.resolve(JSON.parse(JSON.stringify(answer.value)));
          if ("error" in answer) return Promise.reject(new Error(answer.error));
          return Promise.reject(new Error(JSON.stringify(answer.raw)));
        },
      },
    },
  };
}

export const IDLE_UPDATE = { status: "idle", currentVersion: "0.1.2289", latestVersion: null, error: null, progress: null };

export function snapshot(overrides = {}) {
  return {
    paired: false,
    device_name: null,
    device_id: null,
    connection_status: { tag: "Disconnected" },
    connectors: [],
    api_url: "https://api.zelvo.test",
    ...overrides,
  };
}

export function pairedSnapshot(overrides = {}) {
  return snapshot({
    paired: true,
    device_name: "Studio workstation",
    device_id: "dev_7f3a9c21",
    connection_status: { tag: "Connected" },
    ...overrides,
  });
}

export function defaultAnswers(state = snapshot()) {
  return {
    get_update_state: { value: IDLE_UPDATE },
    get_state: { value: state },
    take_pending_pair_code: { value: null },
    refresh_connectors: { value: state },
    get_fusion_setup: { value: { bundled_version: "", plugin_installed: false, fusion_installed: false, outdated: [], restart_fusion: false } },
  };
}

// Opens the page in a fresh context of the window's size (420 x 620 unless `viewport`
// says otherwise); `time` installs Playwright's clock before the page loads.
export async function openPage(browser, origin, { answers, time, colorScheme = "light", reducedMotion = "no-preference", permissions, viewport = { width: 420, height: 620 } } = {}) {
  const context = await browser.newContext({ viewport, colorScheme, reducedMotion });
  if (permissions) await context.grantPermissions(permissions, { origin });
  const page = await context.newPage();
  const problems = [];
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(message.text());
  });
  page.on("pageerror", (error) => problems.push(String(error)));
  if (time !== undefined) await page.clock.install({ time });
  await page.addInitScript(installFakeShell, answers ?? defaultAnswers());
  await page.goto(`${origin}/index.html`);
  // The installed clock flows on its own; pause it so only the test moves time.
  if (time !== undefined) await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 250);
  page.problems = problems;
  page.close = async () => context.close();
  return page;
}

export const calls = (page) => page.evaluate(() => window.__shell.calls);
export const callNames = (page) => page.evaluate(() => window.__shell.names());
export const dispatch = (page, name, payload) => page.evaluate(([n, p]) => window.__zelvoDispatch(n, p), [name, payload]);
export const settle = (page, command, outcome) => page.evaluate(([c, o]) => window.__shell.settle(c, o), [command, outcome]);
export const setAnswer = (page, command, answer) => page.evaluate(([c, a]) => window.__shell.setAnswer(c, a), [command, answer]);

export async function screenshot(page, name) {
  if (!SCREENSHOTS) return;
  await mkdir(SCREENSHOTS, { recursive: true });
  await page.screenshot({ path: join(SCREENSHOTS, `${name}.png`), animations: "disabled" });
}

// One server and one chromium for a test file; `skip` is set when no assembled page (or
// the version it carries) is named.
export function useBrowser() {
  const session = { skip: !(DIST && VERSION) && "FRONTEND_DIST or ZELVO_VERSION not set" };
  before(async () => {
    if (session.skip) return;
    ({ server: session.server, origin: session.origin } = await startServer());
    session.browser = await launchBrowser();
  });
  after(async () => {
    await session.browser?.close();
    session.server?.close();
  });
  session.open = (options) => openPage(session.browser, session.origin, options);
  return session;
}
