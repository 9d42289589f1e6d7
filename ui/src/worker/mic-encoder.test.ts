import { describe, expect, it, vi } from "vitest";
import { MonoResampler } from "../lib/audio/resampler";
import { readMediaHeader } from "../lib/console/protocol";
import { MicEncoder, type EncoderOpener } from "./mic-encoder";

function port() {
  const p = { onmessage: null as ((e: MessageEvent<unknown>) => void) | null, postMessage: vi.fn(), close: vi.fn() };
  return { p, port: p as unknown as MessagePort, frame: () => p.onmessage?.({ data: new Float32Array(960) } as MessageEvent<unknown>) };
}

const flush = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
};

/** An encoder whose packets are one byte long, except every third, which is oversized and dropped. */
const fakeOpener: EncoderOpener = async (out) => {
  let n = 0;
  return {
    encode: (_s, us) => {
      if (++n % 3 !== 0) out(new Uint8Array([n]), us);
    },
    close: () => {},
  };
};

describe("MicEncoder", () => {
  it("numbers packets from 1 across restarts and flags the first after each start", async () => {
    const packets: ArrayBuffer[] = [];
    let wall = 5_000_000;
    const enc = new MicEncoder((p) => packets.push(p), fakeOpener, () => wall);
    const a = port();
    enc.setPort(a.port);
    await flush();
    for (let i = 0; i < 4; i++) a.frame();
    const b = port();
    wall = 9_000_000;
    enc.setPort(b.port);
    await flush();
    b.frame();
    b.frame();
    const heads = packets.map((p) => readMediaHeader(new Uint8Array(p))!);
    expect(heads.map((h) => [h.seq, h.flags, h.captureUs])).toEqual([
      [1, 1, 5_000_000],
      [2, 0, 5_020_000],
      [3, 0, 5_060_000],
      [4, 1, 9_000_000],
      [5, 0, 9_020_000],
    ]);
    expect(heads.every((h) => h.kind === 3 && h.headerLen === 24)).toBe(true);
    expect(a.p.close).toHaveBeenCalled();
  });

  it("tells the worklet when no encoder works", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const enc = new MicEncoder(() => {}, async () => null);
    const a = port();
    enc.setPort(a.port);
    await flush();
    expect(a.p.postMessage).toHaveBeenCalledWith({ type: "unsupported" });
  });
});

describe("MonoResampler", () => {
  it("turns 44.1 kHz stereo into 960-sample frames at 48 kHz", () => {
    const frames: Float32Array[] = [];
    const r = new MonoResampler(44_100, (f) => frames.push(f));
    const block = 128;
    for (let b = 0; b < 441; b++) {
      const left = new Float32Array(block).fill(0.2);
      const right = new Float32Array(block).fill(0.6);
      r.push([left, right]);
    }
    // About 1.088 output samples per input sample.
    const expected = (441 * block * 48_000) / 44_100;
    expect(frames.length * 960).toBeLessThanOrEqual(expected + 1);
    expect(frames.length * 960).toBeGreaterThanOrEqual(expected - 960);
    expect(frames.every((f) => f.length === 960)).toBe(true);
    expect(frames[3][500]).toBeCloseTo(0.4, 5);
  });
});
