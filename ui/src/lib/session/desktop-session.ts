// One remote-desktop session of the web UI: turns session events into state
// and notices, decides what to ask of the host, owns the session's sound,
// microphone and input, and sends what the user asks. Connecting and retrying
// are RemoteSession's. Main thread only.

import type { OfferedFileSet, SessionEvent, ViewHandle } from "../console/client";
import type { Codec, EnhanceLevel, SyncStats } from "../console/protocol";
import { CODEC_NAMES, CODEC_PREFERENCE, codecUsable, type QualitySettings } from "../quality";
import type { FileEntry } from "../console/client";
import { FILE_ERRORS } from "../console/protocol";
import { fetchAsDownload, type RemoteFileReader } from "../files/remote-files";
import { FsChatModel } from "./fs-chat";
import { shownName } from "../devices";
import { RemoteSession, type ConnectRequest, type SessionPlatform } from "./remote-session";
import { CursorSlots, cursorLook, cursorScale, parseCursorPacket, scaledCursor, type CursorShape } from "./cursor";
import {
  MAX_STREAMS,
  ViewSender,
  canPopOutDisplay,
  fitPicture,
  requestedViews,
  tileDisplays,
  wantedDisplays,
  type DisplayInfo,
  type Size,
  type StreamView,
} from "./display-layout";

export { STALE, type SessionPlatform, type SessionState } from "./remote-session";

export type SessionMode = "desktop" | "viewOnly" | "application";
export type MouseMode = "auto" | "desktop" | "game";
export type InputEvent = { type: string; [field: string]: unknown };

export const TEXT_PIECE = 512;
// The command queue drops all the input it holds once 128 entries wait, and
// every piece of a text is an entry: a text goes out in at most half that
// many pieces at once, which leaves room for the session's other input.
export const TEXT_PIECES_AT_ONCE = 64;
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

export type { DisplayInfo } from "./display-layout";
export type ScaleMode = "fit" | "native";
export const ZOOM_LEVELS = [1.5, 2, 2.5, 3, 3.5, 4] as const;
export type AppWindow = { id: number; title: string; width: number; height: number };
export type Canvas = HTMLCanvasElement | OffscreenCanvas;

/** A switch shows the user's choice until the host reports it, or for this long. */
export const SWITCH_HOLD_MS = 5_000;

/** A window of its own for one display (PopoutWindow on the page). */
export interface PopoutLike {
  readonly viewport: Size | null;
  /** Where the display's canvas goes; null until the window is built. */
  readonly canvasHost: HTMLElement | null;
  readonly document: Document | null;
  onReady: (() => void) | null;
  onClosed: (() => void) | null;
  onResize: (() => void) | null;
  setTitle(text: string): void;
  focus(): void;
  close(): void;
}

/** The input of a pop-out's screen, as the session drives it. */
export interface PopoutInput {
  interactive: boolean;
  readonly relative?: boolean;
  setRemoteCursorHidden?(hidden: boolean): void;
  releaseAll(): void;
  dispose(): void;
}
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
  /** The pads connected to this computer, by slot. */
  readonly list?: ReadonlyArray<{ pad: number; name: string; rumble: boolean }>;
  subscribe?(listener: () => void): () => void;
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
  /** A canvas for a stream, made in the document it will be shown in (the page's by default). */
  makeCanvas(doc?: Document | null): Canvas;
  /** The page's picture enhancement preference. */
  enhance?(): EnhanceLevel;
  /** The page's choice to draw the cursor locally when the host draws it into the picture. */
  localCursor?(): boolean;
  /** A shape drawn at w x h as an image address. */
  cursorImage?(shape: CursorShape, w: number, h: number): string;
  /** Opens a pop-out window; null when the browser refused it. */
  openPopout?(title: string, appWindow: { width: number; height: number } | null): PopoutLike | null;
  /** The input capture of a pop-out's screen, locating the pointer on the given canvas. */
  popoutInput?(session: DesktopSession, popout: PopoutLike, shown: () => { canvas: Canvas; stream: number } | null): PopoutInput;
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

type StreamCanvas = { canvas: Canvas; home: string | null };
type Popout = { name: string; win: PopoutLike; input: PopoutInput | null };

