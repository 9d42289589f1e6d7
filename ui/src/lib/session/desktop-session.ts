// One remote-desktop session of the web UI: turns session events into state
// and notices, decides what to ask of the host, owns the session's sound,
// microphone and input, and sends what the user asks. Connecting and retrying
// are RemoteSession's. Main thread only.

import type { SessionEvent, ViewHandle } from "../console/client";
import type { Codec } from "../console/protocol";
import { CODEC_NAMES, CODEC_PREFERENCE, codecUsable, type QualitySettings } from "../quality";
import type { FileEntry } from "../console/client";
import { FILE_ERRORS } from "../console/protocol";
import { fetchAsDownload, type RemoteFileReader } from "../files/remote-files";
import { FsChatModel } from "./fs-chat";
import { RemoteSession, type ConnectRequest, type SessionPlatform } from "./remote-session";

export { STALE, type SessionPlatform, type SessionState } from "./remote-session";

export type SessionMode = "desktop" | "viewOnly" | "application";
export type MouseMode = "auto" | "desktop" | "game";
export type InputEvent = { type: string; [field: string]: unknown };

export const TEXT_PIECE = 512;
export const HIDDEN_FPS = 5;

export type Device = {
  code: string;
  alias: string | null;
  name: string;
  os: string;
  resume: string | null;
  lastUsed: number;
  quality: QualitySettings | null;
  mouse: MouseMode | null;
  swapCtrlCommand: boolean;
  hostKey: string | null;
};

export type DisplayInfo = { index: number; name: string; x: number; y: number; width: number; height: number; primary: boolean };
export type Notice = { kind: string; [field: string]: unknown };
export type SessionStats = {
  fps: number;
  kbps: number;
  rttMs: number | null;
  width: number;
  height: number;
  decodeMs: number;
  direct: boolean | null;
};

/** The session's sound output (SoundOutput on the page). */
export interface SoundLike {
  enable(): void;
  disable(): void;
  onUnsupported: (() => void) | null;
  onClock: ((hostUs: number, localMs: number, appliedMs: number) => void) | null;
  onStats: ((s: AudioStats) => void) | null;
}
export type AudioStats = { bufferedMs: number; targetMs: number; extraMs: number; underruns: number; skips: number };

/** The session's microphone capture (Microphone on the page). */
export interface MicLike {
  start(): Promise<void>;
  stop(): void;
  onEnded: ((reason: string) => void) | null;
}

/** The page's gamepad hub as a session uses it. */
export interface GamepadsLike {
  claim(session: DesktopSession): void;
  release(session: DesktopSession): void;
  resync(session: DesktopSession): void;
  rumble(session: DesktopSession, pad: number, large: number, small: number): void;
}

/** Page-wide values and services the store gives every session. */
export interface SessionContext {
  platform: SessionPlatform;
  decoders(): readonly Codec[];
  removeDecoder(codec: Codec): void;
  makeCanvas(): HTMLCanvasElement | OffscreenCanvas;
  /** The sound output; it hands its worklet's port to the view with `handPort`. */
  makeSound?(handPort: (port: MessagePort | null) => void): SoundLike;
  /** Reads the host's clipboard files through the console. */
  files?: RemoteFileReader;
  /** The page's gamepads. */
  gamepads?: GamepadsLike;
  /** Offers a downloaded file to the user. */
  saveFile?(name: string, chunks: Uint8Array[]): void;
  /** The microphone; it hands its worklet's port to the view with `handPort`. */
  makeMic?(handPort: (port: MessagePort | null) => void): MicLike;
  now(): number;
}

let nextSessionId = 1;

const ZERO_STATS: SessionStats = { fps: 0, kbps: 0, rttMs: null, width: 0, height: 0, decodeMs: 0, direct: null };

