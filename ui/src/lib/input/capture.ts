// Keyboard, pointer and wheel events of one session screen element turned
// into the console's input events. Main thread only. Modes: "desktop"
// (absolute always), "game" (relative under pointer lock; paused without it)
// and "auto" (absolute, relative while the host hides its cursor or the
// pointer is locked).

import type { InputEvent, MouseMode } from "../session/desktop-session";
import { InputQueue, browserScheduler, type Scheduler } from "./queue";

export const HIDDEN_MOVE_LOCK_MS = 300;
export const LOCK_RETRY_MS = 500;
export const ESC_HOLD_MS = 1_000;
export const WHEEL_PIXEL = 1.2;
export const WHEEL_LINE = 40;
export const WHEEL_PAGE = 360;
export const WHEEL_CLAMP = 32_000;

const SWAPPED: Record<string, string> = {
  ControlLeft: "MetaLeft",
  MetaLeft: "ControlLeft",
  ControlRight: "MetaRight",
  MetaRight: "ControlRight",
};
const COMMAND_KEYS = new Set(["MetaLeft", "MetaRight"]);
const MODIFIERS = new Set([
  "ShiftLeft",
  "ShiftRight",
  "ControlLeft",
  "ControlRight",
  "AltLeft",
  "AltRight",
  "MetaLeft",
  "MetaRight",
  "CapsLock",
  "Fn",
]);
const BUTTONS: Array<[number, string]> = [
  [1, "left"],
  [2, "right"],
  [4, "middle"],
  [8, "back"],
  [16, "forward"],
];

export type Point = { x: number; y: number; stream?: number };

export type CaptureCallbacks = {
  onModeChange?(): void;
  onMouseMode?(mode: MouseMode): void;
  onPaste?(ev: ClipboardEvent): void;
  onReleaseAll?(): void;
  shouldSwapCtrlCommand?(): boolean;
};

export function keyCode(ev: Pick<KeyboardEvent, "code" | "key" | "location">): string | null {
  if (ev.code && ev.code !== "Unidentified") return ev.code;
  if (ev.key === "Shift") return ev.location === 1 ? "ShiftLeft" : "ShiftRight";
  return null;
}

function isPasteShortcut(ev: KeyboardEvent, code: string): boolean {
  return (code === "KeyV" && (ev.ctrlKey || ev.metaKey) && !ev.altKey) || (code === "Insert" && ev.shiftKey);
}
function isGameShortcut(ev: KeyboardEvent, code: string): boolean {
  return code === "KeyM" && ev.ctrlKey && ev.altKey && ev.shiftKey && !ev.metaKey;
}

export class InputCapture {
  private _interactive = false;
  private readonly queue: InputQueue;
  mode: MouseMode = "auto";
  private lastMode: MouseMode = "auto";
  private readonly pressed = new Set<string>();
  private readonly swallowed = new Set<string>();
  private buttons = 0;
  private wheel = { x: 0, y: 0 };
  private frac = { x: 0, y: 0 };
  private lastPointer: { x: number; y: number } | null = null;
  private remoteHidden = false;
  private remoteHiddenNow = false;
  private userUnlocked = false;
  private hiddenMoveSince: number | null = null;
  private lockPending = false;
  private lockRetryAt = 0;
  private unlocking = false;
  private raw = false;
  private swallowing = false;
  private escTimer: ReturnType<typeof setTimeout> | null = null;
  private swapForChord = false;
  allowGame = true;
  readonly callbacks: CaptureCallbacks = {};
  private readonly off: Array<() => void> = [];
  readonly isMac: boolean;

