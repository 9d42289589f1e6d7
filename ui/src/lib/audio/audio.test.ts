import { describe, expect, it } from "vitest";
import { AvSync } from "./av-sync";
import { JitterBuffer } from "./jitter-buffer";

const FRAME = 960; // 20 ms at 48 kHz

function frame(value = 0.5): Float32Array[] {
  return frameOf(FRAME, value);
}

function frameOf(samples: number, value = 0.5): Float32Array[] {
  return [new Float32Array(samples).fill(value), new Float32Array(samples).fill(value)];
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

  // A block's playback rate, from what it consumed: playing starts with the
  // smoothed level at the level itself, so the block's trim follows from how
  // far that level is from the goal alone.
  it("trims the rate only beyond 10 ms from the goal, by 0.05 % a ms further, at most 2 % faster and 1 % slower", () => {
    // [level minus goal in ms, playback rate]
    const cases: Array<[number, number]> = [
      [0, 1], [9, 1], [-9, 1], [10, 1], [-10, 1], [12, 1.001], [20, 1.005], [-20, 0.995], [40, 1.015],
      [50, 1.02], [100, 1.02], [-30, 0.99], [-50, 0.99],
    ];
    for (const [off, rate] of cases) {
      const jb = new JitterBuffer(48_000, 48_000);
      // The level: the 60 ms goal and what lies above it; a level below the
      // goal comes from raising the goal with an extra delay once playing.
      jb.push(frameOf((60 + Math.max(0, off)) * 48), true, 0, 5);
      pull(jb, 0);
      expect(jb.playing).toBe(true);
      if (off < 0) jb.setExtra(-off);
      const before = jb.buffered;
      pull(jb, 960);
      expect((before - jb.buffered) / 960, `${off} ms off`).toBeCloseTo(rate, 9);
    }
  });

  it("ends a trim 10 ms from the goal, where the level then stays", () => {
    const jb = new JitterBuffer(48_000, 48_000);
    jb.push(frameOf(80 * 48), true, 0, 5);
    // 15 s of 128-frame blocks, each followed by as much input as a block
    // plays at the untrimmed rate: only the trim moves the level.
    let hostUs = (80 / 1000) * 1e6;
    for (let block = 0; block < (15 * 48_000) / 128; block++) {
      pull(jb, 128);
      jb.push(frameOf(128), false, hostUs, hostUs / 1000 + 5);
      hostUs += (128 / 48) * 1000;
    }
    expect(jb.stats().targetMs).toBe(60);
    expect(jb.stats().bufferedMs - 60).toBeGreaterThan(9.5);
    expect(jb.stats().bufferedMs - 60).toBeLessThan(11);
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
