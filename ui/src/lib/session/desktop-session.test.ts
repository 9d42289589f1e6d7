import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ConnectReply, SessionEvent, ViewHandle, ViewHandlers } from "../console/client";
import type { Codec, Problem } from "../console/protocol";
import { presetSettings } from "../quality";
import { planRetry } from "./attempt";
import { DesktopSession, type AudioStats, type Device, type SessionContext } from "./desktop-session";

type PendingConnect = {
  fields: Record<string, unknown>;
  onEvent: (ev: SessionEvent) => void;
  resolve: (r: ConnectReply) => void;
  reject: (p: Problem) => void;
};

class FakePlatform {
  connects: PendingConnect[] = [];
  commands: Array<Record<string, unknown>> = [];
  handlers: ViewHandlers | null = null;
  keyframes = 0;
  canvases: Array<{ stream: number; firstSeq?: number }> = [];
  offered: number[] = [];
  offerFiles(sid: number) {
    this.offered.push(sid);
    return Promise.resolve(null);
  }
  connect(_code: string, fields: Record<string, unknown>, _v: ViewHandle | null, onEvent: (ev: SessionEvent) => void) {
    return new Promise<ConnectReply>((resolve, reject) => this.connects.push({ fields, onEvent, resolve, reject }));
  }
  command(c: Record<string, unknown>) {
    this.commands.push(c);
    return Promise.resolve(null);
  }
  view(_c: unknown, handlers: ViewHandlers): ViewHandle {
    this.handlers = handlers;
    const noop = () => {};
    return {
      id: 1,
      setSync: noop,
      setAudio: noop,
      setMic: noop,
      audioClock: noop,
      requestKeyframe: () => this.keyframes++,
      addCanvas: (stream: number, _c: unknown, firstSeq?: number) => this.canvases.push(firstSeq === undefined ? { stream } : { stream, firstSeq }),
      setLayout: noop,
      dispose: noop,
    };
  }
  last(): PendingConnect {
    return this.connects[this.connects.length - 1];
  }
  reply(sid = 10, extra: Partial<ConnectReply> = {}): void {
    this.last().resolve({ sid, resume: "tok", hostKey: "key", safety: "123456", hostName: "pc", hostOs: "Windows", ...extra });
  }
  sent(cmd: string): Array<Record<string, unknown>> {
    return this.commands.filter((c) => c.cmd === cmd);
  }
}

class FakeSound {
  on = false;
  onUnsupported: (() => void) | null = null;
  onClock: ((hostUs: number, localMs: number, appliedMs: number) => void) | null = null;
  onStats: ((s: AudioStats) => void) | null = null;
  enable() {
    this.on = true;
  }
  disable() {
    this.on = false;
  }
}

class FakeMic {
  starts = 0;
  stops = 0;
  onEnded: ((reason: string) => void) | null = null;
  start() {
    this.starts++;
    return Promise.resolve();
  }
  stop() {
    this.stops++;
  }
}

class FakeHub {
  log: string[] = [];
  claim() {
    this.log.push("claim");
  }
  release() {
    this.log.push("release");
  }
  resync() {
    this.log.push("resync");
  }
  rumble(_s: unknown, pad: number, large: number, small: number) {
    this.log.push(`rumble ${pad} ${large} ${small}`);
  }
}

function make(o: { device?: Partial<Device>; mode?: "desktop" | "viewOnly" | "application"; decoders?: Codec[]; codec?: Codec } = {}) {
  const platform = new FakePlatform();
  const sound = new FakeSound();
  const mic = new FakeMic();
  const hub = new FakeHub();
  let decoders: Codec[] = o.decoders ?? ["h264"];
  const ctx: SessionContext = {
    platform,
    decoders: () => decoders,
    removeDecoder: (c) => (decoders = decoders.filter((d) => d !== c)),
    makeCanvas: () => ({}) as OffscreenCanvas,
    makeSound: () => sound,
    makeMic: () => mic,
    gamepads: hub,
    now: () => Date.now(),
  };
  const device = o.device
    ? ({ code: "123456", alias: null, name: "", os: "", resume: null, lastUsed: 0, quality: null, mouse: null, swapCtrlCommand: false, hostKey: null, ...o.device } as Device)
    : null;
  const s = new DesktopSession(ctx, "123456", presetSettings("balanced", o.codec ?? "h264"), device, null, o.mode ?? "desktop");
  return { s, platform, sound, mic, hub };
}

