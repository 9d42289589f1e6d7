// A bar that floats above a full-screen view and shows when the pointer comes
// to the window's top edge (the immersive toolbar, the bar of a full-screen
// pop-out). The rule itself is `revealAfter`.

import { useEffect, useRef, useState, type RefObject } from "react";
import { revealAfter, type BarRect } from "./immersive";

/** Whether the floating bar shows; always false while `active` is off. `win` is the window the bar lives in. */
export function useFloatingReveal(active: boolean, bar: RefObject<HTMLElement | null>, menuOpen: boolean, win: Window = window): boolean {
  const [revealed, setRevealed] = useState(false);
  const current = useRef(false);
  useEffect(() => {
    const set = (on: boolean) => {
      current.current = on;
      setRevealed(on);
    };
    if (!active) {
      set(false);
      return;
    }
    const rect = (): BarRect | null => {
      const r = bar.current?.getBoundingClientRect();
      return r ? { left: r.left, top: r.top, right: r.right, bottom: r.bottom } : null;
    };
    const update = (kind: "move" | "down" | "leave", e: MouseEvent) => {
      const next = revealAfter(kind, { x: e.clientX, y: e.clientY, buttons: e.buttons }, current.current, rect(), menuOpen);
      if (next !== current.current) set(next);
    };
    const onMove = (e: PointerEvent) => update("move", e);
    const onDown = (e: PointerEvent) => update("down", e);
    // The pointer leaves the window when an "out" event has nowhere to go.
    const onOut = (e: MouseEvent) => {
      if (e.relatedTarget === null) update("leave", e);
    };
    const doc = win.document;
    doc.addEventListener("pointermove", onMove, true);
    doc.addEventListener("pointerdown", onDown, true);
    doc.addEventListener("mouseout", onOut, true);
    if (menuOpen) set(true);
    return () => {
      doc.removeEventListener("pointermove", onMove, true);
      doc.removeEventListener("pointerdown", onDown, true);
      doc.removeEventListener("mouseout", onOut, true);
    };
  }, [active, bar, menuOpen, win]);
  return active && revealed;
}
