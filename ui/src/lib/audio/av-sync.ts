// Audio/video sync of one view, in the console worker: video pacing follows
// the sound's playout clock, and the sound is held back by an extra delay when
// the video can't keep up with it.

import type { SyncStats } from "../console/protocol";

export const SAMPLE_WINDOW_MS = 3_000;
export const MAX_SAMPLES = 600;
export const DRAW_MARGIN_MS = 8;
export const MAX_HOLD_MS = 500;
export const CHANGE_SPACING_MS = 2_000;
export const MAX_EXTRA_MS = 300;

export class AvSync {
  enabled = false;
  extra = 0;
  private offset: number | null = null;
  private base: number | null = null;
  private samples: Array<[number, number]> = [];
  private lastChange = -Infinity;
  private videoDelay = 0;

  constructor(private readonly setExtraDelay: (ms: number) => void) {}

  /** The sample playing at local time `localMs` was captured at `hostUs`. */
  onAudioClock(hostUs: number, localMs: number, appliedMs: number): void {
    const offset = localMs - hostUs / 1000;
    if (this.offset === null || Math.abs(offset - this.offset) > 40) this.offset = offset;
    else this.offset += 0.1 * (offset - this.offset);
    this.base = this.offset - appliedMs;
  }

  /** The due time of a video frame captured at `captureUs`. */
  onVideo(captureUs: number, now: number, decodeAvg: number): number {
    const hostMs = captureUs / 1000;
    this.samples.push([now, now + decodeAvg + DRAW_MARGIN_MS - hostMs]);
    while (this.samples.length > 0 && (now - this.samples[0][0] > SAMPLE_WINDOW_MS || this.samples.length > MAX_SAMPLES)) {
      this.samples.shift();
    }
    let due = now;
    if (this.enabled && this.offset !== null) {
      due = Math.min(now + MAX_HOLD_MS, Math.max(now, hostMs + this.offset - decodeAvg - DRAW_MARGIN_MS));
    }
    this.videoDelay += 0.1 * (due - now - this.videoDelay);
    return due;
  }

  update(now: number): void {
    let wanted = 0;
    if (this.enabled && this.base !== null) {
      wanted = this.extra;
      if (now - this.lastChange >= CHANGE_SPACING_MS && this.samples.length >= 10) {
        const sorted = this.samples.map((s) => s[1]).sort((a, b) => a - b);
        const p90 = sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * 0.9))];
        const need = Math.min(MAX_EXTRA_MS, Math.max(0, p90 - this.base));
        if (need > this.extra + 15) wanted = Math.round(need + 5);
        else if (need < this.extra - 30) wanted = need === 0 ? 0 : Math.round(need + 5);
      }
    }
    if (wanted !== this.extra) {
      this.extra = wanted;
      this.lastChange = now;
      this.setExtraDelay(wanted);
    }
  }

  stats(): SyncStats {
    let skewMs: number | null = null;
    if (this.base !== null && this.samples.length > 0) {
      const sorted = this.samples.map((s) => s[1]).sort((a, b) => a - b);
      skewMs = this.base - sorted[Math.floor(sorted.length * 0.5)];
    }
    return { skewMs, videoDelayMs: Math.max(0, this.videoDelay), extraMs: this.extra };
  }

  reset(): void {
    this.offset = null;
    this.base = null;
    this.samples = [];
    this.videoDelay = 0;
  }
}
