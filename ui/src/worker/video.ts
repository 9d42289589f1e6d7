// One stream's video: the pacing queue, the WebCodecs decoder with its
// configuration, the fallbacks, and drawing on the canvas the page handed over.
// Runs in the console worker; the browser objects come in through `VideoEnv`
// so that the logic runs under tests without a browser.

import type { Area, Codec, EnhanceLevel } from "../lib/console/protocol";
import { CODEC_STRINGS, avcDecoderConfig, h264CodecString, toLengthPrefixed } from "./h264";
import { planOutput, type RenderPlan } from "./render-plan";

export const PACING_MAX_FRAMES = 120;
export const PACING_MAX_BYTES = 32 * 1024 * 1024;
export const DECODER_QUEUE_MAX = 8;
export const STALL_CHUNKS = 10;
export const STALL_MS = 2_000;
export const PENDING_TIMESTAMPS_MAX = 32;

export interface FrameLike {
  readonly displayWidth: number;
  readonly displayHeight: number;
  close(): void;
}

export interface DecoderLike {
  readonly state: "unconfigured" | "configured" | "closed";
  readonly decodeQueueSize: number;
  configure(config: VideoDecoderConfig): void;
  decode(chunk: { type: "key" | "delta"; timestamp: number; data: Uint8Array }): void;
  close(): void;
}

export interface Surface {
  readonly width: number;
  readonly height: number;
  resize(w: number, h: number): void;
  /** Draws the picture at (0, 0) scaled to the surface, or through the enhancer. */
  draw(frame: FrameLike, plan: RenderPlan, level: EnhanceLevel): void;
}

export interface VideoEnv {
  now(): number;
  makeDecoder(output: (f: FrameLike) => void, error: (e: unknown) => void): DecoderLike;
  /** Whole-worker switch to length-prefixed H.264 (never goes back). */
  lengthPrefixed(): boolean;
}

export type VideoEvents = {
  requestKeyframe(): void;
  size(w: number, h: number): void;
  recovered(): void;
  unsupported(codec: Codec): void;
};

export type VideoFrameIn = {
  key: boolean;
  codec: Codec;
  seq: number;
  width: number;
  height: number;
  captureUs: number;
  payload: Uint8Array;
  due: number;
};

export class VideoStreamDecoder {
  private decoder: DecoderLike | null = null;
  private configKey: string | null = null;
  private codec: Codec | null = null;
  private lengthPrefixed = false;
  waitingForKeyframe = true;
  private chunks = 0;
  private decoded = 0;
  private configuredAt = 0;
  private pending = new Map<number, number>();
  private queue: VideoFrameIn[] = [];
  private queuedBytes = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  decodeAverage = 0;
  private lastPicture: FrameLike | null = null;
  private frameW = 0;
  private frameH = 0;
  private area: Area = null;
  private level: EnhanceLevel = "off";
  private enhancementBroken = false;

  constructor(
    private readonly surface: Surface,
    private readonly env: VideoEnv,
    private readonly events: VideoEvents,
  ) {}

  get queued(): number {
    return this.queue.length;
  }

  /** Takes a frame whose due time the view's sync clock worked out. */
  push(frame: VideoFrameIn): void {
    if (frame.key) this.waitingForKeyframe = false;
    else if (this.waitingForKeyframe) {
      this.events.requestKeyframe();
      return;
    }
    const now = this.env.now();
    this.drainDue(now);
    if (this.queue.length === 0 && frame.due <= now + 1) {
      this.decodeOne(frame);
      return;
    }
    this.queue.push(frame);
    this.queuedBytes += frame.payload.byteLength;
    if (this.queue.length > PACING_MAX_FRAMES || this.queuedBytes > PACING_MAX_BYTES) {
      this.reset();
      this.events.requestKeyframe();
      return;
    }
    this.arm();
  }

  /** Sync went off: every waiting frame goes to the decoder now. */
  flushQueue(): void {
    this.stopTimer();
    const q = this.queue;
    this.queue = [];
    this.queuedBytes = 0;
    for (const f of q) this.decodeOne(f);
  }

  private drainDue(now: number): void {
    while (this.queue.length > 0 && this.queue[0].due <= now + 1) {
      const f = this.queue.shift()!;
      this.queuedBytes -= f.payload.byteLength;
      this.decodeOne(f);
    }
  }

  private arm(): void {
    this.stopTimer();
    if (this.queue.length === 0) return;
    const wait = Math.max(0, this.queue[0].due - this.env.now());
    this.timer = setTimeout(() => {
      this.timer = null;
      this.drainDue(this.env.now());
      this.arm();
    }, wait);
  }

