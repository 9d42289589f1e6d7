import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MEDIA_AUDIO, MEDIA_CURSOR, MEDIA_VIDEO, writeMediaHeader, type FromWorker } from "../lib/console/protocol";
import { MediaWorker, type AudioPipe, type SocketLike } from "./media-worker";
import type { DecoderLike, FrameLike, Surface } from "./video";

class FakeSocket implements SocketLike {
  readyState = 0;
  bufferedAmount = 0;
  binaryType = "blob";
  onopen: (() => void) | null = null;
  onclose: (() => void) | null = null;
  onmessage: ((ev: { data: string | ArrayBuffer }) => void) | null = null;
  sent: Array<string | ArrayBuffer> = [];
  closed: [number?, string?] | null = null;
  send(d: string | ArrayBuffer): void {
    this.sent.push(d);
  }
  close(code?: number, reason?: string): void {
    this.closed = [code, reason];
  }
  open(): void {
    this.readyState = 1;
    this.onopen?.();
  }
  acks(): number[][] {
    return this.sent.flatMap((d) => {
      if (typeof d === "string" || new Uint8Array(d)[0] !== 1) return [];
      const v = new DataView(d);
      return [[v.getUint32(1, true), v.getUint32(5, true), v.getUint8(9)]];
    });
  }
  keyframes(): unknown[] {
    return this.sent.flatMap((d) => (typeof d === "string" ? [JSON.parse(d)] : []));
  }
}

class FakeDecoder implements DecoderLike {
  state: "unconfigured" | "configured" | "closed" = "unconfigured";
  decodeQueueSize = 0;
  configs: VideoDecoderConfig[] = [];
  chunks: Array<{ type: string; timestamp: number; data: Uint8Array }> = [];
  constructor(
    readonly output: (f: FrameLike) => void,
    readonly error: (e: unknown) => void,
  ) {}
  configure(c: VideoDecoderConfig): void {
    this.configs.push(c);
    this.state = "configured";
  }
  decode(chunk: { type: "key" | "delta"; timestamp: number; data: Uint8Array }): void {
    this.chunks.push({ ...chunk, data: chunk.data.slice() });
  }
  close(): void {
    this.state = "closed";
  }
  emit(w = 1920, h = 1080, timestamp = 0): FakeFrame {
    const f = new FakeFrame(w, h, timestamp);
    this.output(f);
    return f;
  }
}

class FakeFrame implements FrameLike {
  closed = false;
  constructor(
    readonly displayWidth: number,
    readonly displayHeight: number,
    readonly timestamp: number,
  ) {}
  close(): void {
    this.closed = true;
  }
}

class FakeSurface implements Surface {
  width = 0;
  height = 0;
  drawn: FrameLike[] = [];
  resize(w: number, h: number): void {
    this.width = w;
    this.height = h;
  }
  draw(f: FrameLike): void {
    this.drawn.push(f);
  }
}

const SPS = [0x67, 0x64, 0x00, 0x28, 0xac];
const PPS = [0x68, 0xee, 0x3c];

function mediaFrame(ch: number, kind: number, o: { seq?: number; key?: boolean; stream?: number; codec?: number; payload?: number[] } = {}): ArrayBuffer {
  const payload = o.payload ?? (o.key ? [0, 0, 0, 1, ...SPS, 0, 0, 0, 1, ...PPS, 0, 0, 1, 0x65, 1, 2] : [0, 0, 1, 0x41, 9]);
  const buf = new Uint8Array(4 + 24 + payload.length);
  new DataView(buf.buffer).setUint32(0, ch, true);
  writeMediaHeader(buf.subarray(4), {
    kind,
    flags: o.key ? 1 : 0,
    codec: o.codec ?? 0,
    seq: o.seq ?? 1,
    width: 1920,
    height: 1080,
    stream: o.stream ?? 0,
    captureUs: 1_000_000,
  });
  buf.set(payload, 28);
  return buf.buffer;
}