export class DesktopSession extends RemoteSession {
  readonly id = `s${nextSessionId++}`;
  readonly canvas: HTMLCanvasElement | OffscreenCanvas;
  hostVersion: string | null = null;
  hostPlatform: string | null = null;
  hostActions: string[] = [];
  hostCodecs: string[] = ["h264"];
  maxStreams = 1;
  displays: DisplayInfo[] = [];
  currentDisplay = 0;
  settings: QualitySettings;
  audioEnabled: boolean;
  audioOn = false;
  avSync = false;
  syncOn = false;
  audioStats: AudioStats | null = null;
  private readonly sound: SoundLike | null;
  micEnabled = false;
  micOn = false;
  micCapturing = false;
  micState: string | null = null;
  micDetail: string | null = null;
  micError: string | null = null;
  private readonly mic: MicLike | null;
  privacyWanted = false;
  privacyState: string | null = null;
  extensionState: string | null = null;
  gamepadState: string | null = null;
  clipboardSync: boolean;
  encoder: { codec: string; name: string; hardware: boolean; width: number; height: number } | null = null;
  stats: SessionStats = { ...ZERO_STATS };
  notice: Notice | null = null;
  readonly dismissedTips = new Set<string>();
  visible = true;
  foreground = true;
  interactive = false;
  mouseMode: MouseMode;
  swapCtrlCommand: boolean;
  onSettingsChange: (() => void) | null = null;

  readonly fsChat: FsChatModel;
  remoteFiles: { clip: number; items: FileEntry[] } | null = null;
  download: { done: number; total: number } | null = null;
  gamepadEnabled: boolean;
  gamepadClaimed = false;
  gamepadDetail: string | null = null;
  /** The main screen's input queue, set by the session view; input goes out directly without one. */
  input: { enqueue(events: InputEvent[], urgent: boolean): void } | null = null;
  private sentSettings: QualitySettings | null = null;
  private attemptSettings: QualitySettings | null = null;
  readonly view: ViewHandle;
  frameSize: { w: number; h: number } | null = null;

  constructor(
    private readonly ctx: SessionContext,
    code: string,
    settings: QualitySettings,
    device: Device | null,
    pairing: string | null,
    readonly mode: SessionMode = "desktop",
  ) {
    super(ctx.platform, code, device, pairing, () => ctx.now());
    this.settings = settings;
    this.mouseMode = mode === "desktop" ? (device?.mouse ?? "auto") : "desktop";
    this.swapCtrlCommand = device?.swapCtrlCommand ?? false;
    this.audioEnabled = mode !== "application";
    this.gamepadEnabled = mode === "desktop";
    this.clipboardSync = mode === "desktop";
    this.canvas = ctx.makeCanvas();
    this.view = ctx.platform.view(this.canvas, {
      size: (stream, w, h) => {
        if (stream === 0) this.frameSize = { w, h };
        this.emit();
      },
      undecodable: (codec) => this.undecodable(codec as Codec),
      recovered: () => {
        if (this.notice?.kind === "h264Undecodable") {
          this.notice = null;
          this.emit();
        }
      },
      stats: (decodeMs) => {
        this.stats = { ...this.stats, decodeMs };
      },
    });
    this.sound = ctx.makeSound?.((port) => this.view.setAudio(port)) ?? null;
    this.mic = ctx.makeMic?.((port) => this.view.setMic(port)) ?? null;
    this.fsChat = new FsChatModel(
      () => this.sid,
      (c) => void ctx.platform.command(c).catch(() => {}),
      () => this.emit(),
      (name, chunks) => ctx.saveFile?.(name, chunks),
    );
    if (this.mic) {
      this.mic.onEnded = (reason) => this.micFailed(reason);
    }
    if (this.sound) {
      this.sound.onClock = (hostUs, localMs, appliedMs) => this.view.audioClock(hostUs, localMs, appliedMs);
      this.sound.onStats = (st) => {
        this.audioStats = st;
        this.emit();
      };
      this.sound.onUnsupported = () => {
        this.notice = { kind: "noOpus" };
        this.audioEnabled = false;
        this.settleSound();
        this.emit();
      };
    }
  }