async function flush(): Promise<void> {
  for (let i = 0; i < 6; i++) await Promise.resolve();
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("retry plan", () => {
  it("waits 1, 2, 4, then 8 s and closes after 30 retries", () => {
    const delays: number[] = [];
    let retries = 0;
    for (;;) {
      const p = planRetry("hostUnresponsive", retries, false);
      if (p.state === "closed") break;
      delays.push((p as { delayMs: number }).delayMs);
      retries = p.retries;
    }
    expect(delays.length).toBe(30);
    expect(delays.slice(0, 5)).toEqual([1000, 2000, 4000, 8000, 8000]);
  });

  it.each([
    ["codeNotFound", { state: "closed", retries: 3 }],
    ["consoleLost", { state: "reconnecting", delayMs: 5000, retries: 3 }],
    ["hostOffline", { state: "waiting", delayMs: 60000, retries: 0 }],
  ])("%s", (kind, want) => {
    expect(planRetry(kind, 3, false)).toEqual(want);
  });
});

describe("DesktopSession connection", () => {
  it("waits for an offline host and connects at once when it comes online", async () => {
    const { s, platform } = make();
    const opened = s.open();
    platform.last().reject({ kind: "hostOffline" });
    await opened;
    expect(s.state).toBe("waiting");
    s.hostOnline(123456);
    expect(platform.connects.length).toBe(2);
    platform.reply(7);
    await flush();
    expect(s.sid).toBe(7);
    platform.last().onEvent({ type: "hello", hostname: "box", os: "Linux", platform: "linux", codecs: ["h264"] });
    expect(s.state).toBe("live");
  });

  it("retries once without a refused resume token before any success", async () => {
    const { s, platform } = make({ device: { resume: "old" } });
    const opened = s.open();
    expect(platform.last().fields.resume).toBe("old");
    platform.last().reject({ kind: "kicked" });
    await flush();
    expect(platform.connects.length).toBe(2);
    expect(platform.last().fields.resume).toBeNull();
    platform.reply(3);
    await opened;
    expect(s.sid).toBe(3);
  });

  it("closes on a refused resume token after it had connected", async () => {
    const { s, platform } = make();
    const opened = s.open();
    platform.reply(3);
    await opened;
    platform.last().onEvent({ type: "closed", reason: { kind: "hostUnresponsive" }, retry: true });
    expect(s.state).toBe("reconnecting");
    await vi.advanceTimersByTimeAsync(1000);
    expect(platform.last().fields.resume).toBe("tok");
    platform.last().reject({ kind: "kicked" });
    await flush();
    expect(platform.connects.length).toBe(2);
    expect(s.state).toBe("closed");
    expect(s.resumeToken).toBeNull();
  });

  it("forgets the resume token when the code changed", async () => {
    const { s, platform } = make();
    const opened = s.open();
    platform.reply(3);
    await opened;
    platform.last().onEvent({ type: "closed", reason: { kind: "codeChanged" }, retry: false });
    expect(s.state).toBe("closed");
    expect(s.resumeToken).toBeNull();
    expect(s.closedReason).toEqual({ kind: "codeChanged" });
  });

  it("drops events of an older attempt and disconnects a success that arrives after dispose", async () => {
    const { s, platform } = make();
    const opened = s.open();
    const first = platform.last();
    s.dispose();
    first.resolve({ sid: 99, resume: null, hostKey: null, safety: null, hostName: null, hostOs: null });
    await opened;
    expect(platform.sent("disconnect")).toEqual([{ cmd: "disconnect", sid: 99 }]);
    first.onEvent({ type: "hello" });
    expect(s.state).toBe("closed");
  });

  it("asks at most 5 fps while hidden and a keyframe when shown again", async () => {
    const { s, platform } = make();
    const opened = s.open();
    platform.reply(3);
    await opened;
    s.setVisible(false);
    s.setVisible(true);
    expect(platform.sent("settings").map((c) => (c.settings as { fps: number }).fps)).toEqual([5, 30]);
    expect(platform.keyframes).toBe(1);
  });
});

describe("DesktopSession input and host reports", () => {
  it("normalises line ends and sends text in 512-character pieces", async () => {
    const { s, platform } = make();
    const opened = s.open();
    platform.reply(3);
    await opened;
    s.sendText("a\r\nb\nc");
    s.sendText("x".repeat(1300));
    const pieces = platform.sent("input").map((c) => (c.events as Array<{ text: string }>)[0].text);
    expect(pieces[0]).toBe("a\rb\rc");
    expect(pieces.slice(1).map((p) => p.length)).toEqual([512, 512, 276]);
  });

  // The command queue drops everything it holds once 128 entries wait; a
  // text goes in at most 64 pieces of 512 characters, the rest left out.
  it("types at most 32,768 characters of a text at once and says how many went", async () => {
    const { s, platform } = make();
    const opened = s.open();
    platform.reply(3);
    await opened;
    const texts = () => platform.sent("input").map((c) => (c.events as Array<{ text: string }>)[0].text);
    expect(s.sendText("q".repeat(32_768))).toBe(32_768);
    expect(texts().length).toBe(64);
    const long = "w".repeat(52_428_800);
    const before = texts().length;
    expect(s.sendText(long)).toBe(32_768);
    expect(texts().slice(before).join("")).toBe("w".repeat(32_768));
    // Neither the cut nor a piece ends between the halves of a surrogate pair.
    const emoji = "e".repeat(511) + "😀" + "f".repeat(32_767 - 513) + "😀" + "g".repeat(100);
    const at = texts().length;
    expect(s.sendText(emoji)).toBe(32_767);
    const pieces = texts().slice(at);
    expect(pieces[0]).toBe("e".repeat(511));
    expect(pieces[1].startsWith("😀")).toBe(true);
    expect(pieces.join("")).toBe(emoji.slice(0, 32_767));
  });

  it("never sends input from a view-only session and ignores its input-permission notice", async () => {
    const { s, platform } = make({ mode: "viewOnly" });
    const opened = s.open();
    expect(platform.last().fields).toMatchObject({ viewOnly: true, privacy: false });
    platform.reply(3);
    await opened;
    s.sendCombo(["ControlLeft", "KeyC"]);
    s.sendText("hi");
    platform.last().onEvent({ type: "notice", notice: { kind: "missingPermissions", screen: false, input: true } });
    expect(platform.sent("input")).toEqual([]);
    expect(s.notice).toBeNull();
  });

  it("sends combos as downs in order and ups in reverse", async () => {
    const { s, platform } = make();
    const opened = s.open();
    platform.reply(3);
    await opened;
    s.sendCombo(["ControlLeft", "AltLeft", "Delete"]);
    expect(platform.sent("input")[0].events).toEqual([
      { type: "key", code: "ControlLeft", down: true },
      { type: "key", code: "AltLeft", down: true },
      { type: "key", code: "Delete", down: true },
      { type: "key", code: "Delete", down: false },
      { type: "key", code: "AltLeft", down: false },
      { type: "key", code: "ControlLeft", down: false },
    ]);
  });

  it("shows iosViewOnly for an iOS host and switches its mouse mode to auto", async () => {
    const { s, platform } = make({ device: { mouse: "game" } });
    const opened = s.open();
    platform.reply(3);
    await opened;
    platform.last().onEvent({ type: "hello", platform: "ios", codecs: ["h264"] });
    expect(s.notice).toEqual({ kind: "iosViewOnly" });
    expect(s.mouseMode).toBe("auto");
    expect(platform.sent("settings").at(-1)!.settings).not.toHaveProperty("drawCursor");
  });

  it("falls back from an undecodable H.265 to AV1 when both sides can, else to H.264", async () => {
    const { s, platform } = make({ decoders: ["h264", "h265", "av1"], codec: "h265" });
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const opened = s.open();
    platform.reply(3);
    await opened;
    platform.last().onEvent({ type: "hello", codecs: ["h264", "h265", "av1"] });
    expect(s.settings.codec).toBe("h265");
    platform.handlers!.undecodable!("h265");
    expect(s.settings.codec).toBe("av1");
    expect(s.notice).toEqual({ kind: "codecFallback", codec: "H.265 / HEVC", to: "AV1" });
    platform.handlers!.undecodable!("av1");
    expect(s.settings.codec).toBe("h264");
  });
});

describe("DesktopSession sound", () => {
  it("plays only while connected and in front, telling the host when that changes", async () => {
    const { s, platform, sound } = make();
    const opened = s.open();
    expect(platform.last().fields.audio).toBe(true);
    expect(sound.on).toBe(false);
    platform.reply(3);
    await opened;
    expect(sound.on).toBe(true);
    expect(platform.sent("audio")).toEqual([]);
    s.setForeground(false);
    expect(sound.on).toBe(false);
    expect(platform.sent("audio")).toEqual([{ cmd: "audio", sid: 3, enabled: false }]);
    s.setForeground(true);
    platform.last().onEvent({ type: "closed", reason: { kind: "hostEnded" }, retry: false });
    expect(sound.on).toBe(false);
  });

  it("shows noOpus and turns sound off when no decoder works, and clears it when turned on again", async () => {
    const { s, platform, sound } = make();
    const opened = s.open();
    platform.reply(3);
    await opened;
    sound.onUnsupported!();
    expect(s.notice).toEqual({ kind: "noOpus" });
    expect(s.audioEnabled).toBe(false);
    expect(sound.on).toBe(false);
    s.setAudioEnabled(true);
    expect(s.notice).toBeNull();
    expect(sound.on).toBe(true);
  });
});

describe("DesktopSession microphone", () => {
  it("asks the host when the wish changes and captures only while the host's side is ready", async () => {
    const { s, platform, mic } = make();
    const opened = s.open();
    platform.reply(3);
    await opened;
    const ev = platform.last().onEvent;
    ev({ type: "mic", state: "preparing" });
    s.setMicEnabled(true);
    expect(platform.sent("mic")).toEqual([{ cmd: "mic", sid: 3, enabled: true }]);
    expect(mic.starts).toBe(0);
    ev({ type: "mic", state: "ready" });
    expect(mic.starts).toBe(1);
    s.setForeground(false);
    expect(platform.sent("mic").at(-1)).toEqual({ cmd: "mic", sid: 3, enabled: false });
    expect(mic.stops).toBe(1);
  });

  it("turns itself off with the error when capture ends", async () => {
    const { s, platform, mic } = make();
    const opened = s.open();
    platform.reply(3);
    await opened;
    platform.last().onEvent({ type: "mic", state: "ready" });
    s.setMicEnabled(true);
    mic.onEnded!("noDevice");
    expect([s.micEnabled, s.micError, s.micCapturing]).toEqual([false, "noDevice", false]);
    expect(platform.sent("mic").at(-1)).toEqual({ cmd: "mic", sid: 3, enabled: false });
  });

  it("never uses the microphone in view-only mode", async () => {
    const { s, platform, mic } = make({ mode: "viewOnly" });
    const opened = s.open();
    platform.reply(3);
    await opened;
    platform.last().onEvent({ type: "mic", state: "ready" });
    s.setMicEnabled(true);
    expect(platform.sent("mic")).toEqual([]);
    expect(mic.starts).toBe(0);
  });
});

describe("DesktopSession gamepads", () => {
  it("holds the pads while in front, interactive and connected to a host with a gamepad state", async () => {
    const { s, platform, hub } = make();
    const opened = s.open();
    platform.reply(3);
    await opened;
    s.setInteractive(true);
    expect(hub.log).toEqual([]);
    platform.last().onEvent({ type: "gamepad", state: "ready" });
    expect(hub.log).toEqual(["claim"]);
    s.gamepadInput([{ type: "gamepad", pad: 0, buttons: 4096 }], true);
    expect(platform.sent("input").at(-1)!.events).toEqual([{ type: "gamepad", pad: 0, buttons: 4096 }]);
    platform.last().onEvent({ type: "rumble", pad: 1, large: 255, small: 0 });
    s.setForeground(false);
    expect(hub.log).toEqual(["claim", "rumble 1 255 0", "release"]);
  });

  it("sends nothing from the pads while the host can't take them, and drops every pad when turned off", async () => {
    const { s, platform } = make();
    const opened = s.open();
    platform.reply(3);
    await opened;
    platform.last().onEvent({ type: "gamepad", state: "noDriver" });
    s.gamepadInput([{ type: "gamepad", pad: 0 }], true);
    expect(platform.sent("input")).toEqual([]);
    s.setGamepadEnabled(false);
    expect(platform.sent("input").at(-1)!.events).toEqual([0, 1, 2, 3].map((pad) => ({ type: "gamepadRemoved", pad })));
  });
});

const DISPLAYS = [
  { index: 0, name: "DP-1", x: 0, y: 0, width: 1920, height: 1080, primary: true },
  { index: 1, name: "DP-2", x: 1920, y: 0, width: 1920, height: 1080, primary: false },
  { index: 2, name: "HDMI-1", x: 3840, y: 0, width: 1920, height: 1080, primary: false },
];

async function live(o: Parameters<typeof make>[0] = {}, hello: Record<string, unknown> = {}) {
  const made = make(o);
  const opened = made.s.open();
  made.platform.reply(3);
  await opened;
  made.platform.last().onEvent({ type: "hello", hostname: "box", platform: "windows", codecs: ["h264"], maxStreams: 4, displays: DISPLAYS, current: 0, shown: [0], ...hello });
  return made;
}

class FakePopout {
  viewport = { w: 1280, h: 720 };
  canvasHost = null;
  document = null;
  onReady: (() => void) | null = null;
  onClosed: (() => void) | null = null;
  onResize: (() => void) | null = null;
  closed = 0;
  focused = 0;
  setTitle() {}
  focus() {
    this.focused++;
  }
  close() {
    this.closed++;
  }
}

describe("DesktopSession displays", () => {
  it("selecting a display asks for it at once, and showing all asks for every display with a canvas each", async () => {
    const { s, platform } = await live();
    s.selectDisplay(1);
    expect(platform.sent("view").at(-1)?.streams).toEqual([{ display: 1, maxShort: 0 }]);
    s.setAllDisplays(true);
    expect(platform.sent("view").at(-1)?.streams).toEqual([
      { display: 1, maxShort: 0 },
      { display: 0, maxShort: 0 },
      { display: 2, maxShort: 0 },
    ]);
    // Stream 0 keeps the canvas the view began with.
    expect(platform.canvases.map((c) => c.stream)).toEqual([1, 2]);
    // Selecting the one already wanted while all show turns showing all off.
    s.selectDisplay(1);
    expect(s.allDisplays).toBe(false);
    expect(platform.sent("view").at(-1)?.streams).toEqual([{ display: 1, maxShort: 0 }]);
  });

  it("sends no view while the display extension is starting or on, and the wanted view once it ends", async () => {
    const { s, platform } = await live();
    platform.last().onEvent({ type: "extension", state: "off" });
    s.setExtension(true);
    expect(platform.sent("extend")).toEqual([{ cmd: "extend", on: true, sid: 3 }]);
    const views = platform.sent("view").length;
    s.selectDisplay(2);
    expect(platform.sent("view").length).toBe(views);
    platform.last().onEvent({ type: "extension", state: "on" });
    platform.last().onEvent({ type: "extension", state: "off" });
    expect(platform.sent("view").at(-1)?.streams).toEqual([{ display: 2, maxShort: 0 }]);
  });

  it("a pop-out gets its own stream sized to its window, and closing it brings the display back", async () => {
    const popouts: FakePopout[] = [];
    const { s, platform } = await live();
    (s as unknown as { ctx: { openPopout: unknown } }).ctx.openPopout = () => {
      const p = new FakePopout();
      popouts.push(p);
      return p;
    };
    expect(s.canPopOut(0)).toBe(false);
    expect(s.popOut(1)).toBe(true);
    expect(s.canPopOut(1)).toBe(false);
    popouts[0].onReady!();
    expect(s.isPopped(1)).toBe(true);
    expect(platform.sent("view").at(-1)?.streams).toEqual([
      { display: 0, maxShort: 0 },
      { display: 1, maxShort: 720 },
    ]);
    expect(popouts[0].focused).toBe(1);
    popouts[0].onClosed!();
    expect(s.isPopped(1)).toBe(false);
    expect(platform.sent("view").at(-1)?.streams).toEqual([{ display: 0, maxShort: 0 }]);
  });

  it("closes pop-outs whose display went away", async () => {
    const { s, platform } = await live();
    const p = new FakePopout();
    (s as unknown as { ctx: { openPopout: unknown } }).ctx.openPopout = () => p;
    s.popOut(2);
    p.onReady!();
    platform.last().onEvent({ type: "displays", displays: DISPLAYS.slice(0, 2), current: 0, shown: [0, 1] });
    expect(p.closed).toBe(1);
    expect(s.isPopped(2)).toBe(false);
  });
});

describe("DesktopSession switches", () => {
  it("privacy shows the new choice at once and falls back to the reported state after 5 s", async () => {
    const { s, platform } = await live();
    platform.last().onEvent({ type: "privacy", state: "off" });
    s.setPrivacy(true);
    expect(platform.sent("privacy")).toEqual([{ cmd: "privacy", on: true, sid: 3 }]);
    expect(s.privacyOn).toBe(true);
    platform.last().onEvent({ type: "privacy", state: "off" });
    expect(s.privacyOn).toBe(true);
    await vi.advanceTimersByTimeAsync(5000);
    expect(s.privacyOn).toBe(false);
  });

  it("a view-only session sends no privacy or extension commands", async () => {
    const { s, platform } = await live({ mode: "viewOnly" });
    platform.last().onEvent({ type: "privacy", state: "off" });
    platform.last().onEvent({ type: "extension", state: "off" });
    s.setPrivacy(true);
    s.setExtension(true);
    expect(platform.sent("privacy").length + platform.sent("extend").length).toBe(0);
  });
});

describe("DesktopSession application mode", () => {
  it("lists windows, shows the chosen one on a canvas of its first sequence, and sends input only while it is interactive", async () => {
    const { s, platform } = await live({ mode: "application" });
    expect(platform.sent("view")).toEqual([]);
    platform.last().onEvent({ type: "applications", state: "list", windows: [{ id: 7, title: "Editor", width: 800, height: 600 }] });
    expect(s.appWindows.map((w) => w.title)).toEqual(["Editor"]);
    s.selectApplication(7, false);
    expect(platform.sent("application")).toEqual([{ cmd: "application", window: 7, sid: 3 }]);
    s.sendInput([{ type: "key", code: "KeyA", down: true }]);
    expect(platform.sent("input")).toEqual([]);
    platform.last().onEvent({ type: "applications", state: "active", windows: [{ id: 7, title: "Editor", width: 800, height: 600 }], firstSeq: 40 });
    expect(platform.canvases.at(-1)).toEqual({ stream: 0, firstSeq: 40 });
    expect(platform.sent("view").at(-1)?.streams).toEqual([{ display: 0, maxShort: 0 }]);
    // A picture of an older window doesn't make this one ready.
    platform.handlers!.size!(0, 800, 600, 39);
    expect(s.appInteractive).toBe(false);
    s.sendInput([{ type: "mouseMove", x: 0.5, y: 0.5 }, { type: "releaseAll" }]);
    expect(platform.sent("input").at(-1)?.events).toEqual([{ type: "releaseAll" }]);
    platform.handlers!.size!(0, 800, 600, 40);
    expect(s.appInteractive).toBe(true);
    s.sendInput([{ type: "key", code: "KeyA", down: true }]);
    expect(platform.sent("input").at(-1)?.events).toEqual([{ type: "key", code: "KeyA", down: true }]);
  });
});

describe("DesktopSession clipboard files", () => {
  it("offers pasted files only while connected with clipboard sync on", async () => {
    const set = { items: () => [], has: () => false, list: async () => [], read: async () => new Uint8Array() };
    const { s, platform } = await live();
    expect(s.offerFiles(set)).toBe(true);
    const viewOnly = await live({ mode: "viewOnly" });
    expect(viewOnly.s.offerFiles(set)).toBe(false);
    expect(platform.offered).toEqual([3]);
  });
});
