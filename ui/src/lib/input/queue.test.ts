import { describe, expect, it } from "vitest";
import type { InputEvent } from "../session/desktop-session";
import { ManualScheduler } from "../../test-support/manual-scheduler";
import { InputQueue } from "./queue";

function setup(connected = () => true) {
  const sched = new ManualScheduler();
  const batches: Array<{ at: number; events: InputEvent[] }> = [];
  const q = new InputQueue(connected, (events) => batches.push({ at: sched.now(), events }), sched);
  return { q, sched, batches };
}

const move = (x: number): InputEvent => ({ type: "mouseMove", x, y: 0.5 });

describe("InputQueue", () => {
  it("sends the first of 100 quick moves at once and the last one 8 ms later", () => {
    const { q, sched, batches } = setup();
    q.enqueue([move(0)], false);
    sched.tick();
    for (let i = 1; i < 100; i++) {
      q.enqueue([move(i / 100)], false);
      if (i % 25 === 0) sched.advance(1);
    }
    sched.advance(20);
    expect(batches.map((b) => [b.at - 1000, b.events])).toEqual([
      [0, [move(0)]],
      [8, [move(0.99)]],
    ]);
  });

  it("sends a click at once with the move it replaced", () => {
    const { q, sched, batches } = setup();
    q.enqueue([move(0.1)], false);
    sched.tick();
    q.enqueue([move(0.2)], false);
    q.enqueue([move(0.3), { type: "mouseButton", button: "left", down: true }], true);
    sched.tick();
    expect(batches[1]).toEqual({
      at: 1000,
      events: [move(0.3), { type: "mouseButton", button: "left", down: true }],
    });
  });

  it("adds deltas together and collapses gamepad sticks but keeps button changes", () => {
    const { q, sched, batches } = setup();
    q.enqueue([{ type: "mouseDelta", dx: 1, dy: 2 }], false);
    q.enqueue([{ type: "mouseDelta", dx: 3, dy: -1 }], false);
    q.enqueue([{ type: "gamepad", pad: 0, leftX: 100 }], false);
    q.enqueue([{ type: "gamepad", pad: 0, leftX: 900 }], false);
    q.enqueue([{ type: "gamepad", pad: 0, buttons: 4096, leftX: 900 }], true);
    sched.tick();
    expect(batches[0].events).toEqual([
      { type: "mouseDelta", dx: 4, dy: 1 },
      { type: "gamepad", pad: 0, leftX: 900 },
      { type: "gamepad", pad: 0, buttons: 4096, leftX: 900 },
    ]);
  });

  it("flushes at 64 events and drops everything while disconnected", () => {
    let up = true;
    const { q, batches } = setup(() => up);
    for (let i = 0; i < 64; i++) q.enqueue([{ type: "key", code: `K${i}`, down: i % 2 === 0 }], false);
    expect(batches.length).toBe(1);
    expect(batches[0].events.length).toBe(64);
    up = false;
    q.enqueue([{ type: "releaseAll" }], true);
    q.flush();
    expect(batches.length).toBe(1);
  });

  it("does nothing for flushes scheduled before a reset", () => {
    const { q, sched, batches } = setup();
    q.enqueue([{ type: "key", code: "KeyA", down: true }], true);
    q.reset();
    sched.advance(20);
    expect(batches).toEqual([]);
  });
});