  constructor(
    private readonly element: HTMLElement,
    connected: () => boolean,
    send: (events: InputEvent[]) => void,
    private readonly locate?: (clientX: number, clientY: number) => Point,
    private readonly sched: Scheduler = browserScheduler,
  ) {
    this.queue = new InputQueue(connected, send, sched);
    const nav = element.ownerDocument.defaultView?.navigator;
    this.isMac = /Mac/.test(`${nav?.platform ?? ""} ${nav?.userAgent ?? ""}`);
    const doc = element.ownerDocument;
    const on = <K extends keyof HTMLElementEventMap>(t: K, fn: (e: HTMLElementEventMap[K]) => void, opts?: AddEventListenerOptions) => {
      element.addEventListener(t, fn as EventListener, opts);
      this.off.push(() => element.removeEventListener(t, fn as EventListener, opts));
    };
    on("keydown", (e) => this.keyDown(e));
    on("keyup", (e) => this.keyUp(e));
    on("paste", (e) => {
      if (this._interactive) this.callbacks.onPaste?.(e);
    });
    on("pointermove", (e) => this.pointer(e, "move"));
    on("pointerdown", (e) => this.pointerDown(e));
    on("pointerup", (e) => this.pointerUp(e));
    on("pointercancel", () => this.releaseAll());
    on("contextmenu", (e) => e.preventDefault());
    on("auxclick", (e) => e.preventDefault());
    on("wheel", (e) => this.onWheel(e), { passive: false });
    const lockChange = () => this.lockChanged();
    const lockError = () => {
      this.lockPending = false;
      this.lockRetryAt = this.sched.now() + LOCK_RETRY_MS;
    };
    doc.addEventListener("pointerlockchange", lockChange);
    doc.addEventListener("pointerlockerror", lockError);
    this.off.push(() => doc.removeEventListener("pointerlockchange", lockChange));
    this.off.push(() => doc.removeEventListener("pointerlockerror", lockError));
    const blur = () => {
      this.stopEscHold();
      this.releaseAll();
    };
    const win = doc.defaultView;
    win?.addEventListener("blur", blur);
    this.off.push(() => win?.removeEventListener("blur", blur));
  }

  // ---- state ----

  get interactive(): boolean {
    return this._interactive;
  }
  set interactive(on: boolean) {
    if (on === this._interactive) return;
    this._interactive = on;
    if (!on) {
      this.stopEscHold();
      this.releaseLock();
      this.swallowing = false;
      this.releaseAll();
    }
  }

  get locked(): boolean {
    return this.element.ownerDocument.pointerLockElement === this.element;
  }
  get relative(): boolean {
    if (this.mode === "game") return true;
    if (this.mode === "auto") return this.locked || (this.remoteHidden && !this.userUnlocked);
    return false;
  }
  get gamePaused(): boolean {
    return this.mode === "game" && this.canLock() && !this.locked;
  }

  private canLock(): boolean {
    return typeof this.element.requestPointerLock === "function";
  }

  setMode(mode: MouseMode, notify = true): void {
    if (mode !== "game") this.lastMode = mode;
    if (mode === this.mode) {
      if (mode === "game") this.requestLock();
      return;
    }
    this.mode = mode;
    this.userUnlocked = false;
    this.hiddenMoveSince = null;
    this.frac = { x: 0, y: 0 };
    if (mode === "game") this.requestLock();
    else if (mode === "desktop" || !this.remoteHidden) this.releaseLock();
    this.callbacks.onModeChange?.();
    if (notify) this.callbacks.onMouseMode?.(mode);
  }

  toggleGame(): void {
    this.setMode(this.mode === "game" ? this.lastMode : "game");
  }

  enqueue(events: InputEvent[], urgent: boolean): void {
    this.queue.enqueue(events, urgent);
  }
  flush(): void {
    this.queue.flush();
  }
  focus(): void {
    this.element.focus({ preventScroll: true });
  }

  releaseAll(): void {
    this.pressed.clear();
    this.buttons = 0;
    this.queue.enqueue([{ type: "releaseAll" }], true);
    this.settleRemoteCursor();
    this.callbacks.onReleaseAll?.();
  }

  reset(): void {
    this.queue.reset();
    this.pressed.clear();
    this.swallowed.clear();
    this.buttons = 0;
    this.wheel = { x: 0, y: 0 };
    this.frac = { x: 0, y: 0 };
    this.lastPointer = null;
    this.remoteHidden = this.remoteHiddenNow = false;
    this.userUnlocked = false;
    this.hiddenMoveSince = null;
    this.swallowing = false;
    this.stopEscHold();
    this.releaseLock();
  }

  dispose(): void {
    this.reset();
    for (const f of this.off.splice(0)) f();
  }

  // ---- host cursor ----

  setRemoteCursorHidden(hidden: boolean): void {
    this.remoteHiddenNow = hidden;
    if (hidden || !this.remoteHidden || this.buttons === 0) this.applyRemoteCursor();
  }

  private settleRemoteCursor(): void {
    if (this.remoteHiddenNow !== this.remoteHidden && (this.remoteHiddenNow || this.buttons === 0)) this.applyRemoteCursor();
  }

