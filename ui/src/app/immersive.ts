// Immersive full screen: the session fills the screen, the title bar hides and
// the session toolbar floats at the top edge. The store holds the flag; this
// controller follows it and turns it into document full screen, the keyboard
// lock and the shell's own full-screen window. Main thread only.

import { FULLSCREEN_SETTLE_MS, type FullscreenHost } from "../lib/fullscreen";
import type { AppStore } from "./store";

export { browserFullscreenHost, type FullscreenHost } from "../lib/fullscreen";

const ignore = (): void => {};

export class ImmersiveController {
  private applied = false;
  private lockedView: string | null = null;
  private changedAt = -Infinity;
  private readonly off: () => void;

  constructor(
    private readonly store: AppStore,
    private readonly host: FullscreenHost,
    private readonly now: () => number = () => Date.now(),
  ) {
    this.off = store.subscribe(() => this.follow());
  }

  dispose(): void {
    this.off();
  }

  /** The toolbar's full-screen button. */
  toggle(): void {
    this.store.setImmersive(!this.store.get().immersive);
  }

  /** Document full screen ended by other means (Escape held, the browser's own control). */
  documentFullscreenLeft(): void {
    if (!this.host.macShell && !this.host.documentFullscreen()) this.store.setImmersive(false);
  }

  /**
   * The shell reports, after a resize, that the window is no longer full screen. Reports soon after
   * our own change are stale: the window may still be on its way into full screen.
   */
  windowFullscreenLeft(): void {
    if (this.now() - this.changedAt < FULLSCREEN_SETTLE_MS) return;
    this.store.setImmersive(false);
  }

  private follow(): void {
    const st = this.store.get();
    if (st.immersive !== this.applied) {
      this.applied = st.immersive;
      this.changedAt = this.now();
      if (st.immersive) void this.enter();
      else void this.leave();
    } else if (st.immersive && st.view !== this.lockedView) {
      this.lockedView = st.view;
      this.relock();
    }
  }

  /** The keyboard stays locked unless the shown tab is a view-only session, whose keys go nowhere. */
  private relock(): void {
    const st = this.store.get();
    const shown = st.sessions.find((s) => s.id === st.view);
    if (shown?.mode === "viewOnly") this.host.unlockKeyboard();
    else this.host.lockKeyboard().catch(ignore);
  }

  private async enter(): Promise<void> {
    this.lockedView = this.store.get().view;
    if (!this.host.macShell) {
      if (!this.host.documentFullscreen()) await this.host.enterDocumentFullscreen().catch(ignore);
      if (!this.applied) return;
      this.relock();
    }
    await this.host.setWindowFullscreen?.(true).catch(ignore);
    this.changedAt = this.now();
  }

  private async leave(): Promise<void> {
    this.lockedView = null;
    this.host.unlockKeyboard();
    if (this.host.documentFullscreen()) await this.host.exitDocumentFullscreen().catch(ignore);
    await this.host.setWindowFullscreen?.(false).catch(ignore);
  }
}

/** How close to the top edge (px) the pointer reveals a floating bar. */
export const REVEAL_EDGE_PX = 6;
/** How far (px) around the bar, left, right and below, the pointer may stray before it hides. */
export const REVEAL_MARGIN_PX = 32;
/** Leaving the window through this top band (px) reveals the bar. */
export const REVEAL_LEAVE_PX = 48;

export type BarRect = { left: number; top: number; right: number; bottom: number };
export type PointerAt = { x: number; y: number; buttons: number };

/**
 * Whether a floating bar (the immersive toolbar, a full-screen pop-out's bar) shows after a
 * pointer event: it appears at the top edge with no button held, or on a press there, and
 * hides once the pointer leaves its rectangle widened by the margin; an open menu keeps it.
 */
export function revealAfter(kind: "move" | "down" | "leave", p: PointerAt, revealed: boolean, bar: BarRect | null, menuOpen: boolean): boolean {
  if (menuOpen) return true;
  if (kind === "leave") return revealed || (p.y <= REVEAL_LEAVE_PX && p.buttons === 0);
  if (p.y <= REVEAL_EDGE_PX && (kind === "down" || p.buttons === 0)) return true;
  if (!revealed || kind === "down") return revealed;
  if (!bar) return false;
  // The gap between the window's top edge and the bar counts as the bar's, so the way down from the edge keeps it.
  return p.x >= bar.left - REVEAL_MARGIN_PX && p.x <= bar.right + REVEAL_MARGIN_PX && p.y >= Math.min(0, bar.top) && p.y <= bar.bottom + REVEAL_MARGIN_PX;
}
