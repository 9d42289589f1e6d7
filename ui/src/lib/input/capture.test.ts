// @vitest-environment jsdom
import { describe, expect, it, vi } from "vitest";
import { ManualScheduler } from "../../test-support/manual-scheduler";
import type { InputEvent } from "../session/desktop-session";
import { InputCapture } from "./capture";

function setup(opts: { mac?: boolean; swap?: () => boolean } = {}) {
  Object.defineProperty(window.navigator, "platform", { value: opts.mac ? "MacIntel" : "Linux x86_64", configurable: true });
  const el = document.createElement("div");
  el.tabIndex = 0;
  document.body.appendChild(el);
  const sched = new ManualScheduler();
  const sent: InputEvent[] = [];
  const cap = new InputCapture(el, () => true, (b) => sent.push(...b), undefined, sched);
  if (opts.swap) cap.callbacks.shouldSwapCtrlCommand = opts.swap;
  cap.interactive = true;
  sched.tick();
  sent.length = 0;
  const key = (type: "keydown" | "keyup", code: string, init: KeyboardEventInit = {}) => {
    el.dispatchEvent(new KeyboardEvent(type, { code, bubbles: true, cancelable: true, ...init }));
    sched.tick();
  };
  const wheel = (init: WheelEventInit) => {
    el.dispatchEvent(new WheelEvent("wheel", { bubbles: true, cancelable: true, ...init }));
    sched.tick();
  };
  return { cap, sent, key, wheel, el, sched };
}

const keys = (sent: InputEvent[]) => sent.filter((e) => e.type === "key").map((e) => `${e.code}${e.down ? "↓" : "↑"}`);

describe("InputCapture keys", () => {
  it("releases keys held under Command before Command on a Mac", () => {
    const { sent, key } = setup({ mac: true });
    key("keydown", "MetaLeft", { metaKey: true });
    key("keydown", "KeyA", { metaKey: true });
    key("keyup", "MetaLeft");
    expect(keys(sent)).toEqual(["MetaLeft↓", "KeyA↓", "KeyA↑", "MetaLeft↑"]);
  });

  it("keeps the Ctrl/Command exchange for the whole chord", () => {
    let swap = true;
    const { sent, key } = setup({ swap: () => swap });
    key("keydown", "ControlLeft", { ctrlKey: true });
    swap = false;
    key("keydown", "KeyC", { ctrlKey: true });
    key("keyup", "KeyC", { ctrlKey: true });
    key("keyup", "ControlLeft");
    key("keydown", "ControlLeft", { ctrlKey: true });
    expect(keys(sent)).toEqual(["MetaLeft↓", "KeyC↓", "KeyC↑", "MetaLeft↑", "ControlLeft↓"]);
  });

  it("sends auto-repeats only for keys whose first key-down was seen", () => {
    const { sent, key } = setup();
    key("keydown", "KeyB", { repeat: true });
    key("keydown", "KeyA");
    key("keydown", "KeyA", { repeat: true });
    expect(keys(sent)).toEqual(["KeyA↓", "KeyA↓"]);
  });

  it("taps CapsLock on a Mac for each report", () => {
    const { sent, key } = setup({ mac: true });
    key("keydown", "CapsLock");
    key("keyup", "CapsLock");
    expect(keys(sent)).toEqual(["CapsLock↓", "CapsLock↑", "CapsLock↓", "CapsLock↑"]);
  });

  it("toggles game mode with Ctrl+Alt+Shift+M and swallows the shortcut", () => {
    const { cap, sent, key } = setup();
    key("keydown", "KeyM", { ctrlKey: true, altKey: true, shiftKey: true });
    key("keyup", "KeyM", { ctrlKey: true, altKey: true, shiftKey: true });
    expect(cap.mode).toBe("game");
    expect(keys(sent)).toEqual([]);
    key("keydown", "KeyM", { ctrlKey: true, altKey: true, shiftKey: true });
    expect(cap.mode).toBe("auto");
  });

  it("lets the paste shortcut through and sends its key after the paste event", () => {
    const { cap, sent, key, el, sched } = setup();
    const order: string[] = [];
    cap.callbacks.onPaste = () => order.push("paste");
    const ev = new KeyboardEvent("keydown", { code: "KeyV", ctrlKey: true, bubbles: true, cancelable: true });
    el.dispatchEvent(ev);
    expect(ev.defaultPrevented).toBe(false);
    el.dispatchEvent(new Event("paste", { bubbles: true }));
    expect(order).toEqual(["paste"]);
    expect(keys(sent)).toEqual([]);
    sched.tick();
    key("keyup", "KeyV");
    expect(keys(sent)).toEqual(["KeyV↓", "KeyV↑"]);
  });
});