  /** Starts or stops the sound to match the wish, the foreground and the connection. */
  private settleSound(sendToHost = true): void {
    this.settleMic();
    const want = this.audioEnabled && this.foreground && this.sid !== null && !this.disposed;
    if (want !== this.audioOn) {
      this.audioOn = want;
      if (want) this.sound?.enable();
      else {
        this.sound?.disable();
        this.audioStats = null;
        if (this.notice?.kind === "audioFailed") this.notice = null;
      }
      if (sendToHost && this.sid !== null) this.send({ cmd: "audio", enabled: want });
    }
    const sync = this.avSync && this.audioOn;
    if (sync !== this.syncOn) {
      this.syncOn = sync;
      this.view.setSync(sync);
    }
  }

  /** Asks the host for the microphone and captures while it is ready. */
  private settleMic(): void {
    const wish =
      this.mode !== "viewOnly" && this.micEnabled && this.foreground && this.sid !== null && !this.disposed && this.micState !== "unsupported";
    if (wish !== this.micOn) {
      this.micOn = wish;
      if (this.sid !== null) this.send({ cmd: "mic", enabled: wish });
    }
    const capture = wish && this.micState === "ready";
    if (capture === this.micCapturing) return;
    this.micCapturing = capture;
    if (!this.mic) return;
    if (!capture) {
      this.mic.stop();
      return;
    }
    this.mic.start().catch((e) => {
      if (this.micCapturing) this.micFailed(typeof e === "string" ? e : "failed");
    });
  }

  private micFailed(reason: string): void {
    this.mic?.stop();
    this.micCapturing = false;
    this.micError = reason;
    this.micEnabled = false;
    this.settleMic();
    this.emit();
  }

  setMicEnabled(on: boolean): void {
    if (this.mode === "viewOnly") return;
    this.micEnabled = on;
    if (on) this.micError = null;
    this.settleMic();
    this.emit();
  }

  setAudioEnabled(on: boolean): void {
    this.audioEnabled = on;
    if (on && this.notice?.kind === "noOpus") this.notice = null;
    this.settleSound();
    this.emit();
  }

  setAvSync(on: boolean): void {
    this.avSync = on;
    this.settleSound();
    this.emit();
  }

  // ---- connection ----

  private effectiveSettings(): QualitySettings {
    const { drawCursor: _drop, ...s } = this.settings;
    const out: QualitySettings = { ...s };
    if (this.mode === "viewOnly" || this.mouseMode === "game") out.drawCursor = true;
    if (!this.visible) out.fps = Math.min(out.fps, HIDDEN_FPS);
    return out;
  }

  private wantedView(): Array<{ display: number; maxShort: number }> {
    return [{ display: this.currentDisplay, maxShort: this.effectiveSettings().maxShort }];
  }

  private soundWanted(): boolean {
    return this.audioEnabled && this.foreground && !this.disposed;
  }

  protected connectRequest(): ConnectRequest {
    this.hostPlatform = null;
    this.stats = { ...ZERO_STATS };
    this.notice = null;
    this.privacyState = null;
    this.extensionState = null;
    this.gamepadState = null;
    this.settleGamepads();
    this.micState = null;
    this.micDetail = null;
    const settings = this.effectiveSettings();
    this.attemptSettings = settings;
    const fields: Record<string, unknown> = {
      resume: this.resume,
      hostKey: this.hostKey,
      pairing: this.pairing,
      settings,
      audio: this.soundWanted(),
      view: this.wantedView(),
      privacy: this.mode !== "viewOnly" && this.privacyWanted,
    };
    if (this.mode === "viewOnly") fields.viewOnly = true;
    if (this.mode === "application") fields.application = true;
    return { fields, view: this.view, clipboard: this.mode !== "viewOnly" && this.clipboardSync };
  }

  protected connected(): void {
    this.sentSettings = this.attemptSettings;
    this.sendSettingsIfChanged();
    this.settleSound(false);
  }

  protected connectionLost(): void {
    this.settleSound();
    this.settleGamepads();
  }

  private get gamepadSendable(): boolean {
    return this.gamepadEnabled && (this.gamepadState === "ready" || this.gamepadState === "failed");
  }