  private stopTimer(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  private decodeOne(f: VideoFrameIn): void {
    let data = f.payload;
    if (f.key) {
      let description: Uint8Array | undefined;
      let codecString: string;
      if (f.codec === "h264") {
        codecString = h264CodecString(f.payload);
        if (this.env.lengthPrefixed()) {
          const au = toLengthPrefixed(f.payload);
          if (!au.sps || !au.pps) {
            this.waitingForKeyframe = true;
            this.events.requestKeyframe();
            return;
          }
          description = avcDecoderConfig(au.sps, au.pps);
          data = au.data;
        }
      } else {
        codecString = CODEC_STRINGS[f.codec];
      }
      const key = [codecString, `${f.width}x${f.height}`, description ? description.join(",") : "annexb"].join("/");
      if (!this.decoder || this.decoder.state === "closed" || key !== this.configKey) {
        if (!this.configure(f, codecString, key, description)) return;
      }
    } else {
      if (this.waitingForKeyframe || !this.decoder || this.decoder.state !== "configured") {
        this.waitingForKeyframe = true;
        this.events.requestKeyframe();
        return;
      }
    }
    const now = this.env.now();
    if (this.chunks >= STALL_CHUNKS && now - this.configuredAt > STALL_MS && this.decoded === 0) {
      this.unsupported();
      return;
    }
    const decoder = this.decoder!;
    if (decoder.decodeQueueSize > DECODER_QUEUE_MAX) {
      this.reset();
      this.events.requestKeyframe();
      return;
    }
    if (!f.key && this.lengthPrefixed) data = toLengthPrefixed(f.payload).data;
    const timestamp = f.seq * 1000;
    this.pending.set(timestamp, now);
    this.chunks++;
    try {
      decoder.decode({ type: f.key ? "key" : "delta", timestamp, data });
    } catch {
      this.reset();
      this.events.requestKeyframe();
    }
  }

  private configure(f: VideoFrameIn, codecString: string, key: string, description?: Uint8Array): boolean {
    this.closeDecoder();
    this.pending.clear();
    this.codec = f.codec;
    this.lengthPrefixed = f.codec === "h264" && description !== undefined;
    this.chunks = 0;
    this.decoded = 0;
    this.configuredAt = this.env.now();
    let decoder: DecoderLike;
    decoder = this.env.makeDecoder(
      (frame) => this.onOutput(decoder, frame),
      (e) => this.onError(decoder, e),
    );
    this.decoder = decoder;
    this.configKey = key;
    try {
      decoder.configure({
        codec: codecString,
        codedWidth: f.width,
        codedHeight: f.height,
        optimizeForLatency: true,
        hardwareAcceleration: "no-preference",
        ...(description ? { description } : {}),
      });
    } catch (e) {
      console.warn("can't configure video decoder", e);
      this.unsupported();
      return false;
    }
    return true;
  }

  private onOutput(from: DecoderLike, frame: FrameLike): void {
    if (from !== this.decoder) {
      frame.close();
      return;
    }
    this.decoded++;
    if (this.decoded === 1) this.events.recovered();
    this.draw(frame);
  }

  private onError(from: DecoderLike, e: unknown): void {
    console.warn("video decoder error", e);
    if (from !== this.decoder) return;
    if (this.decoded === 0) this.unsupported();
    else {
      this.reset();
      this.events.requestKeyframe();
    }
  }

  private unsupported(): void {
    const codec = this.codec ?? "h264";
    this.reset();
    this.events.unsupported(codec);
  }

  private draw(frame: FrameLike): void {
    const ts = (frame as { timestamp?: number }).timestamp;
    const entered = ts === undefined ? undefined : this.pending.get(ts);
    if (entered !== undefined) {
      this.pending.delete(ts!);
      const sample = this.env.now() - entered;
      this.decodeAverage = this.decodeAverage === 0 ? sample : 0.9 * this.decodeAverage + 0.1 * sample;
    }
    if (this.pending.size > PENDING_TIMESTAMPS_MAX) this.pending.clear();
    if (frame.displayWidth !== this.frameW || frame.displayHeight !== this.frameH) {
      this.frameW = frame.displayWidth;
      this.frameH = frame.displayHeight;
      this.events.size(this.frameW, this.frameH);
    }
    this.lastPicture?.close();
    this.lastPicture = frame;
    this.render();
  }

  private render(): void {
    const frame = this.lastPicture;
    if (!frame) return;
    const plan = planOutput(frame.displayWidth, frame.displayHeight, this.area, this.level);
    if (this.surface.width !== plan.w || this.surface.height !== plan.h) this.surface.resize(plan.w, plan.h);
    const enhance = plan.enhance && !this.enhancementBroken;
    try {
      this.surface.draw(frame, { ...plan, enhance }, this.level);
    } catch (e) {
      if (!enhance) throw e;
      console.warn("can't draw the enhanced picture, using the browser's scaling", e);
      this.enhancementBroken = true;
      this.surface.draw(frame, { ...plan, enhance: false }, this.level);
    }
  }

  setLayout(area: Area, level: EnhanceLevel): void {
    const same = level === this.level && (area === this.area || (area && this.area && area.w === this.area.w && area.h === this.area.h));
    if (same) return;
    this.area = area;
    this.level = level;
    this.render();
  }

  private closeDecoder(): void {
    const d = this.decoder;
    this.decoder = null;
    if (d && d.state !== "closed") {
      try {
        d.close();
      } catch {
        // closing a decoder that already failed
      }
    }
  }

  reset(): void {
    this.closeDecoder();
    this.configKey = null;
    this.pending.clear();
    this.stopTimer();
    this.queue = [];
    this.queuedBytes = 0;
    this.waitingForKeyframe = true;
  }

  dispose(): void {
    this.reset();
    this.lastPicture?.close();
    this.lastPicture = null;
  }
}
