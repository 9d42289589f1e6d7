// The console worker's logic: the one WebSocket to the console service, the
// send paths, routing of binary frames by channel and kind, acknowledgements,
// keyframe requests, and one video decoder per stream of each view.
// Browser objects come in through `WorkerEnv` (console-worker.ts passes the
// real ones), so the whole of it runs under tests.

import {
  CODECS,
  FILE_DATA_CHANNEL,
  MEDIA_AUDIO,
  MEDIA_CURSOR,
  MEDIA_VIDEO,
  MIC_KIND,
  encodeAck,
  readMediaHeader,
  type Area,
  type Codec,
  type EnhanceLevel,
  type FromWorker,
  type ToWorker,
} from "../lib/console/protocol";
import { AvSync } from "../lib/audio/av-sync";
import { AckThrottle } from "./ack";
import { VideoStreamDecoder, type DecoderLike, type FrameLike, type Surface } from "./video";

export const DIRECT_SEND_LIMIT = 2 * 1024 * 1024;
export const QUEUED_SEND_GATE = 512 * 1024;
export const QUEUED_SEND_RETRY_MS = 20;
export const KEYFRAME_SPACING_MS = 500;
export const STATS_PERIOD_MS = 1_000;
export const CLOSE_CODE = 1013;

export interface SocketLike {
  readonly readyState: number;
  readonly bufferedAmount: number;
  binaryType: string;
  onopen: (() => void) | null;
  onclose: (() => void) | null;
  onmessage: ((ev: { data: string | ArrayBuffer }) => void) | null;
  send(data: string | ArrayBuffer): void;
  close(code?: number, reason?: string): void;
}

const OPEN = 1;

/** Audio of one view: decodes the host's packets for the view's sound worklet. */
export interface AudioPipe {
  push(start: boolean, captureUs: number, payload: Uint8Array): void;
  setPort(port: MessagePort | null): void;
  setExtraDelay(ms: number): void;
  restart(): void;
  close(): void;
}

export interface MicPipe {
  setPort(port: MessagePort | null): void;
  close(): void;
}

export interface WorkerEnv {
  now(): number;
  timeOrigin: number;
  post(msg: FromWorker, transfer?: Transferable[]): void;
  openSocket(url: string): SocketLike;
  surface(canvas: OffscreenCanvas): Surface;
  makeDecoder(output: (f: FrameLike) => void, error: (e: unknown) => void): DecoderLike;
  audioPipe(): AudioPipe;
  /** The view's microphone encoder; `send` takes each finished microphone packet. */
  micEncoder(send: (pkt: ArrayBuffer) => void): MicPipe;
  startsLengthPrefixed: boolean;
}

type Screen = { dec: VideoStreamDecoder; lastKeyReq: number; seen: boolean; firstSeq?: number };

type WorkerView = {
  id: number;
  sync: AvSync;
  audio: AudioPipe;
  mic: MicPipe;
  screens: Map<number, Screen>;
  chan: WorkerChannel | null;
};

type WorkerChannel = {
  ch: number;
  view: WorkerView;
  sid: number | null;
  unacked: Map<number, number>;
  throttles: Map<number, AckThrottle>;
};

export class MediaWorker {
  private socket: SocketLike | null = null;
  private readonly views = new Map<number, WorkerView>();
  private readonly channels = new Map<number, WorkerChannel>();
  private queue: ArrayBuffer[] = [];
  private queueTimer: ReturnType<typeof setTimeout> | null = null;
  private lengthPrefixed: boolean;

  constructor(private readonly env: WorkerEnv) {
    this.lengthPrefixed = env.startsLengthPrefixed;
    setInterval(() => this.postStats(), STATS_PERIOD_MS);
  }

  get avcMode(): boolean {
    return this.lengthPrefixed;
  }

