import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ConsoleClient, type OfferedFileSet, type SessionEvent, type WorkerPort } from "./client";
import type { FromWorker, ToWorker } from "./protocol";

class FakeWorker implements WorkerPort {
  sent: ToWorker[] = [];
  onmessage: ((ev: MessageEvent<FromWorker>) => void) | null = null;
  postMessage(msg: ToWorker): void {
    this.sent.push(msg);
  }
  emit(msg: FromWorker): void {
    this.onmessage?.({ data: msg } as MessageEvent<FromWorker>);
  }
  texts(): Array<Record<string, unknown>> {
    return this.sent.flatMap((m) => (m.t === "send" ? [JSON.parse(m.text)] : []));
  }
  lastCall(cmd: string): Record<string, unknown> {
    const calls = this.texts().filter((m) => m.cmd === cmd);
    return calls[calls.length - 1];
  }
  reply(id: unknown, body: { ok?: unknown; err?: unknown }): void {
    this.emit({ t: "text", text: JSON.stringify({ type: "reply", id, ...body }) });
  }
}

async function flush(): Promise<void> {
  for (let i = 0; i < 5; i++) await Promise.resolve();
}

function openClient(): { client: ConsoleClient; worker: FakeWorker } {
  const worker = new FakeWorker();
  const client = new ConsoleClient(() => Promise.resolve("ws://127.0.0.1:1/t"), worker, 0);
  return { client, worker };
}

function fileSet(names: string[], read?: () => Promise<Uint8Array>): OfferedFileSet {
  return {
    items: () => names.map((n) => ({ path: [n], kind: "file" as const, size: 3, mtime: null })),
    has: (n) => names.includes(n),
    list: async (path) => [{ path: [...path, "x"], kind: "file", size: 1, mtime: 5 }],
    read: read ?? (async () => new Uint8Array([7, 8, 9])),
  };
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("ConsoleClient opening", () => {
  it("retries a failing address provider after 500, 1000, 2000, 4000 ms, then every 5000 ms", async () => {
    const attempts: number[] = [];
    let failures = 6;
    const worker = new FakeWorker();
    vi.spyOn(console, "warn").mockImplementation(() => {});
    new ConsoleClient(
      () => {
        attempts.push(Date.now());
        return failures-- > 0 ? Promise.reject(new Error("no shell")) : Promise.resolve("ws://x/y");
      },
      worker,
      0,
    );
    const start = Date.now();
    for (let i = 0; i < 80; i++) {
      await flush();
      await vi.advanceTimersByTimeAsync(250);
    }
    expect(attempts.map((t) => t - start)).toEqual([0, 500, 1500, 3500, 7500, 12500, 17500]);
    expect(worker.sent.filter((m) => m.t === "open")).toEqual([{ t: "open", url: "ws://x/y" }]);
  });

  it("on loss rejects calls, ends live sessions with a retryable consoleLost and reports the server lost", async () => {
    const { client, worker } = openClient();
    await flush();
    worker.emit({ t: "open" });
    const statuses: unknown[] = [];
    client.onServerStatus((s) => statuses.push(s));
    const events: SessionEvent[] = [];
    const live = client.connect("123456", {}, null, (e) => events.push(e), true);
    worker.reply(worker.lastCall("connect").id, { ok: { sid: 9 } });
    await live;
    const waiting = client.connect("654321", {}, null, (e) => events.push(e), true);
    const call = client.call("settings", { sid: 9 });
    worker.emit({ t: "closed" });
    await expect(call).rejects.toEqual({ kind: "consoleLost" });
    await expect(waiting).rejects.toEqual({ kind: "consoleLost" });
    expect(events).toEqual([{ type: "closed", reason: { kind: "consoleLost" }, retry: true }]);
    expect(statuses).toEqual([{ state: "disconnected", reason: { kind: "consoleLost" } }]);
    expect(client.isConnected).toBe(false);
  });
});

describe("ConsoleClient calls", () => {
  it("fails at once while not connected", async () => {
    const { client } = openClient();
    await expect(client.call("appInfo")).rejects.toEqual({ kind: "consoleLost" });
  });

  it("gives up after 30 s and restarts the connection", async () => {
    const { client, worker } = openClient();
    await flush();
    worker.emit({ t: "open" });
    const p = client.call("settings", { sid: 1 });
    const caught = p.catch((e) => e);
    await vi.advanceTimersByTimeAsync(29_999);
    expect(worker.sent.some((m) => m.t === "close")).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await caught).toEqual({ kind: "consoleLost" });
    expect(worker.sent.filter((m) => m.t === "close")).toEqual([{ t: "close", reason: "command timeout" }]);
  });

  it("exempts connect from the call limit", async () => {
    const { client, worker } = openClient();
    await flush();
    worker.emit({ t: "open" });
    const p = client.connect("123456", {}, null, () => {}, false);
    let settled = false;
    p.finally(() => (settled = true)).catch(() => {});
    await vi.advanceTimersByTimeAsync(45_000);
    expect(settled).toBe(false);
    worker.reply(worker.lastCall("connect").id, { ok: { sid: 4 } });
    expect((await p).sid).toBe(4);
  });

  it("closes the connection instead of queueing a 129th call", async () => {
    const { client, worker } = openClient();
    await flush();
    worker.emit({ t: "open" });
    for (let i = 0; i < 128; i++) client.call("view", { sid: 1 }).catch(() => {});
    await expect(client.call("view", { sid: 1 })).rejects.toEqual({ kind: "consoleLost" });
    expect(worker.sent.filter((m) => m.t === "close")).toEqual([{ t: "close", reason: "too many pending calls" }]);
  });

  it("settles replies by id and ignores unknown ids and malformed frames", async () => {
    const { client, worker } = openClient();
    await flush();
    worker.emit({ t: "open" });
    const a = client.call("audio", { sid: 1, enabled: true });
    const b = client.call("mic", { sid: 1, enabled: true });
    const [ida, idb] = worker.texts().map((m) => m.id);
    worker.emit({ t: "text", text: "{not json" });
    worker.reply(999, { ok: 1 });
    worker.reply(idb, { err: { kind: "failed", detail: "x" } });
    worker.reply(ida, { ok: "fine" });
    expect(await a).toBe("fine");
    await expect(b).rejects.toEqual({ kind: "failed", detail: "x" });
  });

  it("routes notifications without ids and unbinds a disconnected session first", async () => {
    const { client, worker } = openClient();
    await flush();
    worker.emit({ t: "open" });
    const events: SessionEvent[] = [];
    const p = client.connect("123456", {}, null, (e) => events.push(e), false);
    worker.reply(worker.lastCall("connect").id, { ok: { sid: 3 } });
    await p;
    await client.command({ cmd: "input", sid: 3, events: [] });
    await client.command({ cmd: "disconnect", sid: 3 });
    expect(worker.texts().slice(1)).toEqual([
      { cmd: "input", sid: 3, events: [] },
      { cmd: "disconnect", sid: 3 },
    ]);
    expect(worker.sent.filter((m) => m.t === "unbind")).toEqual([{ t: "unbind", ch: 1 }]);
    worker.emit({ t: "text", text: JSON.stringify({ type: "event", ch: 1, event: { type: "hello" } }) });
    expect(events).toEqual([]);
  });
});

