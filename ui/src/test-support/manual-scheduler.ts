import type { Scheduler } from "../lib/input/queue";

/** A manual clock with a task queue: `soon` runs at the next `tick`. */
export class ManualScheduler implements Scheduler {
  t = 1000;
  private tasks: Array<() => void> = [];
  private timers: Array<{ at: number; fn: () => void; id: number }> = [];
  private nextId = 1;
  now(): number {
    return this.t;
  }
  soon(fn: () => void): void {
    this.tasks.push(fn);
  }
  setTimeout(fn: () => void, ms: number): unknown {
    const id = this.nextId++;
    this.timers.push({ at: this.t + ms, fn, id });
    return id;
  }
  clearTimeout(h: unknown): void {
    this.timers = this.timers.filter((t) => t.id !== h);
  }
  tick(): void {
    const tasks = this.tasks;
    this.tasks = [];
    for (const f of tasks) f();
  }
  advance(ms: number): void {
    this.tick();
    const end = this.t + ms;
    for (;;) {
      this.timers.sort((a, b) => a.at - b.at);
      const next = this.timers[0];
      if (!next || next.at > end) break;
      this.timers.shift();
      this.t = next.at;
      next.fn();
      this.tick();
    }
    this.t = end;
  }
}
