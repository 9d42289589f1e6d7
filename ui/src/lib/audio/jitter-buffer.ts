// The adaptive jitter buffer that the sound worklet plays from: it buffers to a
// target level that follows how late frames arrive, trims its playback rate
// toward that level, skips when far ahead, fades in after starting, and
// reports a playout clock in host time. Runs on the audio rendering thread;
// nothing is allocated per block. Lengths are input samples (48 per ms).

export const START_TARGET_MS = 60;
export const MAX_TARGET_MS = 400;
export const UNDERRUN_STEP_MS = 20;
export const SKIP_ABOVE_MS = 150;
export const WINDOW_MS = 2_000;
export const CALM_MS = 20_000;
export const LATENESS_WINDOWS = 30;
export const REBASE_ABOVE_MS = 250;
export const MAX_ANCHORS = 256;
export const FADE_MS = 3;

export type PlayoutClock = { hostUs: number; appliedMs: number };
export type BufferStats = { bufferedMs: number; targetMs: number; extraMs: number; underruns: number; skips: number };

export class JitterBuffer {
  private readonly perMs: number;
  private readonly capacity: number;
  private readonly buffers: Float32Array[];
  private w = 0;
  private r = 0;
  private readonly baseStep: number;
  playing = false;
  private starved = false;
  private rebuffer = false;
  private target: number;
  private extra = 0;
  private avg = 0;
  private low = Infinity;
  private windowLeft: number;
  private readonly windowFrames: number;
  private calm = 0;
  private fade = 0;
  private readonly fadeLen: number;
  private anchors: Array<[number, number]> = [];
  private lateBase: number | null = null;
  private lastArrival = 0;
  private windowLate = 0;
  private lateHistory: number[] = [];
  underruns = 0;
  skips = 0;

  constructor(
    inputRate: number,
    outputRate: number,
    private readonly channels = 2,
  ) {
    this.perMs = inputRate / 1000;
    this.capacity = Math.round(2000 * this.perMs);
    this.buffers = Array.from({ length: channels }, () => new Float32Array(this.capacity));
    this.baseStep = inputRate / outputRate;
    this.target = START_TARGET_MS * this.perMs;
    this.windowFrames = Math.round((WINDOW_MS * outputRate) / 1000);
    this.windowLeft = this.windowFrames;
    this.fadeLen = Math.max(1, Math.round((FADE_MS * outputRate) / 1000));
  }

  get buffered(): number {
    return this.w - this.r;
  }
  get targetMs(): number {
    return this.target / this.perMs;
  }
  private get goal(): number {
    return this.target + this.extra;
  }

  push(planes: Float32Array[], start: boolean, hostUs: number, arrivalMs: number): void {
    const len = planes[0]?.length ?? 0;
    if (len === 0) return;
    if (this.starved) {
      this.starved = false;
      if (!start) {
        this.target = Math.min(MAX_TARGET_MS * this.perMs, this.target + UNDERRUN_STEP_MS * this.perMs);
        this.underruns++;
        this.calm = 0;
      }
    }
    this.measureLateness(arrivalMs, hostUs / 1000);
    const room = this.capacity - 2;
    let from = 0;
    if (len > room) from = len - room;
    const kept = len - from;
    const firstHostUs = hostUs + (from / this.perMs) * 1000;
    const excess = this.buffered + kept - room;
    if (excess > 0) this.r += excess;
    this.anchors.push([this.w, firstHostUs]);
    while (this.anchors.length > 1 && (this.anchors[1][0] <= this.r || this.anchors.length > MAX_ANCHORS)) this.anchors.shift();
    for (let c = 0; c < this.channels; c++) {
      const src = planes[Math.min(c, planes.length - 1)];
      const buf = this.buffers[c];
      for (let i = from; i < len; i++) buf[(this.w + i - from) % this.capacity] = src[i];
    }
    this.w += kept;
  }

  private measureLateness(arrival: number, hostMs: number): void {
    const transit = arrival - hostMs;
    if (this.lateBase !== null) this.lateBase += ((arrival - this.lastArrival) / 1000) * 10;
    this.lastArrival = arrival;
    if (this.lateBase === null || transit < this.lateBase) {
      this.lateBase = transit;
      return;
    }
    const lateness = transit - this.lateBase;
    if (lateness > REBASE_ABOVE_MS) {
      this.lateBase = transit;
      return;
    }
    this.windowLate = Math.max(this.windowLate, lateness);
    this.target = Math.max(this.target, Math.min(MAX_TARGET_MS, lateness + 30) * this.perMs);
  }

