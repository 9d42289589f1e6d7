import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ConnectReply, SessionEvent, ViewHandle } from "../console/client";
import type { Problem } from "../console/protocol";
import { TerminalSession, cutText, splitPieces, type TermWidget } from "./session";

class FakeWidget implements TermWidget {
  cols = 80;
  rows = 24;
  written: string[] = [];
  pending: Array<() => void> = [];
  dataHandler: (t: string) => void = () => {};
  write(data: string, drawn?: () => void) {
    this.written.push(data);
    if (drawn) this.pending.push(drawn);
  }
  draw() {
    const p = this.pending;
    this.pending = [];
    p.forEach((f) => f());
  }
  clear() {}
  setFontSize() {}
  setWindowsPty() {}
  onData(h: (t: string) => void) {
    this.dataHandler = h;
  }
  onResize() {}
  dispose() {}
}

class FakePlatform {
  connects: Array<{ fields: Record<string, unknown>; onEvent: (ev: SessionEvent) => void; resolve: (r: ConnectReply) => void; reject: (p: Problem) => void }> = [];
  commands: Array<Record<string, unknown>> = [];
  connect(_c: string, fields: Record<string, unknown>, _v: ViewHandle | null, onEvent: (ev: SessionEvent) => void) {
    return new Promise<ConnectReply>((resolve, reject) => this.connects.push({ fields, onEvent, resolve, reject }));
  }
  command(c: Record<string, unknown>) {
    this.commands.push(c);
    return Promise.resolve(null);
  }
  view(): ViewHandle {
    throw new Error("terminal sessions bind no view");
  }
  reply(sid = 4) {
    this.connects.at(-1)!.resolve({ sid, resume: "res", hostKey: "k", safety: "111222", hostName: "box", hostOs: "Linux" });
  }
  event(ev: SessionEvent) {
    this.connects.at(-1)!.onEvent(ev);
  }
  sent(cmd: string) {
    return this.commands.filter((c) => c.cmd === cmd);
  }
}

async function live() {
  const platform = new FakePlatform();
  const widget = new FakeWidget();
  const t = new TerminalSession(platform, "123456", null, null, widget, () => Date.now(), null);
  const opened = t.open();
  platform.reply();
  await opened;
  platform.event({ type: "terminalOpened", term: 1, token: "tt", offset: 0, resumed: false });
  return { t, platform, widget };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("terminal text limits", () => {
  it("cuts a 600,000-unit paste to 524,288 and sends it as 8 pieces of 65,536", async () => {
    const { platform, widget } = await live();
    widget.dataHandler("x".repeat(600_000));
    expect(platform.sent("terminalInput").map((c) => (c.data as string).length)).toEqual(Array(8).fill(65_536));
  });

  it("never cuts between the halves of a surrogate pair", () => {
    const text = "a".repeat(9) + "😀" + "b";
    expect(cutText(text, 10)).toBe("a".repeat(9));
    expect(splitPieces("😀😀", 1)).toEqual(["😀", "😀"]);
  });
});

describe("TerminalSession", () => {
  it("opens a terminal of the widget's size without media", async () => {
    const { platform } = await live();
    expect(platform.connects[0].fields).toMatchObject({ terminal: true, audio: false });
    expect(platform.sent("terminalOpen")).toEqual([{ cmd: "terminalOpen", sid: 4, term: 1, size: { cols: 80, rows: 24 } }]);
  });

  it("acknowledges 40,000 drawn bytes at once and 100 bytes 30 ms later, never before drawing", async () => {
    const { platform, widget } = await live();
    platform.event({ type: "terminalOutput", term: 1, data: "x", bytes: 40_000 });
    expect(platform.sent("terminalAck")).toEqual([]);
    widget.draw();
    expect(platform.sent("terminalAck").map((c) => c.offset)).toEqual([40_000]);
    platform.event({ type: "terminalOutput", term: 1, data: "y", bytes: 100 });
    widget.draw();
    vi.advanceTimersByTime(29);
    expect(platform.sent("terminalAck").length).toBe(1);
    vi.advanceTimersByTime(1);
    expect(platform.sent("terminalAck").map((c) => c.offset)).toEqual([40_000, 40_100]);
  });

  it("resumes after a drop with the next term and the received offset, marking lost output", async () => {
    const { t, platform, widget } = await live();
    platform.event({ type: "terminalOutput", term: 1, data: "abc", bytes: 3 });
    platform.event({ type: "closed", reason: { kind: "hostUnresponsive" }, retry: true });
    expect(t.state).toBe("reconnecting");
    await vi.advanceTimersByTimeAsync(1000);
    platform.reply(5);
    await vi.advanceTimersByTimeAsync(0);
    expect(platform.sent("terminalOpen").at(-1)).toEqual({ cmd: "terminalOpen", sid: 5, term: 2, size: { cols: 80, rows: 24 }, resume: { token: "tt", offset: 3 } });
    platform.event({ type: "terminalOutput", term: 1, data: "stale", bytes: 5 });
    platform.event({ type: "terminalOpened", term: 2, token: "tt", offset: 10, resumed: true });
    expect(widget.written.some((w) => w.includes("some output while disconnected"))).toBe(true);
    expect(widget.written.includes("stale")).toBe(false);
    expect([t.received, t.termState]).toEqual([10, "open"]);
  });

  it("opens a fresh terminal when the held one expired, and fails when none was held", async () => {
    const { t, platform } = await live();
    platform.event({ type: "terminalFailed", term: 1, error: "expired" });
    expect(platform.sent("terminalOpen").at(-1)).toMatchObject({ term: 2 });
    expect(platform.sent("terminalOpen").at(-1)).not.toHaveProperty("resume");
    platform.event({ type: "terminalFailed", term: 2, error: "expired" });
    expect(t.termState).toBe("failed");
    expect(t.termError).toEqual({ error: "expired", detail: null });
  });

  it("fails a terminal request that gets no answer in 15 s", async () => {
    const platform = new FakePlatform();
    const t = new TerminalSession(platform, "123456", null, null, new FakeWidget(), () => Date.now(), null);
    const opened = t.open();
    platform.reply();
    await opened;
    vi.advanceTimersByTime(15_000);
    expect(t.termState).toBe("failed");
    expect(t.termError?.error).toBe("unavailable");
  });

  it("forgets both tokens when kicked and closes on terminalUnavailable", async () => {
    const { t, platform } = await live();
    platform.event({ type: "closed", reason: { kind: "kicked" }, retry: false });
    expect([t.state, t.resumeToken, t.token]).toEqual(["closed", null, null]);
    t.reconnect();
    platform.connects.at(-1)!.reject({ kind: "terminalUnavailable" });
    await vi.advanceTimersByTimeAsync(0);
    expect(t.state).toBe("closed");
  });
});