  private applyRemoteCursor(): void {
    if (this.remoteHiddenNow === this.remoteHidden) return;
    this.remoteHidden = this.remoteHiddenNow;
    this.hiddenMoveSince = null;
    this.frac = { x: 0, y: 0 };
    if (this.mode === "auto") {
      if (this.remoteHidden) {
        if (this._interactive && this.buttons !== 0 && !this.userUnlocked) this.requestLock();
      } else {
        this.userUnlocked = false;
        this.releaseLock();
      }
    }
    this.callbacks.onModeChange?.();
  }

  // ---- pointer lock ----

  private requestLock(): void {
    if (!this._interactive || this.locked || this.lockPending || !this.canLock()) return;
    this.lockPending = true;
    const el = this.element as HTMLElement & { requestPointerLock(o?: { unadjustedMovement?: boolean }): unknown };
    const done = () => {
      this.lockPending = false;
    };
    try {
      const r = el.requestPointerLock({ unadjustedMovement: true });
      if (r instanceof Promise) {
        r.then(
          () => {
            this.raw = true;
            done();
          },
          (e: { name?: string }) => {
            if (e?.name === "NotSupportedError") {
              this.raw = false;
              Promise.resolve(el.requestPointerLock()).then(done, done);
            } else done();
          },
        );
      } else {
        this.raw = false;
      }
    } catch {
      done();
    }
  }

  private lockChanged(): void {
    this.lockPending = false;
    this.frac = { x: 0, y: 0 };
    if (!this.locked && !this.unlocking && this.mode === "auto" && this.remoteHidden) this.userUnlocked = true;
    this.unlocking = false;
    this.callbacks.onModeChange?.();
  }

  private releaseLock(): void {
    if (this.locked) {
      this.unlocking = true;
      this.element.ownerDocument.exitPointerLock();
    }
  }

  /** The hold-Escape way out of the lock. */
  release(): void {
    if (this.mode === "auto" && this.remoteHidden) this.userUnlocked = true;
    this.hiddenMoveSince = null;
    this.frac = { x: 0, y: 0 };
    this.releaseLock();
  }

  // ---- pointer ----

  private position(clientX: number, clientY: number): Point {
    if (this.locate) {
      const p = this.locate(clientX, clientY);
      return p.stream ? p : { x: p.x, y: p.y };
    }
    const r = this.element.getBoundingClientRect();
    const clamp = (v: number) => Math.min(1, Math.max(0, v));
    return { x: clamp((clientX - r.left) / Math.max(1, r.width)), y: clamp((clientY - r.top) / Math.max(1, r.height)) };
  }

  private pointerDown(e: PointerEvent): void {
    if (!this._interactive) return;
    e.preventDefault();
    this.focus();
    if (this.gamePaused) {
      this.swallowing = true;
      this.requestLock();
      return;
    }
    if (!this.locked) {
      try {
        this.element.setPointerCapture(e.pointerId);
      } catch {
        // capture is a nicety
      }
    }
    this.userUnlocked = false;
    if (this.mode === "auto" && this.remoteHidden) this.requestLock();
    this.pointer(e, "button");
  }

  private pointerUp(e: PointerEvent): void {
    if (!this._interactive) return;
    e.preventDefault();
    if (this.swallowing) {
      if (e.buttons === 0) this.swallowing = false;
      return;
    }
    this.pointer(e, "button");
  }

  private pointer(e: PointerEvent, what: "move" | "button"): void {
    if (!this._interactive || this.gamePaused || this.swallowing) return;
    const bits = what === "move" && this.locked && !(e.button >= 0) ? this.buttons : e.buttons;
    const changes: InputEvent[] = [];
    for (const [bit, name] of BUTTONS) {
      if ((bits & bit) !== (this.buttons & bit)) changes.push({ type: "mouseButton", button: name, down: (bits & bit) !== 0 });
    }
    this.buttons = bits;
    if (this.relative) {
      const scale = this.locked && this.raw ? 1 : (this.element.ownerDocument.defaultView?.devicePixelRatio ?? 1);
      this.frac.x += (e.movementX || 0) * scale;
      this.frac.y += (e.movementY || 0) * scale;
      const dx = Math.trunc(this.frac.x);
      const dy = Math.trunc(this.frac.y);
      if (dx !== 0 || dy !== 0) {
        this.frac.x -= dx;
        this.frac.y -= dy;
        this.queue.enqueue([{ type: "mouseDelta", dx, dy }], false);
      }
      if (this.mode === "auto" && !this.locked && this.remoteHidden && !this.userUnlocked) {
        const now = this.sched.now();
        if (this.hiddenMoveSince === null) this.hiddenMoveSince = now;
        else if (now - this.hiddenMoveSince >= HIDDEN_MOVE_LOCK_MS && now >= this.lockRetryAt) this.requestLock();
      }
      if (changes.length) this.queue.enqueue(changes, true);
    } else {
      this.lastPointer = { x: e.clientX, y: e.clientY };
      const p = this.position(e.clientX, e.clientY);
      this.queue.enqueue([{ type: "mouseMove", ...p }, ...changes], what === "button" || changes.length > 0);
    }
    if (changes.length) this.settleRemoteCursor();
  }

