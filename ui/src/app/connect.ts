// The connect flows that open a session tab, and the page's side of the saved
// device list: recording on every connection and coalesced saves.

import { Microphone } from "../lib/audio/microphone";
import { SoundOutput } from "../lib/audio/sound-output";
import type { Platform } from "../lib/console/platform";
import { mergeLoaded, recordDevice, type DeviceRecord } from "../lib/devices";
import { toProblem, type QualitySettings } from "../lib/quality";
import { InputCapture } from "../lib/input/capture";
import { PopoutWindow } from "../lib/session/popout-window";
import { DesktopSession, pictureBox, type Device, type GamepadsLike, type SessionMode } from "../lib/session/desktop-session";
import type { AppStore, Session } from "./store";

/** Offers bytes to the user as a download; the temporary link is released after 10 s. */
function offerDownload(name: string, chunks: Uint8Array[]): void {
  if (typeof document === "undefined") return;
  const url = URL.createObjectURL(new Blob(chunks as BlobPart[], { type: "application/octet-stream" }));
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  a.click();
  setTimeout(() => URL.revokeObjectURL(url), 10_000);
}

export class Connector {
  private attempt: { session: Session } | null = null;
  private savePending = false;
  private saveChain: Promise<void> = Promise.resolve();
  private savesQueued = 0;

  constructor(
    private readonly store: AppStore,
    private readonly platform: Platform,
    private readonly gamepads?: GamepadsLike,
  ) {}

  private makeSession(code: string, settings: QualitySettings, device: Device | null, pairing: string | null, mode: SessionMode) {
    return new DesktopSession(
      {
        platform: this.platform,
        decoders: () => this.store.get().decoders,
        removeDecoder: (c) => this.store.removeDecoder(c),
        makeCanvas: (doc) => {
          const c = (doc ?? document).createElement("canvas");
          c.className = "remote-canvas";
          return c;
        },
        enhance: () => this.store.get().enhance,
        localCursor: () => this.store.get().localCursor,
        cursorImage: (shape, w, h) => {
          const src = document.createElement("canvas");
          src.width = shape.w;
          src.height = shape.h;
          src.getContext("2d")!.putImageData(new ImageData(new Uint8ClampedArray(shape.rgba), shape.w, shape.h), 0, 0);
          const out = document.createElement("canvas");
          out.width = w;
          out.height = h;
          const g = out.getContext("2d")!;
          g.imageSmoothingEnabled = true;
          g.imageSmoothingQuality = "high";
          g.drawImage(src, 0, 0, w, h);
          return out.toDataURL("image/png");
        },
        openPopout: (title, app) => PopoutWindow.open(title, app, this.platform.kind === "desktop" ? this.platform.shellBridge : null),
        popoutInput: (session, popout, canvas) => {
          const screen = (popout as PopoutWindow).screen!;
          const input = new InputCapture(
            screen,
            () => session.sid !== null && session.mode !== "viewOnly",
            (events) => session.sendInput(events),
            (x, y) => {
              const shown = canvas();
              if (!shown || !("getBoundingClientRect" in shown.canvas)) return { x: 0, y: 0 };
              const r = pictureBox(shown.canvas, session.frames.get(shown.stream) ?? null);
              const clamp = (v: number) => Math.min(1, Math.max(0, v));
              return { x: clamp((x - r.left) / Math.max(1, r.width)), y: clamp((y - r.top) / Math.max(1, r.height)), stream: shown.stream };
            },
          );
          input.setMode(session.mouseMode, false);
          input.callbacks.onMouseMode = (m) => session.setMouseMode(m);
          input.callbacks.onReleaseAll = () => session.inputReleased();
          return input;
        },
        gamepads: this.gamepads,
        files: this.platform,
        makeSound: (handPort) => new SoundOutput(handPort),
        makeMic: (handPort) => new Microphone(handPort),
        saveFile: offerDownload,
        now: () => performance.now(),
      },
      code,
      settings,
      device,
      pairing,
      mode,
    );
  }

  async connectDesktop(code: string, settings: QualitySettings, opts: { mode?: SessionMode; pairing?: string | null } = {}): Promise<void> {
    const mode = opts.mode ?? "desktop";
    const st = this.store.get();
    if (mode !== "application") {
      const existing = st.sessions.find((s) => s.code === code && s.mode === mode);
      if (existing) {
        this.store.setView(existing.id);
        if (existing.state === "closed") {
          if (opts.pairing) existing.pairWith(opts.pairing);
          else existing.reconnect();
        }
        return;
      }
    }
    if (this.attempt) return;
    if (st.view !== "home") this.store.goHome();
    this.store.patchDraft({ code, pairing: opts.pairing ?? "", busy: true, error: null, mode });
    const device = st.devices.find((d) => d.code === code) ?? null;
    const session = this.makeSession(code, settings, device, opts.pairing ?? null, mode);
    if (!(await this.run(session))) return;
    const record = () =>
      this.record({
        code,
        name: session.hostName,
        os: session.hostOs,
        resume: session.resumeToken,
        quality: session.settings,
        hostKey: session.hostKey,
        mouse: mode === "desktop" ? session.mouseMode : undefined,
        swapCtrlCommand: session.swapCtrlCommand,
      });
    this.adopt(session, record);
    session.onSettingsChange = () => this.patchQuality(code, session.settings);
  }

