// Placement of the popover under a menu button: it never runs past the bottom
// of the window (12 px kept, at least 64 px high) and shifts sideways to keep
// 8 px from both window edges.

export const POPOVER_BOTTOM_PX = 12;
export const POPOVER_MIN_HEIGHT_PX = 64;
export const POPOVER_EDGE_PX = 8;

export type PopoverRect = { left: number; top: number; width: number };

/** The popover's maximum height and how far to move it sideways from where it sits. */
export function popoverPlacement(menu: PopoverRect, shifted: number, win: { width: number; height: number }): { maxHeight: number; shift: number } {
  const maxHeight = Math.max(POPOVER_MIN_HEIGHT_PX, win.height - menu.top - POPOVER_BOTTOM_PX);
  // Where it would sit without the current shift.
  const left = menu.left - shifted;
  let shift = 0;
  if (left + menu.width > win.width - POPOVER_EDGE_PX) shift = win.width - POPOVER_EDGE_PX - (left + menu.width);
  if (left + shift < POPOVER_EDGE_PX) shift = POPOVER_EDGE_PX - left;
  return { maxHeight, shift };
}
