import { describe, expect, it } from "vitest";
import type { DesktopSession } from "../lib/session/desktop-session";
import { ImmersiveController, revealAfter, type BarRect, type FullscreenHost } from "./immersive";
import { AppStore } from "./store";
import { dragTarget } from "./TitleBar";

function session(id: string, mode = "desktop"): DesktopSession {
  return { id, code: "123456", mode, state: "live", setVisible() {}, setForeground() {}, dispose() {} } as unknown as DesktopSession;
}

/** Records the steps in order; refusals can be switched on. */
function fakeHost(macShell = false, refuse = false) {
  const steps: string[] = [];
  let fullscreen = false;
  const fail = () => Promise.reject(new Error("refused"));
  const host: FullscreenHost = {
    macShell,
    documentFullscreen: () => fullscreen,
    enterDocumentFullscreen: async () => {
      steps.push("enterDocument");
      if (refuse) return fail();
      fullscreen = true;
    },
    exitDocumentFullscreen: async () => {
      steps.push("exitDocument");
      fullscreen = false;
    },
    lockKeyboard: async () => {
      steps.push("lock");
      if (refuse) return fail();
    },
    unlockKeyboard: () => steps.push("unlock"),
    setWindowFullscreen: async (on) => {
      steps.push(`window ${on}`);
      if (refuse) return fail();
    },
  };
  return { host, steps, leaveByOtherMeans: () => (fullscreen = false) };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe("immersive full screen", () => {
  it("enters document full screen, locks the keyboard, then asks the shell; leaving undoes it in reverse", async () => {
    const store = new AppStore();
    const { host, steps } = fakeHost();
    const ctl = new ImmersiveController(store, host);
    store.add(session("s1"));
    ctl.toggle();
    await settle();
    expect(steps).toEqual(["enterDocument", "lock", "window true"]);
    steps.length = 0;
    ctl.toggle();
    await settle();
    expect(steps).toEqual(["unlock", "exitDocument", "window false"]);
    expect(store.get().immersive).toBe(false);
  });

  it("in a macOS shell only asks the shell", async () => {
    const store = new AppStore();
    const { host, steps } = fakeHost(true);
    const ctl = new ImmersiveController(store, host);
    store.add(session("s1"));
    ctl.toggle();
    await settle();
    expect(steps).toEqual(["window true"]);
  });

  it("keeps the flag when the browser refuses full screen and the keyboard lock", async () => {
    const store = new AppStore();
    const { host, steps } = fakeHost(false, true);
    const ctl = new ImmersiveController(store, host);
    store.add(session("s1"));
    ctl.toggle();
    await settle();
    expect(steps).toEqual(["enterDocument", "lock", "window true"]);
    expect(store.get().immersive).toBe(true);
  });

  it("unlocks the keyboard for a view-only session and locks it again for a controlled one", async () => {
    const store = new AppStore();
    const { host, steps } = fakeHost();
    const ctl = new ImmersiveController(store, host);
    store.add(session("s1"));
    store.add(session("s2", "viewOnly"));
    ctl.toggle();
    await settle();
    expect(steps).toEqual(["enterDocument", "unlock", "window true"]);
    steps.length = 0;
    store.setView("s1");
    store.setView("s1");
    expect(steps).toEqual(["lock"]);
  });

  it("ends when document full screen is left by other means, and runs the leaving steps", async () => {
    const store = new AppStore();
    const { host, steps, leaveByOtherMeans } = fakeHost();
    const ctl = new ImmersiveController(store, host);
    store.add(session("s1"));
    ctl.toggle();
    await settle();
    ctl.documentFullscreenLeft();
    expect(store.get().immersive).toBe(true);
    leaveByOtherMeans();
    steps.length = 0;
    ctl.documentFullscreenLeft();
    await settle();
    expect(store.get().immersive).toBe(false);
    expect(steps).toEqual(["unlock", "window false"]);
  });

  it("ends when the shell finds the window no longer full screen, but not right after entering", async () => {
    const store = new AppStore();
    const { host } = fakeHost();
    let now = 10_000;
    const ctl = new ImmersiveController(store, host, () => now);
    store.add(session("s1"));
    ctl.toggle();
    await settle();
    now += 1_000;
    ctl.windowFullscreenLeft();
    expect(store.get().immersive).toBe(true);
    now += 600;
    ctl.windowFullscreenLeft();
    expect(store.get().immersive).toBe(false);
  });

  it("ends when going home, and leaves full screen", async () => {
    const store = new AppStore();
    const { host, steps } = fakeHost();
    new ImmersiveController(store, host);
    store.add(session("s1"));
    store.setImmersive(true);
    await settle();
    steps.length = 0;
    store.goHome();
    await settle();
    expect(steps).toEqual(["unlock", "exitDocument", "window false"]);
  });
});

describe("dragging a tab", () => {
  const widths = [100, 80, 120, 100];
  it.each([
    [1, 39, 1],
    [1, 61, 2],
    [1, 181, 3],
    [1, 500, 3],
    [1, -49, 1],
    [1, -51, 0],
    [2, -81, 1],
    [2, -131, 0],
    [0, -10, 0],
  ])("tab %i moved by %i px lands at %i", (index, offset, want) => {
    expect(dragTarget(index, offset, widths)).toBe(want);
  });
});

describe("floating bar reveal", () => {
  const bar: BarRect = { left: 100, top: 8, right: 900, bottom: 56 };
  it.each<[string, "move" | "down" | "leave", { x: number; y: number; buttons: number }, boolean, boolean, boolean]>([
    ["the top edge with no button", "move", { x: 10, y: 6, buttons: 0 }, false, false, true],
    ["the top edge while dragging", "move", { x: 10, y: 2, buttons: 1 }, false, false, false],
    ["a press at the top edge", "down", { x: 10, y: 3, buttons: 1 }, false, false, true],
    ["just below the edge", "move", { x: 10, y: 7, buttons: 0 }, false, false, false],
    ["inside the widened rectangle", "move", { x: 70, y: 86, buttons: 0 }, true, false, true],
    ["left of the widened rectangle", "move", { x: 67, y: 30, buttons: 0 }, true, false, false],
    ["below the widened rectangle", "move", { x: 500, y: 89, buttons: 0 }, true, false, false],
    ["the gap above the bar", "move", { x: 500, y: 7, buttons: 1 }, true, false, true],
    ["anywhere with a menu open", "move", { x: 500, y: 600, buttons: 0 }, true, true, true],
    ["leaving through the top band", "leave", { x: 500, y: 48, buttons: 0 }, false, false, true],
    ["leaving lower down", "leave", { x: 500, y: 49, buttons: 0 }, false, false, false],
    ["leaving through the top band while dragging", "leave", { x: 500, y: 20, buttons: 1 }, false, false, false],
  ])("%s", (_name, kind, p, revealed, menu, want) => {
    expect(revealAfter(kind, p, revealed, bar, menu)).toBe(want);
  });
});