  setExtra(ms: number): void {
    const samples = Math.max(0, Math.round(ms * this.perMs));
    if (this.playing && samples - this.extra > 60 * this.perMs) this.rebuffer = true;
    this.extra = samples;
  }

  reset(): void {
    this.w = 0;
    this.r = 0;
    this.playing = this.starved = this.rebuffer = false;
    this.avg = 0;
    this.low = Infinity;
    this.windowLeft = this.windowFrames;
    this.calm = 0;
    this.anchors = [];
    this.lateBase = null;
    this.windowLate = 0;
    this.lateHistory = [];
    this.target = START_TARGET_MS * this.perMs;
  }

  /** Fills `out` (one array per output channel, n frames each). */
  pull(out: Float32Array[], n: number): void {
    if (!this.playing) {
      if (this.buffered < this.goal) {
        for (const o of out) o.fill(0, 0, n);
        return;
      }
      this.playing = true;
      this.fade = 0;
      this.avg = this.buffered;
    }
    if (this.buffered > this.goal + SKIP_ABOVE_MS * this.perMs) {
      this.r = this.w - this.goal;
      this.avg = this.goal;
      this.fade = 0;
      this.skips++;
    }
    this.low = Math.min(this.low, this.buffered);
    this.avg += 0.02 * (this.buffered - this.avg);
    // Within 10 ms of the goal the rate is left alone; beyond, it trims by
    // 0.05 % per ms further off, at most 2 % faster and 1 % slower.
    const d = (this.avg - this.goal) / this.perMs;
    const a = d > 10 ? Math.min(0.02, (d - 10) / 2000) : d < -10 ? -Math.min(0.01, (-d - 10) / 2000) : 0;
    const step = this.baseStep * (1 + a);
    const startR = this.r;
    let i = 0;
    for (; i < n; i++) {
      const base = Math.floor(this.r);
      if (base + 1 >= this.w) break;
      const f = this.r - base;
      let gain = this.fade < this.fadeLen ? this.fade++ / this.fadeLen : 1;
      if (this.rebuffer) gain *= 1 - i / n;
      for (let c = 0; c < out.length; c++) {
        const buf = this.buffers[Math.min(c, this.channels - 1)];
        const s0 = buf[base % this.capacity];
        const s1 = buf[(base + 1) % this.capacity];
        out[c][i] = (s0 + (s1 - s0) * f) * gain;
      }
      this.r += step;
    }
    if (i < n) {
      for (const o of out) o.fill(0, i, n);
      this.playing = false;
      if (!this.rebuffer) this.starved = true;
    }
    if (this.rebuffer) {
      this.rebuffer = false;
      this.playing = false;
    }
    this.calm += this.r - startR;
    this.windowLeft -= n;
    if (this.windowLeft <= 0) this.adapt();
  }

  private adapt(): void {
    this.windowLeft = this.windowFrames;
    const low = this.low;
    this.low = Infinity;
    let recent = this.windowLate;
    for (const l of this.lateHistory) recent = Math.max(recent, l);
    const floor = Math.min(MAX_TARGET_MS, Math.max(40, recent + 30)) * this.perMs;
    this.lateHistory.push(this.windowLate);
    if (this.lateHistory.length > LATENESS_WINDOWS) this.lateHistory.shift();
    this.windowLate = 0;
    if (
      this.playing &&
      low !== Infinity &&
      this.calm >= CALM_MS * this.perMs &&
      low > 25 * this.perMs + this.extra &&
      this.target > floor
    ) {
      this.target = Math.max(floor, this.target - 5 * this.perMs);
    }
  }

  clock(): PlayoutClock | null {
    if (!this.playing || this.rebuffer) return null;
    let anchor: [number, number] | null = null;
    for (const a of this.anchors) if (a[0] <= this.r) anchor = a;
    if (!anchor) return null;
    return {
      hostUs: anchor[1] + ((this.r - anchor[0]) / this.perMs) * 1000,
      appliedMs: Math.min(this.extra, Math.max(0, this.avg - this.target)) / this.perMs,
    };
  }

  stats(): BufferStats {
    return {
      bufferedMs: Math.max(0, this.buffered) / this.perMs,
      targetMs: this.target / this.perMs,
      extraMs: this.extra / this.perMs,
      underruns: this.underruns,
      skips: this.skips,
    };
  }
}
