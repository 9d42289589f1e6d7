// One acknowledgement per 8 ms per stream, always for the newest sequence
// number; the last one of a burst is sent when the spacing has passed.

export const ACK_SPACING_MS = 8;

export class AckThrottle {
  private newest = 0;
  private lastSent = -Infinity;
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly send: (seq: number) => void,
    private readonly now: () => number = () => performance.now(),
  ) {}

  push(seq: number): void {
    this.newest = seq;
    if (this.timer !== null) return;
    const wait = this.lastSent + ACK_SPACING_MS - this.now();
    if (wait <= 0) this.fire();
    else this.timer = setTimeout(() => this.fire(), wait);
  }

  stop(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  private fire(): void {
    this.timer = null;
    this.lastSent = this.now();
    this.send(this.newest);
  }
}
