// Audio worklet processor "corvane-audio": plays the decoded sound that the
// console worker sends over its port from a JitterBuffer, and reports the
// playout clock (at most every 0.1 s) and statistics (every second).

import { JitterBuffer } from "../lib/audio/jitter-buffer";

declare const sampleRate: number;
declare const currentTime: number;
declare class AudioWorkletProcessor {
  readonly port: MessagePort;
}
declare function registerProcessor(name: string, ctor: unknown): void;

type SoundMessage = { type?: string; planes?: Float32Array[]; start?: boolean; hostUs?: number; ms?: number };

class SoundProcessor extends AudioWorkletProcessor {
  private readonly jb: JitterBuffer;
  private source: MessagePort | null = null;
  private closed = false;
  private sinceClock = Infinity;
  private sinceStats = 0;

  constructor(options: { processorOptions?: { inputRate?: number } }) {
    super();
    this.jb = new JitterBuffer(options.processorOptions?.inputRate ?? 48_000, sampleRate, 2);
    this.port.onmessage = (e: MessageEvent<{ type?: string; port?: MessagePort }>) => {
      if (e.data?.type === "close") {
        this.closed = true;
        this.source?.close();
        return;
      }
      this.source?.close();
      this.source = e.data?.port ?? null;
      if (this.source) this.source.onmessage = (m: MessageEvent<SoundMessage>) => this.onSound(m.data);
    };
  }

  private onSound(m: SoundMessage): void {
    switch (m?.type) {
      case "pcm":
        this.jb.push(m.planes ?? [], Boolean(m.start), m.hostUs ?? 0, Date.now());
        break;
      case "extra":
        this.jb.setExtra(m.ms ?? 0);
        break;
      case "unsupported":
        this.port.postMessage({ type: "unsupported" });
        break;
      default:
        this.jb.reset();
    }
  }

  process(_inputs: Float32Array[][], outputs: Float32Array[][]): boolean {
    if (this.closed) return false;
    const out = outputs[0];
    const n = out[0]?.length ?? 128;
    const clock = this.jb.clock();
    this.jb.pull(out, n);
    this.sinceClock += n / sampleRate;
    if (clock && this.sinceClock >= 0.1) {
      this.sinceClock = 0;
      this.port.postMessage({ type: "clock", ctxTime: currentTime, hostUs: clock.hostUs, appliedMs: clock.appliedMs });
    }
    this.sinceStats += n;
    if (this.sinceStats >= sampleRate) {
      this.sinceStats = 0;
      this.port.postMessage({ type: "stats", ...this.jb.stats() });
    }
    return true;
  }
}

registerProcessor("corvane-audio", SoundProcessor);
