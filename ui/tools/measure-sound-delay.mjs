// Sound delay and loss on the whole road (a timed run, not a test): the
// demo's host capturing its own PulseAudio, the real program with its
// console, and its page in headless Chromium. A quiet 440 Hz tone plays into
// the host's sink for the whole run, with a loud 5 ms click about once a
// second (at a random point of the second, so that the clicks fall anywhere
// in the host's 20 ms frames). Each click is dated where it passes:
//   played   a recorder on the sink's monitor (the sink's own clock);
//   sent     the host's trace line of the packet that carries it (its time,
//            and how long after its first sample was played it left);
//   arrived  the page's worker, as the packet reaches the Opus decoder;
//   decoded  the worker, as the decoded frame goes to the sound worklet;
//   heard    a tap on the node that plays the session's sound, its samples
//            dated by the audio context's output timestamp (the tap's own
//            delay measured on a click of known time and taken off).
// Prints the median and 95th percentile of each stage and of the whole, the
// page's buffer target and output latency, and, for the tone, the share of
// the host's 20 ms frames that the page played without a gap. With
// --loss PERCENT the test relay drops that share of the datagrams it
// forwards, and the relay serves its WebSocket fallback alone, so that the
// media can't take a direct path around it. Usage:
//   node tools/measure-sound-delay.mjs <corvane> <corvane-test-relay> <corvane-demo> <dist folder> [seconds] [--loss PERCENT]
import { spawn } from "node:child_process";
import { chromium } from "playwright-core";
import { attachConsoleWorker, attachMainWindow, exited, LocalRoad, waitFor } from "./local-road.mjs";

const args = process.argv.slice(2);
const lossAt = args.indexOf("--loss");
const lossPercent = lossAt >= 0 ? Number(args.splice(lossAt, 2)[1]) : 0;
const [program, relayBinary, demoBinary, dist, secondsArg] = args;
if (!program || !relayBinary || !demoBinary || !dist || !(lossPercent >= 0 && lossPercent <= 100)) {
  console.error("usage: node tools/measure-sound-delay.mjs <corvane> <corvane-test-relay> <corvane-demo> <dist folder> [seconds] [--loss PERCENT]");
  process.exit(2);
}
const seconds = Number(secondsArg ?? 30);
const RATE = 48_000;
const FRAME = 960;
const CLICK = Math.round(0.005 * RATE);
const TONE = 0.05;
// Opus's look-ahead at 48 kHz (the host dates packets that much earlier, so
// that the decoded samples carry the time they were played).
const LOOKAHEAD_MS = 312 / 48;
const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
const summary = (values) => {
  const s = values.filter((v) => Number.isFinite(v)).sort((a, b) => a - b);
  return s.length === 0 ? null : { median: +percentile(s, 50).toFixed(1), p95: +percentile(s, 95).toFixed(1), n: s.length };
};

// Click onsets in a stream of samples: a sample above 0.3 after at least
// 100 ms below it (the tone stays far below).
function onsetFinder(stride, onOnset) {
  let quiet = Infinity;
  return (samples, timeOf) => {
    for (let i = 0; i < samples.length; i += stride) {
      if (Math.abs(samples[i]) > 0.3) {
        if (quiet > RATE / 10) onOnset(timeOf(i / stride));
        quiet = 0;
      } else {
        quiet++;
      }
    }
  };
}

