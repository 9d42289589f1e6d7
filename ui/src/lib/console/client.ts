// The page's one client of the console service. The console worker owns the
// WebSocket; this object lives on the page's main thread and talks to the
// worker only by messages (protocol.ts). Calls carry ids and time limits,
// sessions get a channel number each, and views hand their canvas to the worker.

import {
  CONSOLE_LOST,
  FILE_DATA_OK,
  FILE_ERRORS,
  encodeFileData,
  fileErrorName,
  type FromWorker,
  type Problem,
  type ServerStatus,
  type SyncStats,
  type ToWorker,
  type Area,
  type EnhanceLevel,
} from "./protocol";

export const CALL_TIMEOUT_MS = 30_000;
export const MAX_PENDING_CALLS = 128;
export const PING_PERIOD_MS = 2_000;
export const REMOTE_READ_TIMEOUT_MS = 120_000;
export const OFFERED_SETS_KEPT = 2;

export function reopenDelay(retries: number): number {
  return Math.min(500 * 2 ** retries, 5_000);
}

/** The part of a `Worker` the client uses; tests pass a fake. */
export interface WorkerPort {
  postMessage(msg: ToWorker, transfer?: Transferable[]): void;
  onmessage: ((ev: MessageEvent<FromWorker>) => void) | null;
}

export type UrlProvider = () => Promise<string>;

export type AppInfo = {
  hostname: string;
  version: string;
  server: string;
  pinned: boolean;
  lang: string;
  configPath: string;
};

export type SessionEvent = { type: string; [field: string]: unknown };

export type ConnectReply = {
  sid: number;
  resume: string | null;
  hostKey: string | null;
  safety: string | null;
  hostName: string | null;
  hostOs: string | null;
};

export type FileEntry = { path: string[]; kind: "file" | "dir"; size: number; mtime: number | null };

/** Files the user offered to a host (clipboard files on the page). */
export interface OfferedFileSet {
  items(): FileEntry[];
  has(name: string): boolean;
  list(path: string[]): Promise<FileEntry[]>;
  read(path: string[], offset: number, len: number): Promise<Uint8Array>;
}

export type ViewHandlers = {
  size?(stream: number, w: number, h: number, firstSeq?: number): void;
  cursor?(pkt: ArrayBuffer): void;
  undecodable?(codec: string): void;
  recovered?(): void;
  stats?(decodeMs: number, sync: SyncStats): void;
};

export interface ViewHandle {
  readonly id: number;
  setSync(on: boolean): void;
  setAudio(port: MessagePort | null): void;
  setMic(port: MessagePort | null): void;
  audioClock(hostUs: number, t: number, appliedMs: number): void;
  requestKeyframe(): void;
  addCanvas(stream: number, canvas: HTMLCanvasElement | OffscreenCanvas, firstSeq?: number): void;
  setLayout(stream: number, area: Area, enhance: EnhanceLevel): void;
  dispose(): void;
}

export type Command = { cmd: string; [field: string]: unknown };

type Pending = { resolve(v: unknown): void; reject(e: unknown): void; timer: ReturnType<typeof setTimeout> | null };
type Channel = { sid: number | null; onEvent(ev: SessionEvent): void };

const NOTIFICATIONS = new Set(["input", "ack", "terminalInput", "terminalAck", "terminalResize"]);

function toOffscreen(canvas: HTMLCanvasElement | OffscreenCanvas): OffscreenCanvas {
  return "transferControlToOffscreen" in canvas ? canvas.transferControlToOffscreen() : canvas;
}

