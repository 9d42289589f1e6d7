// One terminal tab: a console session opened with the terminal flag and no
// media, and on it one remote terminal that a terminal widget draws. It
// reconnects by itself and resumes the terminal where its output stopped.
// Main thread only; acknowledgements never pass what the widget has drawn.

import type { SessionEvent } from "../console/client";
import { translate } from "../i18n";
import { NO_RETRY_KINDS } from "../session/attempt";
import type { Device } from "../session/desktop-session";
import { RemoteSession, type ConnectRequest, type SessionPlatform } from "../session/remote-session";

export const ACK_THRESHOLD = 32_768;
export const ACK_DELAY_MS = 30;
export const RESIZE_DELAY_MS = 80;
export const INPUT_LIMIT = 524_288;
export const INPUT_PIECE = 65_536;
export const OPEN_TIMEOUT_MS = 15_000;
export const FONT_SIZES = [11, 12, 13, 14, 15, 16, 18, 20, 22, 24];
export const FONT_SIZE_KEY = "corvane.termFontSize";
const TERMINAL_SETTINGS = { fps: 30, bitrateKbps: 4000, maxShort: 1080, adaptive: true, codec: "h264" };
const TERMINAL_NO_RETRY = new Set([...NO_RETRY_KINDS, "terminalUnavailable"]);

export type TermState = "opening" | "open" | "exited" | "failed";
export type TermFailure = { error: string; detail?: string | null };

/** The terminal emulator widget as the session uses it. */
export interface TermWidget {
  readonly cols: number;
  readonly rows: number;
  /** Draws data; `drawn` runs once the widget has finished drawing it. */
  write(data: string, drawn?: () => void): void;
  clear(): void;
  setFontSize(size: number): void;
  setWindowsPty(on: boolean): void;
  onData(handler: (text: string) => void): void;
  onResize(handler: () => void): void;
  dispose(): void;
}

export function termErrorText(f: TermFailure): string {
  return translate(`terminal.error.${f.error}`, { detail: f.detail || "—" });
}

/** Cuts text at `limit` UTF-16 units, never between the halves of a surrogate pair. */
export function cutText(text: string, limit: number): string {
  if (text.length <= limit) return text;
  let end = limit;
  const c = text.charCodeAt(end - 1);
  if (c >= 0xd800 && c <= 0xdbff) end--;
  return text.slice(0, end);
}

export function splitPieces(text: string, piece: number): string[] {
  const out: string[] = [];
  let rest = text;
  while (rest.length > 0) {
    let p = cutText(rest, piece);
    if (p.length === 0) p = rest.slice(0, 2);
    out.push(p);
    rest = rest.slice(p.length);
  }
  return out;
}

let nextTerminalId = 1;

export class TerminalSession extends RemoteSession {
  readonly kind = "terminal" as const;
  readonly mode = "terminal" as const;
  readonly id = `t${nextTerminalId++}`;
  hostPlatform: string | null = null;
  rttMs: number | null = null;
  termState: TermState = "opening";
  termId = 0;
  token: string | null = null;
  received = 0;
  processed = 0;
  acked = 0;
  exitCode: number | null = null;
  termError: TermFailure | null = null;
  fontSize: number;