describe("ConsoleClient sessions", () => {
  it("binds the view before the connect text and passes the sid on", async () => {
    const { client, worker } = openClient();
    await flush();
    worker.emit({ t: "open" });
    const view = client.view(new OffscreenCanvasStub() as unknown as OffscreenCanvas, {});
    const p = client.connect("123456", { audio: true }, view, () => {}, true);
    const kinds = worker.sent.map((m) => m.t);
    expect(kinds.indexOf("bind")).toBeLessThan(kinds.lastIndexOf("send"));
    expect(worker.lastCall("connect")).toMatchObject({ cmd: "connect", code: "123456", ch: 1, clipboard: true, audio: true });
    worker.reply(worker.lastCall("connect").id, { ok: { sid: 77 } });
    await p;
    expect(worker.sent[worker.sent.length - 1]).toEqual({ t: "sid", ch: 1, sid: 77 });
  });

  it("ignores events for a channel whose connect failed", async () => {
    const { client, worker } = openClient();
    await flush();
    worker.emit({ t: "open" });
    const events: SessionEvent[] = [];
    const p = client.connect("123456", {}, null, (e) => events.push(e), false);
    worker.reply(worker.lastCall("connect").id, { err: { kind: "codeNotFound" } });
    await expect(p).rejects.toEqual({ kind: "codeNotFound" });
    worker.emit({ t: "text", text: JSON.stringify({ type: "event", ch: 1, event: { type: "hello" } }) });
    expect(events).toEqual([]);
  });

  it("unbinds a channel before its handler sees a final closed event", async () => {
    const { client, worker } = openClient();
    await flush();
    worker.emit({ t: "open" });
    const order: string[] = [];
    const p = client.connect("123456", {}, null, () => order.push(`event:${worker.sent.some((m) => m.t === "unbind")}`), false);
    worker.reply(worker.lastCall("connect").id, { ok: { sid: 5 } });
    await p;
    worker.emit({ t: "text", text: JSON.stringify({ type: "event", ch: 1, event: { type: "closed", retry: false } }) });
    worker.emit({ t: "text", text: JSON.stringify({ type: "event", ch: 1, event: { type: "hello" } }) });
    expect(order).toEqual(["event:true"]);
  });

  it("adds its own round trip to the host's and keeps it when a ping fails", async () => {
    const { client, worker } = openClient();
    await flush();
    worker.emit({ t: "open" });
    const events: SessionEvent[] = [];
    const p = client.connect("123456", {}, null, (e) => events.push(e), false);
    worker.reply(worker.lastCall("connect").id, { ok: { sid: 5 } });
    await p;
    await vi.advanceTimersByTimeAsync(2_000);
    await vi.advanceTimersByTimeAsync(12);
    worker.reply(worker.lastCall("ping").id, { ok: null });
    await flush();
    expect(client.rtt).toBe(12);
    await vi.advanceTimersByTimeAsync(1_988);
    worker.reply(worker.lastCall("ping").id, { err: { kind: "failed" } });
    await flush();
    expect(client.rtt).toBe(12);
    const stats = (rttMs: number | null) =>
      worker.emit({ t: "text", text: JSON.stringify({ type: "event", ch: 1, event: { type: "stats", rttMs } }) });
    stats(30);
    stats(null);
    expect(events.map((e) => e.rttMs)).toEqual([42, null]);
  });
});

