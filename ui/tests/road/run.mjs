// The whole road in Chromium: the test relay, the demo's host on the
// synthetic display world (its own process) with a PulseAudio server of its
// own and the loopback microphone system in place of a USB/IP driver, a
// second demo host showing an X display of its own with a terminal
// window on it (as `scripts/run` starts one), and the real `corvane` with
// its shell, console and page on an Xvfb display. Playwright drives the main
// window as a person would: connects by the host's code with its pairing
// code, sees the host's picture on the canvas (compared with the pattern the
// synthetic display draws), hears a tone played on the host (the page's
// audio output analysed in the page), turns the page's microphone on and
// finds the tone of Chromium's fake microphone in what the host's virtual
// USB microphone gives at 48 kHz, types, shares clipboard text and pictures
// both ways with the host's own X display, chats, lists, uploads and
// downloads files, opens a terminal tab and runs `echo`, and finally types a
// command into the second host's terminal window, whose shell runs it and
// whose picture shows it, and holds a key there that repeats. A screenshot of each screen goes into the given
// folder. Usage:
//   node tests/road/run.mjs <corvane> <corvane-test-relay> <corvane-demo> <dist folder> <screens folder>
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { chromium } from "playwright-core";
import { readPng } from "../page/png.mjs";
import { attachMainWindow, LocalRoad, waitFor } from "../../tools/local-road.mjs";

const [program, relayBinary, demoBinary, distArg, shotsArg] = process.argv.slice(2);
if (!program || !relayBinary || !demoBinary || !distArg || !shotsArg) {
  console.error("usage: node tests/road/run.mjs <corvane> <corvane-test-relay> <corvane-demo> <dist folder> <screens folder>");
  process.exit(2);
}
const shots = resolve(shotsArg);
mkdirSync(shots, { recursive: true });
const road = new LocalRoad();
// The host's one display.
const W = 640;
const H = 360;

// The synthetic display's picture away from its counter blocks: blue grows
// from left to right, green falls from top to bottom (red moves with the
// frame number and is left out).
function expectedBlueGreen(x, y) {
  return [32 + Math.floor((x * 191) / (W - 1)), 224 - Math.floor((y * 191) / (H - 1))];
}

// Whether a screenshot of the canvas shows the host's picture: the canvas
// keeps the picture's aspect, so display points map by its size.
function showsThePattern(png) {
  const points = [];
  for (const fx of [0.3, 0.5, 0.9]) for (const fy of [0.2, 0.5, 0.9]) points.push([Math.round(fx * (W - 1)), Math.round(fy * (H - 1))]);
  return points.every(([x, y]) => {
    const [r, g, b] = png.pixel(Math.round((x / W) * png.width), Math.round((y / H) * png.height));
    const [wantB, wantG] = expectedBlueGreen(x, y);
    return Math.abs(b - wantB) <= 24 && Math.abs(g - wantG) <= 24 && r >= 40;
  });
}

// The frame number in the counter blocks (16 blocks of 8 × 8, bit 15 first).
function frameCounter(png) {
  const s = png.width / W;
  let n = 0;
  for (let bit = 0; bit < 16; bit++) {
    const [r, g, b] = png.pixel(Math.round((bit * 8 + 4) * s), Math.round(4 * s));
    n = (n << 1) | ((r + g + b) / 3 >= 128 ? 1 : 0);
  }
  return n;
}

// How many pixels of two screenshots of one size differ clearly.
function changedPixels(a, b) {
  let n = 0;
  for (let y = 0; y < a.height; y += 1) {
    for (let x = 0; x < a.width; x += 1) {
      const p = a.pixel(x, y);
      const q = b.pixel(x, y);
      if (Math.max(Math.abs(p[0] - q[0]), Math.abs(p[1] - q[1]), Math.abs(p[2] - q[2])) > 60) n += 1;
    }
  }
  return n;
}

// The tone Chromium's fake microphone plays (a WAV file it loops), and
// where the host's loopback microphone system writes what its virtual
// microphone gives (16-bit mono samples at 48 kHz).
const MIC_HZ = 750;
const MIC_RATE = 48_000;
const micTone = join(road.dirs.tmp, "mic-tone.wav");
const micSamples = join(road.sandbox, "host-mic.raw");