  private ackTimer: ReturnType<typeof setTimeout> | null = null;
  private resizeTimer: ReturnType<typeof setTimeout> | null = null;
  private openTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    platform: SessionPlatform,
    code: string,
    device: Device | null,
    pairing: string | null,
    readonly widget: TermWidget,
    now: () => number = () => performance.now(),
    private readonly storage: Pick<Storage, "getItem" | "setItem"> | null = globalThis.localStorage ?? null,
  ) {
    super(platform, code, device, pairing, now, TERMINAL_NO_RETRY);
    let stored = 14;
    try {
      stored = Number(this.storage?.getItem(FONT_SIZE_KEY));
    } catch {
      // storage unavailable
    }
    this.fontSize = FONT_SIZES.includes(stored) ? stored : 14;
    widget.setFontSize(this.fontSize);
    widget.onData((text) => this.input(text));
    widget.onResize(() => {
      if (this.resizeTimer !== null) clearTimeout(this.resizeTimer);
      this.resizeTimer = setTimeout(() => {
        this.resizeTimer = null;
        if (this.sid !== null && this.termState === "open") this.notify({ cmd: "terminalResize", size: this.size() });
      }, RESIZE_DELAY_MS);
    });
  }

  // The store calls these on every session.
  setVisible(_on: boolean): void {}
  setForeground(_on: boolean): void {}

  private size(): { cols: number; rows: number } {
    return { cols: Math.max(1, this.widget.cols), rows: Math.max(1, this.widget.rows) };
  }

  private notify(c: { cmd: string; [k: string]: unknown }): void {
    if (this.sid === null) return;
    void this.platform.command({ ...c, sid: this.sid, term: this.termId }).catch(() => {});
  }

  // ---- connection ----

  protected connectRequest(): ConnectRequest {
    return {
      fields: { resume: this.resume, hostKey: this.hostKey, pairing: this.pairing, settings: TERMINAL_SETTINGS, audio: false, terminal: true },
      view: null,
      clipboard: false,
    };
  }

  protected connected(): void {
    this.state = "live";
    this.openTerminal();
  }

  protected connectionLost(): void {
    this.dropTimer("ackTimer");
  }

  protected forgetTokens(): void {
    this.resume = null;
    this.token = null;
  }

  private dropTimer(which: "ackTimer" | "resizeTimer" | "openTimer"): void {
    const t = this[which];
    if (t !== null) clearTimeout(t);
    this[which] = null;
  }

  // ---- the remote terminal ----

  private openTerminal(): void {
    if (this.sid === null || this.termState === "exited" || this.termState === "failed") return;
    this.termState = "opening";
    this.termId += 1;
    const msg: { cmd: string; [k: string]: unknown } = { cmd: "terminalOpen", size: this.size() };
    if (this.token !== null) msg.resume = { token: this.token, offset: this.received };
    this.notify(msg);
    this.dropTimer("openTimer");
    const id = this.termId;
    this.openTimer = setTimeout(() => {
      this.openTimer = null;
      if (id === this.termId && this.termState === "opening" && this.sid !== null) {
        this.termState = "failed";
        this.termError = { error: "unavailable", detail: "no answer (the remote Corvane may be too old for terminals)" };
        this.emit();
      }
    }, OPEN_TIMEOUT_MS);
  }

  private line(text: string): void {
    this.widget.write(`\r\n\x1b[2m${text}\x1b[0m\r\n`);
  }

  protected handleEvent(ev: SessionEvent): void {
    if (ev.type.startsWith("terminal") && ev.term !== this.termId) return;
    switch (ev.type) {
      case "hello":
        this.hostName = (ev.hostname as string) ?? this.hostName;
        this.hostOs = (ev.os as string) ?? this.hostOs;
        this.hostPlatform = (ev.platform as string) ?? null;
        this.widget.setWindowsPty(this.hostPlatform === "windows");
        break;
      case "stats":
        this.rttMs = (ev.rttMs as number | null) ?? null;
        break;
      case "terminalOpened": {
        const offset = Number(ev.offset) || 0;
        if (ev.resumed && offset > this.received) this.line(translate("terminal.gap"));
        if (!ev.resumed && this.token !== null) this.line(translate("terminal.newShell"));
        this.dropTimer("openTimer");
        this.token = (ev.token as string) ?? null;
        this.received = this.processed = this.acked = offset;
        this.termState = "open";
        this.notify({ cmd: "terminalResize", size: this.size() });
        break;
      }
      case "terminalOutput": {
        this.received += Number(ev.bytes) || 0;
        const upTo = this.received;
        this.widget.write(String(ev.data ?? ""), () => {
          this.processed = Math.max(this.processed, upTo);
          this.scheduleAck();
        });
        return;
      }
      case "terminalExited":
        this.termState = "exited";
        this.exitCode = (ev.code as number | null | undefined) ?? null;
        this.token = null;
        break;
      case "terminalFailed":
        this.dropTimer("openTimer");
        if (ev.error === "expired" && this.token !== null) {
          this.token = null;
          this.line(translate("terminal.expired"));
          this.openTerminal();
          return;
        }
        this.termState = "failed";
        this.termError = { error: String(ev.error), detail: (ev.detail as string | null | undefined) ?? null };
        break;
      case "closed":
        this.closedEvent(ev);
        return;
      default:
        return;
    }
    this.emit();
  }

  private scheduleAck(): void {
    if (this.processed - this.acked >= ACK_THRESHOLD) this.sendAck();
    else if (this.ackTimer === null) this.ackTimer = setTimeout(() => this.sendAck(), ACK_DELAY_MS);
  }

  private sendAck(): void {
    this.dropTimer("ackTimer");
    if (this.sid === null || this.termState !== "open" || this.processed <= this.acked) return;
    this.acked = this.processed;
    this.notify({ cmd: "terminalAck", offset: this.acked });
  }

  private input(text: string): void {
    if (this.sid === null || this.termState !== "open" || text === "") return;
    for (const data of splitPieces(cutText(text, INPUT_LIMIT), INPUT_PIECE)) this.notify({ cmd: "terminalInput", data });
  }

  /** Pasted text from the platform's clipboard, cut like typed input. */
  paste(text: string): void {
    this.input(text);
  }

  restart(): void {
    this.token = null;
    this.termState = "opening";
    this.exitCode = null;
    this.termError = null;
    this.widget.clear();
    this.emit();
    this.openTerminal();
  }

  setFontSize(size: number): void {
    if (!FONT_SIZES.includes(size) || size === this.fontSize) return;
    this.fontSize = size;
    this.widget.setFontSize(size);
    try {
      this.storage?.setItem(FONT_SIZE_KEY, String(size));
    } catch {
      // storage unavailable
    }
    this.emit();
  }

  dispose(): void {
    if (this.disposed) return;
    this.endForGood();
    for (const t of ["ackTimer", "resizeTimer", "openTimer"] as const) this.dropTimer(t);
    if (this.sid !== null) {
      this.notify({ cmd: "terminalClose" });
      void this.platform.command({ cmd: "disconnect", sid: this.sid }).catch(() => {});
    }
    this.sid = null;
    this.state = "closed";
    this.widget.dispose();
    this.emit();
  }
}
