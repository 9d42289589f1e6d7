// What desktop and terminal sessions share: connecting through the platform
// object with attempt fencing, the resume-token rule, the retry schedule and
// the end of a session. Main thread only. Subclasses say what a connect asks
// for and what they do with its reply and with the session's events.

import type { ConnectReply, SessionEvent, ViewHandle, ViewHandlers } from "../console/client";
import type { Problem } from "../console/protocol";
import { toProblem } from "../quality";
import { AttemptGuard, NO_RETRY_KINDS, SERVER_KINDS, planRetry } from "./attempt";

export type SessionState = "connecting" | "live" | "reconnecting" | "waiting" | "closed";

/** What a session needs of the platform object. */
export interface SessionPlatform {
  connect(
    code: string,
    fields: Record<string, unknown>,
    view: ViewHandle | null,
    onEvent: (ev: SessionEvent) => void,
    clipboard: boolean,
  ): Promise<ConnectReply>;
  command(c: { cmd: string; [k: string]: unknown }): Promise<unknown>;
  view(canvas: HTMLCanvasElement | OffscreenCanvas, handlers: ViewHandlers): ViewHandle;
}

/** The saved device of a code, as the page keeps it. */
export type SavedDevice = {
  resume: string | null;
  hostKey: string | null;
  name: string;
  os: string;
};

export type ConnectRequest = { fields: Record<string, unknown>; view: ViewHandle | null; clipboard: boolean };

/** Thrown by a superseded attempt: dropped silently. */
export const STALE = Symbol("stale attempt");

export abstract class RemoteSession {
  state: SessionState = "connecting";
  closedReason: Problem | null = null;
  sid: number | null = null;
  resume: string | null;
  hostKey: string | null;
  safety: string | null = null;
  pairing: string | null;
  hostName: string | null;
  hostOs: string | null;
  retries = 0;
  connectedOnce = false;
  attemptAt = 0;
  onlineAt = -1;
  version = 0;
  onConnected: (() => void) | null = null;
  readonly codeNum: number;

  protected readonly attempt = new AttemptGuard();
  protected disposed = false;
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private readonly listeners = new Set<() => void>();

  constructor(
    protected readonly platform: SessionPlatform,
    readonly code: string,
    device: SavedDevice | null,
    pairing: string | null,
    protected readonly now: () => number,
    private readonly noRetry: ReadonlySet<string> = NO_RETRY_KINDS,
  ) {
    this.codeNum = Number(code.replace(/\D/g, ""));
    this.resume = device?.resume ?? null;
    this.hostKey = device?.hostKey ?? null;
    this.hostName = device?.name || null;
    this.hostOs = device?.os || null;
    this.pairing = pairing;
  }

  /** The fields, view and clipboard flag of the next connect; called as each attempt begins. */
  protected abstract connectRequest(): ConnectRequest;
  /** The reply of the newest attempt, after the shared fields were taken from it. */
  protected abstract connected(reply: ConnectReply): void;
  /** A session event of the newest attempt. */
  protected abstract handleEvent(ev: SessionEvent): void;
  /** The connection went away (a retry is scheduled or the session ended). */
  protected connectionLost(): void {}
  /** A final end for one of these reasons drops the tokens the host no longer honours. */
  protected forgetTokens(): void {
    this.resume = null;
  }

