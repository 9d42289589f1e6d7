import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { InputEvent } from "../session/desktop-session";
import { GamepadHub, padChange, readPad, type PadLike, type PadState } from "./hub";

type Effect = [string, Record<string, number>];

function pad(index: number, o: { pressed?: number[]; values?: Record<number, number>; axes?: number[]; rumble?: Effect[] } = {}): PadLike {
  const buttons = Array.from({ length: 17 }, (_, i) => ({ pressed: o.pressed?.includes(i) ?? false, value: o.values?.[i] ?? 0 }));
  const rumble = o.rumble;
  return {
    index,
    id: `pad ${index}`,
    connected: true,
    buttons,
    axes: o.axes ?? [0, 0, 0, 0],
    vibrationActuator: rumble
      ? {
          playEffect: (t, p) => {
            rumble.push([t, p]);
            return Promise.resolve();
          },
        }
      : null,
  };
}

const state = (s: Partial<PadState>): PadState => ({ buttons: 0, leftTrigger: 0, rightTrigger: 0, leftX: 0, leftY: 0, rightX: 0, rightY: 0, ...s });

function setup(initial: PadLike[]) {
  let pads: Array<PadLike | null> = initial;
  const hub = new GamepadHub({ getGamepads: () => pads, hidden: () => false, now: () => Date.now() });
  const batches: Array<{ events: InputEvent[]; urgent: boolean }> = [];
  const target = { gamepadInput: (events: InputEvent[], urgent: boolean) => batches.push({ events, urgent }) };
  return { hub, batches, target, setPads: (p: Array<PadLike | null>) => (pads = p) };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("pad state", () => {
  it.each([
    ["trigger value 0.5", pad(0, { values: { 6: 0.5 } }), { leftTrigger: 128 }],
    ["digital trigger pressed", pad(0, { pressed: [7] }), { rightTrigger: 255 }],
    ["full left and full right", pad(0, { axes: [-1, 0, 1, 0] }), { leftX: -32768, rightX: 32767 }],
    ["stick up is positive", pad(0, { axes: [0, -1, 0, 0.5] }), { leftY: 32767, rightY: -16384 }],
    ["A and the guide button", pad(0, { pressed: [0, 16] }), { buttons: 4096 | 1024 }],
    ["an axis that is not finite", pad(0, { axes: [NaN, 0, 0, 0] }), {}],
  ])("%s", (_n, p, want) => {
    expect(readPad(p)).toEqual(state(want));
  });

  it.each([
    [100, 150, false],
    [100, 164, true],
    [30, 0, true],
  ])("a stick moving from %i to %i sends: %s", (from, to, send) => {
    expect(padChange(state({ leftX: from }), state({ leftX: to })).send).toBe(send);
  });
});

describe("GamepadHub", () => {
  it("gives a fifth pad the first slot that frees up", () => {
    const { hub, setPads } = setup([pad(10), pad(11), pad(12), pad(13), pad(14)]);
    hub.scan();
    expect(hub.slots).toEqual([10, 11, 12, 13]);
    setPads([pad(10), null, pad(12), pad(13), pad(14)]);
    hub.scan();
    expect(hub.slots).toEqual([10, 14, 12, 13]);
  });

  it("releases held buttons on the host when another session takes the pads", () => {
    const { hub, batches, target } = setup([pad(0, { pressed: [0] })]);
    hub.claim(target);
    expect(batches.at(-1)).toEqual({ events: [{ type: "gamepad", pad: 0, buttons: 4096 }], urgent: true });
    hub.release(target);
    expect(batches.at(-1)).toEqual({ events: [{ type: "gamepad", pad: 0 }], urgent: true });
  });

  it("tells the host about empty slots when claimed and a pad that goes away", () => {
    const { hub, batches, target, setPads } = setup([pad(0)]);
    hub.claim(target);
    expect(batches[0]).toEqual({ events: [1, 2, 3].map((p) => ({ type: "gamepadRemoved", pad: p })), urgent: true });
    setPads([]);
    vi.advanceTimersByTime(4);
    expect(batches.at(-1)).toEqual({ events: [{ type: "gamepadRemoved", pad: 0 }], urgent: true });
  });

  it("renews a 5 s rumble every 4 s until the host sends zero", () => {
    const effects: Effect[] = [];
    const { hub, target } = setup([pad(0, { rumble: effects })]);
    hub.claim(target);
    hub.rumble(target, 0, 255, 0);
    vi.advanceTimersByTime(10_000);
    hub.rumble(target, 0, 0, 0);
    vi.advanceTimersByTime(10_000);
    expect(effects.map(([, p]) => p.duration)).toEqual([5000, 5000, 5000, 0]);
    expect(effects[0]).toEqual(["dual-rumble", { startDelay: 0, duration: 5000, strongMagnitude: 1, weakMagnitude: 0 }]);
    hub.rumble({ gamepadInput: () => {} }, 0, 255, 255);
    expect(effects.length).toBe(4);
  });
});
