// Browser-mode test of the desktop shell: the real `corvane` program, installed
// per user in a sandbox of its own, hosts this computer through the test relay
// and shows its main window in Debian's Chromium on an Xvfb display; the
// window serves the real built page from the build's asset table. Playwright
// attaches to that browser (a debugging port passed through
// CORVANE_CHROMIUM_FLAGS) and reads what the page reads. Usage:
//   node tests/shell/run.mjs <corvane> <corvane-test-relay> <dist folder>
// Starts and stops the relay, Xvfb and the program itself; exits non-zero on
// a failure.
import { spawn, spawnSync } from "node:child_process";
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

const [program, relayBinary, distArg] = process.argv.slice(2);
if (!program || !relayBinary || !distArg) {
  console.error("usage: node tests/shell/run.mjs <corvane> <corvane-test-relay> <dist folder>");
  process.exit(2);
}
const dist = resolve(distArg);
const sandbox = mkdtempSync(join(tmpdir(), "corvane-shell-"));
const dirs = Object.fromEntries(["bin", "home", "run", "tmp"].map((d) => [d, join(sandbox, d)]));
for (const d of Object.values(dirs)) mkdirSync(d, { recursive: true, mode: 0o700 });
// The program keeps config.toml beside itself: a copy of its own.
const corvane = join(dirs.bin, "corvane");
copyFileSync(resolve(program), corvane);
chmodSync(corvane, 0o755);

const env = {
  HOME: dirs.home,
  XDG_RUNTIME_DIR: dirs.run,
  TMPDIR: dirs.tmp,
  PATH: "/usr/bin:/bin",
  CORVANE_LOG: "info",
  CORVANE_UI_DIR: dist,
  ASAN_OPTIONS: "detect_leaks=1:abort_on_error=1:strict_string_checks=1",
  UBSAN_OPTIONS: "print_stacktrace=1:halt_on_error=1",
};

const children = [];
let log = "";
function cleanUp() {
  for (const c of children.reverse()) if (c.exitCode === null && c.signalCode === null) c.kill("SIGKILL");
  rmSync(sandbox, { recursive: true, force: true });
}

