import { OpusDecoder } from "opus-decoder";
import { describe, expect, it, vi } from "vitest";
import { AudioDecodePipe, openWasm, type BackendOpener } from "./audio-pipe";
import { opusPacketSamples } from "./opus-packet";

/** A repeatable stream of junk: xorshift32. */
function junk(seed: number) {
  let x = seed;
  const byte = () => {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    return x & 0xff;
  };
  return (length: number) => Uint8Array.from({ length }, byte);
}

const packet = (...bytes: number[]) => Uint8Array.from(bytes);
const zeros = (n: number) => new Array<number>(n).fill(0);
// TOC bytes: configuration << 3 | stereo << 2 | code.
const CELT_20MS = 31 << 3;
const CELT_10MS = 30 << 3;
const SILK_60MS = 3 << 3;

describe("the layout of an Opus packet", () => {
  it.each<[string, Uint8Array, number | null]>([
    ["one 20 ms frame", packet(CELT_20MS | 4, ...zeros(40)), 960],
    ["a TOC byte alone (a frame of nothing)", packet(CELT_20MS), 960],
    ["two equal 10 ms frames", packet(CELT_10MS | 1, ...zeros(20)), 960],
    ["two equal frames of odd total length", packet(CELT_10MS | 1, ...zeros(21)), null],
    ["two 10 ms frames of their own lengths", packet(CELT_10MS | 2, 5, ...zeros(12)), 960],
    ["a first length past the end", packet(CELT_10MS | 2, 13, ...zeros(12)), null],
    ["a two-byte first length", packet(CELT_10MS | 2, 252, 1, ...zeros(300)), 960],
    ["a two-byte first length cut short", packet(CELT_10MS | 2, 252), null],
    ["a frame over 1275 bytes", packet(CELT_20MS, ...zeros(1276)), null],
    ["code 3: four 5 ms frames of one size", packet((29 << 3) | 3, 4, ...zeros(8)), 960],
    ["code 3: sizes that don't divide", packet((29 << 3) | 3, 4, ...zeros(9)), null],
    ["code 3: no frames", packet((29 << 3) | 3, 0), null],
    ["code 3: over 120 ms", packet(SILK_60MS | 3, 3, ...zeros(3)), null],
    ["code 3: two 60 ms frames (120 ms)", packet(SILK_60MS | 3, 2, ...zeros(4)), 5760],
    ["code 3: padding", packet((29 << 3) | 3, 0x40 | 4, 3, ...zeros(8), 0, 0, 0), 960],
    ["code 3: padding past the end", packet((29 << 3) | 3, 0x40 | 4, 30, ...zeros(8)), null],
    ["code 3: variable sizes", packet((29 << 3) | 3, 0x80 | 4, 1, 2, 3, ...zeros(10)), 960],
    ["code 3: variable sizes past the end", packet((29 << 3) | 3, 0x80 | 4, 1, 2, 30, ...zeros(10)), null],
    ["code 3: no frame count", packet((29 << 3) | 3), null],
    ["nothing", packet(), null],
  ])("%s", (_name, data, samples) => {
    expect(opusPacketSamples(data)).toBe(samples);
  });

  it("refuses exactly what libopus refuses as an invalid packet", async () => {
    const next = junk(0x2545f491);
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    let decoder = new OpusDecoder({ channels: 2 });
    await decoder.ready;
    let compared = 0;
    for (let i = 0; i < 3000; i++) {
      const data = next(1 + (i % 700));
      let decoded;
      try {
        decoded = decoder.decodeFrame(data);
      } catch {
        // A trap says nothing of the layout; a new instance goes on.
        decoder = new OpusDecoder({ channels: 2 });
        await decoder.ready;
        continue;
      }
      const invalid = decoded.errors.some((e) => e.message.includes("OPUS_INVALID_PACKET"));
      if (opusPacketSamples(data) === null) expect(invalid, `packet ${i}`).toBe(true);
      else if (decoded.errors.length === 0) expect(decoded.samplesDecoded, `packet ${i}`).toBe(opusPacketSamples(data));
      compared++;
    }
    decoder.free();
    errors.mockRestore();
    expect(compared).toBeGreaterThan(2500);
  });
});

describe("libopus in WebAssembly, fed a host's junk", () => {
  it("loses the bad packets and goes on decoding the good ones", async () => {
    const warned = vi.spyOn(console, "warn").mockImplementation(() => {});
    vi.spyOn(console, "error").mockImplementation(() => {});
    const sent: Array<Record<string, unknown>> = [];
    const port = { postMessage: (m: Record<string, unknown>) => sent.push(m), close() {} } as unknown as MessagePort;
    const none: BackendOpener = async () => null;
    const pipe = new AudioDecodePipe({ native: none, wasm: openWasm });
    pipe.setPort(port);
    const good = packet(CELT_20MS | 4, ...zeros(60));
    await vi.waitFor(() => {
      pipe.push(false, 0, good);
      expect(sent.length).toBeGreaterThan(0);
    });
    const next = junk(0x9e3779b9);
    let hostUs = 0;
    for (let i = 0; i < 3000; i++) {
      // Junk that says it is one 20 ms frame gets past the layout check.
      const data = next(2 + (i % 500));
      if (i % 2 === 0) data[0] = CELT_20MS | 4 | 0;
      pipe.push(false, (hostUs += 20_000), data);
    }
    sent.length = 0;
    await vi.waitFor(() => {
      pipe.push(false, (hostUs += 20_000), good);
      expect(sent.some((m) => m.type === "pcm" && m.hostUs === hostUs)).toBe(true);
    });
    expect(sent.filter((m) => m.type === "unsupported")).toEqual([]);
    expect(warned).not.toHaveBeenCalled();
    pipe.close();
  });
});