function setup(startsLengthPrefixed = false) {
  const posted: FromWorker[] = [];
  const sockets: FakeSocket[] = [];
  const decoders: FakeDecoder[] = [];
  const surfaces: FakeSurface[] = [];
  const audio: Array<[boolean, number, number[]]> = [];
  let micSend: (pkt: ArrayBuffer) => void = () => {};
  const w = new MediaWorker({
    now: () => Date.now(),
    timeOrigin: 0,
    post: (m) => posted.push(m),
    openSocket: () => {
      const s = new FakeSocket();
      sockets.push(s);
      return s;
    },
    surface: () => {
      const s = new FakeSurface();
      surfaces.push(s);
      return s;
    },
    makeDecoder: (o, e) => {
      const d = new FakeDecoder(o, e);
      decoders.push(d);
      return d;
    },
    audioPipe: (): AudioPipe => ({
      push: (start, us, p) => audio.push([start, us, [...p]]),
      setPort: () => {},
      setExtraDelay: () => {},
      restart: () => {},
      close: () => {},
    }),
    micEncoder: (send) => {
      micSend = send;
      return { setPort: () => {}, close: () => {} };
    },
    startsLengthPrefixed,
  });
  w.handle({ t: "open", url: "ws://x" });
  const socket = sockets[0];
  socket.open();
  const canvas = {} as OffscreenCanvas;
  w.handle({ t: "view", id: 1, canvas });
  w.handle({ t: "bind", ch: 5, id: 1 });
  const deliver = (buf: ArrayBuffer) => socket.onmessage?.({ data: buf });
  return { w, posted, socket, decoders, surfaces, audio, deliver, mic: (pkt: ArrayBuffer) => micSend(pkt) };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("MediaWorker acknowledgements", () => {
  it("acknowledges a video packet of a stream without a canvas", () => {
    const { w, socket, deliver } = setup();
    w.handle({ t: "sid", ch: 5, sid: 42 });
    deliver(mediaFrame(5, MEDIA_VIDEO, { seq: 7, stream: 3, key: true }));
    expect(socket.acks()).toEqual([[42, 7, 3]]);
  });

  it("holds acknowledgements until the sid, newest per stream only", () => {
    const { w, socket, deliver } = setup();
    deliver(mediaFrame(5, MEDIA_VIDEO, { seq: 1, key: true }));
    vi.advanceTimersByTime(10);
    deliver(mediaFrame(5, MEDIA_VIDEO, { seq: 2 }));
    vi.advanceTimersByTime(10);
    deliver(mediaFrame(5, MEDIA_VIDEO, { seq: 9, stream: 1 }));
    expect(socket.acks()).toEqual([]);
    w.handle({ t: "sid", ch: 5, sid: 8 });
    expect(socket.acks()).toEqual([
      [8, 2, 0],
      [8, 9, 1],
    ]);
  });
});

describe("MediaWorker video", () => {
  it("drops packets older than a canvas's first sequence number, by signed difference", () => {
    const { w, decoders, deliver } = setup();
    w.handle({ t: "sid", ch: 5, sid: 1 });
    w.handle({ t: "canvas", id: 1, stream: 0, canvas: {} as OffscreenCanvas, firstSeq: 1000 });
    deliver(mediaFrame(5, MEDIA_VIDEO, { seq: 999, key: true }));
    expect(decoders.length).toBe(0);
    deliver(mediaFrame(5, MEDIA_VIDEO, { seq: 1000, key: true }));
    expect(decoders[0].chunks.map((c) => c.timestamp)).toEqual([1_000_000]);
    w.handle({ t: "canvas", id: 1, stream: 0, canvas: {} as OffscreenCanvas, firstSeq: 0 });
    deliver(mediaFrame(5, MEDIA_VIDEO, { seq: 4294967295, key: true }));
    expect(decoders.length).toBe(1);
  });

  it("drops a delta frame after a reset and asks for a keyframe at most every 500 ms", () => {
    const { w, socket, deliver } = setup();
    w.handle({ t: "sid", ch: 5, sid: 3 });
    deliver(mediaFrame(5, MEDIA_VIDEO, { seq: 1 }));
    vi.advanceTimersByTime(100);
    deliver(mediaFrame(5, MEDIA_VIDEO, { seq: 2 }));
    expect(socket.keyframes()).toEqual([{ cmd: "keyframe", sid: 3 }]);
    vi.advanceTimersByTime(400);
    deliver(mediaFrame(5, MEDIA_VIDEO, { seq: 3, stream: 0 }));
    expect(socket.keyframes().length).toBe(2);
  });

  it("configures from the keyframe, draws the current decoder's pictures and releases replaced ones", () => {
    const { w, decoders, surfaces, posted, deliver } = setup();
    w.handle({ t: "sid", ch: 5, sid: 3 });
    deliver(mediaFrame(5, MEDIA_VIDEO, { seq: 1, key: true }));
    const first = decoders[0];
    expect(first.configs[0]).toMatchObject({ codec: "avc1.640028", codedWidth: 1920, codedHeight: 1080, optimizeForLatency: true });
    expect(first.configs[0].description).toBeUndefined();
    const pic = first.emit(1920, 1080, 1000);
    expect(surfaces[0].drawn).toEqual([pic]);
    expect(posted.filter((m) => m.t === "recovered" || m.t === "size")).toEqual([
      { t: "recovered", id: 1 },
      { t: "size", id: 1, stream: 0, w: 1920, h: 1080 },
    ]);
    w.handle({ t: "bind", ch: 6, id: 1 });
    w.handle({ t: "sid", ch: 6, sid: 4 });
    deliver(mediaFrame(6, MEDIA_VIDEO, { seq: 1, key: true }));
    const late = first.emit();
    expect(late.closed).toBe(true);
    expect(surfaces[0].drawn).toEqual([pic]);
  });

  it("switches the worker to length-prefixed H.264 when Annex-B input never gives a picture", () => {
    const { w, decoders, socket, posted, deliver } = setup();
    vi.spyOn(console, "warn").mockImplementation(() => {});
    w.handle({ t: "sid", ch: 5, sid: 3 });
    deliver(mediaFrame(5, MEDIA_VIDEO, { seq: 1, key: true }));
    for (let seq = 2; seq <= 10; seq++) deliver(mediaFrame(5, MEDIA_VIDEO, { seq }));
    vi.advanceTimersByTime(2001);
    deliver(mediaFrame(5, MEDIA_VIDEO, { seq: 11 }));
    expect(w.avcMode).toBe(true);
    expect(posted.some((m) => m.t === "undecodable")).toBe(false);
    expect(socket.keyframes()).toEqual([{ cmd: "keyframe", sid: 3 }]);
    deliver(mediaFrame(5, MEDIA_VIDEO, { seq: 12, key: true }));
    const avc = decoders[decoders.length - 1];
    expect([...(avc.configs[0].description as Uint8Array)]).toEqual([1, 0x64, 0, 0x28, 255, 225, 0, 5, ...SPS, 1, 0, 3, ...PPS]);
    expect([...avc.chunks[0].data]).toEqual([0, 0, 0, 3, 0x65, 1, 2]);
  });

  it("reports a codec that fails before its first picture as undecodable once in AVC mode", () => {
    const { w, decoders, posted, deliver } = setup(true);
    vi.spyOn(console, "warn").mockImplementation(() => {});
    w.handle({ t: "sid", ch: 5, sid: 3 });
    deliver(mediaFrame(5, MEDIA_VIDEO, { seq: 1, key: true, codec: 1 }));
    decoders[0].error(new Error("unsupported"));
    expect(posted.filter((m) => m.t === "undecodable")).toEqual([{ t: "undecodable", id: 1, codec: "h265" }]);
  });

  it("resets and asks for a keyframe when the pacing queue overflows", () => {
    const { w, socket, decoders, deliver } = setup();
    w.handle({ t: "sid", ch: 5, sid: 3 });
    deliver(mediaFrame(5, MEDIA_VIDEO, { seq: 1, key: true }));
    decoders[0].decodeQueueSize = 9;
    deliver(mediaFrame(5, MEDIA_VIDEO, { seq: 2 }));
    expect(decoders[0].state).toBe("closed");
    expect(socket.keyframes()).toEqual([{ cmd: "keyframe", sid: 3 }]);
  });
});

describe("MediaWorker routing and sending", () => {
  it("passes file data, cursor packets and audio on, and ignores malformed frames", () => {
    const { posted, audio, deliver } = setup();
    const fd = new Uint8Array([255, 255, 255, 255, 9, 0, 0, 0, 255, 255, 255, 255, 1, 2, 3]);
    deliver(fd.buffer);
    deliver(new Uint8Array([5, 0, 0]).buffer);
    deliver(mediaFrame(77, MEDIA_VIDEO, { key: true }));
    const bad = new Uint8Array(mediaFrame(5, MEDIA_AUDIO));
    bad[4 + 3] = 200;
    deliver(bad.buffer);
    deliver(mediaFrame(5, MEDIA_CURSOR, { payload: [1] }));
    deliver(mediaFrame(5, MEDIA_AUDIO, { payload: [0xfc, 1] }));
    const fileData = posted.find((m) => m.t === "fileData")!;
    expect(fileData).toMatchObject({ t: "fileData", req: 9, err: 0xffffffff });
    expect([...new Uint8Array((fileData as { data: ArrayBuffer }).data)]).toEqual([1, 2, 3]);
    expect(posted.filter((m) => m.t === "cursor").length).toBe(1);
    expect(audio).toEqual([[false, 1_000_000, [0xfc, 1]]]);
  });

  it("sends microphone packets framed with the sid, and drops them before it", () => {
    const { w, socket, mic } = setup();
    mic(new Uint8Array([9, 9]).buffer);
    w.handle({ t: "sid", ch: 5, sid: 0x01020304 });
    mic(new Uint8Array([7, 8]).buffer);
    expect(socket.sent.map((d) => [...new Uint8Array(d as ArrayBuffer)])).toEqual([[2, 4, 3, 2, 1, 7, 8]]);
  });

  it("closes the socket instead of growing its buffer past 2 MiB", () => {
    const { w, socket } = setup();
    socket.bufferedAmount = 2 * 1024 * 1024 + 1;
    w.handle({ t: "send", text: "{}" });
    expect(socket.closed).toEqual([1013, "outgoing queue overflow"]);
    expect(socket.sent).toEqual([]);
  });

  it("holds queued binary frames behind the 512 KiB gate and keeps their order", () => {
    const { w, socket } = setup();
    socket.bufferedAmount = 600_000;
    w.handle({ t: "binary", data: new Uint8Array([1]).buffer });
    w.handle({ t: "binary", data: new Uint8Array([2]).buffer });
    expect(socket.sent.length).toBe(0);
    socket.bufferedAmount = 0;
    vi.advanceTimersByTime(20);
    expect(socket.sent.map((d) => new Uint8Array(d as ArrayBuffer)[0])).toEqual([1, 2]);
  });

  it("unbinds every channel and tells the page when the socket closes", () => {
    const { posted, socket, deliver } = setup();
    socket.onclose?.();
    deliver(mediaFrame(5, MEDIA_CURSOR));
    expect(posted.map((m) => m.t)).toEqual(["open", "closed"]);
  });
});
