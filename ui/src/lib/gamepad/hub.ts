// The page's one gamepad hub: polls the browser's pads, gives up to four of
// them fixed slots, turns their state into the console's "gamepad" events for
// the session that holds the pads, and plays the host's rumble.

import type { InputEvent } from "../session/desktop-session";

export const POLL_MS = 4;
export const SLOTS = 4;
export const STICK_STEP = 64;
export const RUMBLE_MS = 5_000;
export const RUMBLE_RENEW_MS = 4_000;

export type PadState = {
  buttons: number;
  leftTrigger: number;
  rightTrigger: number;
  leftX: number;
  leftY: number;
  rightX: number;
  rightY: number;
};

const BUTTON_BITS: Record<number, number> = {
  0: 4096,
  1: 8192,
  2: 16384,
  3: 32768,
  4: 256,
  5: 512,
  8: 32,
  9: 16,
  10: 64,
  11: 128,
  12: 1,
  13: 2,
  14: 4,
  15: 8,
  16: 1024,
};

type ButtonLike = { pressed: boolean; value: number };
type Actuator = { playEffect?(type: string, p: Record<string, number>): Promise<unknown>; reset?(): Promise<unknown> };
export type PadLike = {
  index: number;
  id: string;
  connected: boolean;
  buttons: readonly ButtonLike[];
  axes: readonly number[];
  vibrationActuator?: Actuator | null;
};

export interface GamepadTarget {
  gamepadInput(events: InputEvent[], urgent: boolean): void;
}

function trigger(b: ButtonLike | undefined): number {
  if (!b) return 0;
  const v = Number.isFinite(b.value) && b.value > 0 ? b.value : b.pressed ? 1 : 0;
  return Math.round(Math.min(1, Math.max(0, v)) * 255);
}

function axis(v: number | undefined, negate = false): number {
  let a = Number.isFinite(v) ? (v as number) : 0;
  a = Math.min(1, Math.max(-1, a));
  if (negate) a = -a;
  const out = Math.round(a < 0 ? a * 32768 : a * 32767);
  return out === 0 ? 0 : out;
}

export function readPad(p: PadLike): PadState {
  let buttons = 0;
  p.buttons.forEach((b, i) => {
    if (b?.pressed && BUTTON_BITS[i]) buttons |= BUTTON_BITS[i];
  });
  return {
    buttons,
    leftTrigger: trigger(p.buttons[6]),
    rightTrigger: trigger(p.buttons[7]),
    leftX: axis(p.axes[0]),
    leftY: axis(p.axes[1], true),
    rightX: axis(p.axes[2]),
    rightY: axis(p.axes[3], true),
  };
}

/** The "gamepad" event: the pad and only the fields that are not 0. */
export function padEvent(pad: number, s: PadState | null): InputEvent {
  const ev: InputEvent = { type: "gamepad", pad };
  if (s) for (const [k, v] of Object.entries(s)) if (v !== 0) ev[k] = v;
  return ev;
}

const STICKS = ["leftX", "leftY", "rightX", "rightY"] as const;

/** Whether a new state is worth sending, and whether it is urgent. */
export function padChange(prev: PadState | null, next: PadState): { send: boolean; urgent: boolean } {
  if (!prev) return { send: true, urgent: true };
  if (prev.buttons !== next.buttons) return { send: true, urgent: true };
  if (prev.leftTrigger !== next.leftTrigger || prev.rightTrigger !== next.rightTrigger) return { send: true, urgent: false };
  for (const k of STICKS) {
    const a = prev[k];
    const b = next[k];
    if (Math.abs(a - b) >= STICK_STEP || (a === 0) !== (b === 0)) return { send: true, urgent: false };
  }
  return { send: false, urgent: false };
}

const isNeutral = (s: PadState) => Object.values(s).every((v) => v === 0);

export type HubEnv = {
  getGamepads(): ReadonlyArray<PadLike | null>;
  hidden(): boolean;
  now(): number;
};

export class GamepadHub {
  private target: GamepadTarget | null = null;
  readonly slots: Array<number | null> = [null, null, null, null];
  private readonly sent: Array<PadState | null> = [null, null, null, null];
  private readonly rumbles: Array<{ large: number; small: number; at: number } | null> = [null, null, null, null];
  private timer: ReturnType<typeof setInterval> | null = null;
  private readonly listeners = new Set<() => void>();
  version = 0;

  constructor(private readonly env: HubEnv) {}

  private pads(): PadLike[] {
    try {
      return this.env.getGamepads().filter((p): p is PadLike => !!p && p.connected);
    } catch {
      return [];
    }
  }