describe("ConsoleClient offered files", () => {
  it("keeps only the last two offered sets", async () => {
    const { client, worker } = openClient();
    await flush();
    worker.emit({ t: "open" });
    for (const name of ["a.txt", "b.txt", "c.txt"]) client.offerFiles(1, fileSet([name])).catch(() => {});
    for (const [req, name] of [[1, "a.txt"], [2, "b.txt"]] as const) {
      worker.emit({ t: "text", text: JSON.stringify({ type: "fileList", req, path: [name] }) });
    }
    await flush();
    const answers = worker.texts().filter((m) => m.cmd === "fileListed");
    expect(answers).toEqual([
      { cmd: "fileListed", req: 1, error: "expired" },
      { cmd: "fileListed", req: 2, entries: [{ path: ["b.txt", "x"], kind: "file", size: 1, mtime: 5 }] },
    ]);
  });

  it("answers reads with file-data frames, a stray thrown value as io", async () => {
    const { client, worker } = openClient();
    await flush();
    worker.emit({ t: "open" });
    client.offerFiles(1, fileSet(["ok"])).catch(() => {});
    client.offerFiles(1, fileSet(["bad"], () => Promise.reject(new Error("disk")))).catch(() => {});
    worker.emit({ t: "text", text: JSON.stringify({ type: "fileRead", req: 7, path: ["ok"], offset: 0, len: 3 }) });
    worker.emit({ t: "text", text: JSON.stringify({ type: "fileRead", req: 8, path: ["bad"], offset: 0, len: 3 }) });
    await flush();
    const frames = worker.sent.flatMap((m) => (m.t === "binary" ? [new Uint8Array(m.data)] : []));
    expect([...frames[0]]).toEqual([3, 7, 0, 0, 0, 255, 255, 255, 255, 7, 8, 9]);
    expect([...frames[1]]).toEqual([3, 8, 0, 0, 0, 3, 0, 0, 0]);
  });

  it("delivers remote reads by number and fails them with the error name or on loss", async () => {
    const { client, worker } = openClient();
    await flush();
    worker.emit({ t: "open" });
    const a = client.remoteRead(1, 2, 1, ["f"], 10, null, 0, 10);
    const b = client.remoteRead(1, 2, 1, ["f"], 10, null, 0, 10);
    const c = client.remoteRead(1, 2, 1, ["f"], 10, null, 0, 10);
    const reqs = worker.texts().map((m) => m.req);
    expect(reqs).toEqual([1, 2, 3]);
    worker.emit({ t: "fileData", req: 1, err: 0xffffffff, data: new Uint8Array([1, 2]).buffer });
    worker.emit({ t: "fileData", req: 2, err: 2, data: new ArrayBuffer(0) });
    worker.emit({ t: "fileData", req: 42, err: 0, data: new ArrayBuffer(0) });
    expect([...(await a)]).toEqual([1, 2]);
    await expect(b).rejects.toBe("changed");
    worker.emit({ t: "closed" });
    await expect(c).rejects.toBe("closed");
  });
});

class OffscreenCanvasStub {
  width = 0;
  height = 0;
}
