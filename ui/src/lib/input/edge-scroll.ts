// Scrolling a session view that is larger than its window (native scale) by
// where the pointer is: "auto" maps the pointer's place in the window onto
// the scroll range, "edge" scrolls while the pointer is near an edge, "bar"
// leaves it to the scroll bars. Main thread only.

export type ScrollStyle = "auto" | "edge" | "bar";
export type ClientPoint = { x: number; y: number };

/** Width of the edge band, at most half the box. */
export const EDGE_BAND_PX = 64;
/** Timed edge scrolling: depth x 6 px per second (384 px/s at the outer edge). */
export const EDGE_SPEED = 6;
/** A slow frame counts as at most this long, so a stall doesn't jump. */
export const MAX_FRAME_MS = 100;

/** "auto": the pointer's fraction of the visible box is the same fraction of the scroll range. */
export function autoScrollPosition(pointer: number, box: number, scrollSize: number): number {
  if (scrollSize <= box || box <= 0) return 0;
  return (scrollSize - box) * Math.min(1, Math.max(0, pointer / box));
}

/** How deep the pointer is in an edge band: negative at the left or top, positive at the right or bottom, else 0. */
export function edgeDepth(pointer: number, box: number): number {
  const band = Math.min(EDGE_BAND_PX, box / 2);
  if (pointer < band) return pointer - band;
  if (pointer > box - band) return pointer - (box - band);
  return 0;
}

/** A scroll position inside the range, on whole device pixels. */
export function clampScroll(v: number, max: number, dpr: number): number {
  const c = Math.min(Math.max(0, max), Math.max(0, v));
  return Math.round(c * dpr) / dpr;
}

/** The scrolling element as the scroller reads and moves it. */
export interface Scrollable {
  scrollLeft: number;
  scrollTop: number;
  readonly scrollWidth: number;
  readonly scrollHeight: number;
  readonly clientWidth: number;
  readonly clientHeight: number;
  getBoundingClientRect(): { left: number; top: number; width: number; height: number };
  addEventListener(type: string, fn: (e: Event) => void, opts?: AddEventListenerOptions | boolean): void;
  removeEventListener(type: string, fn: (e: Event) => void, opts?: AddEventListenerOptions | boolean): void;
}

type PointerLike = { clientX: number; clientY: number; pointerType: string; buttons: number; stopPropagation(): void; type?: string };
type WheelLike = { clientX: number; clientY: number; deltaX: number; deltaY: number; deltaMode: number; ctrlKey: boolean; preventDefault(): void; stopPropagation(): void };

export type ScrollEnv = {
  now(): number;
  frame(fn: () => void): unknown;
  cancelFrame(h: unknown): void;
  dpr(): number;
};

const browserEnv: ScrollEnv = {
  now: () => performance.now(),
  frame: (fn) => requestAnimationFrame(fn),
  cancelFrame: (h) => cancelAnimationFrame(h as number),
  dpr: () => devicePixelRatio || 1,
};

export class EdgeScroller {
  private host: Scrollable | null = null;
  private armed = false;
  private warpOk: boolean;
  private warping = false;
  private depth = { x: 0, y: 0 };
  private frameHandle: unknown = null;
  private lastFrame = 0;
  private readonly listeners: Array<[string, (e: Event) => void]> = [];

  /**
   * mode(): the style in force now; moved(point?): the pointer should be re-sent (at the
   * given client point after a warp); warp(x, y): moves the system pointer (desktop shell only).
   */
  constructor(
    private readonly mode: () => ScrollStyle,
    private readonly moved: (point?: ClientPoint) => void,
    private readonly warp: ((x: number, y: number) => Promise<unknown>) | null = null,
    private readonly env: ScrollEnv = browserEnv,
  ) {
    this.warpOk = warp !== null;
  }

  attach(host: Scrollable): void {
    this.detach();
    this.host = host;
    const on = (type: string, fn: (e: Event) => void) => {
      host.addEventListener(type, fn, { capture: true, passive: false });
      this.listeners.push([type, fn]);
    };
    on("pointermove", (e) => this.onMove(e as unknown as PointerLike));
    on("pointerleave", () => this.leave());
    on("wheel", (e) => this.onWheel(e as unknown as WheelLike));
  }

  detach(): void {
    const host = this.host;
    if (host) for (const [type, fn] of this.listeners) host.removeEventListener(type, fn, { capture: true });
    this.listeners.length = 0;
    this.leave();
    this.host = null;
  }

  private leave(): void {
    this.armed = false;
    this.depth = { x: 0, y: 0 };
    this.stopFrames();
  }

