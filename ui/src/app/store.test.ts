import { describe, expect, it, vi } from "vitest";
import type { DesktopSession } from "../lib/session/desktop-session";
import { AppStore } from "./store";
import { Connector } from "./connect";
import type { Platform } from "../lib/console/platform";
import type { Device } from "../lib/session/desktop-session";

type Fake = { visible: boolean; foreground: boolean; disposed: boolean };

function fakeSession(id: string, code = "123456", mode = "desktop"): DesktopSession {
  const fake = {
    id,
    code,
    mode,
    state: "live",
    visible: false,
    foreground: false,
    disposed: false,
    setVisible(this: Fake, on: boolean) {
      this.visible = on;
    },
    setForeground(this: Fake, on: boolean) {
      this.foreground = on;
    },
    serverConnected: vi.fn(),
    hostOnline: vi.fn(),
    dispose(this: Fake) {
      this.disposed = true;
    },
  };
  return fake as unknown as DesktopSession;
}

describe("AppStore tabs", () => {
  it("shows the tab that moved into a closed tab's place, else the one before, else home", () => {
    const store = new AppStore();
    const [a, b, c] = ["s1", "s2", "s3"].map((id) => fakeSession(id));
    store.add(a);
    store.add(b);
    store.add(c);
    store.setView("s2");
    store.remove("s2");
    expect(store.get().view).toBe("s3");
    store.remove("s3");
    expect(store.get().view).toBe("s1");
    store.remove("s1");
    expect(store.get().view).toBe("home");
  });

  it("tells sessions whether they are shown and in front after every change", () => {
    const store = new AppStore();
    const a = fakeSession("s1");
    const b = fakeSession("s2");
    store.add(a);
    store.add(b);
    expect([a.visible, a.foreground, b.visible, b.foreground]).toEqual([false, false, true, true]);
    store.goHome();
    expect([b.visible, b.foreground]).toEqual([false, false]);
  });

  it("tells sessions when the relay comes back, once", () => {
    const store = new AppStore();
    const a = fakeSession("s1");
    store.add(a);
    store.setServer({ state: "disconnected", reason: { kind: "serverLost" } });
    expect(store.get().serverProblem).toEqual({ kind: "serverLost" });
    store.setServer({ state: "connecting" });
    expect(store.get().serverProblem).toEqual({ kind: "serverLost" });
    store.setServer({ state: "connected" });
    store.setServer({ state: "connected" });
    expect(a.serverConnected).toHaveBeenCalledTimes(1);
    expect(store.get().serverProblem).toBeNull();
  });
});

describe("AppStore tab order", () => {
  it("selects the n-th tab, the last one from 9 on, and nothing past the end", () => {
    // Terminal tabs: no grid tab, so home and three sessions are four entries.
    const store = new AppStore();
    for (const id of ["s1", "s2", "s3"]) store.add(fakeSession(id, "123456", "terminal"));
    store.selectTab(9);
    expect(store.get().view).toBe("s3");
    store.selectTab(1);
    expect(store.get().view).toBe("home");
    store.selectTab(5);
    expect(store.get().view).toBe("home");
    store.selectTab(2);
    store.cycle(-1);
    expect(store.get().view).toBe("home");
    store.cycle(-1);
    expect(store.get().view).toBe("s3");
  });

  it("remembers closed tabs newest first, without duplicates, at most 8", () => {
    const store = new AppStore();
    for (let i = 0; i < 10; i++) {
      const s = fakeSession(`s${i}`, String(100000 + i));
      store.add(s);
      store.remove(s.id);
    }
    const again = fakeSession("again", "100009");
    store.add(again);
    expect(store.get().recent.map((r) => r.code)).toEqual(["100008", "100007", "100006", "100005", "100004", "100003", "100002"]);
    store.remove("again");
    expect(store.get().recent.length).toBe(8);
    expect(store.get().recent[0].code).toBe("100009");
  });
});

