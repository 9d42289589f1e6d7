// The microphone's 20 ms mono frames (from the microphone worklet's port)
// encoded to Opus and framed as microphone packets. Runs in the console worker.

import { MEDIA_AUDIO, MEDIA_HEADER_LEN, writeMediaHeader } from "../lib/console/protocol";

export const MIC_FRAME = 960;
export const MIC_FRAME_US = 20_000;
export const MIC_MAX_PACKET = 900;
export const ENCODE_QUEUE_LIMIT = 10;

export interface OpusEncoderLike {
  /** Encodes one frame; `out` receives its packet (or nothing for a dropped one). */
  encode(samples: Float32Array, captureUs: number): void;
  close(): void;
}

export type EncoderOpener = (out: (packet: Uint8Array, captureUs: number) => void, fail: (e: unknown) => void) => Promise<OpusEncoderLike | null>;

const CONFIG = { codec: "opus", sampleRate: 48_000, numberOfChannels: 1, bitrate: 32_000, opus: { frameDuration: MIC_FRAME_US } };

export const openWebCodecsEncoder: EncoderOpener = async (out, fail) => {
  if (typeof AudioEncoder === "undefined" || typeof AudioData === "undefined") return null;
  try {
    if (!(await AudioEncoder.isConfigSupported(CONFIG)).supported) return null;
  } catch {
    return null;
  }
  const waiting: number[] = [];
  const encoder = new AudioEncoder({
    output: (chunk) => {
      const captureUs = waiting.shift() ?? chunk.timestamp;
      if (chunk.byteLength > MIC_MAX_PACKET) return;
      const packet = new Uint8Array(chunk.byteLength);
      chunk.copyTo(packet);
      out(packet, captureUs);
    },
    error: fail,
  });
  encoder.configure(CONFIG);
  return {
    encode(samples, captureUs) {
      if (waiting.length >= ENCODE_QUEUE_LIMIT) throw new Error("encoder queue full");
      waiting.push(captureUs);
      const data = new AudioData({
        format: "f32-planar",
        sampleRate: 48_000,
        numberOfChannels: 1,
        numberOfFrames: MIC_FRAME,
        timestamp: captureUs,
        data: samples as Float32Array<ArrayBuffer>,
      });
      encoder.encode(data);
      data.close();
    },
    close() {
      if (encoder.state !== "closed") encoder.close();
    },
  };
};

/** Microphone packet: a 24-byte header of kind 3 and the Opus packet. */
export function micPacket(seq: number, start: boolean, captureUs: number, opus: Uint8Array): ArrayBuffer {
  const out = new Uint8Array(MEDIA_HEADER_LEN + opus.length);
  writeMediaHeader(out, { kind: MEDIA_AUDIO, flags: start ? 1 : 0, seq, captureUs: Math.max(0, Math.round(captureUs)) });
  out.set(opus, MEDIA_HEADER_LEN);
  return out.buffer;
}

export class MicEncoder {
  private port: MessagePort | null = null;
  private encoder: OpusEncoderLike | null = null;
  private generation = 0;
  private seq = 0;
  private startFlag = true;
  private nextUs: number | null = null;

  constructor(
    private readonly output: (packet: ArrayBuffer) => void,
    private readonly open: EncoderOpener = openWebCodecsEncoder,
    private readonly wallUs: () => number = () => Math.floor((performance.timeOrigin + performance.now()) * 1000),
  ) {}

  setPort(port: MessagePort | null): void {
    this.port?.close();
    this.port = port;
    this.stop();
    if (!port) return;
    this.nextUs = null;
    const g = this.generation;
    port.onmessage = (e: MessageEvent<unknown>) => {
      if (g === this.generation && e.data instanceof Float32Array && e.data.length === MIC_FRAME) this.push(e.data);
    };
    void this.start(g);
  }

  close(): void {
    this.setPort(null);
  }

  private stop(): void {
    this.generation++;
    this.encoder?.close();
    this.encoder = null;
  }

  private async start(g: number): Promise<void> {
    let enc: OpusEncoderLike | null = null;
    this.startFlag = true;
    try {
      enc = await this.open(
        (packet, captureUs) => {
          if (g !== this.generation) return;
          this.seq = (this.seq + 1) >>> 0;
          this.output(micPacket(this.seq, this.startFlag, captureUs, packet));
          this.startFlag = false;
        },
        (e) => g === this.generation && this.unsupported(e),
      );
    } catch (e) {
      if (g === this.generation) this.unsupported(e);
      return;
    }
    if (g !== this.generation) {
      enc?.close();
      return;
    }
    if (!enc) return this.unsupported(null);
    this.encoder = enc;
  }

  private push(samples: Float32Array): void {
    if (!this.encoder) return;
    const us = this.nextUs === null ? Math.max(0, this.wallUs()) : this.nextUs;
    this.nextUs = us + MIC_FRAME_US;
    try {
      this.encoder.encode(samples, us);
    } catch (e) {
      this.unsupported(e);
    }
  }

  private unsupported(e: unknown): void {
    console.warn("can't encode the microphone", e);
    this.stop();
    this.port?.postMessage({ type: "unsupported" });
  }
}