  get list(): Array<{ pad: number; name: string; rumble: boolean }> {
    const pads = this.pads();
    return this.slots.flatMap((idx, pad) => {
      const p = pads.find((x) => x.index === idx);
      return idx === null || !p ? [] : [{ pad, name: p.id, rumble: !!p.vibrationActuator?.playEffect }];
    });
  }

  subscribe(l: () => void): () => void {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  }

  scan(): void {
    const pads = this.pads();
    let changed = false;
    for (let s = 0; s < SLOTS; s++) {
      if (this.slots[s] !== null && !pads.some((p) => p.index === this.slots[s])) {
        this.slots[s] = null;
        changed = true;
      }
    }
    for (const p of pads) {
      if (this.slots.includes(p.index)) continue;
      const free = this.slots.indexOf(null);
      if (free < 0) break;
      this.slots[free] = p.index;
      changed = true;
    }
    if (changed) {
      this.version++;
      for (const l of [...this.listeners]) l();
    }
    this.updateTimer();
  }

  private updateTimer(): void {
    const want = this.target !== null && this.slots.some((s) => s !== null);
    if (want && this.timer === null) this.timer = setInterval(() => this.poll(), POLL_MS);
    if (!want && this.timer !== null) {
      clearInterval(this.timer);
      this.timer = null;
    }
  }

  poll(): void {
    if (this.env.hidden() || !this.target) return;
    this.scan();
    const events: InputEvent[] = [];
    let urgent = false;
    const pads = this.pads();
    for (let s = 0; s < SLOTS; s++) {
      const idx = this.slots[s];
      if (idx === null) {
        if (this.sent[s]) {
          this.sent[s] = null;
          this.rumbles[s] = null;
          events.push({ type: "gamepadRemoved", pad: s });
          urgent = true;
        }
        continue;
      }
      const p = pads.find((x) => x.index === idx);
      if (!p) continue;
      const next = readPad(p);
      const change = padChange(this.sent[s], next);
      if (change.send) {
        this.sent[s] = next;
        events.push(padEvent(s, next));
        urgent ||= change.urgent;
      }
      const r = this.rumbles[s];
      if (r && this.env.now() - r.at >= RUMBLE_RENEW_MS) this.play(s, r.large, r.small);
    }
    if (events.length) this.target.gamepadInput(events, urgent);
  }

  claim(session: GamepadTarget): void {
    if (this.target && this.target !== session) this.release(this.target);
    this.stopRumble();
    this.target = session;
    this.sent.fill(null);
    this.scan();
    const removed = this.slots.flatMap((idx, s) => (idx === null ? [{ type: "gamepadRemoved", pad: s } as InputEvent] : []));
    if (removed.length) session.gamepadInput(removed, true);
    this.poll();
    this.updateTimer();
  }

  release(session: GamepadTarget): void {
    if (this.target !== session) return;
    const neutral: InputEvent[] = [];
    this.sent.forEach((s, pad) => {
      if (s && !isNeutral(s)) neutral.push(padEvent(pad, null));
    });
    if (neutral.length) session.gamepadInput(neutral, true);
    this.stopRumble();
    this.target = null;
    this.sent.fill(null);
    this.updateTimer();
  }

  resync(session: GamepadTarget): void {
    if (this.target !== session) return;
    this.slots.forEach((idx, s) => {
      if (idx !== null) this.sent[s] = null;
    });
  }

  rumble(session: GamepadTarget, pad: number, large: number, small: number): void {
    if (this.target !== session || pad < 0 || pad >= SLOTS) return;
    if (large > 0 || small > 0) this.play(pad, large, small);
    else this.stop(pad);
  }

  private actuator(pad: number): Actuator | null {
    const idx = this.slots[pad];
    const a = this.pads().find((p) => p.index === idx)?.vibrationActuator;
    return a?.playEffect ? a : null;
  }

  private play(pad: number, large: number, small: number): void {
    this.rumbles[pad] = { large, small, at: this.env.now() };
    this.actuator(pad)
      ?.playEffect?.("dual-rumble", { startDelay: 0, duration: RUMBLE_MS, strongMagnitude: large / 255, weakMagnitude: small / 255 })
      .catch(() => {});
  }

  private stop(pad: number): void {
    this.rumbles[pad] = null;
    const a = this.actuator(pad);
    if (!a) return;
    const done = a.reset
      ? a.reset()
      : a.playEffect?.("dual-rumble", { startDelay: 0, duration: 0, strongMagnitude: 0, weakMagnitude: 0 });
    done?.catch(() => {});
  }

  private stopRumble(): void {
    for (let s = 0; s < SLOTS; s++) if (this.rumbles[s]) this.stop(s);
  }
}