describe("AppStore grid of sessions", () => {
  it("puts the grid tab after home from two desktop sessions, or from one while it is shown", () => {
    const store = new AppStore();
    store.add(fakeSession("s1"));
    store.add(fakeSession("t1", "222222", "terminal"));
    expect(store.tabOrder()).toEqual(["home", "s1", "t1"]);
    store.setView("grid");
    expect(store.tabOrder()).toEqual(["home", "grid", "s1", "t1"]);
    store.goHome();
    store.add(fakeSession("s2"));
    expect(store.tabOrder()).toEqual(["home", "grid", "s1", "t1", "s2"]);
    store.selectTab(2);
    expect(store.get().view).toBe("grid");
    store.cycle(-1);
    expect(store.get().view).toBe("home");
  });

  it("tells every session it is visible on the grid but none that it is in front", () => {
    const store = new AppStore();
    const [a, b] = [fakeSession("s1"), fakeSession("s2")];
    store.add(a);
    store.add(b);
    store.setView("grid");
    expect([a.visible, a.foreground, b.visible, b.foreground]).toEqual([true, false, true, false]);
  });

  it("leaves the grid for a neighbour when its last desktop session closes", () => {
    const store = new AppStore();
    store.add(fakeSession("s1"));
    store.add(fakeSession("t1", "222222", "terminal"));
    store.add(fakeSession("s2"));
    store.setView("grid");
    store.remove("s2");
    expect(store.get().view).toBe("grid");
    store.remove("s1");
    expect(store.get().view).toBe("t1");
    store.setView("grid");
    expect(store.get().view).toBe("grid");
    store.remove("t1");
    expect(store.get().view).toBe("home");
  });

  it("returns from settings to the grid only while its tab shows", () => {
    const store = new AppStore();
    store.add(fakeSession("s1"));
    store.add(fakeSession("s2"));
    store.setView("grid");
    store.openSettings();
    store.closeSettings();
    expect(store.get().view).toBe("grid");
    store.openSettings();
    store.remove("s2");
    store.closeSettings();
    expect(store.get().view).toBe("home");
  });

  it("moves a tab inside the list, clamped to its ends", () => {
    const store = new AppStore();
    for (const id of ["s1", "s2", "s3"]) store.add(fakeSession(id));
    store.move("s3", 0);
    expect(store.get().sessions.map((s) => s.id)).toEqual(["s3", "s1", "s2"]);
    store.move("s3", 99);
    expect(store.get().sessions.map((s) => s.id)).toEqual(["s1", "s2", "s3"]);
    store.move("nope", 0);
    expect(store.get().sessions.map((s) => s.id)).toEqual(["s1", "s2", "s3"]);
  });
});

describe("AppStore immersive mode", () => {
  it.each<[string, (store: AppStore) => void, boolean]>([
    ["showing another session", (s) => s.setView("s2"), true],
    ["showing the grid", (s) => s.setView("grid"), false],
    ["going home", (s) => s.goHome(), false],
    ["opening settings", (s) => s.openSettings(), false],
    ["closing another tab", (s) => s.remove("s2"), true],
    ["closing the shown tab", (s) => s.remove("s1"), false],
  ])("after %s it is %s", (_name, act, kept) => {
    const store = new AppStore();
    store.add(fakeSession("s2"));
    store.add(fakeSession("s1"));
    store.setImmersive(true);
    act(store);
    expect(store.get().immersive).toBe(kept);
  });
});

describe("closing the window", () => {
  it("asks with the count of open tabs and refuses", async () => {
    const { requestWindowClose } = await import("./ConfirmDialog");
    const store = new AppStore();
    store.add(fakeSession("s1"));
    store.add(fakeSession("s2"));
    const ended = fakeSession("s3");
    (ended as { state: string }).state = "closed";
    store.add(ended);
    const destroy = vi.fn(async () => {});
    expect(await requestWindowClose(store, { saving: false, flushSaves: async () => {} }, destroy)).toBe(false);
    expect(store.get().confirm).toEqual({ kind: "close", sessions: 2 });
    expect(destroy).not.toHaveBeenCalled();
  });

  it("waits for a device save under way, then destroys the window itself", async () => {
    const { requestWindowClose } = await import("./ConfirmDialog");
    const store = new AppStore();
    const order: string[] = [];
    const connector = { saving: true, flushSaves: async () => void order.push("flushed") };
    expect(await requestWindowClose(store, connector, async () => void order.push("destroyed"))).toBe(false);
    expect(order).toEqual(["flushed", "destroyed"]);
    expect(await requestWindowClose(store, { saving: false, flushSaves: async () => {} }, async () => {})).toBe(true);
    expect(store.get().confirm).toBeNull();
  });
});