  handle(msg: ToWorker): void {
    switch (msg.t) {
      case "open":
        this.open(msg.url);
        break;
      case "close":
        this.socket?.close(CLOSE_CODE, msg.reason);
        break;
      case "send":
        this.sendDirect(msg.text);
        break;
      case "binary":
        this.queue.push(msg.data);
        this.drain();
        break;
      case "view":
        this.createView(msg.id, msg.canvas);
        break;
      case "bind":
        this.bind(msg.ch, msg.id);
        break;
      case "unbind":
        this.unbind(msg.ch);
        break;
      case "sid": {
        const c = this.channels.get(msg.ch);
        if (!c) return;
        c.sid = msg.sid;
        for (const [stream, seq] of c.unacked) this.sendDirect(encodeAck(msg.sid, seq, stream));
        c.unacked.clear();
        break;
      }
      case "canvas": {
        const v = this.views.get(msg.id);
        if (!v) return;
        v.screens.get(msg.stream)?.dec.dispose();
        v.screens.set(msg.stream, {
          dec: this.makeDecoder(v, msg.stream, this.env.surface(msg.canvas)),
          lastKeyReq: -Infinity,
          seen: false,
          firstSeq: msg.firstSeq,
        });
        if (msg.firstSeq !== undefined) this.requestKeyframe(v, msg.stream);
        break;
      }
      case "drop": {
        const v = this.views.get(msg.id);
        if (!v) return;
        if (v.chan) this.unbind(v.chan.ch);
        for (const s of v.screens.values()) s.dec.dispose();
        v.audio.close();
        v.mic.close();
        this.views.delete(msg.id);
        break;
      }
      case "sync": {
        const v = this.views.get(msg.id);
        if (!v) return;
        v.sync.enabled = msg.on;
        if (!msg.on) for (const s of v.screens.values()) s.dec.flushQueue();
        v.sync.update(this.env.now());
        break;
      }
      case "audio": {
        const v = this.views.get(msg.id);
        if (!v) msg.port?.close();
        else v.audio.setPort(msg.port);
        break;
      }
      case "mic": {
        const v = this.views.get(msg.id);
        if (!v) {
          msg.port?.close();
          return;
        }
        v.mic.setPort(msg.port);
        break;
      }
      case "clock": {
        const v = this.views.get(msg.id);
        if (!v) return;
        v.sync.onAudioClock(msg.hostUs, msg.at - this.env.timeOrigin, msg.appliedMs);
        v.sync.update(this.env.now());
        break;
      }
      case "keyframe": {
        const v = this.views.get(msg.id);
        if (!v) return;
        for (const [stream, s] of v.screens) if (stream === 0 || s.seen) this.requestKeyframe(v, stream);
        break;
      }
      case "layout":
        this.layout(msg.id, msg.stream, msg.area, msg.enhance);
        break;
    }
  }

  // ---- socket ----

  private open(url: string): void {
    const socket = this.env.openSocket(url);
    socket.binaryType = "arraybuffer";
    this.socket = socket;
    socket.onopen = () => {
      if (this.socket === socket) this.env.post({ t: "open" });
    };
    socket.onmessage = (ev) => {
      if (this.socket !== socket) return;
      if (typeof ev.data === "string") this.env.post({ t: "text", text: ev.data });
      else this.route(ev.data);
    };
    socket.onclose = () => {
      if (this.socket !== socket) return;
      this.socket = null;
      for (const ch of [...this.channels.keys()]) this.unbind(ch);
      this.env.post({ t: "closed" });
    };
  }

  private sendDirect(data: string | ArrayBuffer): void {
    const s = this.socket;
    if (!s || s.readyState !== OPEN) return;
    if (s.bufferedAmount > DIRECT_SEND_LIMIT) {
      s.close(CLOSE_CODE, "outgoing queue overflow");
      return;
    }
    s.send(data);
  }

  private drain(): void {
    const s = this.socket;
    if (!s || s.readyState !== OPEN) {
      this.queue = [];
      return;
    }
    while (this.queue.length > 0 && s.bufferedAmount <= QUEUED_SEND_GATE) s.send(this.queue.shift()!);
    if (this.queue.length > 0 && this.queueTimer === null) {
      this.queueTimer = setTimeout(() => {
        this.queueTimer = null;
        this.drain();
      }, QUEUED_SEND_RETRY_MS);
    }
  }

  // ---- views and channels ----

  private createView(id: number, canvas: OffscreenCanvas): void {
    const audio = this.env.audioPipe();
    const view: WorkerView = {
      id,
      sync: new AvSync((ms) => audio.setExtraDelay(ms)),
      audio,
      mic: this.env.micEncoder((pkt) => {
        const sid = view.chan?.sid;
        if (sid == null) return;
        const framed = new Uint8Array(5 + pkt.byteLength);
        framed[0] = MIC_KIND;
        new DataView(framed.buffer).setUint32(1, sid >>> 0, true);
        framed.set(new Uint8Array(pkt), 5);
        this.sendDirect(framed.buffer);
      }),
      screens: new Map(),
      chan: null,
    };
    view.screens.set(0, { dec: this.makeDecoder(view, 0, this.env.surface(canvas)), lastKeyReq: -Infinity, seen: false });
    this.views.set(id, view);
  }

  private makeDecoder(view: WorkerView, stream: number, surface: Surface): VideoStreamDecoder {
    return new VideoStreamDecoder(
      surface,
      { now: () => this.env.now(), makeDecoder: this.env.makeDecoder, lengthPrefixed: () => this.lengthPrefixed },
      {
        requestKeyframe: () => this.requestKeyframe(view, stream),
        size: (w, h) => {
          const firstSeq = view.screens.get(stream)?.firstSeq;
          this.env.post({ t: "size", id: view.id, stream, w, h, ...(firstSeq !== undefined ? { firstSeq } : {}) });
        },
        recovered: () => this.env.post({ t: "recovered", id: view.id }),
        unsupported: (codec) => this.unsupported(view, stream, codec),
      },
    );
  }

