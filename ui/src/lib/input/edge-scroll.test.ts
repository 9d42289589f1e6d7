import { describe, expect, it } from "vitest";
import { EdgeScroller, autoScrollPosition, edgeDepth, type ClientPoint, type ScrollStyle } from "./edge-scroll";

/** A 400 x 300 window over an 800 x 600 picture, at client 100,50. */
class FakeHost {
  scrollLeft = 0;
  scrollTop = 0;
  scrollWidth = 800;
  scrollHeight = 600;
  clientWidth = 400;
  clientHeight = 300;
  readonly fns = new Map<string, (e: unknown) => void>();
  getBoundingClientRect() {
    return { left: 100, top: 50, width: 400, height: 300 };
  }
  addEventListener(type: string, fn: (e: Event) => void) {
    this.fns.set(type, fn as (e: unknown) => void);
  }
  removeEventListener(type: string) {
    this.fns.delete(type);
  }
  move(x: number, y: number, pointerType = "mouse", buttons = 0) {
    const ev = { clientX: 100 + x, clientY: 50 + y, pointerType, buttons, stopped: false, stopPropagation: () => (ev.stopped = true) };
    this.fns.get("pointermove")!(ev);
    return ev;
  }
}

class Frames {
  t = 0;
  queue: Array<() => void> = [];
  env = {
    now: () => this.t,
    frame: (fn: () => void) => {
      this.queue.push(fn);
      return this.queue.length;
    },
    cancelFrame: () => {
      this.queue = [];
    },
    dpr: () => 1,
  };
  run(ms: number) {
    this.t += ms;
    const q = this.queue;
    this.queue = [];
    for (const f of q) f();
  }
}

function setup(style: ScrollStyle, warp: ((x: number, y: number) => Promise<unknown>) | null = null) {
  const host = new FakeHost();
  const frames = new Frames();
  const moved: Array<ClientPoint | undefined> = [];
  const scroller = new EdgeScroller(() => style, (p) => moved.push(p), warp, frames.env);
  scroller.attach(host);
  return { host, frames, moved, scroller };
}

describe("edge scrolling", () => {
  it("maps the pointer's place onto the range in auto style", () => {
    expect(autoScrollPosition(100, 400, 800)).toBe(100);
    expect(autoScrollPosition(500, 400, 800)).toBe(400);
    expect(autoScrollPosition(100, 400, 300)).toBe(0);
    const { host, moved } = setup("auto");
    host.move(200, 150);
    expect([host.scrollLeft, host.scrollTop]).toEqual([200, 150]);
    expect(moved).toHaveLength(1);
  });

  it("measures depth into a band of at most 64 px or half the box", () => {
    expect(edgeDepth(10, 400)).toBe(-54);
    expect(edgeDepth(390, 400)).toBe(54);
    expect(edgeDepth(200, 400)).toBe(0);
    expect(edgeDepth(0, 100)).toBe(-50);
  });

  it("doesn't scroll when the pointer enters at an edge until it has visited the inner area", () => {
    const { host, frames } = setup("edge");
    host.move(395, 150, "pen");
    frames.run(16);
    expect(host.scrollLeft).toBe(0);
    host.move(200, 150, "pen");
    host.move(400, 150, "pen");
    frames.run(100);
    // 64 px deep for 100 ms: 64 x 6 x 0.1.
    expect(host.scrollLeft).toBe(38);
    // A slow frame counts as 100 ms at most; each step lands on a whole pixel.
    frames.run(1000);
    expect(host.scrollLeft).toBe(76);
  });

  it("with a warp, scrolls by the depth at once and puts the pointer back over the same remote point", async () => {
    const warps: ClientPoint[] = [];
    const { host, moved } = setup("edge", async (x, y) => void warps.push({ x, y }));
    host.move(200, 150);
    const ev = host.move(390, 150);
    expect(host.scrollLeft).toBe(54);
    expect(ev.stopped).toBe(true);
    expect(warps).toEqual([{ x: 100 + 390 - 54 - 1, y: 200 }]);
    // A plain move while the warp runs is kept from the input capture.
    expect(host.move(380, 150).stopped).toBe(true);
    await Promise.resolve();
    await Promise.resolve();
    expect(moved).toEqual([{ x: 435, y: 200 }]);
  });

  it("a failed warp re-sends the pointer where it was and falls back to timed scrolling for good", async () => {
    let warps = 0;
    const { host, frames, moved } = setup("edge", () => {
      warps++;
      return Promise.reject(new Error("no"));
    });
    host.move(200, 150);
    host.move(390, 150);
    await Promise.resolve();
    await Promise.resolve();
    expect(moved[0]).toEqual({ x: 490, y: 200 });
    const before = host.scrollLeft;
    frames.run(50);
    expect(host.scrollLeft).toBeGreaterThan(before);
    host.move(200, 150);
    host.move(390, 150);
    frames.run(50);
    expect(warps).toBe(1);
  });

  it("stops at the end of the range and leaves the scroll bars alone in bar style", () => {
    const { host, frames } = setup("edge");
    host.scrollLeft = 399;
    host.move(200, 150, "touch");
    host.move(399, 150, "touch");
    frames.run(100);
    expect(host.scrollLeft).toBe(400);
    expect(frames.queue.length).toBe(0);
    const bar = setup("bar");
    bar.host.move(200, 150);
    bar.host.move(399, 150);
    bar.frames.run(100);
    expect(bar.host.scrollLeft).toBe(0);
  });
});