export class ConsoleClient {
  readonly worker: WorkerPort;
  private connected = false;
  private retries = 0;
  private nextCallId = 1;
  private nextChannel = 1;
  private nextViewId = 1;
  private nextRead = 1;
  private readonly pending = new Map<number, Pending>();
  private openWaiters: Array<() => void> = [];
  private readonly channels = new Map<number, Channel>();
  private readonly views = new Map<number, ViewHandlers>();
  private status: ServerStatus = { state: "connecting" };
  private readonly statusListeners = new Set<(s: ServerStatus) => void>();
  private readonly onlineListeners = new Set<(code: number) => void>();
  private rttMs: number | null = null;
  private offered: OfferedFileSet[] = [];
  private readonly reads = new Map<number, Pending>();
  private reopenTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly urlProvider: UrlProvider,
    worker: WorkerPort,
    private readonly timeOrigin: number = performance.timeOrigin,
  ) {
    this.worker = worker;
    worker.onmessage = (ev) => this.fromWorker(ev.data);
    this.open();
    setInterval(() => void this.ping(), PING_PERIOD_MS);
  }

  get isConnected(): boolean {
    return this.connected;
  }
  get rtt(): number | null {
    return this.rttMs;
  }

  // ---- connection ----

  private open(): void {
    this.reopenTimer = null;
    this.urlProvider().then(
      (url) => this.post({ t: "open", url }),
      (e) => {
        console.warn("can't get the console's address", e);
        this.reopen();
      },
    );
  }

  private reopen(): void {
    if (this.reopenTimer !== null) return;
    const delay = reopenDelay(this.retries);
    this.retries += 1;
    this.reopenTimer = setTimeout(() => this.open(), delay);
  }

  private lost(): void {
    this.connected = false;
    this.rttMs = null;
    for (const [req, r] of this.reads) {
      if (r.timer) clearTimeout(r.timer);
      this.reads.delete(req);
      r.reject("closed");
    }
    for (const [id, p] of this.pending) {
      if (p.timer) clearTimeout(p.timer);
      this.pending.delete(id);
      p.reject(CONSOLE_LOST);
    }
    const channels = [...this.channels.values()];
    this.channels.clear();
    for (const c of channels) {
      if (c.sid !== null) c.onEvent({ type: "closed", reason: CONSOLE_LOST, retry: true });
    }
    this.setStatus({ state: "disconnected", reason: CONSOLE_LOST });
    this.reopen();
  }

  private waitOpen(): Promise<void> {
    if (this.connected) return Promise.resolve();
    return new Promise((resolve) => this.openWaiters.push(resolve));
  }

  private post(msg: ToWorker, transfer: Transferable[] = []): void {
    this.worker.postMessage(msg, transfer);
  }

  // ---- worker messages ----

  private fromWorker(msg: FromWorker): void {
    switch (msg.t) {
      case "open": {
        this.connected = true;
        this.retries = 0;
        const waiters = this.openWaiters;
        this.openWaiters = [];
        for (const w of waiters) w();
        break;
      }
      case "closed":
        this.lost();
        break;
      case "text":
        this.onText(msg.text);
        break;
      case "fileData": {
        const r = this.reads.get(msg.req);
        if (!r) return;
        this.reads.delete(msg.req);
        if (r.timer) clearTimeout(r.timer);
        if (msg.err === FILE_DATA_OK) r.resolve(new Uint8Array(msg.data));
        else r.reject(FILE_ERRORS[msg.err] ?? "io");
        break;
      }
      case "cursor":
        this.views.get(msg.id)?.cursor?.(msg.pkt);
        break;
      case "size":
        this.views.get(msg.id)?.size?.(msg.stream, msg.w, msg.h, msg.firstSeq);
        break;
      case "undecodable":
        this.views.get(msg.id)?.undecodable?.(msg.codec);
        break;
      case "recovered":
        this.views.get(msg.id)?.recovered?.();
        break;
      case "stats":
        this.views.get(msg.id)?.stats?.(msg.decodeMs, msg.sync);
        break;
    }
  }

  private onText(text: string): void {
    let msg: { type?: unknown; [k: string]: unknown };
    try {
      msg = JSON.parse(text);
    } catch {
      return;
    }
    if (typeof msg !== "object" || msg === null) return;
    switch (msg.type) {
      case "reply": {
        const p = this.pending.get(msg.id as number);
        if (!p) return;
        this.pending.delete(msg.id as number);
        if (p.timer) clearTimeout(p.timer);
        if ("err" in msg) p.reject(msg.err);
        else p.resolve(msg.ok);
        break;
      }
      case "server":
        this.setStatus(msg.state as ServerStatus);
        break;
      case "event":
        this.routeEvent(msg.ch as number, msg.event as SessionEvent);
        break;
      case "hostOnline":
        for (const l of [...this.onlineListeners]) l(msg.code as number);
        break;
      case "fileList":
        void this.answerList(msg.req as number, msg.path as string[]);
        break;
      case "fileRead":
        void this.answerRead(msg.req as number, msg.path as string[], msg.offset as number, msg.len as number);
        break;
    }
  }

  private routeEvent(ch: number, ev: SessionEvent): void {
    const c = this.channels.get(ch);
    if (!c || typeof ev !== "object" || ev === null) return;
    if (ev.type === "stats" && ev.rttMs !== null && ev.rttMs !== undefined && this.rttMs !== null) {
      ev = { ...ev, rttMs: (ev.rttMs as number) + this.rttMs };
    }
    if (ev.type === "closed") this.unbind(ch);
    c.onEvent(ev);
  }

  private setStatus(s: ServerStatus): void {
    this.status = s;
    for (const l of [...this.statusListeners]) l(s);
  }

  // ---- calls ----

  call<T = unknown>(cmd: string, fields: Record<string, unknown> = {}, limited = true): Promise<T> {
    if (!this.connected) return Promise.reject(CONSOLE_LOST);
    if (this.pending.size >= MAX_PENDING_CALLS) {
      this.post({ t: "close", reason: "too many pending calls" });
      return Promise.reject(CONSOLE_LOST);
    }
    const id = this.nextCallId++;
    return new Promise<T>((resolve, reject) => {
      const timer = limited
        ? setTimeout(() => {
            if (!this.pending.delete(id)) return;
            reject(CONSOLE_LOST);
            this.post({ t: "close", reason: "command timeout" });
          }, CALL_TIMEOUT_MS)
        : null;
      this.pending.set(id, { resolve: resolve as (v: unknown) => void, reject, timer });
      this.post({ t: "send", text: JSON.stringify({ ...fields, id, cmd }) });
    });
  }

  notify(msg: Record<string, unknown>): void {
    if (!this.connected) throw CONSOLE_LOST;
    this.post({ t: "send", text: JSON.stringify(msg) });
  }

  command(command: Command): Promise<unknown> {
    if (NOTIFICATIONS.has(command.cmd)) {
      try {
        this.notify(command);
        return Promise.resolve(null);
      } catch (e) {
        return Promise.reject(e);
      }
    }
    if (command.cmd === "disconnect") {
      for (const [ch, c] of [...this.channels]) if (c.sid === command.sid) this.unbind(ch);
      try {
        this.notify(command);
        return Promise.resolve(null);
      } catch (e) {
        return Promise.reject(e);
      }
    }
    const { cmd, ...fields } = command;
    return this.call(cmd, fields);
  }

  private async ping(): Promise<void> {
    if (!this.connected) return;
    const start = performance.now();
    try {
      await this.call("ping");
    } catch {
      return;
    }
    const sample = performance.now() - start;
    this.rttMs = this.rttMs === null ? sample : 0.7 * this.rttMs + 0.3 * sample;
  }

  async appInfo(): Promise<AppInfo> {
    for (;;) {
      await this.waitOpen();
      try {
        return await this.call<AppInfo>("appInfo");
      } catch (e) {
        if ((e as Problem)?.kind !== "consoleLost") throw e;
      }
    }
  }

  serverStatus(): ServerStatus {
    return this.status;
  }
  onServerStatus(listener: (s: ServerStatus) => void): () => void {
    this.statusListeners.add(listener);
    return () => this.statusListeners.delete(listener);
  }
  onHostOnline(listener: (code: number) => void): () => void {
    this.onlineListeners.add(listener);
    return () => this.onlineListeners.delete(listener);
  }

  // ---- sessions and views ----

  view(canvas: HTMLCanvasElement | OffscreenCanvas, handlers: ViewHandlers): ViewHandle {
    const id = this.nextViewId++;
    this.views.set(id, handlers);
    const off = toOffscreen(canvas);
    this.post({ t: "view", id, canvas: off }, [off]);
    const post = (m: ToWorker, tr: Transferable[] = []) => this.post(m, tr);
    const views = this.views;
    const origin = this.timeOrigin;
    return {
      id,
      setSync: (on) => post({ t: "sync", id, on }),
      setAudio: (port) => post({ t: "audio", id, port }, port ? [port] : []),
      setMic: (port) => post({ t: "mic", id, port }, port ? [port] : []),
      audioClock: (hostUs, t, appliedMs) => post({ t: "clock", id, hostUs, at: origin + t, appliedMs }),
      requestKeyframe: () => post({ t: "keyframe", id }),
      addCanvas: (stream, c, firstSeq) => {
        const o = toOffscreen(c);
        post(firstSeq === undefined ? { t: "canvas", id, stream, canvas: o } : { t: "canvas", id, stream, canvas: o, firstSeq }, [o]);
      },
      setLayout: (stream, area, enhance) => post({ t: "layout", id, stream, area, enhance }),
      dispose: () => {
        views.delete(id);
        post({ t: "drop", id });
      },
    };
  }

  private unbind(ch: number): void {
    if (this.channels.delete(ch)) this.post({ t: "unbind", ch });
  }

  async connect(
    code: string | number,
    fields: Record<string, unknown>,
    view: ViewHandle | null,
    onEvent: (ev: SessionEvent) => void,
    clipboard: boolean,
  ): Promise<ConnectReply> {
    const ch = this.nextChannel++;
    const record: Channel = { sid: null, onEvent };
    this.channels.set(ch, record);
    if (view) this.post({ t: "bind", ch, id: view.id });
    try {
      // A connect is bounded by the native side's own deadlines; a first or
      // pairing connect can outlast the call limit and must not restart the console.
      const reply = await this.call<ConnectReply>("connect", { ...fields, code, ch, clipboard }, false);
      record.sid = reply.sid;
      if (this.channels.get(ch) === record) this.post({ t: "sid", ch, sid: reply.sid });
      return reply;
    } catch (e) {
      this.unbind(ch);
      throw e;
    }
  }

  // ---- clipboard files ----

  offerFiles(sid: number, set: OfferedFileSet): Promise<unknown> {
    this.offered.push(set);
    while (this.offered.length > OFFERED_SETS_KEPT) this.offered.shift();
    return this.call("offerFiles", { sid, items: set.items() });
  }

  async remoteList(sid: number, clip: number, path: string[], recursive: boolean): Promise<FileEntry[]> {
    const reply = await this.call<{ entries?: FileEntry[]; error?: string }>("remoteList", { sid, clip, path, recursive });
    if (reply.error !== undefined) throw reply.error;
    return reply.entries ?? [];
  }

  remoteRead(
    sid: number,
    clip: number,
    file: number,
    path: string[],
    size: number,
    mtime: number | null,
    offset: number,
    len: number,
  ): Promise<Uint8Array> {
    if (!this.connected) return Promise.reject("closed");
    const req = this.nextRead++;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        if (this.reads.delete(req)) reject("closed");
      }, REMOTE_READ_TIMEOUT_MS);
      this.reads.set(req, { resolve: resolve as (v: unknown) => void, reject, timer });
      this.post({
        t: "send",
        text: JSON.stringify({ cmd: "remoteRead", sid, clip, file, req, path, size, mtime, offset, len }),
      });
    });
  }

  remoteClose(sid: number, file: number): void {
    if (this.connected) this.post({ t: "send", text: JSON.stringify({ cmd: "remoteClose", sid, file }) });
  }

  private offeredSetFor(path: string[]): OfferedFileSet | null {
    for (let i = this.offered.length - 1; i >= 0; i--) {
      if (path.length > 0 && this.offered[i].has(path[0])) return this.offered[i];
    }
    return null;
  }

  private async answerList(req: number, path: string[]): Promise<void> {
    let answer: Record<string, unknown>;
    try {
      const set = this.offeredSetFor(path);
      if (!set) throw "expired";
      answer = { cmd: "fileListed", req, entries: await set.list(path) };
    } catch (e) {
      answer = { cmd: "fileListed", req, error: fileErrorName(e) };
    }
    if (this.connected) this.post({ t: "send", text: JSON.stringify(answer) });
  }

  private async answerRead(req: number, path: string[], offset: number, len: number): Promise<void> {
    let frame: ArrayBuffer;
    try {
      const set = this.offeredSetFor(path);
      if (!set) throw "expired";
      frame = encodeFileData(req, FILE_DATA_OK, await set.read(path, offset, len));
    } catch (e) {
      frame = encodeFileData(req, FILE_ERRORS.indexOf(fileErrorName(e)));
    }
    this.post({ t: "binary", data: frame }, [frame]);
  }
}
