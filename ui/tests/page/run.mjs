// Page tests: the production build in Debian's Chromium, with the desktop
// shell's bridge stubbed and a fake console service on loopback. Usage:
//   node tests/page/run.mjs <dist folder> <screenshot folder>
// Starts and stops its own servers and browser; prints one line per case and
// "N passed, N failed" at the end.
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { brotliDecompressSync } from "node:zlib";
import { chromium } from "playwright-core";
import { FakeConsole } from "./fake-console.mjs";
import { readPng } from "./png.mjs";

const dist = resolve(process.argv[2] ?? "dist");
const shots = resolve(process.argv[3] ?? "build/screens");
mkdirSync(shots, { recursive: true });

// The page is served the way the desktop shell serves it: every response from
// the build's asset table (src/build/asset-table.ts), HTML with the release
// content security policy, so every case below also runs under that policy.
function serveDist(api = null) {
  const table = JSON.parse(readFileSync(join(dist, "_table", "assets.json"), "utf8"));
  const server = createServer(async (req, res) => {
    const path = new URL(req.url, "http://x").pathname;
    if (api && path.startsWith("/api/")) {
      let body = "";
      for await (const chunk of req) body += chunk;
      const [status, answer] = api(req.method, path, body ? JSON.parse(body) : null, req.headers);
      res.writeHead(status, { "content-type": "application/json" });
      res.end(JSON.stringify(answer));
      return;
    }
    const want = path === "/" ? "/index.html" : path;
    const entry = table.assets.find((a) => a.path === want) ?? table.assets.find((a) => a.path === `${want}.html`) ?? table.assets.find((a) => a.path === "/index.html");
    const body = brotliDecompressSync(readFileSync(join(dist, "_table", entry.stored)));
    const headers = { "content-type": entry.type };
    if (entry.type === "text/html") headers["content-security-policy"] = table.csp.release;
    res.writeHead(200, headers);
    res.end(body);
  });
  return new Promise((r) => server.listen(0, "127.0.0.1", () => r(server)));
}

// A 320x240 picture of four solid quadrants (red, green / blue, white), 20
// frames of H.264 constrained baseline in Annex-B form with an access unit
// delimiter before each frame, so the stream splits into access units.
const QUADRANTS = [
  [80, 60, [255, 0, 0]],
  [240, 60, [0, 255, 0]],
  [80, 180, [0, 0, 255]],
  [240, 180, [255, 255, 255]],
];
function makeClip(dir) {
  const out = join(dir, "clip.h264");
  execFileSync("ffmpeg", [
    "-hide_banner", "-loglevel", "error",
    "-f", "lavfi", "-i", "color=red:s=160x120:r=30",
    "-f", "lavfi", "-i", "color=lime:s=160x120:r=30",
    "-f", "lavfi", "-i", "color=blue:s=160x120:r=30",
    "-f", "lavfi", "-i", "color=white:s=160x120:r=30",
    "-filter_complex", "[0][1]hstack[t];[2][3]hstack[b];[t][b]vstack,format=yuv420p",
    "-frames:v", "20", "-c:v", "libx264", "-profile:v", "baseline", "-tune", "zerolatency",
    "-g", "20", "-x264-params", "aud=1", "-f", "h264", out,
  ]);
  const data = readFileSync(out);
  const units = [];
  let start = -1;
  for (let i = 0; i + 3 < data.length; i++) {
    const sc4 = data[i] === 0 && data[i + 1] === 0 && data[i + 2] === 0 && data[i + 3] === 1;
    if (sc4 && (data[i + 4] & 31) === 9) {
      if (start >= 0) units.push(data.subarray(start, i));
      start = i;
    }
  }
  units.push(data.subarray(start));
  return units.map((au) => ({ au, key: hasNal(au, 5) }));
}
// Two seconds of a 440 Hz tone as 20 ms stereo Opus packets made by libopus,
// taken out of the Ogg pages ffmpeg writes (the two header packets skipped).
function makeOpus(dir) {
  const out = join(dir, "tone.ogg");
  execFileSync("ffmpeg", [
    "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=2",
    "-ac", "2", "-c:a", "libopus", "-frame_duration", "20", "-b:a", "64k", out,
  ]);
  const data = readFileSync(out);
  const packets = [];
  let partial = [];
  for (let at = 0; at + 27 <= data.length; ) {
    if (data.toString("ascii", at, at + 4) !== "OggS") throw new Error("bad Ogg page");
    const segments = data[at + 26];
    const lacing = data.subarray(at + 27, at + 27 + segments);
    let body = at + 27 + segments;
    for (const len of lacing) {
      partial.push(data.subarray(body, body + len));
      body += len;
      if (len < 255) {
        packets.push(Buffer.concat(partial));
        partial = [];
      }
    }
    at = body;
  }
  return packets.slice(2);
}
function hasNal(au, type) {
  for (let i = 0; i + 3 < au.length; i++) if (au[i] === 0 && au[i + 1] === 0 && au[i + 2] === 1 && (au[i + 3] & 31) === type) return true;
  return false;
}

// Answers the page's keyframe requests for a session as a host would, with
// the clip's keyframe under the next sequence number: a decoder that falls
// behind on a loaded machine resets and asks for one.
function answerKeyframes(ch, sid, next) {
  const key = clip.find((f) => f.key).au;
  fake.onNotification = (m) => {
    if (m.cmd === "keyframe" && m.sid === sid) fake.media(ch, { seq: next(), key: true, width: 320, height: 240 }, key);
  };
}

// Plays the clip on channel `ch` at 30 frames a second, answering keyframe
// requests; every packet's number comes from `next`.
async function playClip(ch, sid, next) {
  answerKeyframes(ch, sid, next);
  for (const f of clip) {
    const seq = next();
    fake.media(ch, { seq, key: f.key, width: 320, height: 240, captureUs: seq * 33_333 }, f.au);
    await new Promise((r) => setTimeout(r, 33));
  }
}

const results = [];
async function check(name, fn) {
  try {
    await fn();
    results.push([name, null]);
    console.log(`ok - ${name}`);
  } catch (e) {
    results.push([name, e]);
    console.log(`not ok - ${name}\n  ${String(e?.stack ?? e).split("\n").join("\n  ")}`);
    await closeMenus();
  }
}
// A case that failed with a toolbar menu open would leave it over the buttons the next cases click.
async function closeMenus() {
  for (const p of browser.contexts().flatMap((c) => c.pages())) {
    // A page closed or navigating meanwhile has no menu to close.
    const open = await p.locator('[data-testid$="-button-menu"]').count().catch(() => 0);
    if (open > 0) await p.keyboard.press("Escape").catch(() => {});
  }
}
function assert(cond, what) {
  if (!cond) throw new Error(what);
}
const near = (a, b, tol = 48) => a.every((v, i) => Math.abs(v - b[i]) <= tol);
// Whether the canvas shows the four quadrants, looked at until it does: a loaded machine draws late.
async function showsQuadrants(canvas, tries = 50) {
  for (let i = 0; i < tries; i++) {
    const png = readPng(await canvas.screenshot());
    if (QUADRANTS.every(([x, y, rgb]) => near(png.pixel(Math.round((x / 320) * png.width), Math.round((y / 240) * png.height)), rgb))) return true;
    await new Promise((r) => setTimeout(r, 100));
  }
  return false;
}

const work = mkdtempSync(join(tmpdir(), "corvane-page-"));
const clip = makeClip(work);
const opus = makeOpus(work);
const http = await serveDist();
const fake = new FakeConsole();
const consoleUrl = await fake.start();
const browser = await chromium.launch({
  executablePath: process.env.CORVANE_CHROMIUM ?? "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-gpu", "--autoplay-policy=no-user-gesture-required",
    "--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream", "--use-angle=swiftshader", "--enable-unsafe-swiftshader"],
});
const shellCalls = [];
// What the stubbed shell's clipboard_text answers.
let clipboardText = "local\nclip";
// A page with the desktop shell's bridge stubbed; `enhance` presets the picture enhancement level.
async function openPage(enhance = null) {
  const page = await browser.newPage({ viewport: { width: 1100, height: 720 } });
  page.on("console", (m) => process.env.CORVANE_PAGE_LOG && console.log(`  [page] ${m.type()}: ${m.text()}`));
  await page.exposeFunction("__shellInvoke", (command, args) => {
    shellCalls.push({ command, args });
    switch (command) {
      case "console_url":
        return consoleUrl;
      case "host_state":
        return { available: true, runtime: "running", server: { state: "connected" }, code: "123456", controllers: [], pairing: "654321",
          pairingLocked: false, paired: 2, autostart: { on: true, enabled: true, note: null }, lockOnEnd: false, remoteTerminal: true,
          preventSleep: false, pauseAwdl: null, userInstall: false, canUninstall: false };
      case "server_config":
        return { server: "relay.test:4433", fingerprint: "webpki", remembered: null, defaultServer: "relay.example.net:443", defaultFingerprint: "webpki" };
      case "set_server_config":
        return { server: args.server, fingerprint: args.fingerprint, remembered: null, defaultServer: "relay.example.net:443", defaultFingerprint: "webpki" };
      case "clipboard_text":
        return clipboardText;
      case "devices_load":
        return [
          { code: "555111", alias: "Studio", name: "studio-pc", os: "Windows 11", resume: null, lastUsed: Date.now() - 3_600_000,
            quality: null, mouse: null, swapCtrlCommand: false, hostKey: null },
        ];
      default:
        return null;
    }
  });
  await page.addInitScript((level) => {
    window.__CORVANE_LANG__ = "en";
    if (level) localStorage.setItem("corvane.enhance", level);
    window.__CORVANE_SHELL__ = {
      invoke: (command, args) => window.__shellInvoke(command, args ?? {}),
      listen: () => () => {},
    };
  }, enhance);
  return page;
}
const page = await openPage();