  /** Holds the page's gamepads while in front, interactive and connected to a host that has a gamepad state. */
  private settleGamepads(): void {
    const hub = this.ctx.gamepads;
    if (!hub) return;
    const want =
      this.mode !== "viewOnly" && this.foreground && this.interactive && this.sid !== null && !this.disposed && this.gamepadState !== null;
    if (want === this.gamepadClaimed) return;
    this.gamepadClaimed = want;
    if (want) hub.claim(this);
    else hub.release(this);
  }

  /** Gamepad events from the hub, queued as input while the host can take them. */
  gamepadInput(events: InputEvent[], urgent: boolean): void {
    if (!this.gamepadSendable) return;
    this.enqueue(events, urgent);
  }

  setGamepadEnabled(on: boolean): void {
    if (this.mode === "viewOnly") return;
    if (!on && this.gamepadState !== null) this.enqueue([0, 1, 2, 3].map((pad) => ({ type: "gamepadRemoved", pad })), true);
    this.gamepadEnabled = on;
    if (on && this.gamepadClaimed) this.ctx.gamepads?.resync(this);
    this.emit();
  }

  enqueue(events: InputEvent[], urgent: boolean): void {
    if (this.input) this.input.enqueue(events, urgent);
    else this.sendInput(events);
  }

  dispose(): void {
    if (this.disposed) return;
    this.endForGood();
    this.view.dispose();
    if (this.sid !== null) void this.ctx.platform.command({ cmd: "disconnect", sid: this.sid }).catch(() => {});
    this.sid = null;
    this.state = "closed";
    this.settleSound();
    this.emit();
  }

  // ---- events ----

  protected handleEvent(ev: SessionEvent): void {
    if (this.fsChat.onEvent(ev)) return;
    switch (ev.type) {
      case "hello": {
        this.state = "live";
        this.hostName = (ev.hostname as string) ?? this.hostName;
        this.hostOs = (ev.os as string) ?? this.hostOs;
        this.hostPlatform = (ev.platform as string) ?? null;
        if ((this.hostPlatform === "android" || this.hostPlatform === "ios") && this.mouseMode !== "auto") {
          this.mouseMode = "auto";
          this.sendSettingsIfChanged(true);
        }
        this.hostActions = (ev.actions as string[]) ?? [];
        if (this.hostPlatform === "ios" && this.mode !== "viewOnly") this.notice = { kind: "iosViewOnly" };
        this.hostVersion = (ev.version as string) ?? null;
        this.maxStreams = Math.max(1, (ev.maxStreams as number) ?? 1);
        if (this.mode !== "application") this.takeDisplays(ev);
        this.hostCodecs = (ev.codecs as string[]) ?? this.hostCodecs;
        this.fitCodec();
        break;
      }
      case "displays":
        if (this.mode === "application") return;
        if (Array.isArray(ev.displays) && ev.displays.length > 0 && this.notice?.kind === "noDisplays") this.notice = null;
        this.takeDisplays(ev);
        break;
      case "stats":
        this.stats = {
          fps: (ev.fps as number) ?? 0,
          kbps: (ev.kbps as number) ?? 0,
          rttMs: (ev.rttMs as number | null) ?? null,
          width: (ev.width as number) ?? 0,
          height: (ev.height as number) ?? 0,
          decodeMs: this.stats.decodeMs,
          direct: (ev.direct as boolean | null) ?? null,
        };
        break;
      case "encoder":
        if (((ev.stream as number | undefined) ?? 0) !== 0) return;
        this.encoder = {
          codec: ev.codec as string,
          name: ev.name as string,
          hardware: Boolean(ev.hardware),
          width: ev.width as number,
          height: ev.height as number,
        };
        break;
      case "mic":
        if (this.mode === "viewOnly") return;
        this.micState = ev.state as string;
        this.micDetail = (ev.detail as string | undefined) ?? null;
        this.settleMic();
        break;
      case "privacy":
        if (this.mode === "viewOnly") return;
        this.privacyState = ev.state as string;
        this.privacyWanted = ev.state === "on" || ev.state === "starting";
        break;
      case "extension":
        if (this.mode === "viewOnly") return;
        this.extensionState = ev.state as string;
        break;
      case "gamepad": {
        if (this.mode === "viewOnly") return;
        const was = this.gamepadSendable;
        this.gamepadState = ev.state as string;
        this.gamepadDetail = (ev.detail as string | undefined) ?? null;
        if (!was && this.gamepadSendable) {
          if (this.notice?.kind === "gamepadUnavailable") this.notice = null;
          if (this.gamepadClaimed) this.ctx.gamepads?.resync(this);
        }
        this.settleGamepads();
        break;
      }
      case "rumble":
        if (this.mode === "viewOnly") return;
        this.ctx.gamepads?.rumble(this, Number(ev.pad), Number(ev.large), Number(ev.small));
        return;
      case "clipboardFiles":
        if (this.mode === "viewOnly") return;
        this.remoteFiles = { clip: Number(ev.clip), items: (ev.items as FileEntry[]) ?? [] };
        break;
      case "fileError":
        this.notice = { kind: "fileError", name: ev.name, error: ev.error };
        break;
      case "notice":
        this.onNotice(ev.notice as Notice);
        break;
      case "closed":
        this.closedEvent(ev);
        return;
      default:
        return;
    }
    this.emit();
  }

