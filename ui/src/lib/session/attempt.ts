// Fencing of asynchronous starts: only the newest attempt's results count.
export class AttemptGuard {
  private generation = 0;
  private pending: number | null = null;

  begin(): number {
    this.generation += 1;
    this.pending = this.generation;
    return this.generation;
  }
  accepts(g: number): boolean {
    return g === this.generation;
  }
  finish(g: number): void {
    if (this.pending === g) this.pending = null;
  }
  invalidate(): void {
    this.generation += 1;
    this.pending = null;
  }
  get attempting(): boolean {
    return this.pending !== null;
  }
}

export const NO_RETRY_KINDS = new Set([
  "codeNotFound",
  "rateLimited",
  "invalidCode",
  "kicked",
  "hostKeyChanged",
  "pairingRequired",
  "pairingFailed",
  "pairingUnavailable",
  "peerIncompatible",
  "applicationUnavailable",
]);
export const SERVER_KINDS = new Set(["notConnected", "serverLost", "serverUnreachable", "consoleLost"]);
export const SERVER_RETRY_MS = 5_000;
export const OFFLINE_WAIT_MS = 60_000;
export const MAX_RETRIES = 30;

export type RetryPlan =
  | { state: "waiting"; delayMs: number; retries: number }
  | { state: "closed"; retries: number }
  | { state: "reconnecting"; delayMs: number; retries: number };

/**
 * What follows a failed attempt or a retryable end: `onlineSinceAttempt` says
 * whether the host announced itself after the attempt began.
 */
export function planRetry(kind: string, retries: number, onlineSinceAttempt: boolean, noRetry: ReadonlySet<string> = NO_RETRY_KINDS): RetryPlan {
  if (kind === "hostOffline") return { state: "waiting", delayMs: onlineSinceAttempt ? 0 : OFFLINE_WAIT_MS, retries: 0 };
  if (noRetry.has(kind)) return { state: "closed", retries };
  if (SERVER_KINDS.has(kind)) return { state: "reconnecting", delayMs: SERVER_RETRY_MS, retries };
  if (retries >= MAX_RETRIES) return { state: "closed", retries };
  return { state: "reconnecting", delayMs: Math.min(1000 * 2 ** Math.min(retries, 3), 8000), retries: retries + 1 };
}
