// Full screen for the page's windows: the browser's document full screen with
// the keyboard lock, and the full-screen state of a pop-out window, which the
// desktop shell can also change by itself. Main thread only.

/** What applying full screen touches in one window; every call may be refused, and refusals are ignored. */
export interface FullscreenHost {
  /** Inside a macOS shell the window goes full screen by itself, without document full screen or the keyboard lock. */
  readonly macShell: boolean;
  documentFullscreen(): boolean;
  enterDocumentFullscreen(): Promise<void>;
  exitDocumentFullscreen(): Promise<void>;
  /** Keeps system keys (Alt+Tab, Escape, the Windows key) for the page. */
  lockKeyboard(): Promise<void>;
  unlockKeyboard(): void;
  /** The desktop shell's `set_fullscreen` for the main window; absent in web mode. */
  setWindowFullscreen?(on: boolean): Promise<unknown>;
}

type KeyboardLock = { lock?(): Promise<void>; unlock?(): void };

/** The browser's full screen and keyboard lock for a window's document. */
export function browserFullscreenHost(win: Window, macShell: boolean, setWindowFullscreen?: (on: boolean) => Promise<unknown>): FullscreenHost {
  const doc = win.document;
  const keyboard = (): KeyboardLock | undefined => (win.navigator as Navigator & { keyboard?: KeyboardLock }).keyboard;
  return {
    macShell,
    documentFullscreen: () => doc.fullscreenElement !== null,
    enterDocumentFullscreen: async () => {
      await doc.documentElement.requestFullscreen?.();
    },
    exitDocumentFullscreen: async () => {
      await doc.exitFullscreen?.();
    },
    lockKeyboard: async () => {
      await keyboard()?.lock?.();
    },
    unlockKeyboard: () => keyboard()?.unlock?.(),
    setWindowFullscreen,
  };
}

const ignore = (): void => {};

/** The shell asks whether a pop-out is full screen this long after a resize. */
export const FULLSCREEN_CHECK_MS = 250;
/** Answers within this long of our own change are stale. */
export const FULLSCREEN_SETTLE_MS = 1_500;

/** The desktop shell's pop-out window calls, by label. */
export interface PopoutFullscreenShell {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
}

/**
 * A pop-out window's full-screen flag. Turning it on requests document full screen with the
 * keyboard lock (when asked) and tells the shell; the shell may also take the window out of full
 * screen (or into it) by itself, which a check after each resize notices.
 */
export class PopoutFullscreen {
  on = false;
  private changedAt = -Infinity;
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly host: FullscreenHost,
    private readonly shell: PopoutFullscreenShell | null,
    private readonly label: string,
    private readonly now: () => number,
    /** The flag changed: the window's root class and its bar follow. */
    private readonly changed: (on: boolean) => void,
    private readonly focus: () => void,
  ) {}

  async set(on: boolean, lockKeys = true): Promise<void> {
    this.flag(on);
    this.changedAt = this.now();
    if (!this.host.macShell) {
      if (on) {
        if (!this.host.documentFullscreen()) await this.host.enterDocumentFullscreen().catch(ignore);
        if (lockKeys) await this.host.lockKeyboard().catch(ignore);
      } else {
        this.host.unlockKeyboard();
        if (this.host.documentFullscreen()) await this.host.exitDocumentFullscreen().catch(ignore);
      }
    }
    await this.shell?.invoke("popout_set_fullscreen", { label: this.label, on }).catch(ignore);
    this.changedAt = this.now();
    this.focus();
  }

  /** Document full screen ended by other means while the flag is set. */
  documentLeft(): void {
    if (this.on && !this.host.macShell && !this.host.documentFullscreen()) void this.set(false);
  }

  /** After a resize, the shell is asked (desktop only) whether the window is still, or now, full screen. */
  resized(): void {
    const shell = this.shell;
    if (!shell) return;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      shell
        .invoke("popout_fullscreen", { label: this.label })
        .then((answer) => {
          if (typeof answer !== "boolean" || answer === this.on || this.now() - this.changedAt < FULLSCREEN_SETTLE_MS) return;
          if (answer) this.flag(true);
          else void this.set(false);
        })
        .catch(ignore);
    }, FULLSCREEN_CHECK_MS);
  }

  dispose(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  private flag(on: boolean): void {
    if (on === this.on) return;
    this.on = on;
    this.changed(on);
  }
}
