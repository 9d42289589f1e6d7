import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FULLSCREEN_CHECK_MS, FULLSCREEN_SETTLE_MS, PopoutFullscreen, type FullscreenHost } from "./fullscreen";

function setup(opts: { macShell?: boolean; shell?: boolean } = {}) {
  const steps: string[] = [];
  let documentFullscreen = false;
  let shellAnswer: unknown = false;
  const host: FullscreenHost = {
    macShell: opts.macShell ?? false,
    documentFullscreen: () => documentFullscreen,
    enterDocumentFullscreen: async () => {
      steps.push("enterDocument");
      documentFullscreen = true;
    },
    exitDocumentFullscreen: async () => {
      steps.push("exitDocument");
      documentFullscreen = false;
    },
    lockKeyboard: async () => void steps.push("lock"),
    unlockKeyboard: () => steps.push("unlock"),
  };
  const shell = {
    invoke: vi.fn(async (command: string, args?: Record<string, unknown>) => {
      steps.push(`${command}${args && "on" in args ? ` ${args.on}` : ""}`);
      return command === "popout_fullscreen" ? shellAnswer : null;
    }),
  };
  const changes: boolean[] = [];
  const fs = new PopoutFullscreen(
    host,
    opts.shell === false ? null : shell,
    "popout-a1",
    () => Date.now(),
    (on) => changes.push(on),
    () => steps.push("focus"),
  );
  return {
    fs,
    steps,
    changes,
    shell,
    answer: (a: unknown) => (shellAnswer = a),
    leaveDocument: () => (documentFullscreen = false),
  };
}

describe("pop-out full screen", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it.each([
    [true, ["enterDocument", "lock", "popout_set_fullscreen true", "focus"]],
    [false, ["enterDocument", "popout_set_fullscreen true", "focus"]],
  ])("turns on with the keyboard lock %s, then tells the shell and focuses the screen", async (lock, want) => {
    const t = setup();
    await t.fs.set(true, lock);
    expect(t.steps).toEqual(want);
    expect(t.changes).toEqual([true]);
  });

  it("turns off by unlocking and leaving document full screen; a macOS shell only hears of it", async () => {
    const t = setup();
    await t.fs.set(true);
    t.steps.length = 0;
    await t.fs.set(false);
    expect(t.steps).toEqual(["unlock", "exitDocument", "popout_set_fullscreen false", "focus"]);
    const mac = setup({ macShell: true });
    await mac.fs.set(true);
    expect(mac.steps).toEqual(["popout_set_fullscreen true", "focus"]);
  });

  it("turns off when document full screen is left by other means", async () => {
    const t = setup();
    await t.fs.set(true);
    t.fs.documentLeft();
    expect(t.fs.on).toBe(true);
    t.leaveDocument();
    t.fs.documentLeft();
    await vi.runAllTimersAsync();
    expect(t.fs.on).toBe(false);
    expect(t.steps).toContain("popout_set_fullscreen false");
  });

  it("asks the shell after a resize, and ignores answers too close to its own change", async () => {
    const t = setup();
    await t.fs.set(true);
    t.answer(false);
    t.fs.resized();
    await vi.advanceTimersByTimeAsync(FULLSCREEN_CHECK_MS);
    expect(t.shell.invoke).toHaveBeenCalledWith("popout_fullscreen", { label: "popout-a1" });
    expect(t.fs.on).toBe(true);
    await vi.advanceTimersByTimeAsync(FULLSCREEN_SETTLE_MS);
    t.fs.resized();
    t.fs.resized();
    await vi.advanceTimersByTimeAsync(FULLSCREEN_CHECK_MS);
    expect(t.shell.invoke.mock.calls.filter(([c]) => c === "popout_fullscreen").length).toBe(2);
    expect(t.fs.on).toBe(false);
    expect(t.changes).toEqual([true, false]);
  });

  it("takes the flag on when the shell made the window full screen by itself", async () => {
    const t = setup();
    t.answer(true);
    t.fs.resized();
    await vi.advanceTimersByTimeAsync(FULLSCREEN_CHECK_MS);
    expect(t.fs.on).toBe(true);
    expect(t.steps).toEqual(["popout_fullscreen"]);
  });

  it("has no check outside the desktop shell", async () => {
    const t = setup({ shell: false });
    t.fs.resized();
    await vi.advanceTimersByTimeAsync(FULLSCREEN_CHECK_MS * 4);
    expect(t.shell.invoke).not.toHaveBeenCalled();
  });
});