  get resumeToken(): string | null {
    return this.resume;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
  getVersion = (): number => this.version;

  protected emit(): void {
    this.version++;
    for (const l of [...this.listeners]) l();
  }

  private async start(): Promise<ConnectReply> {
    const g = this.attempt.begin();
    const req = this.connectRequest();
    this.attemptAt = this.now();
    let reply: ConnectReply;
    try {
      reply = await this.platform.connect(
        this.code,
        req.fields,
        req.view,
        (ev) => {
          if (this.attempt.accepts(g) && !this.disposed) this.handleEvent(ev);
        },
        req.clipboard,
      );
    } catch (e) {
      this.attempt.finish(g);
      if (!this.attempt.accepts(g) || this.disposed) throw STALE;
      throw e;
    }
    this.attempt.finish(g);
    if (!this.attempt.accepts(g) || this.disposed) {
      void this.platform.command({ cmd: "disconnect", sid: reply.sid }).catch(() => {});
      throw STALE;
    }
    this.resume = reply.resume ?? this.resume;
    this.hostKey = reply.hostKey ?? this.hostKey;
    this.safety = reply.safety ?? null;
    this.pairing = null;
    this.connectedOnce = true;
    this.sid = reply.sid;
    if (reply.hostName) this.hostName = reply.hostName;
    if (reply.hostOs) this.hostOs = reply.hostOs;
    this.retries = 0;
    this.closedReason = null;
    this.connected(reply);
    this.emit();
    this.onConnected?.();
    return reply;
  }

  /** One attempt; a refused resume token is dropped and, before any success, tried once without it. */
  async connect(): Promise<ConnectReply> {
    const usedResume = this.resume !== null;
    try {
      return await this.start();
    } catch (e) {
      if ((e as Problem)?.kind === "kicked" && usedResume && !this.disposed) {
        this.resume = null;
        if (!this.connectedOnce) return this.start();
      }
      throw e;
    }
  }

  /** The first connection, from the connect form: an offline host means waiting, not failing. */
  async open(): Promise<void> {
    try {
      await this.connect();
    } catch (e) {
      if (e === STALE) return;
      const p = toProblem(e);
      if (p.kind !== "hostOffline" || this.disposed) throw p;
      this.scheduleRetry(p);
    }
  }

  protected scheduleRetry(reason: Problem): void {
    if (this.disposed) return;
    this.sid = null;
    this.closedReason = reason;
    this.dropRetryTimer();
    this.connectionLost();
    const plan = planRetry(reason.kind, this.retries, this.onlineAt >= this.attemptAt, this.noRetry);
    this.state = plan.state;
    this.retries = plan.retries;
    if (plan.state !== "closed") this.retryTimer = setTimeout(() => this.retryNow(), plan.delayMs);
    this.emit();
  }

  /** The "closed" event: a retry, or the end of the session. */
  protected closedEvent(ev: SessionEvent): void {
    this.attempt.invalidate();
    this.dropRetryTimer();
    const reason = (ev.reason as Problem) ?? { kind: "sessionEnded" };
    if (ev.retry) {
      this.scheduleRetry(reason);
      return;
    }
    this.sid = null;
    this.closedReason = reason;
    if (reason.kind === "codeChanged" || reason.kind === "kicked") this.forgetTokens();
    this.state = "closed";
    this.connectionLost();
    this.emit();
  }

  protected dropRetryTimer(): void {
    if (this.retryTimer !== null) clearTimeout(this.retryTimer);
    this.retryTimer = null;
  }

  retryNow(): void {
    this.dropRetryTimer();
    if (this.disposed || this.attempt.attempting) return;
    this.connect().catch((e) => {
      if (e !== STALE) this.scheduleRetry(toProblem(e));
    });
  }

  hostOnline(code: number): void {
    if (code !== this.codeNum) return;
    this.onlineAt = this.now();
    if (this.state === "waiting") this.retryNow();
  }

  serverConnected(): void {
    if (this.state === "waiting" || (this.state === "reconnecting" && SERVER_KINDS.has(this.closedReason?.kind ?? ""))) {
      this.retryNow();
    }
  }

  pairWith(code: string): void {
    this.pairing = code.replace(/\D/g, "");
    this.reconnect();
  }

  reconnect(): void {
    this.retries = 0;
    this.state = "reconnecting";
    this.emit();
    this.retryNow();
  }

  /** Ends the session for good: no attempt or retry takes effect after this. */
  protected endForGood(): void {
    this.disposed = true;
    this.attempt.invalidate();
    this.dropRetryTimer();
  }
}