  private takeDisplays(ev: SessionEvent): void {
    if (Array.isArray(ev.displays)) this.displays = ev.displays as DisplayInfo[];
    if (typeof ev.current === "number") this.currentDisplay = ev.current;
  }

  private onNotice(n: Notice): void {
    if (!n || typeof n.kind !== "string") return;
    const current = this.notice?.kind;
    switch (n.kind) {
      case "missingPermissions":
        if (this.mode === "viewOnly" && !n.screen && n.input) return;
        if (!n.screen && !n.input) {
          if (current === "missingPermissions" || current === "androidNoInput") this.notice = null;
          return;
        }
        this.notice = this.hostPlatform === "android" ? { kind: "androidNoInput" } : n;
        return;
      case "captureRecovered":
        if (current === "captureFailed") this.notice = null;
        return;
      case "audioRecovered":
        if (current === "audioFailed") this.notice = null;
        return;
      case "awdl":
        if (n.active) {
          if (!this.notice && !this.dismissedTips.has("awdl")) this.notice = n;
        } else if (current === "awdl") this.notice = null;
        return;
      case "windowsToGo":
        if (!this.notice && !this.dismissedTips.has("windowsToGo")) this.notice = n;
        return;
      case "audioFailed":
        if (!this.notice || current === "audioFailed") this.notice = n;
        return;
      default:
        this.notice = n;
    }
  }

  /** Fetches the host's offered files and offers them to the user as one download. */
  downloadRemoteFiles(): void {
    const offer = this.remoteFiles;
    const files = this.ctx.files;
    if (!offer || this.sid === null || this.download || !files) return;
    this.download = { done: 0, total: 0 };
    let shownAt = -Infinity;
    this.emit();
    fetchAsDownload(files, this.sid, offer.clip, offer.items, (done, total) => {
      this.download = { done, total };
      const now = this.ctx.now();
      if (now - shownAt >= 200) {
        shownAt = now;
        this.emit();
      }
    })
      .then((d) => {
        this.ctx.saveFile?.(d.name, d.parts);
        if (this.remoteFiles === offer) this.remoteFiles = null;
      })
      .catch((e) => {
        const name = offer.items.length === 1 ? offer.items[0].path[0] : String(offer.items.length);
        const error = typeof e === "string" && (FILE_ERRORS as readonly string[]).includes(e) ? e : "io";
        this.notice = { kind: "fileError", name, error };
      })
      .finally(() => {
        this.download = null;
        this.emit();
      });
  }

  dismissRemoteFiles(): void {
    this.remoteFiles = null;
    this.emit();
  }