// Runs in the page: taps the node that plays the session's sound, dating
// each click onset; measures the tap's own delay first on a click scheduled
// at a known context time; collects the worklet's statistics.
function tapPage() {
  const connect = AudioNode.prototype.connect;
  window.__heard = [];
  window.__stats = [];
  window.__gaps = { runs: 0, ms: 0, soundMs: 0 };
  const tapSize = 256;
  const makeTap = (ctx, onSample) => {
    const tap = ctx.createScriptProcessor(tapSize, 2, 2);
    tap.__tapped = true;
    tap.onaudioprocess = (e) => onSample(e.inputBuffer.getChannelData(0), e.playbackTime);
    return tap;
  };
  const calibrate = (ctx) =>
    new Promise((resolve) => {
      const at = ctx.currentTime + 0.3;
      const src = ctx.createConstantSource();
      const gain = ctx.createGain();
      gain.gain.value = 0;
      gain.gain.setValueAtTime(1, at);
      gain.gain.setValueAtTime(0, at + 0.005);
      const tap = makeTap(ctx, (x, playbackTime) => {
        for (let i = 0; i < x.length; i++) {
          if (Math.abs(x[i]) > 0.5) {
            resolve((playbackTime + i / ctx.sampleRate - at) * 1000);
            src.stop();
            tap.onaudioprocess = null;
            return;
          }
        }
      });
      connect.call(src, gain);
      connect.call(gain, tap);
      connect.call(tap, ctx.destination);
      src.start();
    });
  AudioNode.prototype.connect = function (target, ...rest) {
    if (target instanceof AudioDestinationNode && !this.__tapped && this instanceof AudioWorkletNode) {
      const ctx = this.context;
      window.__latency = { baseMs: ctx.baseLatency * 1000, outputMs: (ctx.outputLatency ?? 0) * 1000, rate: ctx.sampleRate };
      const bias = calibrate(ctx).then((ms) => (window.__tapBiasMs = ms));
      this.port.addEventListener("message", (e) => e.data?.type === "stats" && window.__stats.push(e.data));
      let quiet = Infinity;
      let silent = 0;
      let sounding = false;
      const tap = makeTap(ctx, (x, playbackTime) => {
        const ts = ctx.getOutputTimestamp();
        for (let i = 0; i < x.length; i++) {
          const v = Math.abs(x[i]);
          // Gaps: once the tone has started, a stretch of 1 ms or more of
          // silence (the tone never stays that close to zero).
          if (v > 1e-3) {
            if (sounding && silent >= ctx.sampleRate / 1000) {
              window.__gaps.runs++;
              window.__gaps.ms += (silent / ctx.sampleRate) * 1000;
            }
            sounding = true;
            silent = 0;
          } else if (sounding) {
            silent++;
          }
          if (sounding) window.__gaps.soundMs += 1000 / ctx.sampleRate;
          if (v > 0.3) {
            if (quiet > ctx.sampleRate / 10 && ts.performanceTime !== undefined && window.__tapBiasMs !== undefined) {
              const at = playbackTime + i / ctx.sampleRate;
              window.__heard.push(performance.timeOrigin + ts.performanceTime + (at - ts.contextTime) * 1000 - window.__tapBiasMs);
            }
            quiet = 0;
          } else {
            quiet++;
          }
        }
      });
      void bias;
      connect.call(this, tap);
      connect.call(tap, target);
    }
    return connect.call(this, target, ...rest);
  };
}

// Runs in the console worker: dates each packet as it reaches the Opus
// decoder, and each click onset in the decoded frames as they go to the
// worklet, with the host time the frame carries.
function tapWorker() {
  self.__arrived = new Map();
  self.__decoded = [];
  self.__frames = new Set();
  const Chunk = self.EncodedAudioChunk;
  if (Chunk) {
    self.EncodedAudioChunk = function (init) {
      self.__arrived.set(init.timestamp, performance.timeOrigin + performance.now());
      return new Chunk(init);
    };
  }
  const post = MessagePort.prototype.postMessage;
  let quiet = Infinity;
  MessagePort.prototype.postMessage = function (m, ...rest) {
    if (m && m.type === "pcm" && m.planes?.[0]) {
      const now = performance.timeOrigin + performance.now();
      const x = m.planes[0];
      self.__frames.add(m.hostUs);
      for (let i = 0; i < x.length; i++) {
        if (Math.abs(x[i]) > 0.3) {
          if (quiet > 4800) self.__decoded.push({ at: now, frameUs: m.hostUs, clickUs: m.hostUs + (i / 48) * 1000, arrived: self.__arrived.get(m.hostUs) });
          quiet = 0;
        } else {
          quiet++;
        }
      }
    }
    return post.call(this, m, ...rest);
  };
}

