// Batching of input events: moves coalesce and leave at most every 8 ms,
// urgent events (buttons, keys, wheel) leave on the next task together with
// the moves queued before them.

import type { InputEvent } from "../session/desktop-session";

export const FLUSH_SPACING_MS = 8;
export const FLUSH_AT = 64;

export interface Scheduler {
  now(): number;
  /** Runs fn right after the current task. */
  soon(fn: () => void): void;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export const browserScheduler: Scheduler = {
  now: () => performance.now(),
  soon: (fn) => {
    const ch = new MessageChannel();
    ch.port1.onmessage = () => fn();
    ch.port2.postMessage(null);
  },
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

export class InputQueue {
  private queue: InputEvent[] = [];
  private timer: unknown = null;
  private scheduled = false;
  private lastSent = -Infinity;
  private generation = 0;

  constructor(
    private readonly connected: () => boolean,
    private readonly send: (events: InputEvent[]) => void,
    private readonly sched: Scheduler = browserScheduler,
  ) {}

  enqueue(events: InputEvent[], urgent: boolean): void {
    if (!this.connected()) return;
    for (const ev of events) this.add(ev);
    if (this.queue.length >= FLUSH_AT) {
      this.flush();
      return;
    }
    if (this.scheduled || this.queue.length === 0) return;
    const delay = urgent ? 0 : this.lastSent + FLUSH_SPACING_MS - this.sched.now();
    if (delay <= 0) {
      this.scheduled = true;
      const g = this.generation;
      this.sched.soon(() => {
        if (g !== this.generation) return;
        this.scheduled = false;
        this.flush();
      });
    } else if (this.timer === null) {
      const g = this.generation;
      this.timer = this.sched.setTimeout(() => {
        this.timer = null;
        if (g === this.generation) this.flush();
      }, delay);
    }
  }

  private add(ev: InputEvent): void {
    const last = this.queue[this.queue.length - 1];
    if (last && last.type === ev.type) {
      if (ev.type === "mouseMove") {
        this.queue[this.queue.length - 1] = ev;
        return;
      }
      if (ev.type === "gamepad" && last.pad === ev.pad && (last.buttons ?? 0) === (ev.buttons ?? 0)) {
        this.queue[this.queue.length - 1] = ev;
        return;
      }
      if (ev.type === "mouseDelta") {
        this.queue[this.queue.length - 1] = {
          type: "mouseDelta",
          dx: (last.dx as number) + (ev.dx as number),
          dy: (last.dy as number) + (ev.dy as number),
        };
        return;
      }
    }
    this.queue.push(ev);
  }

  flush(): void {
    if (this.timer !== null) this.sched.clearTimeout(this.timer);
    this.timer = null;
    const batch = this.queue;
    this.queue = [];
    if (batch.length > 0 && this.connected()) {
      this.lastSent = this.sched.now();
      this.send(batch);
    }
  }

  /** Ends every scheduled flush and forgets what was queued. */
  reset(): void {
    this.generation++;
    if (this.timer !== null) this.sched.clearTimeout(this.timer);
    this.timer = null;
    this.scheduled = false;
    this.queue = [];
  }
}
