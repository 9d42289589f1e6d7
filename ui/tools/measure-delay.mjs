// Capture-to-draw delay on the whole road (a timed run, not a test): the
// demo's host on a synthetic 1920 × 1080 display, the real program with its
// console, and its page in headless Chromium connecting at the default
// quality (1080p, 30 fps). The display stamps each image's frame number into
// its pixels and the host writes when it presented each image and how long
// each encode took; the page reads the number back from each picture it
// draws on its canvas. Prints the median and 95th percentile
// delay, the host's median encode time and the share of frames drawn.
// Usage:
//   node tools/measure-delay.mjs <corvane> <corvane-test-relay> <corvane-demo> <dist folder> [seconds]
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { attachConsoleWorker, attachMainWindow, LocalRoad, waitFor } from "./local-road.mjs";

const [program, relayBinary, demoBinary, dist, secondsArg] = process.argv.slice(2);
if (!program || !relayBinary || !demoBinary || !dist) {
  console.error("usage: node tools/measure-delay.mjs <corvane> <corvane-test-relay> <corvane-demo> <dist folder> [seconds]");
  process.exit(2);
}
const seconds = Number(secondsArg ?? 20);
const W = 1920;
const H = 1080;

const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];

const road = new LocalRoad({ sanitizerEnv: false });
road.env.CORVANE_LOG = "warn";
try {
  await road.startRelay(relayBinary);
  const captureLog = join(road.sandbox, "capture.log");
  const host = await road.startHost(demoBinary, { size: `${W}x${H}`, captureLog });
  road.installProgram(program, dist);
  // The window leaves the session's view room for the whole 1920 × 1080
  // picture: a smaller view asks the host for a smaller stream, which the
  // host then scales down before encoding.
  const display = await road.startXvfb("2048x1400x24");
  road.startProgram(display, "--headless=new --window-size=2048,1400 --remote-debugging-port=0 --remote-debugging-address=127.0.0.1");
  // A loaded machine starts the program and its browser slowly.
  const port = await road.debuggingPort(180_000);
  const { browser, page } = await attachMainWindow(chromium, port);
  await page.waitForLoadState("load");
  await waitFor("the connect button", () => page.getByTestId("connect").isEnabled());
  await page.locator("#code").fill(host.code);
  await page.getByTestId("connect").click();
  await page.locator("#pairing").fill(host.pairing);
  await page.getByTestId("connect").click();
  await page.locator('[data-testid="session"][data-state="live"]').waitFor({ timeout: 30_000 });
  await page.locator("canvas.remote-canvas").waitFor();

  // The number is read where the picture is drawn: in the page's console
  // worker, from the pixels each draw on a stream's canvas puts there, and
  // timed at the worker's next animation frame, when the canvas hands the
  // picture to the compositor. Reading the page's canvas back instead (a
  // drawImage of it at every animation frame) copies the whole picture out
  // of the GPU process, which without a GPU takes 40-80 ms a read and slows
  // the very road it measures.
  // An attachment made while the page was still starting may never hear of
  // its worker: then it is reached over a debugging session of its own.
  const attached = await attachConsoleWorker(port, { browser, page });
  const { worker } = attached;
  await worker.evaluate(
    ([w, h]) => {
      const seen = (self.__corvaneDrawn = []);
      const wall = () => performance.timeOrigin + performance.now();
      // Where a frame's time goes inside the page: when its chunk went to the
      // decoder (by the chunk's timestamp), when the decoded picture was
      // first touched (copied out or drawn) and when its draw returned.
      const fedAt = new Map();
      const Chunk = self.EncodedVideoChunk;
      self.EncodedVideoChunk = class extends Chunk {
        constructor(init) {
          super(init);
          fedAt.set(init.timestamp, wall());
        }
      };
      let touched = null;
      const copyTo = VideoFrame.prototype.copyTo;
      VideoFrame.prototype.copyTo = function (...args) {
        touched = { ts: this.timestamp, at: wall() };
        return copyTo.apply(this, args);
      };
      let last = -1;
      let pending = null;
      self.__corvaneDraws = 0;
      // The sizes of the pictures drawn, to show the stream was 1080p.
      const sizes = (self.__corvaneSizes = new Set());
      const note = (n, frame) => {
        self.__corvaneDraws++;
        if (n === last || pending !== null) {
          if (pending !== null) pending = { n, frame };
          return;
        }
        pending = { n, frame };
        (self.requestAnimationFrame ?? ((f) => setTimeout(f, 0)))(() => {
          const { n: shown, frame: stages } = pending;
          pending = null;
          if (shown !== last) {
            last = shown;
            seen.push([shown, wall(), stages]);
          }
        });
      };
      // The stages of the picture just drawn: [fed to the decoder, touched, drawn].
      const stagesOf = (ts, touchedAt) => {
        const fed = fedAt.get(ts);
        fedAt.delete(ts);
        return fed === undefined ? null : [fed, touchedAt, wall()];
      };
      // Bit b of the number is the block at (b × 8 + 4, 4) of a w × h picture.
      const read = (px, cw, ch, rowBytes) => {
        let n = 0;
        for (let bit = 0; bit < 16; bit++) {
          const x = Math.floor(((bit * 8 + 4) * cw) / w);
          const y = Math.floor((4 * ch) / h);
          const i = y * rowBytes + x * 4;
          n = (n << 1) | ((px[i] + px[i + 1] + px[i + 2]) / 3 >= 128 ? 1 : 0);
        }
        return n;
      };
      const proto = OffscreenCanvasRenderingContext2D.prototype;
      const put = proto.putImageData;
      proto.putImageData = function (data, dx, dy, ...rest) {
        put.call(this, data, dx, dy, ...rest);
        if (dx === 0 && dy === 0 && rest.length === 0) {
          const stages = touched ? stagesOf(touched.ts, touched.at) : null;
          touched = null;
          sizes.add(`${data.width}x${data.height}`);
          note(read(data.data, data.width, data.height, data.width * 4), stages);
        }
      };
      const draw = proto.drawImage;
      proto.drawImage = function (...args) {
        const at = wall();
        draw.apply(this, args);
        const c = this.canvas;
        if (c.width < 128) return;
        const stages = args[0] instanceof VideoFrame ? stagesOf(args[0].timestamp, at) : null;
        const probe = this.getImageData(0, 0, c.width, Math.ceil((8 * c.height) / h));
        sizes.add(`${c.width}x${c.height}`);
        note(read(probe.data, c.width, c.height, probe.width * 4), stages);
      };
    },
    [W, H],
  );
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const drawn = await worker.evaluate(() => self.__corvaneDrawn);
  const draws = await worker.evaluate(() => self.__corvaneDraws);
  const pictures = await worker.evaluate(() => [...self.__corvaneSizes]);
  worker.close();
  await attached.browser.close().catch(() => {});
  await road.quitAndWait(15_000).catch(() => {});

  const captured = new Map();
  const encodes = [];
  // [start, end] of each encode on the wall clock, in the order they ran.
  const encodeSpans = [];
  for (const line of readFileSync(captureLog, "utf8").split("\n")) {
    const [kind, a, b] = line.split(" ");
    if (kind === "c" && !captured.has(Number(a))) captured.set(Number(a), Number(b) / 1000);
    if (kind === "e") {
      encodes.push(Number(a) / 1000);
      encodeSpans.push([Number(b) / 1000, (Number(b) + Number(a)) / 1000]);
    }
  }
  // The encode of a picture drawn is the first to start after it was
  // presented: the pipeline takes the newest picture, so an encode that
  // started after the next one was presented would have taken that one.
  const encodeOf = (presentedAt) => {
    let lo = 0;
    let hi = encodeSpans.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (encodeSpans[mid][0] < presentedAt) lo = mid + 1;
      else hi = mid;
    }
    return encodeSpans[lo];
  };
  // The first two seconds are left out: the session and its decoder settle.
  const known = drawn.filter(([n]) => captured.has(n));
  const settled = known.filter(([, t]) => t >= (known[0]?.[1] ?? 0) + 2000);
  if (settled.length < 10) {
    throw new Error(`too few frames drawn: ${settled.length} (${draws} draws, first numbers read ${JSON.stringify(drawn.slice(0, 5))})`);
  }
  const delays = settled.map(([n, t]) => t - captured.get(n)).sort((a, b) => a - b);
  const first = settled[0][0];
  const lastN = settled[settled.length - 1][0];
  const presented = [...captured.keys()].filter((n) => n >= first && n <= lastN).length;
  const distinct = new Set(settled.map(([n]) => n)).size;
  encodes.sort((a, b) => a - b);
  // Each stage's median over the frames whose stages were all seen: the
  // host's share (capture to the page's decoder: encoding, sealing, the relay,
  // the console and the worker's reading) and the page's own. The host's
  // share is split at its encode: capture to the encoder (the capture's copy,
  // the wait for the encoding thread, reading the picture back or scaling
  // it), the encode itself, and the encoder to the page's decoder (the
  // packet, sealing, the media path, the program's console and the worker's
  // reading).
  const staged = settled.filter(([n, , s]) => s && encodeOf(captured.get(n)));
  const median = (pick) => percentile(staged.map(pick).sort((a, b) => a - b), 50);
  const stagesMs = staged.length
    ? {
        frames: staged.length,
        captureToDecoder: median(([n, , s]) => s[0] - captured.get(n)),
        captureToEncoder: median(([n]) => encodeOf(captured.get(n))[0] - captured.get(n)),
        encoding: median(([n]) => encodeOf(captured.get(n))[1] - encodeOf(captured.get(n))[0]),
        encoderToDecoder: median(([n, , s]) => s[0] - encodeOf(captured.get(n))[1]),
        decoding: median(([, , s]) => s[1] - s[0]),
        drawing: median(([, , s]) => s[2] - s[1]),
        toAnimationFrame: median(([, t, s]) => t - s[2]),
      }
    : null;
  const result = {
    frames: { presented, drawn: distinct, share: distinct / presented, pictures },
    delayMs: { median: percentile(delays, 50), p95: percentile(delays, 95) },
    encodeMs: { median: percentile(encodes, 50), count: encodes.length },
    stagesMs,
    fps: presented / ((captured.get(lastN) - captured.get(first)) / 1000),
  };
  console.log(JSON.stringify(result, null, 2));
  road.close();
  process.exit(0);
} catch (e) {
  console.error(`measure-delay: ${e?.stack ?? e}`);
  console.error(road.log);
  road.close();
  process.exit(1);
}