// The host's trace line of each packet: its wall-clock time (ms), its
// capture time and its age when it left.
function hostPackets(log) {
  const packets = new Map();
  const line = /^(\S+Z) +TRACE corvane_lib::host::audio: audio packet seq=(\d+) capture_us=(\d+) age_us=(-?\d+)/gm;
  for (const m of log.matchAll(line)) {
    const micro = Number(m[1].slice(20, 26));
    const wall = Date.parse(m[1].slice(0, 19) + "Z") + micro / 1000;
    packets.set(Number(m[3]), { wall, seq: Number(m[2]), ageMs: Number(m[4]) / 1000 });
  }
  return packets;
}

const road = new LocalRoad({ sanitizerEnv: false });
road.env.CORVANE_LOG = "warn";
try {
  // A lossy run keeps the media on the relay: over QUIC the two ends on
  // this machine find a direct path, which no relay switch touches; over
  // the WebSocket fallback they don't look for one.
  await road.startRelay(relayBinary, lossPercent > 0 ? ["--no-udp", "--datagram-loss", String(lossPercent)] : []);
  const pulse = await road.startPulse();
  if (!pulse) throw new Error("pulseaudio isn't installed");
  const host = await road.startHost(demoBinary, { size: "640x360", env: { CORVANE_LOG: "warn,corvane_lib::host::audio=trace,corvane_platform::loopback=debug" } });
  road.installProgram(program, dist);
  const display = await road.startXvfb("1280x800x24");
  road.startProgram(display, "--headless=new --autoplay-policy=no-user-gesture-required --remote-debugging-port=0 --remote-debugging-address=127.0.0.1");
  // A loaded machine starts the program and its browser slowly.
  const port = await road.debuggingPort(180_000);
  const { browser, page } = await attachMainWindow(chromium, port);
  await page.waitForLoadState("load");
  await page.evaluate(tapPage);
  await waitFor("the connect button", () => page.getByTestId("connect").isEnabled());
  await page.locator("#code").fill(host.code);
  await page.getByTestId("connect").click();
  await page.locator("#pairing").fill(host.pairing);
  await page.getByTestId("connect").click();
  await page.locator('[data-testid="session"][data-state="live"]').waitFor({ timeout: 30_000 });
  // The console worker is looked up per packet, so a tap put in now sees
  // every click played from here on.
  // An attachment made while the page was still starting may never hear of
  // its worker: then it is reached over a debugging session of its own.
  const attached = await attachConsoleWorker(port, { browser, page });
  const { worker } = attached;
  await worker.evaluate(tapWorker);

  const env = { PATH: "/usr/bin:/bin", PULSE_SERVER: pulse, PULSE_COOKIE: `${road.sandbox}/pulse/cookie`, HOME: road.dirs.home };
  // The sink's own clock: each chunk of the monitor is dated by its arrival.
  const played = [];
  const recorder = spawn("/usr/bin/parec", ["--raw", "--format=float32le", `--rate=${RATE}`, "--channels=2", "--latency-msec=2", "-d", "corvane_host.monitor"], { env, stdio: ["ignore", "pipe", "ignore"] });
  road.children.push(recorder);
  const findPlayed = onsetFinder(2, (t) => played.push(t));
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
  // The tone, and a click at a random point of each second, written ahead
  // of real time: 150 ms, which a loaded machine's late timers don't use up
  // (the player would run dry and play the rest late, after the run).
  const clickAt = Array.from({ length: seconds + 1 }, (_, k) => k * RATE + Math.floor(Math.random() * (RATE - 200 * 48)));
  const player = spawn("/usr/bin/pacat", ["--playback", "--raw", "--format=float32le", `--rate=${RATE}`, "--channels=2", "--latency-msec=20"], { env, stdio: ["pipe", "ignore", "ignore"] });
  road.children.push(player);
  // What PulseAudio runs at, half-way through: the host's record stream on
  // the monitor (its buffer and the source's latency) and the sink.
  const pulseSettings = new Promise((resolve) =>
    setTimeout(() => {
      const out = { hostStream: host.log.match(/recording \S+: (.*)/)?.[1], host: null, monitor: null, sink: null };
      const list = (what, take) => {
        const p = spawn("/usr/bin/pactl", ["list", what], { env, stdio: ["ignore", "pipe", "ignore"] });
        let text = "";
        p.stdout.on("data", (d) => (text += d));
        return new Promise((done) => p.on("close", () => done(take(text))));
      };
      const pick = (block, names) => Object.fromEntries(names.map((n) => [n, block.match(new RegExp(`${n}: (.*)`))?.[1]?.trim()]));
      void Promise.all([
        list("source-outputs", (t) => (out.host = pick(t.split(/\n(?=Source Output #)/).find((b) => b.includes("Corvane sound")) ?? "", ["Buffer Latency", "Source Latency"]))),
        list("sinks", (t) => (out.sink = pick(t, ["Latency"]))),
        list("sources", (t) => (out.monitor = pick(t.split(/\n(?=Source #)/).find((b) => b.includes("corvane_host.monitor")) ?? "", ["Latency"]))),
      ]).then(() => resolve(out));
    }, (seconds * 1000) / 2),
  );
  const start = performance.now();
  let written = 0;
  const total = seconds * RATE;
  await new Promise((resolve) => {
    const timer = setInterval(() => {
      const due = Math.min(total, Math.round(((performance.now() - start) / 1000 + 0.15) * RATE));
      if (due > written) {
        const block = new Float32Array((due - written) * 2);
        for (let n = written; n < due; n++) {
          const c = n - clickAt[Math.floor(n / RATE)];
          const v = c >= 0 && c < CLICK ? 0.8 * Math.sin((2 * Math.PI * 2000 * n) / RATE) : TONE * Math.sin((2 * Math.PI * 440 * n) / RATE);
          block[2 * (n - written)] = block[2 * (n - written) + 1] = v;
        }
        player.stdin.write(Buffer.from(block.buffer));
        written = due;
      }
      if (written >= total) {
        clearInterval(timer);
        // Everything written is played (the player ends once it has), and
        // the page plays the last of it a second later at most.
        player.stdin.end();
        void Promise.race([exited(player), new Promise((r) => setTimeout(r, 10_000))]).then(() => setTimeout(resolve, 1000));
      }
    }, 5);
  });
  const heard = await attached.page.evaluate(() => window.__heard);
  const pageStats = await attached.page.evaluate(() => ({ stats: window.__stats, latency: window.__latency, tapBiasMs: window.__tapBiasMs, gaps: window.__gaps }));
  const { decoded, frames } = await worker.evaluate(() => ({ decoded: self.__decoded, frames: [...self.__frames] }));
  worker.close();
  await attached.browser.close().catch(() => {});
  const packets = hostPackets(host.log);

  // The host's media epoch on the wall clock, from the packets' ages.
  const epochs = [...packets].map(([captureUs, p]) => p.wall - p.ageMs - captureUs / 1000).sort((a, b) => a - b);
  const epoch = epochs.length > 0 ? percentile(epochs, 50) : NaN;

  // Each decoded click with the click the sink played nearest to its host
  // time, and the first page onset after it was decoded.
  const rows = [];
  let next = 0;
  for (const d of decoded) {
    const dated = epoch + d.clickUs / 1000;
    const sink = played.reduce((best, t) => (Math.abs(t - dated) < Math.abs(best - dated) ? t : best), Infinity);
    while (next < heard.length && heard[next] < d.at) next++;
    const out = next < heard.length && heard[next] < d.at + 1000 ? heard[next++] : NaN;
    const p = packets.get(d.frameUs);
    if (!Number.isFinite(sink) || Math.abs(sink - dated) > 500) continue;
    const frameEnd = epoch + d.frameUs / 1000 + LOOKAHEAD_MS + FRAME / 48;
    rows.push({
      total: out - sink,
      datingError: dated - sink,
      sent: p ? p.wall - sink : NaN,
      framing: frameEnd - dated,
      capture: p ? p.ageMs - LOOKAHEAD_MS - FRAME / 48 : NaN,
      road: p && d.arrived ? d.arrived - p.wall : NaN,
      decode: d.arrived ? d.at - d.arrived : NaN,
      page: out - d.at,
    });
  }
  const settled = rows.slice(3);
  if (settled.length < 10) throw new Error(`too few clicks matched: ${rows.length} of ${played.length} played, ${decoded.length} decoded, ${heard.length} heard`);
  const stage = (k) => summary(settled.map((r) => r[k]));

  // The tone's frames: those the host sent while the page listened, those
  // that reached the worklet, and the gaps in what the page played.
  const captures = [...packets.keys()].sort((a, b) => a - b);
  const firstHeard = Math.min(...frames);
  const lastHeard = Math.max(...frames);
  const sentFrames = captures.filter((c) => c >= firstHeard && c <= lastHeard).length;
  const got = new Set(frames);
  const delivered = captures.filter((c) => c >= firstHeard && c <= lastHeard && got.has(c)).length;
  const gapFrames = Math.ceil(pageStats.gaps.ms / 20) + pageStats.gaps.runs;
  const last = pageStats.stats.at(-1) ?? {};

  console.log(JSON.stringify({
    clicks: { played: played.length, decoded: decoded.length, heard: heard.length, matched: rows.length },
    delayMs: stage("total"),
    stagesMs: {
      "sink -> packet sent (all of the host)": stage("sent"),
      "  framing: click to the end of its 20 ms frame, with Opus's 6.5 ms look-ahead": stage("framing"),
      "  capture: frame end to packet sent (PulseAudio monitor and fragments, polling, encoding)": stage("capture"),
      "  host dating error (its capture time less the sink's)": stage("datingError"),
      "packet sent -> page worker (media writer, relay, controller, console, WebSocket)": stage("road"),
      "page worker -> decoded frame at the worklet (Opus decoding)": stage("decode"),
      "worklet -> heard (jitter buffer, render quantum, output latency)": stage("page"),
    },
    pulseAudio: await pulseSettings,
    page: {
      bufferTargetMs: { first: pageStats.stats[0]?.targetMs, last: last.targetMs },
      bufferedMs: summary(pageStats.stats.map((s) => s.bufferedMs)),
      underruns: last.underruns, skips: last.skips,
      contextLatencyMs: pageStats.latency, tapDelayTakenOffMs: pageStats.tapBiasMs,
    },
    loss: {
      relayDatagramLossPercent: lossPercent,
      path: lossPercent > 0 ? "relay (WebSocket)" : "as the road chose (a direct path on this machine)",
      framesSent: sentFrames, framesAtWorklet: delivered,
      outputGaps: { runs: pageStats.gaps.runs, ms: +pageStats.gaps.ms.toFixed(1) },
      framesPlayedWithoutGapPercent: sentFrames > 0 ? +((100 * Math.max(0, delivered - gapFrames)) / sentFrames).toFixed(2) : null,
    },
  }, null, 2));
  road.close();
  process.exit(0);
} catch (e) {
  console.error(`measure-sound-delay: ${e?.stack ?? e}`);
  console.error(road.log);
  road.close();
  process.exit(1);
}
