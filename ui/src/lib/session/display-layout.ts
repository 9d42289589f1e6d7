// Which of the host's displays a session asks for, at what size, and how
// several pictures are tiled over the main view. Pure functions: the session
// feeds them its state and applies the answers.

export type DisplayInfo = { index: number; name: string; x: number; y: number; width: number; height: number; primary: boolean };
export type StreamView = { display: number; maxShort: number };
export type Size = { w: number; h: number };
export type Rect = { x: number; y: number; w: number; h: number };

export const MAX_STREAMS = 4;
/** The smallest short side a session asks for when the picture is shrunk. */
export const MIN_SHORT = 360;
/** View updates go out at most this often, unless forced or the displays changed. */
export const VIEW_SPACING_MS = 400;
/** A fit this close above 1 keeps the picture's own size. */
const EXACT_SLACK = 1.04;

/** The display the user wants first: by name, else the current one, else index 0. */
export function firstDisplay(displays: readonly DisplayInfo[], wantName: string | null, current: number): DisplayInfo | null {
  if (displays.length === 0) return null;
  return displays.find((d) => d.name === wantName) ?? displays.find((d) => d.index === current) ?? displays.find((d) => d.index === 0) ?? displays[0];
}

/**
 * The displays to ask for, first the wanted one, then popped-out ones or (showing all)
 * every other in index order, within min(maxStreams, 4) streams.
 */
export function wantedDisplays(
  displays: readonly DisplayInfo[],
  wantName: string | null,
  current: number,
  maxStreams: number,
  popped: ReadonlySet<number>,
  allDisplays: boolean,
): number[] {
  const first = firstDisplay(displays, wantName, current);
  if (!first) return [];
  const n = Math.min(maxStreams, MAX_STREAMS);
  if (n < 2) return [first.index];
  const others = displays
    .filter((d) => d.index !== first.index && (allDisplays || popped.has(d.index)))
    .map((d) => d.index)
    .sort((a, b) => a - b);
  if (others.length + 1 <= n) return [first.index, ...others];
  const keep = new Set<number>();
  for (const i of others) if (popped.has(i) && keep.size < n - 1) keep.add(i);
  for (const i of others) if (keep.size < n - 1) keep.add(i);
  return [first.index, ...others.filter((i) => keep.has(i))];
}

/** The short side to ask for so that a display fits an area: 0 (full size) when it fits already. */
export function fitMaxShort(width: number, height: number, area: Size | null): number {
  if (!area || width <= 0 || height <= 0) return 0;
  const s = Math.min(area.w / width, area.h / height);
  if (s >= 1) return 0;
  return Math.max(MIN_SHORT, Math.floor(Math.min(width, height) * s + 0.000001));
}

/**
 * Tiles for several displays: their own arrangement shifted to the origin, or one row in
 * list order when any two overlap; scaled to fit the area, or by the zoom without one.
 */
export function tileDisplays(rects: readonly Rect[], area: Size | null, zoom = 1): { tiles: Rect[]; total: Size } {
  let boxes = rects.map((r) => ({ x: r.x, y: r.y, w: Math.max(1, r.w), h: Math.max(1, r.h) }));
  const overlap = boxes.some((a, i) => boxes.some((b, j) => j > i && a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h));
  if (overlap) {
    let x = 0;
    boxes = boxes.map((b) => {
      const placed = { x, y: 0, w: b.w, h: b.h };
      x += b.w;
      return placed;
    });
  } else if (boxes.length > 0) {
    const minX = Math.min(...boxes.map((b) => b.x));
    const minY = Math.min(...boxes.map((b) => b.y));
    boxes = boxes.map((b) => ({ x: b.x - minX, y: b.y - minY, w: b.w, h: b.h }));
  }
  const totalW = Math.max(0, ...boxes.map((b) => b.x + b.w));
  const totalH = Math.max(0, ...boxes.map((b) => b.y + b.h));
  const scale = area ? Math.min(area.w / Math.max(1, totalW), area.h / Math.max(1, totalH)) : zoom;
  const tiles = boxes.map((b) => {
    const x = Math.round(b.x * scale);
    const y = Math.round(b.y * scale);
    return { x, y, w: Math.max(1, Math.round((b.x + b.w) * scale) - x), h: Math.max(1, Math.round((b.y + b.h) * scale) - y) };
  });
  return { tiles, total: { w: Math.max(1, Math.round(totalW * scale)), h: Math.max(1, Math.round(totalH * scale)) } };
}

/** A picture fitted into an area; "exact" keeps its own size when it would grow by less than 4 %. */
export function fitPicture(w: number, h: number, area: Size): Size & { exact: boolean } {
  const s = Math.min(area.w / w, area.h / h);
  if (s >= 1 && s < EXACT_SLACK) return { w, h, exact: true };
  return { w: Math.max(1, Math.floor(w * s)), h: Math.max(1, Math.floor(h * s)), exact: false };
}