  private stopFrames(): void {
    if (this.frameHandle !== null) this.env.cancelFrame(this.frameHandle);
    this.frameHandle = null;
  }

  /** Moves the scroll position by (dx, dy) within the range; answers the distance actually scrolled. */
  private scrollBy(dx: number, dy: number): ClientPoint {
    const h = this.host!;
    const dpr = this.env.dpr();
    const move = (cur: number, d: number, max: number) => {
      const next = clampScroll(cur + d, max, dpr);
      return Math.abs(next - cur) < 0.01 ? cur : next;
    };
    const x = move(h.scrollLeft, dx, h.scrollWidth - h.clientWidth);
    const y = move(h.scrollTop, dy, h.scrollHeight - h.clientHeight);
    const done = { x: x - h.scrollLeft, y: y - h.scrollTop };
    if (done.x !== 0) h.scrollLeft = x;
    if (done.y !== 0) h.scrollTop = y;
    return done;
  }

  private scrollTo(x: number, y: number): boolean {
    const h = this.host!;
    const d = this.scrollBy(x - h.scrollLeft, y - h.scrollTop);
    return d.x !== 0 || d.y !== 0;
  }

  private onMove(e: PointerLike): void {
    const h = this.host;
    if (!h) return;
    const style = this.mode();
    if (style === "bar") {
      this.leave();
      return;
    }
    if (this.warping && e.buttons === 0) {
      // Moves while the system pointer is being put back belong to the warp, not to the host.
      e.stopPropagation();
      return;
    }
    const r = h.getBoundingClientRect();
    const px = e.clientX - r.left;
    const py = e.clientY - r.top;
    if (style === "auto") {
      if (this.scrollTo(autoScrollPosition(px, h.clientWidth, h.scrollWidth), autoScrollPosition(py, h.clientHeight, h.scrollHeight))) this.moved();
      return;
    }
    const depth = { x: edgeDepth(px, h.clientWidth), y: edgeDepth(py, h.clientHeight) };
    if (depth.x === 0 && depth.y === 0) this.armed = true;
    if (!this.armed) return;
    this.depth = depth;
    if (depth.x === 0 && depth.y === 0) {
      this.stopFrames();
      return;
    }
    if (this.warpOk && e.pointerType === "mouse" && this.warp) {
      const done = this.scrollBy(depth.x, depth.y);
      if (done.x === 0 && done.y === 0) return;
      e.stopPropagation();
      const to = { x: e.clientX - done.x - Math.sign(done.x), y: e.clientY - done.y - Math.sign(done.y) };
      this.warping = true;
      this.warp(to.x, to.y).then(
        () => {
          this.warping = false;
          this.moved(to);
        },
        () => {
          this.warping = false;
          this.warpOk = false;
          this.moved({ x: e.clientX, y: e.clientY });
          this.startFrames();
        },
      );
      return;
    }
    this.startFrames();
  }

  private startFrames(): void {
    if (this.frameHandle !== null) return;
    this.lastFrame = this.env.now();
    const step = () => {
      this.frameHandle = null;
      if (!this.host || (this.depth.x === 0 && this.depth.y === 0)) return;
      const now = this.env.now();
      const k = (EDGE_SPEED * Math.min(MAX_FRAME_MS, now - this.lastFrame)) / 1000;
      this.lastFrame = now;
      const done = this.scrollBy(this.depth.x * k, this.depth.y * k);
      if (done.x !== 0 || done.y !== 0) this.moved();
      const h = this.host;
      const atEnd = (pos: number, max: number, d: number) => d === 0 || (d < 0 ? pos <= 0 : pos >= max - 0.01);
      if (atEnd(h.scrollLeft, h.scrollWidth - h.clientWidth, this.depth.x) && atEnd(h.scrollTop, h.scrollHeight - h.clientHeight, this.depth.y)) return;
      this.frameHandle = this.env.frame(step);
    };
    this.frameHandle = this.env.frame(step);
  }

  /** A wheel over the horizontal scroll bar (below the client area, without Ctrl) scrolls sideways. */
  private onWheel(e: WheelLike): void {
    const h = this.host;
    if (!h || e.ctrlKey) return;
    const r = h.getBoundingClientRect();
    if (e.clientY - r.top < h.clientHeight || h.scrollWidth <= h.clientWidth) return;
    const unit = e.deltaMode === 1 ? 40 : e.deltaMode === 2 ? h.clientWidth : 1;
    const d = Math.abs(e.deltaX) > Math.abs(e.deltaY) ? e.deltaX : e.deltaY;
    e.preventDefault();
    e.stopPropagation();
    if (this.scrollBy(d * unit, 0).x !== 0) this.moved();
  }
}