const addr = `http://127.0.0.1:${http.address().port}/`;
try {
  await check("home screen shows the relay, this computer's code and the saved devices", async () => {
    await page.goto(addr);
    await page.getByTestId("connect-card").waitFor();
    await page.getByTestId("relay-pill").getByText("Online").waitFor();
    await page.getByTestId("host-code").getByText("123 456").waitFor();
    await page.getByTestId("devices-card").getByText("Studio").waitFor();
    assert(await page.title() === "Corvane", "document title");
    await page.screenshot({ path: join(shots, "home.png") });
  });

  await check("the page runs under the release content security policy: no inline scripts", async () => {
    const ran = await page.evaluate(async () => {
      const violation = new Promise((r) => document.addEventListener("securitypolicyviolation", (e) => r(e.violatedDirective), { once: true }));
      const el = document.createElement("script");
      el.textContent = "window.__inlineRan = true";
      document.head.appendChild(el);
      return { ran: window.__inlineRan === true, directive: await violation };
    });
    assert(!ran.ran && ran.directive.startsWith("script-src"), `inline script ${JSON.stringify(ran)}`);
    const icon = await page.evaluate(async () => {
      const [a, b] = await Promise.all(["./vantorel-icon.png", "./qb-icon.png"].map((u) => fetch(u).then((r) => r.arrayBuffer())));
      return a.byteLength > 0 && a.byteLength === b.byteLength;
    });
    assert(icon, "the two icon paths serve the same bytes");
  });

  await check("a saved device can be renamed, forgotten and restored", async () => {
    const card = page.getByTestId("devices-card");
    await card.getByRole("button", { name: "Rename" }).click();
    const field = card.getByRole("textbox", { name: "Rename" });
    await field.fill("Attic");
    await field.press("Enter");
    await card.getByText("Attic").waitFor();
    await card.getByRole("button", { name: "Remove from the list" }).click();
    await card.getByText("Removed \u2068Attic\u2069").waitFor();
    await card.getByRole("button", { name: "Undo" }).click();
    await card.getByText("Attic").waitFor();
    // Renaming to the host name clears the alias.
    await card.getByRole("button", { name: "Rename" }).click();
    await field.fill("studio-pc");
    await field.press("Enter");
    await card.getByText("studio-pc").waitFor();
    await card.getByRole("button", { name: "Rename" }).click();
    await field.fill("Studio");
    await field.press("Enter");
    await card.getByText("Studio").waitFor();
  });

  await check("an invalid code is refused on the page", async () => {
    await page.locator("#code").fill("012345");
    await page.getByTestId("connect").click();
    await page.getByText("It can’t start with 0.").waitFor();
  });

  let ch = 0;
  const sid = 11;
  await check("connecting sends the code, channel and quality and opens a session tab", async () => {
    fake.handlers.connect = (msg) => {
      ch = msg.ch;
      return { ok: { sid, resume: "tok", hostKey: "key", safety: "314159", hostName: "render-box", hostOs: "Linux" } };
    };
    await page.locator("#code").fill("987654");
    await page.getByTestId("connect").click();
    const connect = await fake.until(() => fake.texts.find((m) => m.cmd === "connect"), "the connect call");
    assert(connect.code === "987654" && connect.clipboard === true, `connect fields ${JSON.stringify(connect)}`);
    assert(connect.settings.fps === 30 && connect.settings.bitrateKbps === 4000, "balanced preset");
    await page.getByTestId("session").waitFor();
    fake.event(ch, { type: "hello", hostname: "render-box", os: "Linux", platform: "linux", version: "0.1.0", actions: [], codecs: ["h264"],
      displays: [{ index: 0, name: "DP-1", x: 0, y: 0, width: 320, height: 240, primary: true }], current: 0, shown: [0] });
    await page.locator('[data-testid="session"][data-state="live"]').waitFor();
  });

  await check("a delta frame before any keyframe asks the host for one", async () => {
    const delta = clip.find((f) => !f.key);
    fake.media(ch, { seq: 1, width: 320, height: 240 }, delta.au);
    await fake.until(() => fake.texts.find((m) => m.cmd === "keyframe" && m.sid === sid), "a keyframe request");
  });

  await check("H.264 from the host is drawn on the canvas and every burst's last packet is acknowledged", async () => {
    let seq = 100;
    await playClip(ch, sid, () => seq++);
    // The newest packet sent (the clip's last, or a keyframe answered after it) is always acknowledged.
    await fake.until(() => fake.acks().some((a) => a.seq === seq - 1), "the acknowledgement of the last packet");
    assert(fake.acks().every((a) => a.sid === sid && a.stream === 0), "acknowledgements carry the sid and stream 0");
    const canvas = page.locator("canvas.remote-canvas");
    await page.waitForFunction(() => {
      const c = document.querySelector("canvas.remote-canvas");
      return c && c.getBoundingClientRect().width > 0;
    });
    const shown = await showsQuadrants(canvas, 100);
    if (!shown) await page.screenshot({ path: join(shots, "session-failed.png") });
    assert(shown, "the canvas shows the four quadrants");
    await page.screenshot({ path: join(shots, "session.png") });
  });

  await check("pictures the browser draws slowly go on the canvas as copied pixels, in the same colours", async () => {
    // Without a GPU, drawImage of a 1080p picture holds the worker for 60 ms
    // and more; a 320x240 one is quick, so drawImage is made slow here.
    const worker = page.workers().find((w) => w.url().includes("console-worker"));
    await worker.evaluate(() => {
      const proto = OffscreenCanvasRenderingContext2D.prototype;
      const draw = proto.drawImage;
      const put = proto.putImageData;
      self.slowDraws = 0;
      self.puts = 0;
      proto.drawImage = function (...args) {
        const until = performance.now() + 20;
        while (performance.now() < until);
        self.slowDraws++;
        return draw.apply(this, args);
      };
      proto.putImageData = function (...args) {
        self.puts++;
        return put.apply(this, args);
      };
    });
    let seq = 1000;
    await playClip(ch, sid, () => seq++);
    let counts = null;
    for (let i = 0; i < 50 && !(counts?.puts >= 5); i++) {
      if (counts) await new Promise((r) => setTimeout(r, 100));
      counts = await worker.evaluate(() => ({ puts: self.puts, slowDraws: self.slowDraws }));
    }
    assert(counts.puts >= 5, `pictures put on the canvas (${counts.puts})`);
    // None at all when the earlier pictures were already slow to draw (a busy
    // machine): the drawer copied from the start.
    const { slowDraws } = counts;
    assert(slowDraws < 15, `drawImage given up after a few slow draws (${slowDraws})`);
    assert(await showsQuadrants(page.locator("canvas.remote-canvas")), "the canvas shows the four quadrants");
  });

  await check("clicks and keys on the picture reach the host as input batches", async () => {
    const canvas = page.locator("canvas.remote-canvas");
    // The canvas letterboxes the 320x240 picture to fit its box.
    const box = await canvas.boundingBox();
    const scale = Math.min(box.width / 320, box.height / 240);
    const left = box.x + (box.width - 320 * scale) / 2;
    const top = box.y + (box.height - 240 * scale) / 2;
    await page.mouse.move(left + 320 * scale * 0.75, top + 240 * scale * 0.25);
    await page.mouse.down();
    await page.mouse.up();
    await page.keyboard.press("KeyA");
    const inputs = () => fake.texts.filter((m) => m.cmd === "input" && m.sid === sid).flatMap((m) => m.events);
    await fake.until(() => inputs().some((e) => e.type === "key" && e.code === "KeyA" && e.down === false), "the key-up of A");
    const events = inputs();
    const down = events.findIndex((e) => e.type === "mouseButton" && e.button === "left" && e.down);
    assert(down > 0, `a left button press in ${JSON.stringify(events)}`);
    const move = events.slice(0, down).reverse().find((e) => e.type === "mouseMove");
    assert(move && Math.abs(move.x - 0.75) < 0.02 && Math.abs(move.y - 0.25) < 0.02, `the click's position ${JSON.stringify(move)}`);
    assert(events.some((e) => e.type === "mouseButton" && e.button === "left" && !e.down), "the release");
    assert(events.some((e) => e.type === "key" && e.code === "KeyA" && e.down), "the key-down of A");
  });

  await check("the host's cursor shape becomes the local cursor over the picture", async () => {
    // A 16 x 16 cursor, opaque red, in slot 1, visible with its shape.
    const rgba = Buffer.alloc(16 * 16 * 4);
    for (let i = 0; i < rgba.length; i += 4) rgba.set([255, 0, 0, 255], i);
    fake.media(ch, { kind: 2, flags: 1 | 2, codec: 1, seq: 1, width: 16, height: 16 }, rgba);
    await page.waitForFunction(() => document.querySelector('[data-testid="remote-screen"]')?.style.cursor.startsWith('url("data:image/png'));
    // Hidden by the host (a game): the mouse turns relative in "auto" mode and no local cursor shows.
    fake.media(ch, { kind: 2, flags: 0, codec: 1, seq: 2 }, Buffer.alloc(0));
    await page.waitForFunction(() => document.querySelector('[data-testid="remote-screen"]')?.style.cursor === "none");
    // Visible again: the shape in use comes back.
    fake.media(ch, { kind: 2, flags: 1 | 4, codec: 1, seq: 3 }, Buffer.alloc(0));
    await page.waitForFunction(() => document.querySelector('[data-testid="remote-screen"]')?.style.cursor.startsWith('url("data:image/png'));
  });

  await check("the display menu lists the host's displays and selecting one asks the host for it", async () => {
    fake.event(ch, { type: "displays", displays: [
      { index: 0, name: "DP-1", x: 0, y: 0, width: 320, height: 240, primary: true },
      { index: 1, name: "DP-2", x: 320, y: 0, width: 1280, height: 1024, primary: false },
    ], current: 0, shown: [0] });
    await page.getByTestId("display-button").click();
    const rows = page.getByTestId("display-button-menu").getByTestId("display-row");
    await rows.nth(1).getByText("1280×1024").waitFor();
    await page.screenshot({ path: join(shots, "display-menu.png") });
    await rows.nth(1).click();
    const view = await fake.until(() => fake.texts.find((m) => m.cmd === "view" && m.sid === sid && m.streams[0]?.display === 1), "the view of display 2");
    assert(view.streams.length === 1 && view.streams[0].maxShort >= 360, `one stream fitted to the window ${JSON.stringify(view.streams)}`);
    fake.event(ch, { type: "displays", displays: [
      { index: 0, name: "DP-1", x: 0, y: 0, width: 320, height: 240, primary: true },
    ], current: 0, shown: [0] });
    await page.getByTestId("display-button").waitFor({ state: "detached" });
  });

  await check("a display opens in a window of its own with its own stream, and comes back when the window closes", async () => {
    const two = [
      { index: 0, name: "DP-1", x: 0, y: 0, width: 320, height: 240, primary: true },
      { index: 1, name: "DP-2", x: 320, y: 0, width: 3840, height: 2160, primary: false },
    ];
    fake.event(ch, { type: "hello", hostname: "render-box", os: "Linux", platform: "linux", version: "0.1.0", actions: [], codecs: ["h264"],
      maxStreams: 2, displays: two, current: 0, shown: [0] });
    await page.getByTestId("display-button").click();
    const popped = page.waitForEvent("popup");
    await page.getByTestId("display-button-menu").getByRole("button", { name: "Open in a new window" }).click();
    const popup = await popped;
    // Display 2 was chosen earlier and stays in the main view; display 1 is the one that can go.
    await popup.getByTestId("popout-bar").getByText("\u2068render-box\u2069 · Display 1").waitFor();
    assert((await popup.title()) === "\u2068render-box\u2069 · Display 1", "the window's title");
    const view = await fake.until(() => fake.texts.find((m) => m.cmd === "view" && m.sid === sid && m.streams.length === 2), "a view of two streams");
    assert(view.streams[0].display === 1 && view.streams[1].display === 0, `streams ${JSON.stringify(view.streams)}`);
    assert(view.streams[0].maxShort >= 360 && view.streams[0].maxShort < 2160, `the main view's display fits its window ${JSON.stringify(view.streams)}`);
    assert((await popup.locator("canvas.remote-canvas").count()) === 1, "the pop-out has the second stream's canvas");
    await popup.screenshot({ path: join(shots, "popout.png") });
    // Full screen in the pop-out: the shell hears of it by the window's label, and the bar floats above the picture.
    const bar = popup.getByTestId("popout-bar");
    await bar.getByTestId("popout-fullscreen").click();
    const label = await popup.evaluate(() => location.hash.slice(1));
    await fake.until(() => shellCalls.find((c) => c.command === "popout_set_fullscreen" && c.args.label === label && c.args.on === true), "the pop-out's full screen");
    await popup.waitForFunction(() => document.querySelector(".popout")?.classList.contains("immersive"));
    assert((await bar.getAttribute("data-revealed")) === "false", "the bar waits above the picture");
    await popup.mouse.move(100, 100);
    await popup.mouse.move(100, 1);
    await popup.waitForFunction(() => document.querySelector('[data-testid="popout-bar"]')?.dataset.revealed === "true");
    await bar.getByTestId("popout-fullscreen").click();
    await fake.until(() => shellCalls.find((c) => c.command === "popout_set_fullscreen" && c.args.label === label && c.args.on === false), "the pop-out leaving full screen");
    await popup.waitForFunction(() => !document.querySelector(".popout")?.classList.contains("immersive"));
    const sent = fake.texts.length;
    await popup.close();
    await fake.until(() => fake.texts.slice(sent).find((m) => m.cmd === "view" && m.streams.length === 1), "the view back to one stream");
    fake.event(ch, { type: "displays", displays: [two[0]], current: 0, shown: [0] });
    await page.getByTestId("display-button").waitFor({ state: "detached" });
  });

  await check("privacy mode is switched from its menu and shows the host's state", async () => {
    fake.event(ch, { type: "privacy", state: "off" });
    await page.getByTestId("privacy-button").click();
    await page.getByTestId("privacy-switch").check();
    await fake.until(() => fake.texts.find((m) => m.cmd === "privacy" && m.sid === sid && m.on === true), "the privacy command");
    await page.getByTestId("privacy-button-menu").getByText("Turning on:", { exact: false }).waitFor();
    fake.event(ch, { type: "privacy", state: "on" });
    await page.getByRole("button", { name: "Privacy mode (the remote monitors are blank)" }).waitFor();
    await page.keyboard.press("Escape");
  });

  await check("the clipboard menu switches sync and types this computer's clipboard text", async () => {
    await page.getByTestId("clipboard-button").click();
    await page.getByTestId("clip-sync").uncheck();
    await fake.until(() => fake.texts.find((m) => m.cmd === "clipboardSync" && m.sid === sid && m.enabled === false), "clipboardSync off");
    await page.getByTestId("clipboard-button-menu").getByRole("button", { name: "Type the clipboard text", exact: false }).click();
    await page.getByTestId("toast").getByText("Typed 10 characters").waitFor();
    const typed = await fake.until(() => fake.texts.find((m) => m.cmd === "input" && m.sid === sid && m.events[0]?.type === "text"), "the typed text");
    assert(typed.events[0].text === "local\rclip", `typed ${JSON.stringify(typed.events)}`);
    await page.getByTestId("clipboard-button").click();
    await page.getByTestId("clip-sync").check();
    await fake.until(() => fake.texts.find((m) => m.cmd === "clipboardSync" && m.sid === sid && m.enabled === true), "clipboardSync on");
    await page.keyboard.press("Escape");
  });

  // The command queue drops all the input it holds once 128 entries wait:
  // a long text goes in 64 pieces of 512 characters, and the toast says so.
  await check("a clipboard text too long to type at once is typed as far as it goes, and the toast says how far", async () => {
    clipboardText = "t".repeat(100_000);
    try {
      const from = fake.texts.length;
      await page.getByTestId("clipboard-button").click();
      await page.getByTestId("clipboard-button-menu").getByRole("button", { name: "Type the clipboard text", exact: false }).click();
      await page.getByTestId("toast").getByText("Typed the first 32768 of 100000 characters: the rest is too long to type at once").waitFor();
      const pieces = () => fake.texts.slice(from).filter((m) => m.cmd === "input" && m.sid === sid && m.events[0]?.type === "text");
      await fake.until(() => pieces().length === 64, "64 pieces");
      assert(pieces().map((m) => m.events[0].text).join("") === "t".repeat(32_768), "the first 32,768 characters typed");
    } finally {
      clipboardText = "local\nclip";
    }
  });

  await check("a host's text with no break in it wraps inside its notice, and the page doesn't widen", async () => {
    fake.event(ch, { type: "notice", notice: { kind: "captureFailed", detail: "E_ACCESSDENIED:" + "0x80070005".repeat(300) } });
    const notice = page.getByTestId("notice");
    try {
      await notice.getByText("Screen capture failed on the remote computer, retrying:", { exact: false }).waitFor();
      const sizes = await page.evaluate(() => {
        const box = document.querySelector("[data-testid=notice]").getBoundingClientRect();
        return { page: document.documentElement.scrollWidth, window: window.innerWidth, left: box.left, right: box.right, height: box.height };
      });
      await page.screenshot({ path: join(shots, "long-notice.png") });
      assert(sizes.page <= sizes.window && sizes.left >= 0 && sizes.right <= sizes.window, `the notice inside the window: ${JSON.stringify(sizes)}`);
      assert(sizes.height > 40, `the notice wraps onto several lines: ${JSON.stringify(sizes)}`);
    } finally {
      fake.event(ch, { type: "notice", notice: { kind: "captureRecovered" } });
      await notice.waitFor({ state: "detached" });
    }
  });

  await check("the quality panel sends the bit rate once the slider stops, and the keys menu sends the host's combinations", async () => {
    const settings = (from) => fake.texts.slice(from).filter((m) => m.cmd === "settings" && m.sid === sid);
    const before = fake.texts.length;
    await page.getByTestId("quality-button").click();
    // The whole movement is one task in the page, the way a quick drag delivers its steps: each step
    // an input event, a change event at the end. A page that sent per step would have sent them all
    // before the evaluate returns.
    const steps = await page.getByTestId("bitrate").evaluate((slider) => {
      let moved = 0;
      for (let i = 0; i < 20; i++) {
        const was = slider.value;
        slider.stepUp();
        slider.dispatchEvent(new Event("input", { bubbles: true }));
        if (slider.value !== was) moved++;
      }
      slider.dispatchEvent(new Event("change", { bubbles: true }));
      return moved;
    });
    assert(steps > 1, `the slider moved in steps (${steps})`);
    const [first] = await fake.until(() => settings(before).length && settings(before), "the new bit rate");
    assert(first.settings.bitrateKbps > 4000 && first.settings.bitrateKbps % 100 === 0, `bit rate ${first.settings.bitrateKbps}`);
    await page.getByTestId("quality-button-menu").getByRole("button", { name: "1080p" }).waitFor();
    await page.keyboard.press("Escape");
    await page.getByTestId("keys-button").click();
    await page.getByTestId("keys-button-menu").getByRole("button", { name: "Terminal (Ctrl + Alt + T)" }).click();
    const combo = await fake.until(() => fake.texts.find((m) => m.cmd === "input" && m.sid === sid && m.events.length === 6 && m.events[2]?.code === "KeyT"), "the combination");
    assert(combo.events.map((e) => `${e.code}${e.down ? "+" : "-"}`).join(" ") === "ControlLeft+ AltLeft+ KeyT+ KeyT- AltLeft- ControlLeft-", `combo ${JSON.stringify(combo.events)}`);
    // The combination went out on the same socket after the bit rate, so every settings command
    // of the movement is in by now.
    const kbps = settings(before).map((m) => m.settings.bitrateKbps);
    assert(kbps.length === 1, `one settings command for the whole movement: ${kbps}`);
  });

  await check("at actual size the picture is drawn pixel for pixel, and zoom doubles it", async () => {
    const canvas = page.locator("canvas.remote-canvas");
    await page.getByTestId("scale-button").click();
    await page.getByTestId("scale-native").click();
    await page.waitForFunction(() => document.querySelector("canvas.remote-canvas")?.getBoundingClientRect().width === 320);
    assert((await canvas.boundingBox()).height === 240, "240 px high");
    await page.getByTestId("scale-button").click();
    await page.getByRole("button", { name: "Zoom 200%" }).click();
    await page.waitForFunction(() => document.querySelector("canvas.remote-canvas")?.getBoundingClientRect().width === 640);
    await page.getByTestId("scale-button").click();
    await page.getByRole("button", { name: "Fit to window" }).click();
    await page.waitForFunction(() => document.querySelector("canvas.remote-canvas")?.getBoundingClientRect().width > 640);
  });

  await check("full screen hides the title bar and floats the toolbar at the top edge; at the edges a larger picture scrolls", () =>
    fullScreenCase().catch(async (e) => {
      // Whatever failed, the cases after this one get the window and the toolbar back.
      await page.setViewportSize({ width: 1100, height: 720 }).catch(() => {});
      if (shellCalls.filter((c) => c.command === "set_fullscreen").at(-1)?.args.on === true) {
        await page.mouse.move(550, 2).catch(() => {});
        await page.getByTestId("fullscreen-button").click({ timeout: 5_000 }).catch(() => {});
      }
      await page.getByTestId("scale-button").click({ timeout: 5_000 }).catch(() => {});
      await page.getByTestId("scroll-auto").click({ timeout: 5_000 }).catch(() => {});
      await page.getByRole("button", { name: "Fit to window" }).click({ timeout: 5_000 }).catch(() => {});
      throw e;
    }),
  );
  async function fullScreenCase() {
    const revealed = () => page.getByTestId("session-toolbar").getAttribute("data-revealed");
    await page.getByTestId("scale-button").click();
    await page.getByTestId("scroll-edge").click();
    await page.getByTestId("scale-native").click();
    await page.getByTestId("fullscreen-button").click();
    await fake.until(() => shellCalls.find((c) => c.command === "set_fullscreen" && c.args.on === true), "the shell's full screen");
    await page.getByTestId("titlebar").waitFor({ state: "detached" });
    assert((await revealed()) === "false", "the toolbar waits above the window");
    await page.mouse.move(550, 300);
    await page.mouse.move(550, 2);
    // Revealed, and slid all the way in for the picture of the screen.
    await page.waitForFunction(() => {
      const bar = document.querySelector('[data-testid="session-toolbar"]');
      return bar?.dataset.revealed === "true" && getComputedStyle(bar).transform === "none";
    });
    await page.screenshot({ path: join(shots, "session-fullscreen.png") });
    await page.mouse.move(550, 500);
    await page.waitForFunction(() => document.querySelector('[data-testid="session-toolbar"]')?.dataset.revealed === "false");
    // A window smaller than the 320 x 240 picture: the pointer at the right edge scrolls it, and the
    // shell puts the system pointer back by what was scrolled.
    await page.setViewportSize({ width: 300, height: 200 });
    await page.waitForFunction(() => {
      const s = document.querySelector('[data-testid="remote-screen"]');
      return s.classList.contains("auto-scroll") && s.scrollWidth - s.clientWidth === 20 && s.scrollHeight - s.clientHeight === 40;
    });
    const warpsBefore = shellCalls.filter((c) => c.command === "warp_pointer").length;
    // The pointer moves the view sees, for the failure's message.
    await page.evaluate(() => {
      window.__moves = [];
      const s = document.querySelector('[data-testid="remote-screen"]');
      s.addEventListener("pointermove", (e) => window.__moves.push({ x: e.clientX, y: e.clientY, type: e.pointerType, buttons: e.buttons, scrollLeft: s.scrollLeft, box: s.clientWidth, range: s.scrollWidth }), { capture: true });
    });
    // The view scrolls only for a pointer it has seen away from its edges
    // first. Just after the resize the toolbar, still sliding away, may take
    // the first move, and a busy page merges the moves of a frame into its
    // last one: the pointer goes to the edge once the view has seen it in the
    // middle.
    const seenInTheMiddle = () => page.evaluate(() => window.__moves.some((m) => m.x < 200));
    for (let i = 0; !(await seenInTheMiddle()); i++) {
      assert(i < 100, "the view never saw the pointer away from its edges");
      await page.mouse.move(150 + (i % 2), 100);
      await page.waitForFunction(() => window.__moves.some((m) => m.x < 200), null, { timeout: 200 }).catch(() => {});
    }
    await page.mouse.move(290, 100, { steps: 4 });
    await page.waitForFunction(() => document.querySelector('[data-testid="remote-screen"]').scrollLeft > 0, null, { timeout: 10_000 }).catch(async () => {
      const moves = await page.evaluate(() => window.__moves);
      throw new Error(`the view never scrolled at the right edge; moves seen ${JSON.stringify(moves)}; warps ${JSON.stringify(shellCalls.filter((c) => c.command === "warp_pointer").slice(warpsBefore))}`);
    });
    const warp = shellCalls.filter((c) => c.command === "warp_pointer")[warpsBefore];
    assert(warp && warp.args.x < 290 && warp.args.y === 100, `the pointer put back ${JSON.stringify(warp?.args)}`);
    const scrollTop = await page.evaluate(() => document.querySelector('[data-testid="remote-screen"]').scrollTop);
    assert(scrollTop === 0, "no vertical scrolling away from the top and bottom bands");
    await page.setViewportSize({ width: 1100, height: 720 });
    await page.mouse.move(550, 2);
    await page.getByTestId("fullscreen-button").click();
    await fake.until(() => shellCalls.find((c) => c.command === "set_fullscreen" && c.args.on === false), "the shell leaving full screen");
    await page.getByTestId("titlebar").waitFor();
    assert((await revealed()) === null, "the toolbar back in place");
    await page.getByTestId("scale-button").click();
    await page.getByTestId("scroll-auto").click();
    await page.getByRole("button", { name: "Fit to window" }).click();
  }

  await check("Opus from the host is decoded and buffered by the sound worklet", async () => {
    // The tone goes round until the worklet (once per second of output) reports decoded sound buffered.
    let done = false;
    const sending = (async () => {
      for (let seq = 1; !done && seq < 1500; seq++) {
        fake.media(ch, { kind: 3, key: seq === 1, seq, captureUs: seq * 20_000 }, opus[(seq - 1) % opus.length]);
        await new Promise((r) => setTimeout(r, 20));
      }
    })();
    try {
      await page.waitForFunction(() => Number(document.querySelector('[data-testid="sound-button"]')?.getAttribute("data-buffered")) > 0, null, {
        timeout: 25_000,
      });
    } finally {
      done = true;
      await sending;
    }
  });

  await check("junk Opus from the host costs only those packets: sound goes on, nothing escapes as an error", async () => {
    const uncaught = [];
    const onConsole = (m) => m.type() === "error" && m.text().includes("Uncaught") && uncaught.push(m.text());
    const onError = (e) => uncaught.push(String(e));
    page.on("console", onConsole);
    page.on("pageerror", onError);
    for (const w of page.workers()) w.on("console", onConsole);
    try {
      // Repeatable junk (xorshift32), half of it claiming to be one 20 ms frame, between the tone's packets.
      let x = 0x2545f491;
      const byte = () => ((x ^= x << 13), (x ^= x >>> 17), (x ^= x << 5), x & 0xff);
      let seq = 5000;
      for (let i = 0; i < 300; i++) {
        const junk = Buffer.from(Array.from({ length: 2 + (i % 400) }, byte));
        if (i % 2 === 0) junk[0] = (31 << 3) | 4;
        fake.media(ch, { kind: 3, seq: ++seq, captureUs: seq * 20_000 }, junk);
        fake.media(ch, { kind: 3, seq: ++seq, captureUs: seq * 20_000 }, opus[i % opus.length]);
        await new Promise((r) => setTimeout(r, 20));
      }
      // The worklet's report after the junk (once per second of output) comes after anything the junk caused.
      const buffered = () => page.getByTestId("sound-button").getAttribute("data-buffered");
      const before = await buffered();
      let done = false;
      const sending = (async () => {
        for (let i = 0; !done && i < 1500; i++) {
          fake.media(ch, { kind: 3, seq: ++seq, captureUs: seq * 20_000 }, opus[i % opus.length]);
          await new Promise((r) => setTimeout(r, 20));
        }
      })();
      try {
        await page.waitForFunction((b) => {
          const now = document.querySelector('[data-testid="sound-button"]')?.getAttribute("data-buffered");
          return now !== b && Number(now) > 0;
        }, before, { timeout: 25_000 });
      } finally {
        done = true;
        await sending;
      }
      assert((await page.getByText("This computer can't decode or play remote sound").count()) === 0, "no notice that sound can't be decoded");
      assert(uncaught.length === 0, `uncaught errors: ${uncaught.join(" | ")}`);
    } finally {
      page.off("console", onConsole);
      page.off("pageerror", onError);
    }
  });

  await check("the microphone sends Opus frames once the host's side is ready", async () => {
    fake.event(ch, { type: "mic", state: "ready" });
    await page.getByTestId("mic-button").click();
    const line = page.getByTestId("mic-line");
    assert((await line.textContent()).includes("Turn on forwarding, then choose Corvane Microphone"), `mic line ${await line.textContent()}`);
    await page.getByTestId("mic-switch").click();
    await fake.until(() => fake.texts.find((m) => m.cmd === "mic" && m.enabled === true && m.sid === sid), "the mic command");
    const mics = () => fake.binary.filter((b) => b[0] === 2 && b.length > 29);
    await fake.until(() => mics().length >= 10, "ten microphone packets");
    const heads = mics().map((b) => ({ sid: b.readUInt32LE(1), kind: b[5], start: b[6], len: b[8], seq: b.readUInt32LE(9), size: b.length - 29 }));
    assert(heads.every((h) => h.sid === sid && h.kind === 3 && h.len === 24), `headers ${JSON.stringify(heads[0])}`);
    assert(heads[0].start === 1 && heads.slice(1).every((h) => h.start === 0), "the start flag on the first packet only");
    assert(heads.every((h, i) => h.seq === i + 1), "sequence numbers from 1");
    assert(heads.every((h) => h.size > 0 && h.size <= 900), "Opus packets of at most 900 bytes");
    await page.waitForFunction(() => document.querySelector('[data-testid="mic-line"]')?.textContent?.startsWith("Sending."));
    await page.getByTestId("mic-switch").click();
    await fake.until(() => fake.texts.find((m) => m.cmd === "mic" && m.enabled === false), "the mic turned off");
    await page.keyboard.press("Escape");
  });

  await check("chat messages go both ways", async () => {
    fake.event(ch, { type: "chat", sender: "Ana", text: "hello from the host" });
    await page.getByTestId("chat-unread").waitFor();
    await page.getByTestId("chat-button").click();
    await page.getByTestId("chat-drawer").getByText("hello from the host").waitFor();
    await page.getByPlaceholder("Type a message...").fill("  hi Ana ");
    await page.getByTestId("chat-drawer").getByRole("button", { name: "Send", exact: true }).click();
    await fake.until(() => fake.texts.find((m) => m.cmd === "chat" && m.sid === sid && m.text === "hi Ana"), "the chat message");
    await page.getByTestId("chat-drawer").getByText("hi Ana").waitFor();
    await page.getByTestId("chat-button").click();
  });

  await check("the file manager lists the host's home folder", async () => {
    await page.getByTestId("files-button").click();
    const roots = await fake.until(() => fake.texts.find((m) => m.cmd === "fsRoots" && m.sid === sid), "fsRoots");
    fake.event(ch, { type: "fsRoots", entries: [{ name: "/", path: "/" }], home: "/home/ana" });
    const list = await fake.until(() => fake.texts.find((m) => m.cmd === "fsList" && m.path === "/home/ana"), "fsList of home");
    assert(list.reqId > roots.reqId, "a new request id");
    fake.event(ch, { type: "fsListed", path: "/home/ana", parent: "/home", truncated: false,
      entries: [{ name: "Documents", path: "/home/ana/Documents", kind: "dir", size: 0 }, { name: "notes.txt", path: "/home/ana/notes.txt", kind: "file", size: 1536 }] });
    const drawer = page.getByTestId("files-drawer");
    await drawer.getByText("notes.txt").waitFor();
    await drawer.getByText("1.50 KiB").waitFor();
    await page.screenshot({ path: join(shots, "files.png") });
    await page.getByTestId("files-button").click();
  });

  await check("a file the host copied is read through the console and downloaded", async () => {
    fake.event(ch, { type: "clipboardFiles", clip: 5, items: [{ path: ["notes.txt"], kind: "file", size: 11, mtime: null }] });
    await page.getByTestId("remote-files").getByText("The remote computer copied 1 item: notes.txt").waitFor();
    const downloading = page.waitForEvent("download");
    await page.getByTestId("remote-files").getByRole("button", { name: "Download" }).click();
    const read = await fake.until(() => fake.texts.find((m) => m.cmd === "remoteRead" && m.sid === sid), "the remote read");
    assert(read.clip === 5 && read.offset === 0 && read.len === 11 && read.path[0] === "notes.txt", `read ${JSON.stringify(read)}`);
    fake.fileData(read.req, Buffer.from("hello notes"));
    const download = await downloading;
    assert(download.suggestedFilename() === "notes.txt", "saved under its own name");
    assert(readFileSync(await download.path()).toString() === "hello notes", "the file's bytes");
    await fake.until(() => fake.texts.find((m) => m.cmd === "remoteClose" && m.file === read.file), "the transfer closed");
  });

  await check("a session the host ends shows why and offers to reconnect", async () => {
    fake.event(ch, { type: "closed", reason: { kind: "kicked" }, retry: false });
    await page.getByTestId("session-layer").getByText("The remote user disconnected you").waitFor();
    await page.screenshot({ path: join(shots, "session-closed.png") });
  });

  await check("a terminal tab draws the host's output, acknowledges what it drew and sends what is typed", async () => {
    let tch = 0;
    fake.handlers.connect = (msg) => {
      tch = msg.ch;
      return { ok: { sid: 21, resume: "tres", hostKey: "tkey", safety: "271828", hostName: "shell-box", hostOs: "Linux" } };
    };
    await page.locator(".home-tab").click();
    await page.getByRole("radio", { name: "Terminal" }).click();
    await page.locator("#code").fill("246810");
    await page.getByTestId("connect").click();
    const connect = await fake.until(() => fake.texts.find((m) => m.cmd === "connect" && m.code === "246810"), "the terminal connect");
    assert(connect.terminal === true && connect.audio === false && connect.clipboard === false && !("view" in connect), "terminal connect fields");
    const open = await fake.until(() => fake.texts.find((m) => m.cmd === "terminalOpen" && m.sid === 21), "terminalOpen");
    assert(open.size.cols > 10 && open.size.rows > 5, `a fitted size ${JSON.stringify(open.size)}`);
    fake.event(tch, { type: "terminalOpened", term: open.term, token: "term-token", offset: 0, resumed: false });
    const out = "hello from the host\r\n$ ";
    fake.event(tch, { type: "terminalOutput", term: open.term, data: out, bytes: out.length });
    await fake.until(() => fake.texts.find((m) => m.cmd === "terminalAck" && m.offset === out.length), "the acknowledgement of the drawn output");
    await page.locator(".xterm-rows").getByText("hello from the host").waitFor();
    await page.keyboard.type("echo hi");
    await page.keyboard.press("Enter");
    const typed = () => fake.texts.filter((m) => m.cmd === "terminalInput" && m.sid === 21).map((m) => m.data).join("");
    await fake.until(() => typed() === "echo hi\r", "the typed line");
    fake.event(tch, { type: "terminalOutput", term: open.term, data: "echo hi\r\nhi\r\n$ ", bytes: 15 });
    await page.locator(".xterm-rows").getByText("hi", { exact: true }).waitFor();
    await page.screenshot({ path: join(shots, "terminal.png") });
  });

  await check("the saved devices are written back with the new connection first", async () => {
    const save = shellCalls.filter((c) => c.command === "devices_save").at(-1);
    assert(save, "a devices_save call");
    const codes = save.args.devices.map((d) => d.code);
    assert(codes[0] === "246810" && codes[1] === "987654" && codes.includes("555111"), `saved ${codes}`);
    const desktop = save.args.devices[1];
    assert(desktop.name === "render-box" && desktop.resume === "tok" && desktop.quality?.fps === 30, "name, resume token and quality");
    assert(save.args.devices[0].quality === null && save.args.devices[0].hostKey === "tkey", "the terminal records no quality");
  });
  await check("the language picker switches every text and saves the choice with the shell", async () => {
    await page.getByTestId("settings-button").click();
    const picker = page.getByTestId("language-picker");
    await picker.getByRole("button", { name: "Português (BR)" }).click();
    await page.getByRole("heading", { name: "Configurações" }).waitFor();
    assert((await page.title()) === "Vantorel", "the Portuguese document title");
    assert((await page.evaluate(() => document.documentElement.lang)) === "pt-BR", "the root language");
    assert(shellCalls.some((c) => c.command === "set_language" && c.args.lang === "pt-BR"), "set_language saved");
    await page.screenshot({ path: join(shots, "settings-pt.png") });
    await picker.getByRole("button", { name: "简体中文" }).click();
    await page.getByRole("heading", { name: "设置" }).waitFor();
    assert((await page.evaluate(() => document.documentElement.lang)) === "zh-CN", "the Chinese root language");
    await picker.getByRole("button", { name: "English" }).click();
    await page.getByRole("heading", { name: "Settings" }).waitFor();
  });

  await check("settings: this device's switches and codes with confirmation, the relay editor and quitting", async () => {
    if (!(await page.getByTestId("settings").isVisible())) await page.getByTestId("settings-button").click();
    await page.getByTestId("settings-host").click();
    await page.getByRole("switch", { name: "Lock the screen when remote control ends" }).check();
    await fake.until(() => shellCalls.some((c) => c.command === "app_action" && c.args.action.cmd === "setLockOnEnd" && c.args.action.on === true), "setLockOnEnd");
    // An all-users installation can't keep the computer awake, so the row isn't offered.
    assert((await page.getByText("Keep this computer awake").count()) === 0, "no prevent-sleep row");
    await page.getByText("2 devices connect without the pairing code", { exact: false }).waitFor();
    await page.getByTestId("settings").getByRole("button", { name: "Change" }).first().click();
    const dialog = page.getByTestId("confirm");
    await dialog.getByText("Change the control code?").waitFor();
    await page.screenshot({ path: join(shots, "confirm-new-code.png") });
    await dialog.getByRole("button", { name: "Change the code" }).click();
    await fake.until(() => shellCalls.some((c) => c.command === "app_action" && c.args.action.cmd === "newCode"), "newCode");
    await page.getByTestId("settings-server").click();
    await page.getByTestId("server-edit").click();
    const editor = page.getByTestId("relay-editor");
    await editor.getByRole("textbox", { name: "Server address" }).waitFor();
    assert((await editor.getByText("The fingerprint must be 64 hex digits", { exact: false }).count()) === 0, "webpki is a valid fingerprint");
    assert(await page.getByTestId("server-save").isDisabled(), "nothing to save yet");
    const pin = "AB:".repeat(31) + "AB";
    await editor.getByRole("textbox", { name: "Certificate fingerprint" }).fill(pin);
    await page.screenshot({ path: join(shots, "settings-relay.png") });
    await page.getByTestId("server-save").click();
    await fake.until(() => shellCalls.find((c) => c.command === "set_server_config"), "set_server_config");
    const saved = shellCalls.find((c) => c.command === "set_server_config").args;
    assert(saved.server === "relay.test:4433" && saved.fingerprint === "ab".repeat(32), `saved ${JSON.stringify(saved)}`);
    await page.getByTestId("relay-editor").waitFor({ state: "detached" });
    await page.getByTestId("settings-about").click();
    await page.getByTestId("quit").click();
    await page.getByTestId("confirm").getByRole("button", { name: "Quit" }).click();
    await fake.until(() => shellCalls.some((c) => c.command === "app_action" && c.args.action.cmd === "quit"), "quit");
    await page.keyboard.press("Escape");
    await page.getByTestId("settings").waitFor({ state: "detached" });
    // The next case starts from settings.
    await page.getByTestId("settings-button").click();
    await page.getByTestId("settings").waitFor();
  });

  await check("tab shortcuts move between tabs, and a closed tab reopens", async () => {
    await page.keyboard.press("Control+Digit1");
    await page.getByTestId("connect-card").waitFor();
    await page.keyboard.press("Control+Digit2");
    await page.locator('[data-testid="session"][data-state="closed"]').waitFor();
    await page.keyboard.press("Control+KeyW");
    await page.getByTestId("terminal").waitFor();
    assert((await page.getByTestId("session-tab").count()) === 1, "one tab left");
    // In the live terminal the same keys belong to the remote program.
    await page.keyboard.press("Control+KeyW");
    await fake.until(() => fake.texts.some((m) => m.cmd === "terminalInput" && m.data === "\x17"), "Ctrl+W sent to the terminal");
    assert((await page.getByTestId("session-tab").count()) === 1, "the terminal tab stays");
    await page.locator(".home-tab").click();
    fake.handlers.connect = () => ({ ok: { sid: 41, resume: null, hostKey: null, safety: null, hostName: "render-box", hostOs: "Linux" } });
    await page.keyboard.press("Control+Shift+KeyT");
    const again = await fake.until(() => fake.texts.filter((m) => m.cmd === "connect" && m.code === "987654")[1], "the reopened connection");
    assert(again.settings.fps === 30, "with the closed tab's settings");
    await page.locator('[data-testid="session"]').waitFor();
  });

  await check("with picture enhancement the picture is upscaled on the GPU to the drawing area", async () => {
    await page.close();
    const gpu = await openPage("medium");
    await gpu.goto(addr);
    await gpu.getByTestId("relay-pill").getByText("Online").waitFor();
    let gch = 0;
    fake.handlers.connect = (msg) => {
      gch = msg.ch;
      return { ok: { sid: 31, resume: null, hostKey: null, safety: null, hostName: "gpu-box", hostOs: "Linux" } };
    };
    await gpu.locator("#code").fill("135790");
    await gpu.getByTestId("connect").click();
    await gpu.getByTestId("session").waitFor();
    fake.event(gch, { type: "hello", hostname: "gpu-box", platform: "linux", codecs: ["h264"], displays: [], current: 0, shown: [0] });
    let seq = 500;
    answerKeyframes(gch, 31, () => seq++);
    for (const f of clip) {
      fake.media(gch, { seq: seq++, key: f.key, width: 320, height: 240 }, f.au);
      await new Promise((r) => setTimeout(r, 33));
    }
    const width = await gpu.waitForFunction(() => {
      const w = document.querySelector("canvas.remote-canvas")?.width ?? 0;
      return w > 320 ? w : 0;
    });
    const canvasWidth = await width.jsonValue();
    assert(await showsQuadrants(gpu.locator("canvas.remote-canvas")), `the four quadrants, upright, at ${canvasWidth} pixels wide`);
    const worker = gpu.workers().find((w) => w.url().includes("console-worker"));
    const rendered = await worker.evaluate(() => self.corvaneEnhancer.rendered);
    assert(rendered > 0, "pictures drawn through WebGL2");
    await gpu.screenshot({ path: join(shots, "session-enhanced.png") });
  });
  await check("a remote app session lists the host's windows and shows the chosen one once its picture arrives", async () => {
    const gpu = browser.contexts()[0]?.pages().find((p) => !p.isClosed()) ?? (await openPage());
    let ach = 0;
    fake.handlers.connect = (msg) => {
      ach = msg.ch;
      return { ok: { sid: 51, resume: null, hostKey: null, safety: null, hostName: "win-box", hostOs: "Windows 11" } };
    };
    await gpu.locator(".home-tab").click();
    await gpu.getByRole("radio", { name: "Remote app" }).click();
    await gpu.locator("#code").fill("112233");
    await gpu.getByTestId("connect").click();
    const connect = await fake.until(() => fake.texts.find((m) => m.cmd === "connect" && m.code === "112233"), "the application connect");
    assert(connect.application === true && connect.audio === false, `application connect ${JSON.stringify(connect)}`);
    fake.event(ach, { type: "hello", hostname: "win-box", platform: "windows", codecs: ["h264"], maxStreams: 1 });
    const picker = gpu.getByTestId("app-picker");
    await picker.getByText("Loading the window list…").waitFor();
    fake.event(ach, { type: "applications", state: "list", windows: [
      { id: 7, title: "<i>Invoice</i> - Editor", width: 320, height: 240 },
      { id: 9, title: "Calculator", width: 200, height: 300 },
    ] });
    await picker.getByPlaceholder("Search windows").fill("edit");
    await picker.getByText("<i>Invoice</i> - Editor").waitFor();
    assert((await picker.getByTestId("app-row").count()) === 1, "the search keeps one window");
    await gpu.screenshot({ path: join(shots, "app-picker.png") });
    await picker.getByPlaceholder("Search windows").press("Enter");
    await fake.until(() => fake.texts.find((m) => m.cmd === "application" && m.sid === 51 && m.window === 7), "the chosen window");
    fake.event(ach, { type: "applications", state: "active", windows: [{ id: 7, title: "<i>Invoice</i> - Editor", width: 320, height: 240 }], firstSeq: 900 });
    await gpu.getByText("Starting the window…").waitFor();
    await fake.until(() => fake.texts.find((m) => m.cmd === "view" && m.sid === 51), "the view of the window");
    let seq = 900;
    answerKeyframes(ach, 51, () => seq++);
    for (const f of clip.slice(0, 5)) {
      fake.media(ach, { seq: seq++, key: f.key, width: 320, height: 240 }, f.au);
      await new Promise((r) => setTimeout(r, 33));
    }
    await gpu.getByText("Starting the window…").waitFor({ state: "detached" });
  });

  await check("two sessions make a grid of their pictures; the window's buttons reach the shell and closing asks first", async () => {
    const gpu = browser.contexts()[0]?.pages().find((p) => !p.isClosed());
    await gpu.getByTestId("grid-tab").getByText("2").waitFor();
    // Dragging the first tab past half of its neighbour swaps them; a press without a drag shows the tab.
    const tabNames = () => gpu.locator("[data-testid=session-tab] .tab-title").allTextContents();
    // A host's name is shown with its direction isolated.
    const gpuBox = "\u2068gpu-box\u2069";
    assert(JSON.stringify(await tabNames()) === JSON.stringify([gpuBox, "<i>Invoice</i> - Editor"]), `tabs ${await tabNames()}`);
    const first = await gpu.getByTestId("session-tab").first().boundingBox();
    const second = await gpu.getByTestId("session-tab").nth(1).boundingBox();
    await gpu.mouse.move(first.x + first.width / 2, first.y + first.height / 2);
    await gpu.mouse.down();
    await gpu.mouse.move(first.x + first.width / 2 + second.width / 2 + 10, first.y + first.height / 2, { steps: 8 });
    await gpu.mouse.up();
    assert(JSON.stringify(await tabNames()) === JSON.stringify(["<i>Invoice</i> - Editor", gpuBox]), `tabs after the drag ${await tabNames()}`);
    const shownTitle = () => gpu.getByTestId("session-toolbar").locator(".session-title").textContent();
    assert((await shownTitle()).startsWith("<i>Invoice</i> - Editor"), `the drag showed no other tab: ${await shownTitle()}`);
    const moved = await gpu.getByTestId("session-tab").nth(1).boundingBox();
    await gpu.mouse.move(moved.x + moved.width / 2, moved.y + moved.height / 2);
    await gpu.mouse.down();
    await gpu.mouse.move(moved.x - moved.width, moved.y + moved.height / 2, { steps: 8 });
    await gpu.mouse.up();
    assert(JSON.stringify(await tabNames()) === JSON.stringify([gpuBox, "<i>Invoice</i> - Editor"]), `tabs dragged back ${await tabNames()}`);
    await gpu.getByTestId("grid-tab").click();
    const tiles = gpu.getByTestId("grid-tile");
    await gpu.getByText("2 devices · Click a screen to take control").waitFor();
    assert((await tiles.count()) === 2, "a tile per session");
    assert((await gpu.locator(".grid-tiles").getAttribute("data-columns")) === "2", "three tiles in two columns");
    // The desktop session's picture is drawn again in its tile.
    assert(await showsQuadrants(tiles.first().locator("canvas.remote-canvas")), "the first tile shows the four quadrants");
    await gpu.screenshot({ path: join(shots, "grid.png") });
    await tiles.first().getByRole("button", { name: "Take control" }).click();
    await gpu.locator('[data-testid="session"][data-state="live"]').waitFor();
    // In full screen the toolbar's title switches between the tabs, and full screen stays on.
    await gpu.getByTestId("fullscreen-button").click();
    await gpu.getByTestId("titlebar").waitFor({ state: "detached" });
    await gpu.mouse.move(550, 300);
    await gpu.mouse.move(550, 2);
    await gpu.getByTestId("sessions-button").click();
    assert((await gpu.getByTestId("switch-row").count()) === 2, "a row per tab");
    await gpu.getByTestId("switch-row").nth(1).click();
    await gpu.getByTestId("sessions-button").getByText("win-box").waitFor();
    assert((await gpu.getByTestId("titlebar").count()) === 0, "still in full screen");
    await gpu.mouse.move(550, 2);
    await gpu.getByTestId("fullscreen-button").click();
    await gpu.getByTestId("titlebar").waitFor();
    await gpu.getByTestId("grid-tab").click();
    await tiles.nth(1).getByTestId("grid-close").click();
    await fake.until(() => fake.texts.find((m) => m.cmd === "disconnect" && m.sid === 51), "the closed tile's disconnect");
    assert((await tiles.count()) === 1, "one tile left, the grid still shown");
    await gpu.getByTestId("win-minimize").click();
    await fake.until(() => shellCalls.find((c) => c.command === "shell:window.minimize"), "minimize");
    await gpu.getByTestId("win-maximize").click();
    await fake.until(() => shellCalls.find((c) => c.command === "shell:window.toggle_maximize"), "maximize");
    await gpu.getByTestId("win-close").click();
    const dialog = gpu.getByTestId("confirm");
    await dialog.getByText("Close the window?").waitFor();
    await dialog.getByText(/^1 remote connection will be disconnected/).waitFor();
    await dialog.getByRole("button", { name: "Cancel" }).click();
    assert(!shellCalls.some((c) => c.command === "shell:window.destroy"), "the window stays");
    await gpu.getByTestId("grid-add").click();
    await gpu.getByTestId("connect-card").waitFor();
  });

  await check("web mode: sign-in with a second factor, the portal's fleet and the console socket beside the page", async () => {
    const web = new FakeConsole();
    web.handlers.connect = () => ({ ok: { sid: 77, resume: null, hostKey: null, safety: null, hostName: "recepcao-01", hostOs: "Windows" } });
    const admin = { id: 1, username: "ana", displayName: "Ana Souza", email: "", role: "technician", active: true, require2fa: true, totpEnabled: false,
      permissions: { canControl: true, canFileTransfer: true, canTerminal: false, canManageDevices: false, canViewAllSessions: false, canTerminateSessions: false, canManageUsers: false },
      allowedGroups: [], lastLoginAt: 0, backupCodesRemaining: 0 };
    const calls = [];
    let signedIn = false;
    const device = { id: 3, code: "899153", codeFormatted: "899 153", name: "Recepção 01", academyName: "<b>Academia Forte</b>", groupName: "Sul",
      cnpj: "12.345.678/0001-90", crmCode: "450", machineRole: "Recepção", notes: "", online: true, liveTransport: "quic", lastTransport: null,
      liveName: null, liveOs: "Windows 11", lastOs: null, onlineSecs: 3725, liveIp: "10.0.0.8", lastSeenAt: null };
    const api = (method, path, body, headers) => {
      calls.push({ method, path, body, json: headers["content-type"] });
      if (path === "/api/auth/me") return [200, signedIn ? { authenticated: true, authEnabled: true, user: admin } : { authenticated: false, authEnabled: true, user: null }];
      if (path === "/api/auth/login") return body.password === "segredo" ? [200, { requires2fa: true, challengeToken: "ch-1", displayName: "Ana Souza" }] : [401, { error: "Usuário ou senha inválidos" }];
      if (path === "/api/auth/login/2fa") {
        signedIn = body.code === "123456";
        return signedIn ? [200, { authenticated: true, user: admin }] : [200, { authenticated: false }];
      }
      if (path === "/api/fleet") return [200, { kpis: { totalOnlineHosts: 3, onlineCatalogDevices: 1, totalCatalogDevices: 2, activeSessions: 0, quicHosts: 2, wssHosts: 1 },
        relayConnected: true, sessions: [], devices: [device], unregisteredHosts: [], groups: ["Sul"] }];
      if (path === "/api/auth/2fa/setup") return [200, { qrSvg: '<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><rect width="10" height="10"/></svg>', secret: "JBSWY3DPEHPK3PXP" }];
      return [404, {}];
    };
    const server = await serveDist(api);
    await web.start(server, "/ws");
    const wpage = await browser.newPage({ viewport: { width: 1200, height: 800 } });
    try {
      await wpage.goto(`http://127.0.0.1:${server.address().port}/?crm=450`);
      const login = wpage.getByTestId("portal-login");
      await login.getByText("Painel de Acesso Remoto Profissional").waitFor();
      await login.getByLabel("Senha").fill("errada");
      await login.getByRole("button", { name: "Entrar no Vantorel Central" }).click();
      await login.getByText("Usuário ou senha inválidos").waitFor();
      await login.getByLabel("Senha").fill("segredo");
      await login.getByRole("button", { name: "Entrar no Vantorel Central" }).click();
      await login.getByText("Olá, Ana Souza.", { exact: false }).waitFor();
      await login.getByLabel("Código 2FA ou Código de Recuperação").fill("123456");
      await login.getByRole("button", { name: "Verificar e Entrar" }).click();
      // A second factor the account must have but doesn't: the security dialog opens and can't be closed.
      const dialog = wpage.getByTestId("security-dialog");
      await dialog.getByText("Configuração Obrigatória de 2FA:").waitFor();
      assert((await dialog.getByRole("button", { name: "Fechar" }).count()) === 0, "no way to close it");
      await dialog.getByRole("button", { name: "Configurar 2FA Agora" }).click();
      const qr = dialog.getByTestId("qr");
      await qr.waitFor();
      assert((await qr.getAttribute("src")).startsWith("data:image/svg+xml"), "the QR code is an image");
      assert((await dialog.locator("svg").count()) === 0, "no SVG markup in the page");
      await wpage.screenshot({ path: join(shots, "portal-2fa.png") });
      assert(calls.every((c) => c.json === "application/json"), "JSON requests");
      const login2fa = calls.find((c) => c.path === "/api/auth/login/2fa");
      assert(login2fa.body.challengeToken === "ch-1" && login2fa.body.code === "123456", "the challenge token goes back");
    } finally {
      await wpage.close();
    }
    // Signed in with the second factor set up: the fleet panel, the catalogue filtered by the page's crm parameter, and a connection.
    admin.totpEnabled = true;
    const page2 = await browser.newPage({ viewport: { width: 1200, height: 800 } });
    try {
      await page2.goto(`http://127.0.0.1:${server.address().port}/?crm=450`);
      const panel = page2.getByTestId("connections-panel");
      await panel.getByText("Relay ao vivo", { exact: false }).waitFor();
      await page2.getByTestId("catalogue").getByText("<b>Academia Forte</b>").waitFor();
      assert((await page2.getByTestId("catalogue").locator("b").count()) === 0, "a server's text is shown as text");
      await page2.getByTestId("catalogue").getByText("Há 1h 02m · 10.0.0.8").waitFor();
      await page2.screenshot({ path: join(shots, "portal-connections.png") });
      await panel.getByRole("textbox", { name: "Código" }).fill("89915");
      await panel.getByRole("button", { name: "Conectar Agora" }).click();
      await panel.getByText("Informe um código QB válido de 6 dígitos para conexão rápida.").waitFor();
      await page2.getByTestId("catalogue-row").getByRole("button", { name: "Conectar" }).click();
      const connect = await web.until(() => web.texts.find((m) => m.cmd === "connect"), "the connect over the page's socket");
      assert(connect.code === "899153" && !connect.viewOnly, `connect ${JSON.stringify(connect)}`);
      await page2.getByTestId("session").waitFor();
    } finally {
      await page2.close();
      await web.stop();
      server.close();
    }
  });

  await check("a long host name, cut, stays inside its tab beside its neighbour", async () => {
    const tabs = await openPage();
    try {
      await tabs.goto(addr);
      await tabs.getByTestId("relay-pill").getByText("Online").waitFor();
      const names = { "246810": "\u202E" + "W".repeat(200), "369258": "short-box" };
      let next = 60;
      fake.handlers.connect = (msg) => ({ ok: { sid: ++next, resume: null, hostKey: null, safety: null, hostName: names[msg.code], hostOs: "Linux" } });
      for (const [i, code] of Object.keys(names).entries()) {
        await tabs.locator(".home-tab").click();
        await tabs.locator("#code").fill(code);
        await tabs.getByTestId("connect").click();
        await tabs.getByTestId("session-tab").nth(i).waitFor();
      }
      await tabs.getByTestId("session-tab").nth(0).locator(".tab-title").getByText("W".repeat(62), { exact: false }).waitFor();
      const boxes = await tabs.evaluate(() =>
        [...document.querySelectorAll("[data-testid=session-tab]")].map((tab) => {
          const edges = (el) => {
            const r = el.getBoundingClientRect();
            return [Math.round(r.left), Math.round(r.right)];
          };
          return { tab: edges(tab), title: edges(tab.querySelector(".tab-title")), close: edges(tab.querySelector(".tab-close")) };
        }),
      );
      await tabs.screenshot({ path: join(shots, "long-tab-name.png"), clip: { x: 0, y: 0, width: 1100, height: 48 } });
      const inside = (inner, outer) => inner[0] >= outer[0] && inner[1] <= outer[1];
      for (const b of boxes) assert(inside(b.title, b.tab) && inside(b.close, b.tab), `a tab's label and close button inside it: ${JSON.stringify(boxes)}`);
      assert(boxes[0].tab[1] <= boxes[1].tab[0], `the tabs side by side: ${JSON.stringify(boxes)}`);
    } finally {
      await tabs.close();
    }
  });
} finally {
  await browser.close();
  await fake.stop();
  http.close();
  rmSync(work, { recursive: true, force: true });
}

const failed = results.filter(([, e]) => e).length;
console.log(`${results.length - failed} passed, ${failed} failed`);
writeFileSync(join(shots, "results.txt"), results.map(([n, e]) => `${e ? "FAIL" : "ok"} ${n}`).join("\n") + "\n");
process.exit(failed ? 1 : 0);