  /** Opens a terminal tab; the terminal module is loaded on first use. */
  async connectTerminal(code: string, opts: { pairing?: string | null } = {}): Promise<void> {
    if (this.attempt) return;
    const st = this.store.get();
    if (st.view !== "home") this.store.goHome();
    this.store.patchDraft({ code, pairing: opts.pairing ?? "", busy: true, error: null, mode: "terminal" });
    const device = st.devices.find((d) => d.code === code) ?? null;
    let session: Session;
    try {
      const { createTerminalSession } = await import("../lib/terminal/index");
      session = createTerminalSession(this.platform, code, device, opts.pairing ?? null);
    } catch (e) {
      this.store.patchDraft({ busy: false, error: toProblem(e) });
      return;
    }
    if (!(await this.run(session))) return;
    this.adopt(session, () =>
      this.record({ code, name: session.hostName, os: session.hostOs, resume: session.resumeToken, hostKey: session.hostKey }),
    );
  }

  /** Opens the session as the current attempt; true when it is still current and opened. */
  private async run(session: Session): Promise<boolean> {
    const attempt = { session };
    this.attempt = attempt;
    try {
      await session.open();
    } catch (e) {
      if (this.attempt !== attempt) return false;
      session.dispose();
      this.attempt = null;
      this.store.patchDraft({ busy: false, error: toProblem(e), pairing: "" });
      return false;
    }
    if (this.attempt !== attempt) return false;
    this.attempt = null;
    return true;
  }

  /** Adds an opened session's tab and records its device now and on every reconnection. */
  private adopt(session: Session, record: () => void): void {
    this.store.add(session);
    if (session.sid !== null) record();
    session.onConnected = record;
  }

  /** Opens the most recently closed tab again. */
  reopenClosedTab(): void {
    const last = this.store.get().recent[0];
    if (!last) return;
    if (last.mode !== "terminal" && last.settings) void this.connectDesktop(last.code, last.settings, { mode: last.mode });
    else void this.connectTerminal(last.code);
  }

  cancelConnect(): void {
    const a = this.attempt;
    if (!a) return;
    this.attempt = null;
    a.session.dispose();
    this.store.patchDraft({ busy: false, error: null, pairing: "" });
  }

  private record(r: DeviceRecord): void {
    const list = recordDevice(this.store.get().devices, r, Date.now());
    this.store.setDevices(list);
    this.queueSave();
  }

  private patchQuality(code: string, quality: QualitySettings): void {
    const list = this.store.get().devices;
    if (!list.some((d) => d.code === code)) return;
    this.store.setDevices(list.map((d) => (d.code === code ? { ...d, quality } : d)));
    this.queueSave();
  }

  async loadDevices(): Promise<void> {
    if (this.platform.kind !== "desktop") return;
    let loaded: Device[];
    try {
      loaded = ((await this.platform.loadDevices()) as Device[] | null) ?? [];
    } catch (e) {
      console.warn("can't load the saved devices", e);
      return;
    }
    const inMemory = this.store.get().devices;
    this.store.setDevices(mergeLoaded(inMemory, loaded), true);
    if (inMemory.length > 0) this.queueSave();
  }

  queueSave(): void {
    if (!this.store.get().devicesSaved || this.platform.kind !== "desktop") return;
    const platform = this.platform;
    this.savePending = true;
    this.savesQueued += 1;
    this.saveChain = this.saveChain.then(async () => {
      try {
        if (!this.savePending) return;
        this.savePending = false;
        await platform.saveDevices(this.store.get().devices);
      } catch (e) {
        console.warn("can't save the devices", e);
      } finally {
        this.savesQueued -= 1;
      }
    });
  }

  /** Whether a device save is queued or being written. */
  get saving(): boolean {
    return this.savesQueued > 0;
  }

  /** Waits for queued saves, at most `limitMs`. */
  flushSaves(limitMs = 1500): Promise<void> {
    return Promise.race([this.saveChain, new Promise<void>((r) => setTimeout(r, limitMs))]);
  }
}
