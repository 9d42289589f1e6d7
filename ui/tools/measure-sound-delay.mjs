// Sound delay on the whole road (a timed run, not a test): the demo's host
// capturing its own PulseAudio, the real program with its console, and its
// page in headless Chromium. A 5 ms click is played into the host's sink
// every second; a recorder on the sink's monitor notes when the sink played
// each click, and the page notes when each click leaves its audio output
// (a tap on the node that plays the session's sound, its samples dated by
// the audio context's output timestamp). Prints the median and 95th
// percentile delay from the sink to the page's output, the page's jitter
// buffer included. Usage:
//   node tools/measure-sound-delay.mjs <corvane> <corvane-test-relay> <corvane-demo> <dist folder> [seconds]
import { spawn } from "node:child_process";
import { chromium } from "playwright-core";
import { attachMainWindow, LocalRoad, waitFor } from "./local-road.mjs";

const [program, relayBinary, demoBinary, dist, secondsArg] = process.argv.slice(2);
if (!program || !relayBinary || !demoBinary || !dist) {
  console.error("usage: node tools/measure-sound-delay.mjs <corvane> <corvane-test-relay> <corvane-demo> <dist folder> [seconds]");
  process.exit(2);
}
const seconds = Number(secondsArg ?? 30);
const RATE = 48_000;
const PERIOD = RATE;
const CLICK = Math.round(0.005 * RATE);
const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];

// Onsets in a stream of interleaved float stereo: a sample above 0.2 after
// at least 100 ms of quiet.
function onsetFinder(onOnset) {
  let quiet = Infinity;
  return (samples, timeOf) => {
    for (let i = 0; i < samples.length; i += 2) {
      if (Math.abs(samples[i]) > 0.2) {
        if (quiet > RATE / 10) onOnset(timeOf(i / 2));
        quiet = 0;
      } else {
        quiet++;
      }
    }
  };
}

const road = new LocalRoad({ sanitizerEnv: false });
road.env.CORVANE_LOG = "warn";
try {
  await road.startRelay(relayBinary);
  const pulse = await road.startPulse();
  if (!pulse) throw new Error("pulseaudio isn't installed");
  const host = await road.startHost(demoBinary, { size: "640x360" });
  road.installProgram(program, dist);
  const display = await road.startXvfb("1280x800x24");
  road.startProgram(display, "--headless=new --autoplay-policy=no-user-gesture-required --remote-debugging-port=0 --remote-debugging-address=127.0.0.1");
  const { browser, page } = await attachMainWindow(chromium, await road.debuggingPort());
  await page.waitForLoadState("load");
  await page.evaluate(() => {
    const connect = AudioNode.prototype.connect;
    window.__onsets = [];
    AudioNode.prototype.connect = function (target, ...rest) {
      if (target instanceof AudioDestinationNode && !this.__tapped) {
        const ctx = this.context;
        const tap = ctx.createScriptProcessor(256, 2, 2);
        tap.__tapped = true;
        let quiet = Infinity;
        tap.onaudioprocess = (e) => {
          const x = e.inputBuffer.getChannelData(0);
          const ts = ctx.getOutputTimestamp();
          for (let i = 0; i < x.length; i++) {
            if (Math.abs(x[i]) > 0.2) {
              if (quiet > ctx.sampleRate / 10 && ts.performanceTime !== undefined) {
                const at = e.playbackTime + i / ctx.sampleRate;
                window.__onsets.push(performance.timeOrigin + ts.performanceTime + (at - ts.contextTime) * 1000);
              }
              quiet = 0;
            } else {
              quiet++;
            }
          }
        };
        connect.call(this, tap);
        connect.call(tap, target);
      }
      return connect.call(this, target, ...rest);
    };
  });
  await waitFor("the connect button", () => page.getByTestId("connect").isEnabled());
  await page.locator("#code").fill(host.code);
  await page.getByTestId("connect").click();
  await page.locator("#pairing").fill(host.pairing);
  await page.getByTestId("connect").click();
  await page.locator('[data-testid="session"][data-state="live"]').waitFor({ timeout: 30_000 });

  const env = { PATH: "/usr/bin:/bin", PULSE_SERVER: pulse, PULSE_COOKIE: `${road.sandbox}/pulse/cookie`, HOME: road.dirs.home };
  // The sink's own clock: each chunk of the monitor is dated by its arrival.
  const played = [];
  const recorder = spawn("/usr/bin/parec", ["--raw", "--format=float32le", `--rate=${RATE}`, "--channels=2", "--latency-msec=2", "-d", "corvane_host.monitor"], { env, stdio: ["ignore", "pipe", "ignore"] });
  road.children.push(recorder);
  const findPlayed = onsetFinder((t) => played.push(t));
  let carry = Buffer.alloc(0);
  recorder.stdout.on("data", (chunk) => {
    const now = performance.timeOrigin + performance.now();
    const all = Buffer.concat([carry, chunk]);
    const whole = all.length - (all.length % 8);
    carry = all.subarray(whole);
    const samples = new Float32Array(all.buffer.slice(all.byteOffset, all.byteOffset + whole));
    const frames = samples.length / 2;
    findPlayed(samples, (i) => now - ((frames - i) / RATE) * 1000);
  });
  // Clicks every second, written a little ahead of real time.
  const player = spawn("/usr/bin/pacat", ["--playback", "--raw", "--format=float32le", `--rate=${RATE}`, "--channels=2", "--latency-msec=20"], { env, stdio: ["pipe", "ignore", "ignore"] });
  road.children.push(player);
  const start = performance.now();
  let written = 0;
  const total = seconds * RATE;
  await new Promise((resolve) => {
    const timer = setInterval(() => {
      const due = Math.min(total, Math.round(((performance.now() - start) / 1000 + 0.03) * RATE));
      if (due > written) {
        const block = new Float32Array((due - written) * 2);
        for (let n = written; n < due; n++) {
          const v = n % PERIOD < CLICK ? 0.8 * Math.sin((2 * Math.PI * 2000 * n) / RATE) : 0;
          block[2 * (n - written)] = block[2 * (n - written) + 1] = v;
        }
        player.stdin.write(Buffer.from(block.buffer));
        written = due;
      }
      if (written >= total) {
        clearInterval(timer);
        setTimeout(resolve, 1000);
      }
    }, 5);
  });
  const heard = await page.evaluate(() => window.__onsets);
  await browser.close().catch(() => {});
  // Each click the sink played, with the first page onset after it and
  // before the next click (each onset used once).
  const delays = [];
  let next = 0;
  for (const t of played) {
    while (next < heard.length && heard[next] < t) next++;
    if (next < heard.length && heard[next] < t + 1000) delays.push(heard[next++] - t);
  }
  const settled = delays.slice(3).sort((a, b) => a - b);
  if (settled.length < 10) throw new Error(`too few clicks matched: ${delays.length} of ${played.length} played, ${heard.length} heard`);
  console.log(JSON.stringify({ clicks: { played: played.length, heard: heard.length, matched: delays.length },
    delayMs: { median: percentile(settled, 50), p95: percentile(settled, 95) } }, null, 2));
  road.close();
  process.exit(0);
} catch (e) {
  console.error(`measure-sound-delay: ${e?.stack ?? e}`);
  console.error(road.log);
  road.close();
  process.exit(1);
}