async function waitFor(what, probe, limitMs = 60_000) {
  const end = Date.now() + limitMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

function exited(child) {
  return new Promise((r) => (child.exitCode !== null || child.signalCode !== null ? r(child.exitCode) : child.once("exit", (code) => r(code))));
}

// The relay prints one JSON line once it listens.
async function startRelay() {
  const relay = spawn(relayBinary, ["--address", "127.0.0.1"], { stdio: ["ignore", "pipe", "inherit"] });
  children.push(relay);
  const lines = createInterface({ input: relay.stdout });
  const first = await new Promise((r, j) => {
    lines.once("line", r);
    relay.once("exit", (code) => j(new Error(`the relay ended with ${code}`)));
  });
  return JSON.parse(first);
}

// Xvfb picks a free display and writes its number on the given descriptor.
async function startXvfb() {
  const x = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"], { stdio: ["ignore", "ignore", "ignore", "pipe"] });
  children.push(x);
  let text = "";
  for await (const chunk of x.stdio[3]) {
    text += chunk;
    if (text.includes("\n")) break;
  }
  return `:${text.trim()}`;
}

function sendInstanceSignal(text) {
  return new Promise((r, j) => {
    const s = connect(join(dirs.run, "corvane", "instance.sock"), () => s.end(text, r));
    s.on("error", j);
  });
}

async function main() {
  const install = spawnSync(corvane, ["--install-user"], { env, encoding: "utf8" });
  if (install.status !== 0) throw new Error(`--install-user ended with ${install.status}: ${install.stderr}`);

  const ready = await startRelay();
  // The relay of the settings: the test relay's address and its certificate's fingerprint.
  const configPath = join(dirs.bin, "config.toml");
  let config = readFileSync(configPath, "utf8");
  const setKey = (key, value) => {
    const line = `${key} = "${value}"`;
    const re = new RegExp(`^${key} = .*$`, "m");
    config = re.test(config) ? config.replace(re, line) : `${line}\n${config}`;
  };
  ready.server = ready.quic ? `127.0.0.1:${ready.quic}` : `wss://127.0.0.1:${ready.wss}`;
  setKey("server", ready.server);
  setKey("server_fp", ready.fingerprint);
  writeFileSync(configPath, config);

  const display = await startXvfb();
  const app = spawn(corvane, [], {
    env: { ...env, DISPLAY: display, CORVANE_CHROMIUM_FLAGS: "--remote-debugging-port=0 --remote-debugging-address=127.0.0.1" },
    stdio: ["ignore", "pipe", "pipe"],
  });
  children.push(app);
  app.stdout.on("data", (d) => (log += d));
  app.stderr.on("data", (d) => (log += d));

  // The main window's browser writes its debugging port into its profile folder.
  const port = await waitFor("the main window's browser", () => {
    for (const name of readdirSync(dirs.tmp)) {
      const file = join(dirs.tmp, name, "DevToolsActivePort");
      if (name.startsWith("corvane-webview-") && existsSync(file)) {
        const first = readFileSync(file, "utf8").split("\n")[0];
        if (first) return first;
      }
    }
    return null;
  });
  const browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`);
  const page = await waitFor("the main window's page", () =>
    browser.contexts().flatMap((c) => c.pages()).find((p) => p.url().startsWith("http://corvane.localhost/")),
  );
  await page.waitForLoadState("load");

  const failures = [];
  const check = (name, ok, detail = "") => {
    console.log(`${ok ? "ok" : "FAILED"}  ${name}${ok ? "" : `: ${detail}`}`);
    if (!ok) failures.push(name);
  };
  const origin = await page.evaluate(() => location.origin);
  check("the page's origin is the shell's, with no port", origin === "http://corvane.localhost", origin);

  // The page reads the host's state through the bridge until the relay has given the host its code.
  const state = await waitFor("a control code in host_state", () =>
    page.evaluate(() => window.__CORVANE_SHELL__.invoke("host_state")).then((s) => (s && s.code ? s : null)),
  );
  check("host_state carries the control code from the relay", /^\d{6,}$/.test(state.code), JSON.stringify(state));
  check("the host is connected to the relay", JSON.stringify(state.server).includes("connected"), JSON.stringify(state.server));
  check("the installation is per user", state.userInstall === true, JSON.stringify(state));

  // The real page rendered under the shell's policy.
  const rootChildren = await page.evaluate(() => document.getElementById("root")?.childElementCount ?? 0);
  check("the web UI rendered into #root", rootChildren > 0, String(rootChildren));

  // The page's console: the program starts it at the page's first console_url
  // and gives every later call the same address.
  const consoleUrl = await page.evaluate(() => window.__CORVANE_SHELL__.invoke("console_url"));
  check("console_url is the console's loopback address", /^ws:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}$/.test(consoleUrl), String(consoleUrl));
  const again = await page.evaluate(() => window.__CORVANE_SHELL__.invoke("console_url"));
  check("console_url gives the same address again", again === consoleUrl, String(again));
  // The page's own console client is connected and its relay link is up:
  // the connect button waits for that.
  await waitFor("the page's console to reach the relay", () => page.locator('[data-testid="connect"]').isEnabled());
  check("the program logged the page's console connection", log.includes("console connected"), "");
  // A connection of our own, from the page's origin, answers appInfo from the shell's state.
  const info = await page.evaluate(
    (url) =>
      new Promise((resolve, reject) => {
        const ws = new WebSocket(url);
        let asked = false;
        ws.onerror = () => reject(new Error("the console refused the page"));
        ws.onmessage = (m) => {
          const msg = JSON.parse(m.data);
          if (msg.id === 1) {
            ws.close();
            resolve(msg);
          } else if (!asked) {
            asked = true;
            ws.send(JSON.stringify({ id: 1, cmd: "appInfo" }));
          }
        };
      }),
    consoleUrl,
  );
  const appInfo = info.ok ?? {};
  check("appInfo names the relay of the settings, pinned", appInfo.server === ready.server && appInfo.pinned === true, JSON.stringify(info));
  check("appInfo has the program's version and config path", appInfo.version === "0.4.4" && appInfo.configPath === configPath, JSON.stringify(info));

  // Another web page can't reach the bridge: no token, no answer.
  const foreign = await page.evaluate(() =>
    fetch("/__corvane/invoke", { method: "POST", headers: { "Content-Type": "application/json" }, body: '{"cmd":"host_state"}' }).then((r) => r.status),
  );
  check("a request without the token is refused", foreign === 403, String(foreign));

  await browser.close().catch(() => {});
  // The installer's quit ends the program in order, with code 0.
  await sendInstanceSignal("quit");
  const code = await Promise.race([exited(app), new Promise((r) => setTimeout(() => r("timeout"), 60_000))]);
  check("quit ends the program with code 0", code === 0, String(code));
  return failures.length;
}

let failed = 1;
try {
  failed = await main();
} catch (e) {
  console.error(String(e?.stack ?? e));
}
if (failed) console.error(`--- the program's log ---\n${log}`);
cleanUp();
console.log(failed ? `${failed || "some"} failed` : "passed");
process.exit(failed ? 1 : 0);