  dismissNotice(): void {
    const k = this.notice?.kind;
    if (k === "awdl" || k === "windowsToGo") this.dismissedTips.add(k);
    this.notice = null;
    this.emit();
  }

  // ---- codec ----

  private nextCodec(): Codec {
    return CODEC_PREFERENCE.find((c) => codecUsable(c, this.ctx.decoders(), this.hostCodecs)) ?? "h264";
  }

  private fitCodec(): void {
    if (!codecUsable(this.settings.codec, this.ctx.decoders(), this.hostCodecs)) {
      this.updateSettings({ ...this.settings, codec: this.nextCodec() });
    }
  }

  private undecodable(codec: Codec): void {
    if (codec === "h264") {
      this.notice = { kind: "h264Undecodable" };
      this.emit();
      return;
    }
    this.ctx.removeDecoder(codec);
    if (this.settings.codec !== codec) {
      console.warn(`can't decode ${codec} here`);
      return;
    }
    const to = this.nextCodec();
    console.warn(`can't decode ${codec} here, switching to ${to}`);
    this.notice = { kind: "codecFallback", codec: CODEC_NAMES[codec], to: CODEC_NAMES[to] };
    this.updateSettings({ ...this.settings, codec: to });
  }

  // ---- settings and visibility ----

  private sendSettingsIfChanged(force = false): void {
    if (this.sid === null) return;
    const s = this.effectiveSettings();
    const prev = this.sentSettings;
    const same =
      prev !== null &&
      prev.fps === s.fps &&
      prev.bitrateKbps === s.bitrateKbps &&
      prev.maxShort === s.maxShort &&
      prev.adaptive === s.adaptive &&
      prev.codec === s.codec &&
      Boolean(prev.drawCursor) === Boolean(s.drawCursor);
    if (same && !force) return;
    this.sentSettings = s;
    this.send({ cmd: "settings", settings: s });
  }

  updateSettings(settings: QualitySettings): void {
    this.settings = settings;
    this.sendSettingsIfChanged();
    this.onSettingsChange?.();
    this.emit();
  }

  setVisible(on: boolean): void {
    if (this.visible === on) return;
    this.visible = on;
    this.sendSettingsIfChanged();
    if (on) this.view.requestKeyframe();
  }

  setForeground(on: boolean): void {
    if (this.foreground === on) return;
    this.foreground = on;
    this.settleSound();
    this.settleGamepads();
  }

  setInteractive(on: boolean): void {
    this.interactive = on && this.mode !== "viewOnly";
    this.settleGamepads();
  }

  /** After the input released everything, the hub sends every pad's state again. */
  inputReleased(): void {
    if (this.gamepadClaimed) this.ctx.gamepads?.resync(this);
  }

  setMouseMode(mode: MouseMode): void {
    if (this.mode === "viewOnly") return;
    this.mouseMode = mode;
    this.sendSettingsIfChanged();
    this.emit();
  }

  // ---- input ----

  private send(c: { cmd: string; [k: string]: unknown }): void {
    if (this.sid === null) return;
    void this.ctx.platform.command({ ...c, sid: this.sid }).catch(() => {});
  }

  /** Sends one input batch (the input capture's send function). */
  sendInput(events: InputEvent[]): void {
    if (this.mode === "viewOnly" || this.sid === null || events.length === 0) return;
    this.send({ cmd: "input", events });
  }

  sendCombo(codes: string[]): void {
    const events: InputEvent[] = codes.map((code) => ({ type: "key", code, down: true }));
    for (const code of [...codes].reverse()) events.push({ type: "key", code, down: false });
    this.sendInput(events);
  }

  sendSystem(action: string): void {
    if (this.hostActions.includes(action)) this.sendInput([{ type: "system", action }]);
  }

  sendText(text: string): void {
    const normal = text.replace(/\r\n/g, "\n").replace(/\n/g, "\r");
    for (let i = 0; i < normal.length; i += TEXT_PIECE) this.sendInput([{ type: "text", text: normal.slice(i, i + TEXT_PIECE) }]);
  }
}