function writeToneWav(path, hz, seconds) {
  const n = MIC_RATE * seconds;
  const wav = Buffer.alloc(44 + 2 * n);
  wav.write("RIFF", 0);
  wav.writeUInt32LE(36 + 2 * n, 4);
  wav.write("WAVEfmt ", 8);
  wav.writeUInt32LE(16, 16);
  wav.writeUInt16LE(1, 20); // PCM
  wav.writeUInt16LE(1, 22); // mono
  wav.writeUInt32LE(MIC_RATE, 24);
  wav.writeUInt32LE(2 * MIC_RATE, 28);
  wav.writeUInt16LE(2, 32);
  wav.writeUInt16LE(16, 34);
  wav.write("data", 36);
  wav.writeUInt32LE(2 * n, 40);
  // Whole periods, so that the loop joins without a click.
  for (let i = 0; i < n; i++) wav.writeInt16LE(Math.round(0.5 * 32767 * Math.sin((2 * Math.PI * hz * i) / MIC_RATE)), 44 + 2 * i);
  writeFileSync(path, wav);
}

// The last quarter second the host's virtual microphone gave: its level,
// and the share of its energy at `hz` (Goertzel at 48 kHz; about 1 for a
// clean tone, near 0 for silence, noise or another frequency).
function micHeard(hz) {
  const n = MIC_RATE / 4;
  if (!existsSync(micSamples)) return { samples: 0, rms: 0, share: 0 };
  const bytes = readFileSync(micSamples);
  const total = Math.floor(bytes.length / 2);
  if (total < n) return { samples: total, rms: 0, share: 0 };
  const w = (2 * Math.PI * hz) / MIC_RATE;
  let s1 = 0;
  let s2 = 0;
  let energy = 0;
  for (let i = total - n; i < total; i++) {
    const x = bytes.readInt16LE(2 * i) / 32768;
    energy += x * x;
    const s0 = x + 2 * Math.cos(w) * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const power = s1 * s1 + s2 * s2 - 2 * Math.cos(w) * s1 * s2;
  return { samples: total, rms: Math.sqrt(energy / n), share: energy > 0 ? (2 * power) / (n * energy) : 0 };
}

// The host's home folder, which its file manager opens first: names and
// sizes the drawer must show (folders first, then by name; sizes as the
// page writes them).
const hostHome = join(road.sandbox, "host-home");
const homeFiles = { "notes.txt": 1536, "Readme.md": 12, "photos/cat.png": 2048, "photos/trip/.keep": 0 };
const homeRows = [["DIR photos", "—"], ["ARQ notes.txt", "1.50 KiB"], ["ARQ Readme.md", "12 B"]];
const photoRows = [["DIR trip", "—"], ["ARQ cat.png", "2.00 KiB"]];

function prepareHostHome() {
  for (const [name, size] of Object.entries(homeFiles)) {
    const path = join(hostHome, name);
    mkdirSync(dirname(path), { recursive: true });
    writeFileSync(path, Buffer.alloc(size, 0x61));
  }
}

async function main() {
  await road.startRelay(relayBinary);
  const pulse = await road.startPulse();
  prepareHostHome();
  // The host's clipboard is the CLIPBOARD selection of an X display of its own.
  const hostDisplay = await road.startXvfb("320x200x24");
  // Chat reaches the host's log at debug only. Its dock imports the
  // virtual microphone through the loopback microphone system.
  const host = await road.startHost(demoBinary, {
    size: `${W}x${H}`,
    env: {
      HOME: hostHome,
      DISPLAY: hostDisplay,
      CORVANE_LOG: "info,ngtcp2=warn,corvane_lib::host::session=debug",
      CORVANE_DOCK_LOOPBACK_MIC: micSamples,
    },
  });
  // The second host, on an X display of its own with a terminal window
  // whose shell starts in `typedDir`.
  const typedDir = join(road.sandbox, "typed");
  mkdirSync(typedDir);
  const xDisplay = await road.startXvfb("960x540x24");
  const terminal = road.startTerminal(xDisplay, "100x28+0+0", { cwd: typedDir });
  const xHost = await road.startHost(demoBinary, { xDisplay, code: "135790" });
  road.installProgram(program, distArg);
  const display = await road.startXvfb("1600x1000x24");
  writeToneWav(micTone, MIC_HZ, 2);
  road.startProgram(
    display,
    "--remote-debugging-port=0 --remote-debugging-address=127.0.0.1 --use-fake-device-for-media-stream " +
      `--use-fake-ui-for-media-stream --use-file-for-fake-audio-capture=${micTone}`,
  );
  const { browser, page } = await attachMainWindow(chromium, await road.debuggingPort());
  await page.waitForLoadState("load");
  // Taps what the page plays: every node connected to an audio context's
  // output is also connected to an analyser of its own.
  await page.evaluate(() => {
    const connect = AudioNode.prototype.connect;
    window.__soundTaps = [];
    AudioNode.prototype.connect = function (target, ...rest) {
      if (target instanceof AudioDestinationNode) {
        const analyser = this.context.createAnalyser();
        analyser.fftSize = 8192;
        analyser.smoothingTimeConstant = 0;
        connect.call(this, analyser);
        window.__soundTaps.push(analyser);
      }
      return connect.call(this, target, ...rest);
    };
  });

  const failures = [];
  // Each step needs the ones before it: after a failure the rest are skipped.
  const check = async (name, body) => {
    if (failures.length) {
      console.log(`skipped  ${name}`);
      return;
    }
    try {
      await body();
      console.log(`ok  ${name}`);
    } catch (e) {
      console.log(`FAILED  ${name}: ${e?.message ?? e}`);
      failures.push(name);
      await page.screenshot({ path: join(shots, `failed-${failures.length}.png`) }).catch(() => {});
    }
  };
  // Another program of `disp` copies `bytes` as `type` (xclip serves it in
  // the foreground until something else is copied there); resolves once
  // the display's clipboard offers it.
  const copyOn = async (disp, bytes, type = "UTF8_STRING") => {
    const xclip = road.spawnChild("/usr/bin/xclip", ["-quiet", "-display", disp, "-selection", "clipboard", "-t", type, "-i"], {
      stdio: ["pipe", "ignore", "ignore"],
    });
    xclip.stdin.end(bytes);
    const offered = () =>
      spawnSync("/usr/bin/xclip", ["-display", disp, "-selection", "clipboard", "-o", "-t", type], { timeout: 10_000 }).stdout ?? Buffer.alloc(0);
    await waitFor(`${disp}'s clipboard to offer the copied ${type}`, () => offered().equals(Buffer.from(bytes)), 15_000);
  };
  // A picture's PNG bytes: a clipboard that holds no text.
  const onePixelPng = Buffer.from(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC",
    "base64",
  );
  const said = (h, text) => waitFor(`the host to log ${JSON.stringify(text)}`, () => h.log.includes(text), 30_000);
  const hostSaid = (text) => said(host, text);
  // From the home screen: connects a desktop session to `h` by its code,
  // answering the pairing question when the host asks it.
  const connectDesktop = async (h) => {
    await page.locator("#code").fill(h.code);
    await page.getByTestId("connect").click();
    // A new controller: the host asks for its pairing code, which the page
    // asks of the person.
    const pairing = page.locator("#pairing");
    const live = page.locator('[data-testid="session"][data-state="live"]');
    await waitFor("the pairing question or the live session", async () => (await pairing.isVisible()) || (await live.isVisible()), 30_000);
    if (await pairing.isVisible()) {
      await page.screenshot({ path: join(shots, "road-pairing.png") });
      await pairing.fill(h.pairing);
      await page.getByTestId("connect").click();
    }
    await live.waitFor({ timeout: 30_000 });
    await said(h, "admitted a controller");
  };

  await check("the page's console reaches the relay", async () => {
    await waitFor("the connect button", () => page.getByTestId("connect").isEnabled());
    await page.screenshot({ path: join(shots, "road-home.png") });
  });

  await check("connecting by the host's code with its pairing code opens a live session", () => connectDesktop(host));

  await check("the canvas shows the host's picture", async () => {
    const canvas = page.locator("canvas.remote-canvas");
    let png = null;
    await waitFor("the pattern on the canvas", async () => {
      png = readPng(await canvas.screenshot());
      return showsThePattern(png);
    }, 30_000);
    const first = frameCounter(png);
    // The picture moves: a later screenshot carries a later frame number.
    await waitFor("a later frame", async () => frameCounter(readPng(await canvas.screenshot())) > first, 10_000);
    await page.screenshot({ path: join(shots, "road-session.png") });
  });

  await check("a tone played on the host sounds in the page", async () => {
    if (!pulse) throw new Error("pulseaudio isn't installed (scripts/bootstrap installs it)");
    const player = road.playTone(1000, 30);
    try {
      // The strongest frequency of what the page plays, and its level.
      const peak = () =>
        page.evaluate(() => {
          let best = { hz: 0, db: -Infinity };
          for (const a of window.__soundTaps ?? []) {
            const bins = new Float32Array(a.frequencyBinCount);
            a.getFloatFrequencyData(bins);
            for (let i = 1; i < bins.length; i++) {
              if (bins[i] > best.db) best = { hz: (i * a.context.sampleRate) / a.fftSize, db: bins[i] };
            }
          }
          return best;
        });
      let heard = null;
      await waitFor("the tone in the page's audio output", async () => {
        heard = await peak();
        return Math.abs(heard.hz - 1000) <= 12 && heard.db > -40;
      }, 30_000).catch((e) => {
        throw new Error(`${e.message} (loudest: ${heard?.hz?.toFixed(1)} Hz at ${heard?.db?.toFixed(1)} dB)`);
      });
      await hostSaid("audio capture opened");
    } finally {
      player.kill("SIGKILL");
    }
  });

  await check("the page's microphone reaches the host's virtual microphone as the tone Chromium's fake device plays", async () => {
    await page.getByTestId("mic-button").click();
    await page.getByTestId("mic-switch").click();
    let heard = null;
    await waitFor("the tone in the host's virtual microphone", () => {
      heard = micHeard(MIC_HZ);
      return heard.share > 0.8 && heard.rms > 0.01;
    }, 60_000).catch(async (e) => {
      const line = await page.getByTestId("mic-line").textContent().catch(() => "?");
      throw new Error(
        `${e.message} (${heard.samples} samples; the last 0.25 s at ${heard.rms.toFixed(4)} rms, ${heard.share.toFixed(3)} of it at ${MIC_HZ} Hz; the page says ${JSON.stringify(line)})`,
      );
    });
    // Another frequency has no part in it.
    const other = micHeard(MIC_HZ * 1.5);
    if (other.share > 0.1) throw new Error(`${other.share.toFixed(3)} of the sound is at ${MIC_HZ * 1.5} Hz`);
    await hostSaid("the virtual microphone is open");
    await page.waitForFunction(() => document.querySelector('[data-testid="mic-line"]')?.textContent?.startsWith("Sending."));
    await page.screenshot({ path: join(shots, "road-mic.png") });
    // Turned off, the host's microphone thread stops (the device stays plugged while the session lasts).
    await page.getByTestId("mic-switch").click();
    await hostSaid("the controller's microphone is off");
    await page.getByTestId("mic-button").click();
  });

  await check("typing on the picture reaches the host's input", async () => {
    await page.getByTestId("remote-screen").click();
    await page.keyboard.type("road");
    await hostSaid("input injector got:");
  });

  await check("text copied on the host appears on the page's clipboard, and the page's text reaches the host's", async () => {
    await page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
    // Another program of the host's desktop copies; xclip serves it in the foreground until the road ends.
    const copied = "copied on the host — ok";
    const xclip = road.spawnChild("/usr/bin/xclip", ["-quiet", "-display", hostDisplay, "-selection", "clipboard", "-i"], { stdio: ["pipe", "ignore", "ignore"] });
    xclip.stdin.end(copied);
    const pageClipboard = () => page.evaluate(() => navigator.clipboard.readText().catch((e) => `<${e}>`));
    let seen = "";
    await waitFor("the host's text on the page's clipboard", async () => (seen = await pageClipboard()) === copied, 30_000).catch((e) => {
      throw new Error(`${e.message} (the page's clipboard holds ${JSON.stringify(seen)})`);
    });
    const pasted = "from the page 42";
    await page.evaluate((t) => navigator.clipboard.writeText(t), pasted);
    const hostClipboard = () =>
      spawnSync("/usr/bin/xclip", ["-display", hostDisplay, "-selection", "clipboard", "-o", "-t", "UTF8_STRING"], { timeout: 10_000 }).stdout?.toString() ?? "";
    await waitFor("the page's text on the host's clipboard", async () => (seen = hostClipboard()) === pasted, 30_000).catch((e) => {
      throw new Error(`${e.message} (the host's clipboard holds ${JSON.stringify(seen)})`);
    });
  });

  // Clipboard pictures, drawn the same way in the page and here: opaque, of
  // sides that differ, so a swap or a shift shows.
  const pictures = {
    host: { width: 48, height: 20, seed: 1 },
    page: { width: 30, height: 44, seed: 7 },
  };
  const pictureAt = (p, x, y) => [(x * 5 + p.seed * 40) & 255, (y * 11 + p.seed) & 255, ((x + y) * 3 + p.seed * 9) & 255];
  // PNG bytes of a picture as the page's canvas encodes them (base64).
  const drawnInThePage = (p) =>
    page.evaluate(async ({ p, at }) => {
      const pixelAt = new Function("p", "x", "y", `return (${at})(p, x, y);`);
      const canvas = new OffscreenCanvas(p.width, p.height);
      const image = new ImageData(p.width, p.height);
      for (let y = 0; y < p.height; y++) {
        for (let x = 0; x < p.width; x++) {
          image.data.set([...pixelAt(p, x, y), 255], (y * p.width + x) * 4);
        }
      }
      canvas.getContext("2d").putImageData(image, 0, 0);
      const bytes = new Uint8Array(await (await canvas.convertToBlob({ type: "image/png" })).arrayBuffer());
      let text = "";
      for (let i = 0; i < bytes.length; i += 32768) text += String.fromCharCode(...bytes.subarray(i, i + 32768));
      return btoa(text);
    }, { p, at: pictureAt.toString() });
  // How a picture read back differs from the one drawn: "" when it doesn't.
  const differences = (p, width, height, pixel) => {
    if (width !== p.width || height !== p.height) return `${width} x ${height} instead of ${p.width} x ${p.height}`;
    let wrong = 0;
    let first = "";
    for (let y = 0; y < height; y++) {
      for (let x = 0; x < width; x++) {
        const got = pixel(x, y);
        const want = pictureAt(p, x, y);
        if (got.some((v, i) => Math.abs(v - want[i]) > 2)) {
          if (!wrong) first = ` (first at ${x},${y}: ${got} instead of ${want})`;
          wrong += 1;
        }
      }
    }
    return wrong ? `${wrong} pixels differ${first}` : "";
  };

  await check("a picture copied on the host appears on the page's clipboard", async () => {
    const png = Buffer.from(await drawnInThePage(pictures.host), "base64");
    const xclip = road.spawnChild("/usr/bin/xclip", ["-quiet", "-display", hostDisplay, "-selection", "clipboard", "-t", "image/png", "-i"], {
      stdio: ["pipe", "ignore", "ignore"],
    });
    xclip.stdin.end(png);
    // What the page's clipboard holds: the picture's size and pixels, or why not.
    const pageImage = () =>
      page.evaluate(async () => {
        try {
          const items = await navigator.clipboard.read();
          const item = items.find((i) => i.types.includes("image/png"));
          if (!item) return { why: `no image on the page's clipboard (${items.map((i) => i.types.join(",")).join(" ")})` };
          const bitmap = await createImageBitmap(await item.getType("image/png"));
          const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
          const g = canvas.getContext("2d");
          g.drawImage(bitmap, 0, 0);
          return { width: bitmap.width, height: bitmap.height, rgba: [...g.getImageData(0, 0, bitmap.width, bitmap.height).data] };
        } catch (e) {
          return { why: `${e}` };
        }
      });
    let seen = "";
    await waitFor("the host's picture on the page's clipboard", async () => {
      const got = await pageImage();
      if (got.why) seen = got.why;
      else seen = differences(pictures.host, got.width, got.height, (x, y) => got.rgba.slice((y * got.width + x) * 4, (y * got.width + x) * 4 + 3));
      return seen === "";
    }, 30_000).catch((e) => {
      throw new Error(`${e.message} (${seen})`);
    });
  });

  await check("a picture the page copies reaches the host's clipboard as image/png", async () => {
    const png = await drawnInThePage(pictures.page);
    await page.evaluate(async (base64) => {
      const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
      await navigator.clipboard.write([new ClipboardItem({ "image/png": new Blob([bytes], { type: "image/png" }) })]);
    }, png);
    let seen = "";
    await waitFor("the page's picture on the host's clipboard", async () => {
      const out = spawnSync("/usr/bin/xclip", ["-display", hostDisplay, "-selection", "clipboard", "-o", "-t", "image/png"], { timeout: 10_000 }).stdout;
      try {
        const got = readPng(out ?? Buffer.alloc(0));
        seen = differences(pictures.page, got.width, got.height, (x, y) => got.pixel(x, y));
      } catch (e) {
        seen = `the host's clipboard holds no picture it can read (${e.message}, ${out?.length ?? 0} bytes)`;
      }
      return seen === "";
    }, 30_000).catch((e) => {
      throw new Error(`${e.message} (${seen})`);
    });
  });

  await check("files copied on the host's X display reach the program's clipboard as the host offers them, and the host lives on", async () => {
    const uris = ["notes.txt", "Readme.md"].map((n) => `file://${join(hostHome, n)}`).join("\r\n");
    await copyOn(hostDisplay, `${uris}\r\n`, "text/uri-list");
    const hostEnded = () => host.process.exitCode !== null || host.process.signalCode !== null;
    // The program's own display is an X display, which takes no virtual
    // files: the offer arriving shows as the program giving up placing it.
    await waitFor("the program to try placing the host's files", () => hostEnded() || road.log.includes("can't put the peer's files on the clipboard"), 30_000);
    if (hostEnded()) throw new Error(`the host ended (${host.process.exitCode ?? host.process.signalCode}) after the copy`);
    await page.locator('[data-testid="session"][data-state="live"]').waitFor({ timeout: 5_000 });
  });

  await check("a chat message reaches the host", async () => {
    await page.getByTestId("chat-button").click();
    await page.getByPlaceholder("Type a message...").fill("hello from the road");
    await page.getByTestId("chat-drawer").getByRole("button", { name: "Send", exact: true }).click();
    await page.getByTestId("chat-drawer").getByText("hello from the road").waitFor();
    await hostSaid("chat message received from controller");
    await page.screenshot({ path: join(shots, "road-chat.png") });
    await page.getByTestId("chat-button").click();
  });

  await check("the file manager lists the host's folders", async () => {
    await page.getByTestId("files-button").click();
    const drawer = page.getByTestId("files-drawer");
    const shown = drawer.locator(".fs-bar input[readonly]");
    // Each row: its badge and name, and its size.
    const rows = () =>
      drawer.locator(".fs-row").evaluateAll((rs) => rs.map((r) => [r.querySelector(".fs-name").textContent.trim(), r.querySelector(".muted").textContent]));
    const showsFolder = async (path, want) => {
      await waitFor(`the drawer to show ${path}`, async () => (await shown.inputValue()) === path && (await rows()).length > 0, 15_000);
      const got = await rows();
      if (JSON.stringify(got) !== JSON.stringify(want)) throw new Error(`${path} shows ${JSON.stringify(got)}, not ${JSON.stringify(want)}`);
    };
    // It opens the host's home folder, offered beside the file system's root.
    await showsFolder(hostHome, homeRows);
    const chips = await drawer.locator(".chips .chip").allTextContents();
    if (!chips.includes("Pasta do Usuário") || !chips.includes("Disco (/)")) throw new Error(`the roots are ${JSON.stringify(chips)}`);
    await page.screenshot({ path: join(shots, "road-files.png") });
    await drawer.locator(".fs-name", { hasText: "photos" }).click();
    await showsFolder(join(hostHome, "photos"), photoRows);
    await page.screenshot({ path: join(shots, "road-files-folder.png") });
    // Up leads back to the home folder.
    await drawer.getByRole("button", { name: "↑ Up" }).click();
    await showsFolder(hostHome, homeRows);
    await page.getByTestId("files-button").click();
  });

  await check("the file manager uploads a file to the host and downloads it back, with progress", async () => {
    // Saved downloads and every progress text the drawer shows are recorded
    // in the page: a download is a blob the page hands to an anchor.
    await page.evaluate(() => {
      window.__saved = [];
      window.__progress = new Set();
      // The blobs behind object addresses (the page's policy keeps fetch
      // away from blob: addresses).
      const blobs = new Map();
      const createObjectURL = URL.createObjectURL;
      URL.createObjectURL = (blob) => {
        const url = createObjectURL(blob);
        blobs.set(url, blob);
        return url;
      };
      const click = HTMLAnchorElement.prototype.click;
      HTMLAnchorElement.prototype.click = function () {
        const blob = blobs.get(this.href);
        if (!this.download || !blob) return click.call(this);
        const name = this.download;
        void blob
          .arrayBuffer()
          .then((b) => {
            let text = "";
            const bytes = new Uint8Array(b);
            for (let i = 0; i < bytes.length; i += 32768) text += String.fromCharCode(...bytes.subarray(i, i + 32768));
            window.__saved.push({ name, base64: btoa(text) });
          });
      };
      new MutationObserver(() => {
        for (const t of document.querySelectorAll(".transfer")) window.__progress.add(t.textContent);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    const drawer = page.getByTestId("files-drawer");
    await page.getByTestId("files-button").click();
    await waitFor("the drawer to show the home folder", async () => (await drawer.locator(".fs-bar input[readonly]").inputValue()) === hostHome, 15_000);
    const bytes = Buffer.alloc(3 * 1024 * 1024 + 4321);
    for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 31 + (i >> 9)) & 0xff;
    const name = "road-upload.bin";
    await drawer.locator('input[type="file"]').setInputFiles({ name, mimeType: "application/octet-stream", buffer: bytes });
    const onHost = join(hostHome, name);
    await waitFor("the upload to finish on the host", async () => existsSync(onHost) && statSync(onHost).size === bytes.length, 60_000);
    if (!readFileSync(onHost).equals(bytes)) throw new Error("the uploaded file differs from the one sent");
    const leftovers = readdirSync(hostHome).filter((n) => n.includes(".qbpart-"));
    if (leftovers.length > 0) throw new Error(`part files were left behind: ${leftovers}`);
    // The listing is read again once the upload is done; the new row downloads it back.
    const row = drawer.locator(".fs-row", { has: page.locator(".fs-name", { hasText: name }) });
    await row.waitFor({ timeout: 15_000 });
    await row.getByRole("button", { name: "↓" }).click();
    await waitFor("the download to be saved", async () => (await page.evaluate(() => window.__saved.length)) > 0, 60_000);
    const saved = await page.evaluate(() => window.__saved[0]);
    if (saved.name !== name) throw new Error(`the download was saved as ${saved.name}`);
    if (!Buffer.from(saved.base64, "base64").equals(bytes)) throw new Error("the downloaded file differs from the uploaded one");
    await page.screenshot({ path: join(shots, "road-files-transfers.png") });
    const seen = await page.evaluate(() => [...window.__progress]);
    for (const arrow of ["↑", "↓"]) {
      const midway = seen.some((t) => t.startsWith(`${arrow} ${name}`) && /(^|[^0-9])([1-9]|[1-9][0-9])% \(/.test(t));
      if (!midway) throw new Error(`no progress was shown for ${arrow} ${name}: ${JSON.stringify(seen)}`);
    }
    await page.getByTestId("files-button").click();
  });

  await check("a terminal tab runs echo on the host", async () => {
    await page.locator(".home-tab").click();
    await page.getByRole("radio", { name: "Terminal" }).click();
    await page.locator("#code").fill(host.code);
    await page.getByTestId("connect").click();
    await page.locator('[data-testid="terminal"][data-term="open"]').waitFor({ timeout: 30_000 });
    await page.locator(".xterm-helper-textarea").focus();
    await page.keyboard.type("echo road-$((6*7))");
    await page.keyboard.press("Enter");
    await page.locator(".xterm-rows").getByText("road-42", { exact: true }).waitFor({ timeout: 15_000 });
    await page.screenshot({ path: join(shots, "road-terminal.png") });
  });

  await check("the home screen's Paste button reads this computer's clipboard, or says it can't", async () => {
    await page.locator(".home-tab").click();
    await page.getByRole("radio", { name: "Remote desktop" }).click();
    const paste = page.getByTestId("connect-card").getByRole("button", { name: "Paste", exact: true });
    const code = page.locator("#code");
    await code.fill("");
    await copyOn(display, onePixelPng, "image/png");
    await paste.click();
    await page.getByRole("alert").getByText("Can't read the clipboard. Use your keyboard shortcut to paste.").waitFor({ timeout: 15_000 });
    await copyOn(display, `code ${xHost.code}\n`);
    await paste.click();
    let seen = "";
    await waitFor("the pasted code", async () => (seen = await code.inputValue()).replace(/\D/g, "") === xHost.code, 15_000).catch((e) => {
      throw new Error(`${e.message} (the code field holds ${JSON.stringify(seen)})`);
    });
    await page.screenshot({ path: join(shots, "road-paste.png") });
  });

  await check("typing on an X display's picture reaches its terminal, and the picture shows it", async () => {
    if (!terminal) throw new Error("xterm isn't installed (scripts/bootstrap installs it)");
    await page.locator(".home-tab").click();
    await page.getByRole("radio", { name: "Remote desktop" }).click();
    await connectDesktop(xHost);
    const canvas = page.locator("canvas.remote-canvas");
    const shot = async () => readPng(await canvas.screenshot());
    // The pointer over the terminal window gives it the keyboard (the X
    // display has no window manager); then the picture settles.
    await page.getByTestId("remote-screen").click();
    let before = await shot();
    await waitFor("the host's picture to settle", async () => {
      const now = await shot();
      const still = changedPixels(before, now) === 0;
      before = now;
      return still;
    }, 30_000);
    await page.keyboard.type("touch road-typed");
    await page.keyboard.press("Enter");
    await waitFor("the terminal's shell to run what was typed", () => existsSync(join(typedDir, "road-typed")), 30_000);
    await waitFor("the typed line in the host's picture", async () => changedPixels(before, await shot()) >= 100, 15_000);
    await page.screenshot({ path: join(shots, "road-x-terminal.png") });
  });

  await check("a key held on the page repeats in the X display's terminal: 10 repeats give 11 characters", async () => {
    if (!terminal) throw new Error("xterm isn't installed (scripts/bootstrap installs it)");
    // Chromium sends every key-down after the first as a repeat.
    await page.keyboard.type("touch road-held-");
    for (let i = 0; i <= 10; i++) await page.keyboard.down("b");
    await page.keyboard.up("b");
    await page.keyboard.press("Enter");
    const held = join(typedDir, `road-held-${"b".repeat(11)}`);
    await waitFor("the terminal's shell to run what was held", () => existsSync(held), 30_000).catch((e) => {
      throw new Error(`${e.message} (the folder holds ${readdirSync(typedDir).filter((f) => f.startsWith("road-held")).join(", ")})`);
    });
  });

  await check("the clipboard's text typed into the X display's terminal arrives whole", async () => {
    if (!terminal) throw new Error("xterm isn't installed (scripts/bootstrap installs it)");
    const typeIt = () => page.getByRole("button", { name: /^Type the clipboard text/ });
    const toast = page.getByTestId("toast");
    // Nothing but a picture on this computer's clipboard: nothing is typed.
    await copyOn(display, onePixelPng, "image/png");
    await page.getByTestId("clipboard-button").click();
    await typeIt().click();
    await toast.getByText("No text on the local clipboard").waitFor({ timeout: 15_000 });
    // A command of about 1,300 characters that writes its long argument
    // into a file, as a person pastes it into a terminal.
    const pieces = ["hello from the console ", "é", "中", "😀", "abcdefghi ", "The quick brown fox, 42! ", "~#%&*()[]{}<>?/|=+-_ "];
    let payload = "";
    for (let i = 0; [...payload].length < 1270; i++) payload += pieces[(i * 3) % pieces.length];
    const command = `printf '%s\\n' '${payload}' > road-long.txt\n`;
    await copyOn(display, command);
    const file = join(typedDir, "road-long.txt");
    await page.getByTestId("clipboard-button").click();
    await typeIt().click();
    await toast.getByText(/^Typed \d+ characters$/).waitFor({ timeout: 15_000 });
    await waitFor("the terminal's shell to write the typed text", () => existsSync(file) && readFileSync(file, "utf8").endsWith("\n"), 60_000);
    const got = readFileSync(file, "utf8");
    if (got !== `${payload}\n`) {
      const at = [...got].findIndex((c, i) => c !== [...payload][i]);
      throw new Error(`the file holds ${[...got].length} characters, differing from the ${[...payload].length} typed at ${at}: ${JSON.stringify([...got].slice(Math.max(0, at - 10), at + 20).join(""))}`);
    }
    await page.screenshot({ path: join(shots, "road-x-typed.png") });
  });

  await browser.close().catch(() => {});
  // A termination signal quits through the same exit steps, with code 0.
  const code = await road.signalAndWait("SIGTERM");
  if (code !== 0) failures.push(`SIGTERM ended the program with ${code}`);
  if (!road.log.includes("quitting on signal 15")) failures.push("SIGTERM didn't go through the exit steps");
  return failures.length;
}

await road.runTest(main, () => `--- the program's log ---\n${road.log}\n${road.hostLogs()}`);
