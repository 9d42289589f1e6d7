// A fake console service for the page tests: the WebSocket the console worker
// opens, speaking the console protocol from the service's side. Every text
// message and binary frame from the page is recorded; calls are answered by
// the handlers a test sets.
import { WebSocketServer } from "ws";

export class FakeConsole {
  constructor() {
    this.token = "0123456789abcdef0123456789abcdef";
    this.texts = [];
    this.binary = [];
    this.handlers = {
      appInfo: () => ({ ok: { hostname: "test-pc", version: "0.1.0", server: "relay.test:4433", pinned: false, lang: "en", configPath: "/tmp/config.toml" } }),
      ping: () => ({ ok: null }),
    };
    this.socket = null;
    this.waiters = [];
  }

  /** Listens on a port of its own, or at `path` on an existing HTTP server (web mode's socket beside the page). */
  async start(server = null, path = `/${this.token}`) {
    this.wss = server ? new WebSocketServer({ server, path }) : new WebSocketServer({ host: "127.0.0.1", port: 0, path });
    if (!server) await new Promise((r) => this.wss.once("listening", r));
    this.wss.on("connection", (ws) => {
      this.socket = ws;
      this.sendJson({ type: "server", state: { state: "connected" } });
      ws.on("message", (data, isBinary) => {
        if (isBinary) this.binary.push(Buffer.from(data));
        else this.onText(JSON.parse(data.toString()));
        this.wake();
      });
    });
    return server ? null : `ws://127.0.0.1:${this.wss.address().port}/${this.token}`;
  }

  onText(msg) {
    this.texts.push(msg);
    if (msg.id === undefined) {
      this.onNotification?.(msg);
      return;
    }
    const h = this.handlers[msg.cmd] ?? (() => ({ ok: null }));
    const answer = h(msg);
    if (answer) this.sendJson({ type: "reply", id: msg.id, ...answer });
  }

  sendJson(v) {
    this.socket?.send(JSON.stringify(v));
  }

  /** [u32 4294967295][u32 req][u32 err][data]: the answer to a remote read. */
  fileData(req, data, err = 0xffffffff) {
    const buf = Buffer.alloc(12 + data.length);
    buf.writeUInt32LE(0xffffffff, 0);
    buf.writeUInt32LE(req, 4);
    buf.writeUInt32LE(err, 8);
    data.copy(buf, 12);
    this.socket.send(buf);
  }

  event(ch, event) {
    this.sendJson({ type: "event", ch, event });
  }

  /** [u32 ch][24-byte media header][payload] */
  media(ch, { kind = 1, key = false, flags = null, codec = 0, seq, width = 0, height = 0, stream = 0, captureUs = 0 }, payload) {
    const buf = Buffer.alloc(28 + payload.length);
    buf.writeUInt32LE(ch, 0);
    buf[4] = kind;
    buf[5] = flags ?? (key ? 1 : 0);
    buf[6] = codec;
    buf[7] = 24;
    buf.writeUInt32LE(seq >>> 0, 8);
    buf.writeUInt16LE(width, 12);
    buf.writeUInt16LE(height, 14);
    buf[16] = stream;
    buf.writeBigUInt64LE(BigInt(captureUs), 20);
    payload.copy(buf, 28);
    this.socket.send(buf);
  }

  wake() {
    const waiters = this.waiters;
    this.waiters = [];
    for (const w of waiters) w();
  }

  /** Resolves when pred() holds, checking after every message from the page. */
  async until(pred, what, ms = 10_000) {
    const end = Date.now() + ms;
    for (;;) {
      const v = pred();
      if (v) return v;
      const left = end - Date.now();
      if (left <= 0) throw new Error(`timed out waiting for ${what}`);
      await new Promise((r) => {
        const t = setTimeout(r, Math.min(left, 200));
        this.waiters.push(() => {
          clearTimeout(t);
          r();
        });
      });
    }
  }

  acks() {
    return this.binary
      .filter((b) => b.length === 10 && b[0] === 1)
      .map((b) => ({ sid: b.readUInt32LE(1), seq: b.readUInt32LE(5), stream: b[9] }));
  }

  async stop() {
    for (const c of this.wss.clients) c.terminate();
    await new Promise((r) => this.wss.close(r));
  }
}
