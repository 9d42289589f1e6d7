import { describe, expect, it } from "vitest";
import { AvSync } from "./av-sync";
import { JitterBuffer } from "./jitter-buffer";

const FRAME = 960; // 20 ms at 48 kHz

function frame(value = 0.5): Float32Array[] {
  return [new Float32Array(FRAME).fill(value), new Float32Array(FRAME).fill(value)];
}

/** Feeds frames on time: frame k captured at k x 20 ms, arriving 5 ms later. */
class Feeder {
  k = 0;
  constructor(readonly jb: JitterBuffer) {}
  push(n: number, start = false, lateMs = 0): void {
    for (let i = 0; i < n; i++, this.k++) this.jb.push(frame(), start && i === 0, this.k * 20_000, this.k * 20 + 5 + lateMs);
  }
}

function pull(jb: JitterBuffer, n = 128): Float32Array[] {
  const out = [new Float32Array(n), new Float32Array(n)];
  jb.pull(out, n);
  return out;
}

describe("JitterBuffer", () => {
  it("starts once 60 ms are buffered, with a 3 ms fade-in", () => {
    const jb = new JitterBuffer(48_000, 48_000);
    const f = new Feeder(jb);
    f.push(2, true);
    expect(pull(jb)[0].every((v) => v === 0)).toBe(true);
    expect(jb.playing).toBe(false);
    f.push(1);
    const out = pull(jb, 200)[0];
    expect(jb.playing).toBe(true);
    expect(out[0]).toBe(0);
    expect(out[72]).toBeCloseTo(0.25, 2);
    expect(out[150]).toBeCloseTo(0.5, 5);
  });

  it("raises the target by 20 ms after an underrun but not for a new stream", () => {
    const jb = new JitterBuffer(48_000, 48_000);
    const f = new Feeder(jb);
    f.push(3, true);
    for (let i = 0; i < 10 && (jb.playing || jb.buffered >= 2); i++) pull(jb, 480);
    expect(jb.playing).toBe(false);
    f.push(1);
    expect(jb.stats()).toMatchObject({ targetMs: 80, underruns: 1 });
    f.push(3);
    for (let i = 0; i < 20; i++) pull(jb, 480);
    expect(jb.playing).toBe(false);
    f.push(1, true);
    expect(jb.stats()).toMatchObject({ targetMs: 80, underruns: 1 });
  });

  it("jumps to the goal and counts a skip when 200 ms ahead", () => {
    const jb = new JitterBuffer(48_000, 48_000);
    const f = new Feeder(jb);
    f.push(3, true);
    pull(jb);
    f.push(13);
    pull(jb);
    expect(jb.stats().skips).toBe(1);
    expect(jb.stats().bufferedMs).toBeCloseTo(60 - 128 / 48, 0);
  });

  it("raises the target at once for a late frame and re-bases for a clock jump", () => {
    const jb = new JitterBuffer(48_000, 48_000);
    const f = new Feeder(jb);
    f.push(3, true);
    f.push(1, false, 100);
    // 100 ms late against a base that rose 10 ms per second over the 120 ms since the last frame.
    expect(jb.stats().targetMs).toBeCloseTo(130 - 1.2, 5);
    const other = new JitterBuffer(48_000, 48_000);
    const g = new Feeder(other);
    g.push(3, true);
    g.push(1, false, 300);
    g.push(1, false, 300);
    expect(other.stats().targetMs).toBe(60);
  });

  it("lowers the target by 5 ms per calm window once the late frame left the 60 s history, down to 40 ms", () => {
    const jb = new JitterBuffer(48_000, 48_000);
    const f = new Feeder(jb);
    f.push(3, true);
    f.push(1, false, 60); // about 59 ms late: the target rises to 89 ms
    f.push(6);
    const perWindow: number[] = [];
    for (let block = 1; block <= 100 * 50; block++) {
      f.push(1);
      pull(jb, 960);
      if (block % 100 === 0) perWindow.push(Math.round(jb.stats().targetMs));
    }
    expect(perWindow.slice(0, 29).every((t) => t === 89)).toBe(true);
    const drops = perWindow.slice(1).map((t, i) => perWindow[i] - t);
    expect(drops.every((d) => d === 0 || d === 5 || (d > 0 && perWindow.at(-1) === 40))).toBe(true);
    expect(perWindow.at(-1)).toBe(40);
    expect(jb.stats().underruns).toBe(0);
  });

  it("holds the buffer at its target, not anywhere within 10 ms of it", () => {
    const jb = new JitterBuffer(48_000, 48_000);
    const f = new Feeder(jb);
    f.push(3, true);
    // 128-frame render blocks, a 20 ms frame arriving whenever 20 ms were played.
    const levels: number[] = [];
    let played = 0;
    for (let block = 0; block * 128 < 60 * 48_000; block++) {
      pull(jb, 128);
      played += 128;
      if (played >= FRAME) {
        played -= FRAME;
        f.push(1);
      }
      if (block * 128 >= 50 * 48_000) levels.push(jb.stats().bufferedMs);
    }
    // The target fell from 60 to 40 ms within the first 30 s; the last 10 s hold it on average.
    expect(jb.stats().targetMs).toBe(40);
    const mean = levels.reduce((a, b) => a + b, 0) / levels.length;
    expect(Math.abs(mean - 40)).toBeLessThan(3);
    expect(jb.stats()).toMatchObject({ underruns: 0, skips: 0 });
  });

  it("fades out and re-buffers when the extra delay grows by more than 60 ms", () => {
    const jb = new JitterBuffer(48_000, 48_000);
    const f = new Feeder(jb);
    f.push(4, true);
    pull(jb);
    jb.setExtra(50);
    pull(jb);
    expect(jb.playing).toBe(true);
    jb.setExtra(150);
    const out = pull(jb, 100)[0];
    expect(out[99]).toBeLessThan(out[0]);
    expect(jb.playing).toBe(false);
  });

  it("reports the host time of the sample now playing", () => {
    const jb = new JitterBuffer(48_000, 48_000);
    const f = new Feeder(jb);
    f.push(3, true);
    expect(jb.clock()).toBeNull();
    pull(jb, 480);
    const c = jb.clock()!;
    expect(c.hostUs).toBeCloseTo(10_000, -1);
  });
});

describe("AvSync", () => {
  it("is due at T + offset - decode - 8, within [now, now + 500]", () => {
    const extras: number[] = [];
    const s = new AvSync((ms) => extras.push(ms));
    s.enabled = true;
    s.onAudioClock(1_000_000, 1120, 0); // offset 120 ms
    expect(s.onVideo(1_000_000, 1100, 4)).toBeCloseTo(1000 + 120 - 4 - 8);
    expect(s.onVideo(990_000, 1200, 4)).toBe(1200);
    expect(s.onVideo(2_000_000, 1100, 4)).toBe(1600);
  });

  it("holds the sound back when video lags it, in steps at most every 2 s", () => {
    const extras: number[] = [];
    const s = new AvSync((ms) => extras.push(ms));
    s.enabled = true;
    s.onAudioClock(0, 1000, 0); // audio base 1000 ms
    for (let i = 0; i < 20; i++) s.onVideo(i * 33_000, 1000 + i * 33 + 80, 20);
    s.update(2000);
    expect(extras).toEqual([113]);
    s.update(2500);
    expect(extras.length).toBe(1);
    expect(s.stats().extraMs).toBe(113);
  });
});
