// Browser-mode test of the desktop shell: the real `corvane` program, installed
// per user in a sandbox of its own, hosts this computer through the test relay
// and shows its main window in Debian's Chromium on an Xvfb display; the
// window serves the real built page from the build's asset table. Playwright
// attaches to that browser (a debugging port passed through
// CORVANE_CHROMIUM_FLAGS) and reads what the page reads; at the end the page
// takes control of this very computer and the host card must show the
// session's safety code. The window keeps its bridge through a reload and a
// crashed page's reload. Usage:
//   node tests/shell/run.mjs <corvane> <corvane-test-relay> <dist folder>
// Starts and stops the relay, Xvfb and the program itself; exits non-zero on
// a failure.
import { chromium } from "playwright-core";
import { attachMainWindow, LocalRoad, waitFor } from "../../tools/local-road.mjs";

const [program, relayBinary, distArg] = process.argv.slice(2);
if (!program || !relayBinary || !distArg) {
  console.error("usage: node tests/shell/run.mjs <corvane> <corvane-test-relay> <dist folder>");
  process.exit(2);
}
const road = new LocalRoad();

async function main() {
  const ready = await road.startRelay(relayBinary);
  road.installProgram(program, distArg);
  const configPath = road.configPath;
  const display = await road.startXvfb();
  road.startProgram(display, "--remote-debugging-port=0 --remote-debugging-address=127.0.0.1");
  const port = await road.debuggingPort();
  let { browser, page } = await attachMainWindow(chromium, port);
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
  check("the program logged the page's console connection", road.log.includes("console connected"), "");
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

  // A reload (F5, Ctrl+R, or the browser's own after the page crashed) keeps
  // the window's bridge and its console.
  const afterReload = async (what) => {
    await page.waitForLoadState("load");
    const code = await waitFor(`host_state after ${what}`, () =>
      page.evaluate(() => window.__CORVANE_SHELL__?.invoke("host_state")).then((s) => s?.code ?? null).catch(() => null), 30_000).catch(() => null);
    check(`after ${what} the page has its bridge`, code === state.code, String(code));
    const online = await waitFor(`the relay's state after ${what}`, () => page.getByTestId("relay-pill").getByText("Online").isVisible(), 30_000).catch(() => false);
    check(`after ${what} the page's console reaches the relay`, online, await page.getByTestId("relay-pill").textContent().catch((e) => String(e)));
  };
  await page.reload();
  await afterReload("a reload");
  // Playwright gives up on a crashed page: the browser's own reload, then a
  // new attachment.
  const crashed = new Promise((r) => page.once("crash", r));
  const cdp = await page.context().newCDPSession(page);
  cdp.send("Page.crash").catch(() => {});
  await crashed;
  await cdp.send("Page.reload");
  await browser.close().catch(() => {});
  ({ browser, page } = await attachMainWindow(chromium, port));
  await afterReload("a crashed page's reload");

  // Another web page can't reach the bridge: no token, no answer.
  const foreign = await page.evaluate(() =>
    fetch("/__corvane/invoke", { method: "POST", headers: { "Content-Type": "application/json" }, body: '{"cmd":"host_state"}' }).then((r) => r.status),
  );
  check("a request without the token is refused", foreign === 403, String(foreign));

  // The page controls this very computer: the host card shows the controller
  // with the safety code the session shows, so the person at the host can
  // compare them.
  await page.locator("#code").fill(state.code);
  await page.getByTestId("connect").click();
  await waitFor("the pairing question", () => page.locator("#pairing").isVisible(), 30_000);
  await page.locator("#pairing").fill(state.pairing);
  await page.getByTestId("connect").click();
  const session = page.locator('[data-testid="session"][data-state="live"]');
  await session.waitFor({ timeout: 30_000 });
  const title = await waitFor("the session's safety code", () => session.locator(".toolbar .code").getAttribute("title"));
  const shown = /Safety code (\d{3}-\d{3})/.exec(title)?.[1];
  check("the session shows its safety code", !!shown, String(title));
  const hosted = await waitFor("the controller in host_state", () =>
    page.evaluate(() => window.__CORVANE_SHELL__.invoke("host_state")).then((s) => s?.controllers?.[0] ?? null),
  );
  check(
    "host_state lists the controller with its address, safety code and kind",
    hosted.ip === "127.0.0.1" && hosted.safety === shown && !hosted.terminal && !hosted.application && !hosted.viewOnly,
    JSON.stringify(hosted),
  );
  await page.locator(".home-tab").click();
  const row = page.getByTestId("host-card").getByTestId("controller");
  await row.waitFor({ timeout: 15_000 });
  const rowText = await row.textContent();
  check("the host card shows the session's safety code", rowText.includes(`Safety code ${shown}`) && rowText.includes("127.0.0.1"), rowText);

  await browser.close().catch(() => {});
  // The installer's quit ends the program in order, with code 0, and ends
  // the remote control on the way.
  const code = await road.quitAndWait();
  check("quit ends the program with code 0", code === 0, String(code));
  check("quitting ended the remote control", road.log.includes("stopping with a remote control going on"), "");
  return failures.length;
}

await road.runTest(main);