describe("saved devices", () => {
  it("writes two saves queued within one write once more, with the newest list", async () => {
    const store = new AppStore();
    const writes: string[][] = [];
    let release!: () => void;
    const platform = {
      kind: "desktop",
      loadDevices: async () => [],
      saveDevices: (devices: Device[]) => {
        writes.push(devices.map((d) => d.code));
        return writes.length === 1 ? new Promise<void>((r) => (release = r)) : Promise.resolve();
      },
    } as unknown as Platform;
    const connector = new Connector(store, platform);
    await connector.loadDevices();
    const dev = (code: string) => ({ code, alias: null, name: "", os: "", resume: null, lastUsed: 1, quality: null, mouse: null, swapCtrlCommand: false, hostKey: null });
    store.setDevices([dev("111111")]);
    connector.queueSave();
    await Promise.resolve();
    await Promise.resolve();
    store.setDevices([dev("222222"), dev("111111")]);
    connector.queueSave();
    store.setDevices([dev("333333"), dev("222222"), dev("111111")]);
    connector.queueSave();
    expect(connector.saving).toBe(true);
    release();
    await connector.flushSaves(100);
    await connector.flushSaves(100);
    expect(writes).toEqual([["111111"], ["333333", "222222", "111111"]]);
    expect(connector.saving).toBe(false);
  });
});

describe("AppStore settings and relay status", () => {
  it("returns from settings to the session they were opened from, or home when it closed meanwhile", () => {
    const store = new AppStore();
    const a = fakeSession("s1");
    store.add(a);
    store.openSettings("server");
    expect(store.get().view).toBe("settings");
    expect(store.get().settingsSection).toBe("server");
    store.closeSettings();
    expect(store.get().view).toBe("s1");
    store.openSettings();
    store.remove("s1");
    store.setView("settings");
    store.closeSettings();
    expect(store.get().view).toBe("home");
    // Opening without a section while shown closes them; the last section is kept.
    store.openSettings();
    expect(store.get().settingsSection).toBe("server");
    store.openSettings();
    expect(store.get().view).toBe("home");
  });

  it("shows connecting, not the old connection's loss, right after a relay change", () => {
    vi.useFakeTimers();
    try {
      const store = new AppStore();
      store.setServer({ state: "connected" });
      store.serverSwitched();
      store.setServer({ state: "disconnected", reason: { kind: "consoleLost" } });
      expect(store.get().serverProblem).toBeNull();
      vi.advanceTimersByTime(15_000);
      expect(store.get().switchingServer).toBe(false);
      store.setServer({ state: "disconnected", reason: { kind: "consoleLost" } });
      expect(store.get().serverProblem).toEqual({ kind: "consoleLost" });
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("settings sections", () => {
  it("lists this device only with an available host and updates only while enabled", async () => {
    const { settingsSections } = await import("./Settings");
    const desktop = { kind: "desktop" } as Platform;
    expect(settingsSections(desktop, null, null)).toEqual(["general", "server", "about"]);
    expect(settingsSections(desktop, { available: true }, { enabled: true, state: "idle" })).toEqual(["general", "host", "server", "updates", "about"]);
    expect(settingsSections({ kind: "web" } as Platform, { available: true }, { enabled: true, state: "idle" })).toEqual(["general", "server", "about"]);
  });
});

describe("AppStore picture enhancement", () => {
  it("asks every desktop session to lay out again when the level changes", () => {
    const store = new AppStore();
    const s = fakeSession("s1") as DesktopSession & { refreshLayout: () => void };
    s.refreshLayout = vi.fn();
    const term = fakeSession("t1", "222222", "terminal") as DesktopSession & { refreshLayout: () => void };
    term.refreshLayout = vi.fn();
    store.add(s);
    store.add(term);
    store.setEnhance("high");
    store.setEnhance("high");
    expect(store.get().enhance).toBe("high");
    expect(s.refreshLayout).toHaveBeenCalledTimes(1);
    expect(term.refreshLayout).not.toHaveBeenCalled();
  });
});

describe("AppStore local cursor", () => {
  it("asks every desktop session to re-apply its cursor when the choice changes", () => {
    const store = new AppStore();
    const s = fakeSession("s1") as DesktopSession & { refreshCursor: () => void };
    s.refreshCursor = vi.fn();
    store.add(s);
    expect(store.get().localCursor).toBe(true);
    store.setLocalCursor(false);
    store.setLocalCursor(false);
    expect(store.get().localCursor).toBe(false);
    expect(s.refreshCursor).toHaveBeenCalledTimes(1);
  });
});