  private unsupported(view: WorkerView, stream: number, codec: Codec): void {
    if (codec === "h264" && !this.lengthPrefixed) {
      this.lengthPrefixed = true;
      console.warn("Annex-B H.264 isn't supported here, decoding as AVC");
    } else {
      this.env.post({ t: "undecodable", id: view.id, codec });
    }
    this.requestKeyframe(view, stream);
  }

  private bind(ch: number, id: number): void {
    const view = this.views.get(id);
    if (!view) return;
    if (view.chan) this.unbind(view.chan.ch);
    for (const s of view.screens.values()) {
      s.dec.reset();
      s.seen = false;
    }
    view.audio.restart();
    view.sync.reset();
    const chan: WorkerChannel = { ch, view, sid: null, unacked: new Map(), throttles: new Map() };
    view.chan = chan;
    this.channels.set(ch, chan);
  }

  private unbind(ch: number): void {
    const c = this.channels.get(ch);
    if (!c) return;
    this.channels.delete(ch);
    for (const t of c.throttles.values()) t.stop();
    if (c.view.chan === c) {
      c.view.chan = null;
      for (const s of c.view.screens.values()) s.dec.reset();
    }
  }

  private requestKeyframe(view: WorkerView, stream: number): void {
    const sid = view.chan?.sid;
    const screen = view.screens.get(stream);
    if (sid == null || !screen) return;
    const now = this.env.now();
    if (now - screen.lastKeyReq < KEYFRAME_SPACING_MS) return;
    screen.lastKeyReq = now;
    this.sendDirect(JSON.stringify(stream === 0 ? { cmd: "keyframe", sid } : { cmd: "keyframe", sid, stream }));
  }

  private layout(id: number, stream: number, area: Area, enhance: EnhanceLevel): void {
    this.views.get(id)?.screens.get(stream)?.dec.setLayout(area, enhance);
  }

  // ---- routing ----

  private route(buf: ArrayBuffer): void {
    if (buf.byteLength < 4) return;
    const head = new DataView(buf);
    const ch = head.getUint32(0, true);
    if (ch === FILE_DATA_CHANNEL) {
      if (buf.byteLength < 12) return;
      const req = head.getUint32(4, true);
      const err = head.getUint32(8, true);
      const data = buf.slice(12);
      this.env.post({ t: "fileData", req, err, data }, [data]);
      return;
    }
    const chan = this.channels.get(ch);
    if (!chan) return;
    const pkt = new Uint8Array(buf, 4);
    const h = readMediaHeader(pkt);
    if (!h) return;
    const view = chan.view;
    if (h.kind === MEDIA_VIDEO) {
      this.ack(chan, h.stream, h.seq);
      const codec = CODECS[h.codec];
      const screen = view.screens.get(h.stream);
      if (!codec || !screen) return;
      if (screen.firstSeq !== undefined && ((h.seq - screen.firstSeq) | 0) < 0) return;
      screen.seen = true;
      const now = this.env.now();
      screen.dec.push({
        key: (h.flags & 1) !== 0,
        codec,
        seq: h.seq,
        width: h.width,
        height: h.height,
        captureUs: h.captureUs,
        payload: pkt.subarray(h.headerLen),
        due: view.sync.onVideo(h.captureUs, now, screen.dec.decodeAverage),
      });
    } else if (h.kind === MEDIA_AUDIO) {
      view.audio.push((h.flags & 1) !== 0, h.captureUs, pkt.subarray(h.headerLen));
    } else if (h.kind === MEDIA_CURSOR) {
      const copy = buf.slice(4);
      this.env.post({ t: "cursor", id: view.id, pkt: copy }, [copy]);
    }
  }

  private ack(chan: WorkerChannel, stream: number, seq: number): void {
    let t = chan.throttles.get(stream);
    if (!t) {
      t = new AckThrottle(
        (newest) => {
          if (chan.sid === null) chan.unacked.set(stream, newest);
          else this.sendDirect(encodeAck(chan.sid, newest, stream));
        },
        () => this.env.now(),
      );
      chan.throttles.set(stream, t);
    }
    t.push(seq);
  }

  private postStats(): void {
    for (const v of this.views.values()) {
      if (!v.chan) continue;
      let decodeMs = 0;
      for (const s of v.screens.values()) decodeMs = Math.max(decodeMs, s.dec.decodeAverage);
      this.env.post({ t: "stats", id: v.id, decodeMs, sync: v.sync.stats() });
    }
  }
}
