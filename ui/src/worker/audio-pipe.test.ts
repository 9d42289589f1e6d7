import { describe, expect, it, vi } from "vitest";
import { AudioDecodePipe, type BackendOpener } from "./audio-pipe";

function fakePort() {
  const sent: Array<Record<string, unknown>> = [];
  return { sent, port: { postMessage: (m: Record<string, unknown>) => sent.push(m), close: vi.fn() } as unknown as MessagePort };
}

const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

/** Decodes each packet to planes of `length` samples holding the packet's first byte. */
const decodingTo =
  (length: number, log: number[] = []): BackendOpener =>
  async (out) => ({
    push(item) {
      log.push(item.payload[0]);
      out(item, [new Float32Array(length).fill(item.payload[0]), new Float32Array(length).fill(item.payload[0])]);
    },
    close() {},
  });

describe("AudioDecodePipe", () => {
  it("sends decoded planes, counting missing samples as lying before them", async () => {
    const { port, sent } = fakePort();
    const pipe = new AudioDecodePipe({ native: decodingTo(480), wasm: decodingTo(960) });
    pipe.setPort(port);
    await flush();
    pipe.push(true, 1_000_000, new Uint8Array([7]));
    expect(sent).toHaveLength(1);
    expect(sent[0]).toMatchObject({ type: "pcm", start: true, hostUs: 1_010_000 });
  });

  it("falls back to libopus with the last five packets queued while WebCodecs opened", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const { port, sent } = fakePort();
    const decoded: number[] = [];
    let refuse!: () => void;
    const native: BackendOpener = () => new Promise((_r, reject) => (refuse = () => reject(new Error("no opus"))));
    const pipe = new AudioDecodePipe({ native, wasm: decodingTo(960, decoded) });
    pipe.setPort(port);
    for (let i = 1; i <= 8; i++) pipe.push(false, i * 20_000, new Uint8Array([i]));
    refuse();
    await flush();
    expect(decoded).toEqual([4, 5, 6, 7, 8]);
    expect(sent.map((m) => m.hostUs)).toEqual([80_000, 100_000, 120_000, 140_000, 160_000]);
  });

  it("tells the worklet when no Opus decoder works", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const { port, sent } = fakePort();
    const none: BackendOpener = async () => null;
    const pipe = new AudioDecodePipe({ native: none, wasm: () => Promise.reject(new Error("no wasm")) });
    pipe.setPort(port);
    await flush();
    expect(sent).toEqual([{ type: "unsupported" }]);
  });

  it("passes the extra delay on and resets the worklet on restart", async () => {
    const { port, sent } = fakePort();
    const pipe = new AudioDecodePipe({ native: decodingTo(960), wasm: decodingTo(960) });
    pipe.setExtraDelay(40);
    pipe.setPort(port);
    pipe.restart();
    expect(sent).toEqual([{ type: "extra", ms: 40 }, { type: "reset" }]);
  });
});
