// Decoding of the host's Opus packets in the console worker: WebCodecs when
// the browser has it, else libopus built to WebAssembly (loaded on first need).
// Decoded frames go to the session's sound worklet over the port the page gave.

import type { OpusDecoder } from "opus-decoder";
import type { AudioPipe } from "./media-worker";
import { opusPacketSamples } from "./opus-packet";

export const DECODE_QUEUE_LIMIT = 25;
export const OPENING_QUEUE_LIMIT = 5;
export const FRAME_SAMPLES = 960;
const SAMPLE_RATE = 48_000;
type Decoder = OpusDecoder;

type Item = { start: boolean; hostUs: number; payload: Uint8Array };
type Planes = Float32Array[];

/** One open codec: takes items, calls `out` with each item's decoded planes (in order). */
export interface OpusBackend {
  push(item: Item): void;
  close(): void;
}

export type BackendOpener = (out: (item: Item, planes: Planes) => void, fail: (e: unknown) => void) => Promise<OpusBackend | null>;

/** WebCodecs: null when the browser has no Opus decoder for 48 kHz stereo. */
export const openWebCodecs: BackendOpener = async (out, fail) => {
  if (typeof AudioDecoder === "undefined" || typeof EncodedAudioChunk === "undefined") return null;
  const config = { codec: "opus", sampleRate: SAMPLE_RATE, numberOfChannels: 2 };
  try {
    if (!(await AudioDecoder.isConfigSupported(config)).supported) return null;
  } catch {
    return null;
  }
  const waiting: Item[] = [];
  const decoder = new AudioDecoder({
    output: (data) => {
      try {
        const item = waiting.shift();
        const channels = Math.min(2, data.numberOfChannels);
        const planes: Planes = [];
        for (let c = 0; c < channels; c++) {
          const plane = new Float32Array(data.numberOfFrames);
          data.copyTo(plane, { planeIndex: c, format: "f32-planar" });
          planes.push(plane);
        }
        if (item) out(item, planes);
      } catch (e) {
        fail(e);
      } finally {
        data.close();
      }
    },
    error: fail,
  });
  decoder.configure(config);
  return {
    push(item) {
      // A packet that isn't one whole 20 ms frame is lost, not the codec's failure.
      if (opusPacketSamples(item.payload) !== FRAME_SAMPLES) return;
      if (waiting.length >= DECODE_QUEUE_LIMIT) throw new Error("decoder queue full");
      waiting.push(item);
      decoder.decode(new EncodedAudioChunk({ type: "key", timestamp: item.hostUs, data: item.payload }));
    },
    close() {
      waiting.length = 0;
      if (decoder.state !== "closed") decoder.close();
    },
  };
};

/**
 * libopus in WebAssembly. A packet that isn't one whole 20 ms frame is lost,
 * as is one libopus refuses; one that traps the WebAssembly code (a host's
 * junk can) takes its instance with it: a new one is made, and the packets
 * until it is ready are lost too.
 */
export const openWasm: BackendOpener = async (out, fail) => {
  const { OpusDecoder } = await import("opus-decoder");
  const make = async () => {
    const d = new OpusDecoder({ channels: 2 });
    await d.ready;
    return d;
  };
  let decoder: Decoder | null = await make();
  let closed = false;
  const drop = (d: Decoder | null) => {
    try {
      d?.free();
    } catch {
      // The instance trapped already; its memory goes with it.
    }
  };
  return {
    push(item) {
      if (!decoder || opusPacketSamples(item.payload) !== FRAME_SAMPLES) return;
      let r: ReturnType<Decoder["decodeFrame"]>;
      try {
        r = decoder.decodeFrame(item.payload);
      } catch {
        drop(decoder);
        decoder = null;
        make().then((d) => (closed ? drop(d) : (decoder = d)), fail);
        return;
      }
      if (r.errors.length > 0 || r.samplesDecoded !== FRAME_SAMPLES || r.channelData.length < 2) return;
      out(item, r.channelData.slice(0, 2));
    },
    close() {
      closed = true;
      drop(decoder);
      decoder = null;
    },
  };
};

export class AudioDecodePipe implements AudioPipe {
  private port: MessagePort | null = null;
  private extra = 0;
  private backend: OpusBackend | null = null;
  private opening: Item[] | null = null;
  private generation = 0;

  constructor(
    private readonly openers: { native: BackendOpener; wasm: BackendOpener } = { native: openWebCodecs, wasm: openWasm },
  ) {}

  setPort(port: MessagePort | null): void {
    this.port?.close();
    this.port = port;
    if (port) {
      this.start();
      if (this.extra !== 0) port.postMessage({ type: "extra", ms: this.extra });
    } else this.stop();
  }

  setExtraDelay(ms: number): void {
    this.extra = ms;
    this.port?.postMessage({ type: "extra", ms });
  }

  restart(): void {
    if (!this.port) return;
    this.start();
    this.port.postMessage({ type: "reset" });
  }

  close(): void {
    this.setPort(null);
  }

  push(start: boolean, hostUs: number, payload: Uint8Array): void {
    if (!this.port || payload.byteLength === 0) return;
    const item = { start, hostUs, payload: payload.slice() };
    if (this.opening) {
      this.opening.push(item);
      if (this.opening.length > OPENING_QUEUE_LIMIT) this.opening.shift();
      return;
    }
    if (!this.backend) return;
    try {
      this.backend.push(item);
    } catch (e) {
      this.failed(this.generation, e);
    }
  }

  private send(item: Item, planes: Planes): void {
    const missing = Math.max(0, FRAME_SAMPLES - planes[0].length);
    const hostUs = item.hostUs + (missing / SAMPLE_RATE) * 1_000_000;
    this.port?.postMessage({ type: "pcm", planes, start: item.start, hostUs }, planes.map((p) => p.buffer as ArrayBuffer));
  }

  private stop(): void {
    this.generation++;
    this.backend?.close();
    this.backend = null;
    this.opening = null;
  }

  private start(): void {
    this.stop();
    void this.open(this.openers.native, true);
  }

  private async open(opener: BackendOpener, native: boolean, carried: Item[] = []): Promise<void> {
    const g = this.generation;
    this.backendIsNative = native;
    this.opening = carried;
    let backend: OpusBackend | null = null;
    try {
      backend = await opener(
        (item, planes) => g === this.generation && this.send(item, planes),
        (e) => this.failed(g, e),
      );
    } catch (e) {
      if (g !== this.generation) return;
      if (native) return this.fallback(g, e);
      return this.unsupported(e);
    }
    if (g !== this.generation) {
      backend?.close();
      return;
    }
    if (!backend) {
      if (native) return this.fallback(g, null);
      return this.unsupported(null);
    }
    const queued = this.opening ?? [];
    this.opening = null;
    this.backend = backend;
    for (const item of queued) this.push(item.start, item.hostUs, item.payload);
  }

  private failed(g: number, e: unknown): void {
    if (g !== this.generation) return;
    if (this.backendIsNative) this.fallback(g, e);
    else this.unsupported(e);
  }

  private backendIsNative = true;

  private fallback(g: number, e: unknown): void {
    if (g !== this.generation) return;
    if (e) console.warn("WebCodecs Opus failed, trying libopus", e);
    const kept = (this.opening ?? []).slice(-OPENING_QUEUE_LIMIT);
    this.stop();
    void this.open(this.openers.wasm, false, kept);
  }

  private unsupported(e: unknown): void {
    console.warn("libopus failed", e);
    this.stop();
    this.port?.postMessage({ type: "unsupported" });
  }
}