export class DesktopSession extends RemoteSession {
  readonly id = `s${nextSessionId++}`;
  hostVersion: string | null = null;
  hostPlatform: string | null = null;
  hostActions: string[] = [];
  hostCodecs: string[] = ["h264"];
  maxStreams = 1;
  displays: DisplayInfo[] = [];
  currentDisplay = 0;
  shown: number[] = [0];
  wantName: string | null = null;
  allDisplays = false;
  viewport: Size | null = null;
  scaleMode: ScaleMode = "fit";
  zoom = 1;
  readonly frames = new Map<number, Size>();
  private streams: StreamCanvas[] = [];
  private host: HTMLElement | null = null;
  private readonly sentLayouts = new Map<number, string>();
  private readonly popouts = new Map<string, Popout>();
  private readonly opening = new Map<string, PopoutLike>();
  private readonly viewSender: ViewSender;
  extensionWanted = false;
  private extensionReported = false;
  privacyDetail: string | null = null;
  /** A switch the user just flipped, shown until the host reports it or the hold ends. */
  private readonly held = new Map<"privacy" | "extension", { on: boolean; until: number }>();
  appState: string | null = null;
  appWindows: AppWindow[] = [];
  appWindow: AppWindow | null = null;
  appReady = false;
  appFirstSeq: number | null = null;
  appSeparate = false;
  appPopupBlocked = false;
  settings: QualitySettings;
  audioEnabled: boolean;
  audioOn = false;
  avSync = false;
  syncOn = false;
  /** The worker's A/V sync figures, once a second while the view is bound. */
  sync: SyncStats | null = null;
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
  input: {
    enqueue(events: InputEvent[], urgent: boolean): void;
    releaseAll?(): void;
    setRemoteCursorHidden?(hidden: boolean): void;
    readonly relative?: boolean;
  } | null = null;
  readonly cursor = new CursorSlots();
  private readonly cursorImages = new Map<CursorShape, Array<{ r: number; css: string }>>();
  private readonly shownCursors = new WeakMap<HTMLElement, string>();
  private sentSettings: QualitySettings | null = null;
  private attemptFields: Record<string, unknown> | null = null;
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
    const canvas = ctx.makeCanvas();
    this.streams = [{ canvas, home: null }];
    this.viewSender = new ViewSender(
      { now: () => ctx.now(), setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>) },
      (streams) => {
        this.placeCanvases(streams.map((v) => v.display));
        this.send({ cmd: "view", streams });
      },
    );
    this.view = ctx.platform.view(canvas, {
      size: (stream, w, h, firstSeq) => this.pictureSized(stream, w, h, firstSeq),
      cursor: (pkt) => this.takeCursor(pkt),
      undecodable: (codec) => this.undecodable(codec as Codec),
      recovered: () => {
        if (this.notice?.kind === "h264Undecodable") {
          this.notice = null;
          this.emit();
        }
      },
      stats: (decodeMs, sync) => {
        this.stats = { ...this.stats, decodeMs };
        this.sync = sync ?? null;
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
    if (!this.visible && this.popouts.size === 0) out.fps = Math.min(out.fps, HIDDEN_FPS);
    return out;
  }

  /** The canvas of stream 0 (the main picture). */
  get canvas(): Canvas {
    return this.streams[0].canvas;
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
    this.privacyDetail = null;
    this.cursor.clear();
    this.cursorImages.clear();
    this.extensionReported = false;
    this.held.clear();
    if (this.mode === "application") this.clearApplication();
    const settings = this.effectiveSettings();
    this.attemptSettings = settings;
    const fields: Record<string, unknown> = (this.attemptFields = {
      resume: this.resume,
      hostKey: this.hostKey,
      pairing: this.pairing,
      settings,
      audio: this.soundWanted(),
      view: this.wantedView(),
      privacy: this.mode !== "viewOnly" && this.privacyWanted,
    });
    if (this.mode === "viewOnly") fields.viewOnly = true;
    if (this.mode === "application") fields.application = true;
    return { fields, view: this.view, clipboard: this.mode !== "viewOnly" && this.clipboardSync };
  }

  protected connected(): void {
    this.sentSettings = this.attemptSettings;
    this.sendSettingsIfChanged();
    this.viewSender.prime((this.attemptFields?.view as StreamView[] | undefined) ?? []);
    this.offerView(true);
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

  /** The page's connected gamepads. */
  get pads(): ReadonlyArray<{ pad: number; name: string; rumble: boolean }> {
    return this.ctx.gamepads?.list ?? [];
  }

  /** Runs the listener when a gamepad is connected to or removed from this computer. */
  watchPads(listener: () => void): () => void {
    return this.ctx.gamepads?.subscribe?.(listener) ?? (() => {});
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
    this.viewSender.cancel();
    for (const name of [...this.opening.keys(), ...this.popouts.keys()]) this.dockByName(name);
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
        this.refreshLayout();
        break;
      }
      case "displays":
        if (this.mode === "application") return;
        if (Array.isArray(ev.displays) && ev.displays.length > 0 && this.notice?.kind === "noDisplays") this.notice = null;
        this.takeDisplays(ev);
        this.refreshLayout();
        break;
      case "applications":
        if (this.mode !== "application") return;
        this.takeApplications(ev);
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
        this.privacyDetail = (ev.detail as string | undefined) ?? null;
        this.privacyWanted = ev.state === "on" || ev.state === "starting";
        this.settleHeld("privacy", this.privacyWanted);
        break;
      case "extension":
        if (this.mode === "viewOnly") return;
        this.takeExtension(ev.state as string);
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
    if (Array.isArray(ev.displays)) this.displays = (ev.displays as DisplayInfo[]).filter((d) => d && typeof d.index === "number");
    if (typeof ev.current === "number") this.currentDisplay = ev.current;
    this.shown = Array.isArray(ev.shown) && ev.shown.length > 0 ? (ev.shown as number[]) : [this.currentDisplay];
    if (this.wantName === null) this.wantName = this.displays.find((d) => d.index === this.currentDisplay)?.name ?? null;
    const names = new Set(this.displays.map((d) => d.name));
    for (const name of [...this.opening.keys(), ...this.popouts.keys()]) {
      if (this.maxStreams < 2 || (this.displays.length > 0 && !names.has(name))) this.dockByName(name, false);
    }
    this.placeCanvases(this.shown);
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

  /** Every change: pop-out inputs follow whether the session takes input, then subscribers hear of it. */
  protected emit(): void {
    const on = this.mode !== "viewOnly" && this.state === "live" && !this.disposed && (this.mode !== "application" || this.appInteractive);
    for (const p of this.popouts.values()) if (p.input) p.input.interactive = on;
    super.emit();
  }

  // ---- displays: which the host sends, at what size, on which canvas ----

  private displayAt(index: number): DisplayInfo | undefined {
    return this.displays.find((d) => d.index === index);
  }

  private poppedIndices(): Set<number> {
    return new Set(this.displays.filter((d) => this.popouts.has(d.name)).map((d) => d.index));
  }

  private popoutOf(index: number): Popout | undefined {
    const d = this.displayAt(index);
    return d ? this.popouts.get(d.name) : undefined;
  }

  isPopped(index: number): boolean {
    return this.popoutOf(index) !== undefined;
  }

  get canShowAll(): boolean {
    return this.displays.length > 1 && this.maxStreams > 1;
  }

  /** The displays to ask for, first the wanted one (application mode: the chosen window). */
  wantedDisplays(): number[] {
    if (this.mode === "application") return this.appWindow ? [0] : [];
    return wantedDisplays(this.displays, this.wantName, this.currentDisplay, this.maxStreams, this.poppedIndices(), this.allDisplays);
  }

  private wantedView(): StreamView[] {
    return requestedViews(this.wantedDisplays(), this.displays, this.viewport, this.nativeScale, (i) => {
      const p = this.popoutOf(i);
      return p ? p.win.viewport : undefined;
    });
  }

  /** Sends the wanted view (throttled unless forced) while it can take effect. */
  private offerView(force = false): void {
    if (this.sid === null || this.disposed) return;
    if (this.extensionState === "starting" || this.extensionState === "on") return;
    if (this.mode === "application" && this.appFirstSeq === null) return;
    this.viewSender.offer(() => this.wantedView(), force);
  }

  /** How many streams the host sends: the shown displays when several can each have a canvas. */
  private streamCount(): number {
    const n = this.shown.length;
    if (n > 1 && n <= this.streams.length && this.shown.every((i) => this.displayAt(i) !== undefined)) return n;
    return 1;
  }

  /** Gives each listed display's stream a canvas where it is shown: the main view or its pop-out. */
  private placeCanvases(list: number[], force = false): void {
    if (this.mode === "application" && this.appFirstSeq === null) return;
    const displays = list.slice(0, MAX_STREAMS);
    if (this.mode !== "application" && displays.length > 0 && displays.every((i) => this.isPopped(i))) {
      // The main view never stays empty.
      this.dockByName(this.displayAt(displays[0])!.name, false);
    }
    displays.forEach((index, stream) => {
      const pop = this.popoutOf(index);
      const home = pop ? pop.name : null;
      const cur = this.streams[stream];
      if (cur && cur.home === home && !force) return;
      if (cur) removeCanvas(cur.canvas);
      const canvas = this.ctx.makeCanvas(pop ? pop.win.document : null);
      this.streams[stream] = { canvas, home };
      this.sentLayouts.delete(stream);
      this.view.addCanvas(stream, canvas, this.mode === "application" ? (this.appFirstSeq ?? undefined) : undefined);
      if (this.mode === "application") this.appReady = false;
      const into = pop ? pop.win.canvasHost : this.host;
      if (into && isElement(canvas)) into.appendChild(canvas);
    });
  }

  private pictureSized(stream: number, w: number, h: number, firstSeq?: number): void {
    if (this.mode === "application") {
      if (firstSeq === undefined || firstSeq !== this.appFirstSeq) return;
      this.appReady = true;
    }
    this.frames.set(stream, { w, h });
    if (stream === 0) this.frameSize = { w, h };
    this.refreshLayout();
    this.emit();
  }

  /** Puts the main view's canvases into the host element. */
  attach(host: HTMLElement): void {
    this.host = host;
    const count = this.streamCount();
    this.streams.forEach((s, stream) => {
      if (s.home === null && stream < count && isElement(s.canvas) && s.canvas.parentElement !== host) host.appendChild(s.canvas);
    });
    this.refreshLayout();
  }

  detach(): void {
    for (const s of this.streams) if (s.home === null && isElement(s.canvas) && s.canvas.parentElement === this.host) s.canvas.remove();
    this.host = null;
  }

  /** Native scale applies while the main view takes input. */
  get nativeScale(): boolean {
    return this.scaleMode === "native" && this.interactive;
  }

  /** Fit to the window, or the host's pixels at a zoom of 1 to 4 (scrolling); keeps the centred point in view. */
  setScaleMode(mode: ScaleMode, zoom = 1): void {
    const z = mode === "native" ? Math.min(4, Math.max(1, zoom)) : 1;
    if (mode === this.scaleMode && z === this.zoom) return;
    const host = this.host;
    const centre = host
      ? {
          x: (host.scrollLeft + host.clientWidth / 2) / Math.max(1, host.scrollWidth),
          y: (host.scrollTop + host.clientHeight / 2) / Math.max(1, host.scrollHeight),
        }
      : null;
    this.scaleMode = mode;
    this.zoom = z;
    this.refreshLayout();
    if (host) {
      if (mode === "fit") host.scrollTo?.(0, 0);
      else if (centre) host.scrollTo?.(centre.x * host.scrollWidth - host.clientWidth / 2, centre.y * host.scrollHeight - host.clientHeight / 2);
    }
    this.emit();
  }

  /** Lays out the main view and the pop-outs, tells the worker each stream's area and re-sends the view. */
  refreshLayout(): void {
    const enhance = this.ctx.enhance?.() ?? "off";
    const level: EnhanceLevel = this.interactive || this.mode === "viewOnly" ? enhance : "off";
    const host = this.host;
    const dpr = typeof devicePixelRatio === "number" && devicePixelRatio > 0 ? devicePixelRatio : 1;
    if (host) {
      const r = host.getBoundingClientRect();
      if (r.width > 0 && r.height > 0) this.viewport = { w: Math.floor(r.width * dpr), h: Math.floor(r.height * dpr) };
    }
    const count = this.streamCount();
    const main: number[] = [];
    this.streams.forEach((s, stream) => {
      if (stream < count && s.home === null) main.push(stream);
      else if (s.home === null && isElement(s.canvas)) s.canvas.style.display = "none";
    });
    const native = this.nativeScale;
    host?.classList.toggle("native", native);
    const area = native ? null : this.viewport;
    const pictureOf = (stream: number): Size => {
      const f = this.frames.get(stream);
      const d = this.displayAt(this.shown[stream] ?? 0);
      return f ?? (d ? { w: d.width, h: d.height } : { w: 16, h: 9 });
    };
    if (main.length === 1 && native) {
      const f = pictureOf(main[0]);
      const c = this.streams[main[0]].canvas;
      if (isElement(c)) {
        c.removeAttribute("style");
        c.style.width = `${Math.round(f.w * this.zoom) / dpr}px`;
        c.style.height = `${Math.round(f.h * this.zoom) / dpr}px`;
        c.style.margin = "auto";
        c.style.flex = "none";
      }
      this.sendLayout(main[0], null, level);
    } else if (main.length === 1) {
      const c = this.streams[main[0]].canvas;
      if (isElement(c)) c.removeAttribute("style");
      this.sendLayout(main[0], area, level);
    } else if (main.length > 1) {
      const rects = main.map((stream) => {
        const d = this.displayAt(this.shown[stream]);
        const f = this.frames.get(stream);
        return d ? { x: d.x, y: d.y, w: d.width, h: d.height } : { x: 0, y: 0, w: f?.w ?? 16, h: f?.h ?? 9 };
      });
      const { tiles, total } = tileDisplays(rects, area, this.zoom);
      const offX = area ? Math.floor((area.w - total.w) / 2) : 0;
      const offY = area ? Math.floor((area.h - total.h) / 2) : 0;
      main.forEach((stream, k) => {
        const tile = tiles[k];
        const f = this.frames.get(stream) ?? { w: rects[k].w, h: rects[k].h };
        const fit = area ? fitPicture(f.w, f.h, tile) : { w: tile.w, h: tile.h };
        const c = this.streams[stream].canvas;
        if (isElement(c)) {
          const st = c.style;
          st.display = "block";
          st.position = "absolute";
          st.left = `${(offX + tile.x + Math.floor((tile.w - fit.w) / 2)) / dpr}px`;
          st.top = `${(offY + tile.y + Math.floor((tile.h - fit.h) / 2)) / dpr}px`;
          st.width = `${fit.w / dpr}px`;
          st.height = `${fit.h / dpr}px`;
        }
        this.sendLayout(stream, area ? { w: tile.w, h: tile.h } : null, level);
      });
    }
    this.streams.forEach((s, stream) => {
      if (s.home === null) return;
      const pop = this.popouts.get(s.home);
      this.sendLayout(stream, pop?.win.viewport ?? null, enhance);
    });
    this.refreshCursor();
    this.offerView();
  }

  private sendLayout(stream: number, area: Size | null, level: EnhanceLevel): void {
    const a = level === "off" ? null : area;
    const key = JSON.stringify([a, level]);
    if (this.sentLayouts.get(stream) === key) return;
    this.sentLayouts.set(stream, key);
    this.view.setLayout(stream, a, level);
  }

  /** Which canvas of the main view is nearest to a client point, and where on it the point lies. */
  locate(x: number, y: number): { x: number; y: number; stream: number } {
    const count = this.streamCount();
    let best: { x: number; y: number; stream: number } | null = null;
    let bestDist = Infinity;
    this.streams.forEach((s, stream) => {
      if (stream >= count || s.home !== null || !isElement(s.canvas)) return;
      const r = pictureBox(s.canvas, this.frames.get(stream) ?? null);
      const dx = x < r.left ? r.left - x : x > r.left + r.width ? x - r.left - r.width : 0;
      const dy = y < r.top ? r.top - y : y > r.top + r.height ? y - r.top - r.height : 0;
      const dist = dx * dx + dy * dy;
      if (dist < bestDist) {
        bestDist = dist;
        const clamp = (v: number) => Math.min(1, Math.max(0, v));
        best = { x: clamp((x - r.left) / Math.max(1, r.width)), y: clamp((y - r.top) / Math.max(1, r.height)), stream };
      }
    });
    return best ?? { x: 0, y: 0, stream: 0 };
  }

  private releaseInput(): void {
    this.input?.releaseAll?.();
    for (const p of this.popouts.values()) p.input?.releaseAll();
  }

  selectDisplay(index: number): void {
    const d = this.displayAt(index);
    if (!d) return;
    if (this.isPopped(index)) this.dockByName(d.name);
    if (this.allDisplays || this.wantName !== d.name || this.currentDisplay !== index) {
      this.releaseInput();
      this.allDisplays = false;
      this.wantName = d.name;
      this.offerView(true);
    }
    this.emit();
  }

  setAllDisplays(on: boolean): void {
    this.releaseInput();
    this.allDisplays = on;
    this.offerView(true);
    this.emit();
  }

  // ---- the host's cursor ----

  private takeCursor(buf: ArrayBuffer): void {
    if (this.mode === "viewOnly") return;
    const p = parseCursorPacket(new Uint8Array(buf));
    if (!p) return;
    this.cursor.take(p);
    this.input?.setRemoteCursorHidden?.(!p.visible);
    for (const pop of this.popouts.values()) pop.input?.setRemoteCursorHidden?.(!p.visible);
    this.refreshCursor();
  }

  /** Sets the local cursor of the main screen and every pop-out to match the host's. */
  refreshCursor(): void {
    if (this.host) this.applyCursor(this.host, 0, this.input?.relative ?? false);
    for (const pop of this.popouts.values()) {
      const stream = this.streams.findIndex((x) => x.home === pop.name);
      if (pop.win.canvasHost && stream >= 0) this.applyCursor(pop.win.canvasHost, stream, pop.input?.relative ?? false);
    }
  }

  private applyCursor(el: HTMLElement, stream: number, relative: boolean): void {
    const shape = this.cursor.current;
    const look = cursorLook({
      viewOnly: this.mode === "viewOnly",
      extensionOn: this.extensionState === "on",
      gameMode: this.mouseMode === "game",
      hostHidden: !this.cursor.visible,
      relative,
      inFrame: this.cursor.inFrame,
      localCursor: this.ctx.localCursor?.() ?? true,
      hasShape: shape !== null,
    });
    let css: string = look;
    if (look === "image" && shape) css = this.cursorCss(shape, this.streamScale(stream)) ?? "default";
    if (this.shownCursors.get(el) === css) return;
    this.shownCursors.set(el, css);
    el.style.cursor = css;
  }

  /** The on-screen width of a stream's canvas over its display's width. */
  streamScale(stream: number): number {
    const c = this.streams[stream]?.canvas;
    if (!c || !isElement(c)) return 1;
    const d = this.displayAt(this.shown[stream] ?? this.currentDisplay);
    const w = d?.width ?? this.frames.get(stream)?.w ?? 0;
    const on = c.getBoundingClientRect().width;
    return w > 0 && on > 0 ? on / w : 1;
  }

  private cursorCss(shape: CursorShape, scale: number): string | null {
    if (!this.ctx.cursorImage) return null;
    const r = cursorScale(scale, shape.w, shape.h);
    const cached = this.cursorImages.get(shape) ?? [];
    const hit = cached.find((c) => Math.abs(c.r - r) <= 0.02);
    if (hit) return hit.css;
    const size = scaledCursor(shape, r);
    const css = `url(${this.ctx.cursorImage(shape, size.w, size.h)}) ${size.hx} ${size.hy}, default`;
    cached.push({ r, css });
    if (cached.length > 4) cached.shift();
    this.cursorImages.set(shape, cached);
    return css;
  }

  // ---- pop-out windows ----

  get popoutWindows(): Array<{ display: number; popout: PopoutLike }> {
    return [...this.popouts.values()].map((p) => ({ display: this.displays.find((d) => d.name === p.name)?.index ?? 0, popout: p.win }));
  }

  canPopOut(index: number): boolean {
    if (!this.ctx.openPopout) return false;
    if (this.mode === "application") {
      return index === 0 && this.appWindow !== null && this.state === "live" && !this.isPopped(0) && this.opening.size === 0;
    }
    const opening = new Set(this.displays.filter((d) => this.opening.has(d.name)).map((d) => d.index));
    return canPopOutDisplay({
      index,
      displays: this.displays,
      live: this.state === "live",
      maxStreams: this.maxStreams,
      extensionBusy: this.extensionState === "starting" || this.extensionState === "on",
      popped: this.poppedIndices(),
      opening,
      wanted: this.wantedDisplays(),
    });
  }

  /** Opens a window for a display; false when that isn't allowed or the browser refused. */
  popOut(index: number): boolean {
    const d = this.displayAt(index);
    if (!d || !this.canPopOut(index)) return false;
    const title = this.appWindow?.title ?? (this.hostName !== null ? shownName(this.hostName) : this.code);
    const app = this.mode === "application" && this.appWindow ? { width: this.appWindow.width, height: this.appWindow.height } : null;
    const win = this.ctx.openPopout!(title, app);
    if (!win) {
      if (this.mode === "application") this.appPopupBlocked = true;
      this.emit();
      return false;
    }
    const name = d.name;
    this.opening.set(name, win);
    win.onClosed = () => {
      if (this.opening.get(name) === win) {
        this.opening.delete(name);
        if (this.mode === "application") this.appPopupBlocked = true;
        this.emit();
      } else if (this.popouts.get(name)?.win === win) this.dockByName(name);
    };
    win.onReady = () => {
      if (this.opening.get(name) !== win) return;
      this.opening.delete(name);
      if (this.disposed || this.popouts.has(name) || !this.displays.some((x) => x.name === name)) {
        win.close();
        return;
      }
      this.attachPopout(name, win);
    };
    this.emit();
    return true;
  }

  private attachPopout(name: string, win: PopoutLike): void {
    const rec: Popout = { name, win, input: null };
    this.popouts.set(name, rec);
    rec.input =
      this.ctx.popoutInput?.(this, win, () => {
        const stream = this.streams.findIndex((x) => x.home === name);
        return stream < 0 ? null : { canvas: this.streams[stream].canvas, stream };
      }) ?? null;
    win.onResize = () => this.refreshLayout();
    this.releaseInput();
    this.placeCanvases(this.wantedDisplays());
    this.refreshLayout();
    this.offerView(true);
    if (!this.visible) this.sendSettingsIfChanged();
    this.emit();
    win.focus();
  }

  /** Brings a display back into the main view (closing its window). */
  dockDisplay(index: number): void {
    const d = this.displayAt(index);
    if (d) this.dockByName(d.name);
  }

  /** Closes every pop-out (the main page is going away). */
  closePopouts(): void {
    for (const name of [...this.opening.keys(), ...this.popouts.keys()]) this.dockByName(name, false);
  }

  focusPopout(index: number): void {
    this.popoutOf(index)?.win.focus();
  }

  private dockByName(name: string, relayout = true): void {
    const loading = this.opening.get(name);
    if (loading) {
      this.opening.delete(name);
      loading.close();
    }
    const rec = this.popouts.get(name);
    if (rec) {
      this.popouts.delete(name);
      rec.input?.dispose();
      rec.win.onClosed = null;
      rec.win.close();
      for (const s of this.streams) if (s.home === name) s.home = "\u0000gone";
      this.releaseInput();
    }
    if (!relayout || this.disposed) return;
    this.placeCanvases(this.wantedDisplays());
    this.refreshLayout();
    this.offerView(true);
    if (!this.visible) this.sendSettingsIfChanged();
    this.emit();
  }

  // ---- privacy mode and the display extension ----

  /** The value a switch shows: the user's fresh choice while held, else the reported one. */
  private shownSwitch(which: "privacy" | "extension", reported: boolean): boolean {
    const h = this.held.get(which);
    if (h && this.ctx.now() < h.until) return h.on;
    return reported;
  }

  private settleHeld(which: "privacy" | "extension", reported: boolean): void {
    const h = this.held.get(which);
    if (h && h.on === reported) this.held.delete(which);
  }

  private hold(which: "privacy" | "extension", on: boolean): void {
    this.held.set(which, { on, until: this.ctx.now() + SWITCH_HOLD_MS });
    setTimeout(() => this.emit(), SWITCH_HOLD_MS);
  }

  get privacyOn(): boolean {
    return this.shownSwitch("privacy", this.privacyState === "on" || this.privacyState === "starting");
  }

  get privacyUsable(): boolean {
    return this.mode !== "viewOnly" && this.privacyState !== null && this.privacyState !== "unavailable" && this.privacyState !== "notAllowed";
  }

  setPrivacy(on: boolean): void {
    if (this.mode === "viewOnly") return;
    this.privacyWanted = on;
    if (this.sid !== null && this.privacyState !== null) {
      this.send({ cmd: "privacy", on });
      this.privacyState = on ? "starting" : "off";
      this.privacyDetail = null;
      this.hold("privacy", on);
    }
    this.emit();
  }

  get extensionOn(): boolean {
    return this.shownSwitch("extension", this.extensionState === "on" || this.extensionState === "starting");
  }

  get extensionUsable(): boolean {
    return (
      this.mode !== "viewOnly" &&
      this.extensionState !== null &&
      this.extensionState !== "unavailable" &&
      this.extensionState !== "privacy" &&
      this.popouts.size === 0 &&
      this.opening.size === 0
    );
  }

  setExtension(on: boolean): void {
    if (!this.extensionUsable || this.sid === null) return;
    this.extensionWanted = on;
    this.viewSender.cancel();
    this.releaseInput();
    if (on) this.extensionState = "starting";
    this.hold("extension", on);
    this.send({ cmd: "extend", on });
    this.emit();
  }

  private takeExtension(state: string): void {
    const wasActive = this.extensionState === "starting" || this.extensionState === "on";
    const first = !this.extensionReported;
    this.extensionReported = true;
    this.extensionState = state;
    const active = state === "starting" || state === "on";
    if (first && this.extensionWanted && state === "off") this.setExtension(true);
    else this.extensionWanted = active;
    this.settleHeld("extension", active);
    this.refreshCursor();
    if (wasActive && !(this.extensionState === "starting" || this.extensionState === "on")) {
      this.viewSender.reset();
      this.offerView(true);
    }
  }

  // ---- application mode ----

  /** The chosen window takes input once its first picture is sized and it is active or inactive. */
  get appInteractive(): boolean {
    return this.appReady && (this.appState === "active" || this.appState === "inactive");
  }

  private clearApplication(): void {
    this.appWindow = null;
    this.appFirstSeq = null;
    this.appReady = false;
    this.appState = null;
    this.appWindows = [];
    this.viewSender.reset();
    this.encoder = null;
    this.releaseInput();
    this.dockByName("app", false);
    this.displays = [];
    const s0 = this.streams[0];
    if (s0) removeCanvas(s0.canvas);
  }

  private takeApplications(ev: SessionEvent): void {
    const state = typeof ev.state === "string" ? ev.state : null;
    const windows = (Array.isArray(ev.windows) ? ev.windows : []).filter(
      (w): w is AppWindow => w !== null && typeof w === "object" && typeof (w as AppWindow).id === "number",
    );
    if (state === "active" || state === "inactive" || state === "minimized") {
      const w = windows[0];
      if (!w || !this.appWindow || w.id !== this.appWindow.id) return;
      this.appWindow = { ...this.appWindow, ...w, title: typeof w.title === "string" ? w.title : this.appWindow.title };
      this.displays = [{ index: 0, name: "app", x: 0, y: 0, width: w.width, height: w.height, primary: true }];
      this.appState = state;
      const firstSeq = typeof ev.firstSeq === "number" ? ev.firstSeq : null;
      if (firstSeq !== null && firstSeq !== this.appFirstSeq) {
        this.appFirstSeq = firstSeq;
        this.frames.set(0, { w: w.width, h: w.height });
        this.frameSize = { w: w.width, h: w.height };
        this.placeCanvases([0], true);
      }
      this.refreshLayout();
      return;
    }
    this.clearApplication();
    this.appState = state;
    this.appWindows = windows;
  }

  listApplications(): void {
    if (this.mode !== "application" || this.sid === null || this.state !== "live") return;
    this.clearApplication();
    this.send({ cmd: "application", window: null });
    this.emit();
  }

  selectApplication(id: number, separate: boolean): void {
    if (this.mode !== "application" || this.sid === null || this.state !== "live" || this.appWindow) return;
    const w = this.appWindows.find((x) => x.id === id);
    if (!w) return;
    this.appWindows = [];
    this.appSeparate = separate;
    this.appPopupBlocked = false;
    this.appWindow = w;
    this.displays = [{ index: 0, name: "app", x: 0, y: 0, width: w.width, height: w.height, primary: true }];
    if (separate && !this.popOut(0)) this.appPopupBlocked = true;
    this.send({ cmd: "application", window: id });
    this.emit();
  }

  activateApplication(): void {
    if (!this.appWindow) return;
    this.send({ cmd: "application", window: this.appWindow.id });
    if (this.isPopped(0)) this.focusPopout(0);
  }

  // ---- clipboard ----

  /** Clipboard sync with the host (never in view-only mode); the console (or web mode's page) does the syncing. */
  setClipboardSync(on: boolean): void {
    if (this.mode === "viewOnly") return;
    this.clipboardSync = on;
    this.send({ cmd: "clipboardSync", enabled: on });
    this.emit();
  }

  // ---- clipboard files from this computer ----

  /** Offers files the user pasted or dropped; false when the session can't take them. */
  offerFiles(set: OfferedFileSet): boolean {
    const files = this.ctx.platform as SessionPlatform & { offerFiles?(sid: number, set: OfferedFileSet): Promise<unknown> };
    if (this.mode === "viewOnly" || this.sid === null || !this.clipboardSync || !files.offerFiles) return false;
    files.offerFiles(this.sid, set).catch((e) => {
      console.warn("can't offer the files", e);
      this.notice = { kind: "filesUnsupported" };
      this.emit();
    });
    return true;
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
    const was = this.interactive;
    this.interactive = on && this.mode !== "viewOnly";
    this.settleGamepads();
    if (was !== this.interactive) this.refreshLayout();
  }

  /** After the input released everything, the hub sends every pad's state again. */
  inputReleased(): void {
    if (this.gamepadClaimed) this.ctx.gamepads?.resync(this);
  }

  /** For a Mac host: Ctrl typed here reaches it as Command, and the reverse. */
  setSwapCtrlCommand(on: boolean): void {
    this.swapCtrlCommand = on;
    this.onSettingsChange?.();
    this.emit();
  }

  setMouseMode(mode: MouseMode): void {
    if (this.mode === "viewOnly") return;
    this.mouseMode = mode;
    this.sendSettingsIfChanged();
    this.refreshCursor();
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
    if (this.mode === "application" && !this.appInteractive) {
      if (!events.some((e) => e.type === "releaseAll")) return;
      events = [{ type: "releaseAll" }];
    }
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

  /**
   * Types `text` on the host, as much of it as the command queue takes at
   * once; returns how many of its characters (UTF-16 units) went.
   */
  sendText(text: string): number {
    const typed = text.slice(0, pairSafeEnd(text, TEXT_PIECE * TEXT_PIECES_AT_ONCE));
    const normal = typed.replace(/\r\n/g, "\n").replace(/\n/g, "\r");
    // A piece never ends inside a surrogate pair: half a character is no text.
    for (let i = 0, end = 0; i < normal.length; i = end) {
      end = pairSafeEnd(normal, i + TEXT_PIECE);
      this.sendInput([{ type: "text", text: normal.slice(i, end) }]);
    }
    return typed.length;
  }
}


/** `end`, or one less where the text would be cut between the halves of a surrogate pair. */
function pairSafeEnd(text: string, end: number): number {
  if (end >= text.length) return text.length;
  const last = text.charCodeAt(end - 1);
  return last >= 0xd800 && last <= 0xdbff ? end - 1 : end;
}

function isElement(c: Canvas): c is HTMLCanvasElement {
  return typeof (c as HTMLCanvasElement).getBoundingClientRect === "function";
}

function removeCanvas(c: Canvas): void {
  if (isElement(c)) c.remove();
}

/** Where the picture sits inside a canvas element that letterboxes it to fit. */
export function pictureBox(canvas: HTMLCanvasElement, frame: Size | null): { left: number; top: number; width: number; height: number } {
  const box = canvas.getBoundingClientRect();
  if (!frame || frame.w <= 0 || frame.h <= 0) return box;
  const s = Math.min(box.width / frame.w, box.height / frame.h);
  const width = frame.w * s;
  const height = frame.h * s;
  return { left: box.left + (box.width - width) / 2, top: box.top + (box.height - height) / 2, width, height };
}