/**
 * The sizes to ask for: each main-view display fits the viewport (several share it as
 * tiles), each popped-out one its window; everything full size at native scale.
 */
export function requestedViews(
  wanted: readonly number[],
  displays: readonly DisplayInfo[],
  viewport: Size | null,
  native: boolean,
  popoutViewport: (index: number) => Size | null | undefined,
): StreamView[] {
  const info = (i: number) => displays.find((d) => d.index === i);
  const main = wanted.filter((i) => popoutViewport(i) === undefined);
  const out = new Map<number, number>();
  if (native || !viewport) for (const i of main) out.set(i, 0);
  else if (main.length === 1) {
    const d = info(main[0]);
    out.set(main[0], d ? fitMaxShort(d.width, d.height, viewport) : 0);
  } else if (main.length > 1) {
    const rects = main.map((i) => info(i) ?? { x: 0, y: 0, width: 1, height: 1 }).map((d) => ({ x: d.x, y: d.y, w: d.width, h: d.height }));
    const { tiles } = tileDisplays(rects, viewport);
    main.forEach((i, k) => {
      const d = info(i);
      out.set(i, d ? fitMaxShort(d.width, d.height, tiles[k]) : 0);
    });
  }
  return wanted.map((i) => {
    if (out.has(i)) return { display: i, maxShort: out.get(i)! };
    const d = info(i);
    const area = native ? null : popoutViewport(i) ?? null;
    return { display: i, maxShort: d ? fitMaxShort(d.width, d.height, area) : 0 };
  });
}

export function sameViews(a: readonly StreamView[] | null, b: readonly StreamView[]): boolean {
  return a !== null && a.length === b.length && a.every((v, i) => v.display === b[i].display && v.maxShort === b[i].maxShort);
}

export function sameDisplays(a: readonly StreamView[] | null, b: readonly StreamView[]): boolean {
  return a !== null && a.length === b.length && a.every((v, i) => v.display === b[i].display);
}

/** Whether a display may go to a window of its own (outside application mode). */
export function canPopOutDisplay(p: {
  index: number;
  displays: readonly DisplayInfo[];
  live: boolean;
  maxStreams: number;
  extensionBusy: boolean;
  popped: ReadonlySet<number>;
  opening: ReadonlySet<number>;
  wanted: readonly number[];
}): boolean {
  if (p.extensionBusy || !p.live || p.maxStreams < 2) return false;
  if (!p.displays.some((d) => d.index === p.index)) return false;
  if (p.popped.has(p.index) || p.opening.has(p.index)) return false;
  if (p.wanted.includes(p.index)) {
    // One wanted display always stays in the main view.
    return p.wanted.filter((i) => !p.popped.has(i)).length >= 2;
  }
  const openingOthers = [...p.opening].filter((i) => !p.wanted.includes(i)).length;
  return p.wanted.length + openingOthers + 1 <= Math.min(p.maxStreams, MAX_STREAMS);
}

/**
 * Sends view lists at most every 400 ms: at once when forced, for the first list or
 * when the displays (not only their sizes) changed; otherwise after a quiet 400 ms.
 */
export class ViewSender {
  private sent: StreamView[] | null = null;
  private lastAt = -Infinity;
  private timer: unknown = null;

  constructor(
    private readonly timers: { now(): number; setTimeout(fn: () => void, ms: number): unknown; clearTimeout(h: unknown): void },
    private readonly deliver: (streams: StreamView[]) => void,
  ) {}

  get last(): StreamView[] | null {
    return this.sent;
  }

  /** Forget what was sent (a new connection starts afresh). */
  reset(): void {
    this.cancel();
    this.sent = null;
    this.lastAt = -Infinity;
  }

  /** Takes a list as already sent (the one a connect carried). */
  prime(list: StreamView[]): void {
    this.reset();
    if (list.length === 0) return;
    this.sent = list;
    this.lastAt = this.timers.now();
  }

  cancel(): void {
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
  }

  /** Offers a list; `wanted` is re-read when a delayed send fires. */
  offer(wanted: () => StreamView[], force = false): void {
    const list = wanted();
    if (list.length === 0) return;
    this.cancel();
    if (sameViews(this.sent, list)) return;
    const now = this.timers.now();
    const due = force || this.sent === null || !sameDisplays(this.sent, list) || now - this.lastAt >= VIEW_SPACING_MS;
    this.lastAt = now;
    if (due) {
      this.send(list);
      return;
    }
    this.timer = this.timers.setTimeout(() => {
      this.timer = null;
      const again = wanted();
      if (again.length > 0 && !sameViews(this.sent, again)) this.send(again);
    }, VIEW_SPACING_MS);
  }

  private send(list: StreamView[]): void {
    this.sent = list;
    this.deliver(list);
  }
}