  repoint(e?: { clientX: number; clientY: number }): void {
    if (e) this.lastPointer = { x: e.clientX, y: e.clientY };
    if (!this._interactive || this.relative || this.gamePaused || !this.lastPointer) return;
    this.queue.enqueue([{ type: "mouseMove", ...this.position(this.lastPointer.x, this.lastPointer.y) }], false);
  }

  private onWheel(e: WheelEvent): void {
    if (!this._interactive) return;
    e.preventDefault();
    if (this.gamePaused) return;
    const f = e.deltaMode === 1 ? WHEEL_LINE : e.deltaMode === 2 ? WHEEL_PAGE : WHEEL_PIXEL;
    this.wheel.x += e.deltaX * f;
    this.wheel.y -= e.deltaY * f;
    const dx = Math.trunc(this.wheel.x);
    const dy = Math.trunc(this.wheel.y);
    if (dx === 0 && dy === 0) return;
    this.wheel.x -= dx;
    this.wheel.y -= dy;
    const clamp = (v: number) => Math.max(-WHEEL_CLAMP, Math.min(WHEEL_CLAMP, v));
    this.queue.enqueue([{ type: "wheel", dx: clamp(dx) + 0, dy: clamp(dy) + 0 }], true);
  }

  // ---- keys ----

  private mapped(code: string): string {
    return this.swapForChord ? (SWAPPED[code] ?? code) : code;
  }

  private keyDown(e: KeyboardEvent): void {
    if (!this._interactive) return;
    const code = keyCode(e);
    const paste = code !== null && isPasteShortcut(e, code) && this.callbacks.onPaste !== undefined && !e.repeat;
    if (!paste) e.preventDefault();
    e.stopPropagation();
    if (code === null) return;
    if (this.pressed.size === 0) this.swapForChord = this.callbacks.shouldSwapCtrlCommand?.() ?? false;
    if (paste) {
      this.pressed.add(code);
      const sent = this.mapped(code);
      this.sched.soon(() => this.queue.enqueue([{ type: "key", code: sent, down: true }], true));
      return;
    }
    if (this.allowGame && isGameShortcut(e, code)) {
      if (!e.repeat) this.toggleGame();
      this.swallowed.add(code);
      return;
    }
    if (code === "Escape" && (this.escTimer !== null || this.locked)) {
      if (e.repeat) return;
      this.escTimer = setTimeout(() => {
        this.escTimer = null;
        if (this.relative) this.release();
      }, ESC_HOLD_MS);
    }
    if (code === "CapsLock" && this.isMac) {
      this.tapCapsLock();
      return;
    }
    if (e.repeat && !this.pressed.has(code)) return;
    this.pressed.add(code);
    this.queue.enqueue([{ type: "key", code: this.mapped(code), down: true }], true);
  }

  private keyUp(e: KeyboardEvent): void {
    if (!this._interactive) return;
    e.preventDefault();
    e.stopPropagation();
    const code = keyCode(e);
    if (code === null) return;
    if (this.swallowed.delete(code)) return;
    if (code === "Escape") this.stopEscHold();
    if (code === "CapsLock" && this.isMac) {
      this.tapCapsLock();
      return;
    }
    this.pressed.delete(code);
    const events: InputEvent[] = [];
    if (this.isMac && COMMAND_KEYS.has(code)) {
      for (const held of [...this.pressed]) {
        if (MODIFIERS.has(held)) continue;
        this.pressed.delete(held);
        events.push({ type: "key", code: this.mapped(held), down: false });
      }
    }
    events.push({ type: "key", code: this.mapped(code), down: false });
    this.queue.enqueue(events, true);
  }

  // The browser reports Caps Lock on and off as separate down and up events on a Mac.
  private tapCapsLock(): void {
    this.queue.enqueue(
      [
        { type: "key", code: "CapsLock", down: true },
        { type: "key", code: "CapsLock", down: false },
      ],
      true,
    );
  }

  private stopEscHold(): void {
    if (this.escTimer !== null) clearTimeout(this.escTimer);
    this.escTimer = null;
  }
}