describe("InputCapture wheel", () => {
  it.each([
    ["3 lines down", { deltaY: 3, deltaMode: 1 }, { type: "wheel", dx: 0, dy: -120 }],
    ["100 pixels down", { deltaY: 100, deltaMode: 0 }, { type: "wheel", dx: 0, dy: -120 }],
    ["a huge page turn, clamped", { deltaX: 1000, deltaMode: 2 }, { type: "wheel", dx: 32000, dy: 0 }],
  ])("%s", (_n, init, want) => {
    const { sent, wheel } = setup();
    wheel(init);
    expect(sent).toEqual([want]);
  });
});

describe("InputCapture pointer lock", () => {
  function lockable(opts: { mac?: boolean } = {}) {
    const env = setup(opts);
    let locked: Element | null = null;
    Object.defineProperty(document, "pointerLockElement", { get: () => locked, configurable: true });
    const requests: unknown[] = [];
    (env.el as unknown as { requestPointerLock: (o?: unknown) => Promise<void> }).requestPointerLock = (o?: unknown) => {
      requests.push(o);
      return Promise.resolve();
    };
    document.exitPointerLock = () => {
      locked = null;
      document.dispatchEvent(new Event("pointerlockchange"));
    };
    const lock = () => {
      locked = env.el;
      document.dispatchEvent(new Event("pointerlockchange"));
    };
    const pointer = (type: string, init: Record<string, number>) => {
      const ev = new MouseEvent(type, { bubbles: true, cancelable: true, ...init });
      Object.defineProperty(ev, "pointerId", { value: 1 });
      env.el.dispatchEvent(ev);
      env.sched.tick();
    };
    env.el.setPointerCapture = () => {};
    return { ...env, requests, lock, pointer };
  }

  it("in game mode a click without the lock only asks for it and sends nothing", async () => {
    const { cap, sent, requests, pointer } = lockable();
    cap.setMode("game");
    for (let i = 0; i < 3; i++) await Promise.resolve();
    requests.length = 0;
    pointer("pointerdown", { buttons: 1, button: 0, clientX: 5, clientY: 5 });
    pointer("pointerup", { buttons: 0, button: 0, clientX: 5, clientY: 5 });
    expect(requests).toEqual([{ unadjustedMovement: true }]);
    expect(sent).toEqual([]);
  });

  it("sends Escape to the host while locked and lets go of the lock after a 1 s hold", () => {
    vi.useFakeTimers();
    try {
      const { cap, sent, key, lock } = lockable();
      cap.setMode("game");
      lock();
      key("keydown", "Escape");
      expect(keys(sent)).toEqual(["Escape↓"]);
      expect(cap.locked).toBe(true);
      vi.advanceTimersByTime(1000);
      expect(cap.locked).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });

  it("moves relatively under the lock, adding up fractions of a pixel", () => {
    const { cap, sent, lock, pointer } = lockable();
    cap.setMode("game");
    lock();
    for (let i = 0; i < 2; i++) pointer("pointermove", { movementX: 0.4, movementY: 0, button: -1, buttons: 0 });
    expect(sent).toEqual([]);
    pointer("pointermove", { movementX: 0.4, movementY: 0, button: -1, buttons: 0 });
    expect(sent).toEqual([{ type: "mouseDelta", dx: 1, dy: 0 }]);
  });
});
