import { describe, expect, it } from "vitest";
import { popoverPlacement } from "./popover";

describe("popover placement", () => {
  const win = { width: 1000, height: 700 };
  it.each([
    ["room everywhere", { left: 100, top: 50, width: 300 }, 0, { maxHeight: 638, shift: 0 }],
    ["past the right edge", { left: 800, top: 50, width: 300 }, 0, { maxHeight: 638, shift: -108 }],
    ["already shifted, measured again", { left: 692, top: 50, width: 300 }, -108, { maxHeight: 638, shift: -108 }],
    ["past the left edge", { left: 2, top: 50, width: 300 }, 0, { maxHeight: 638, shift: 6 }],
    ["wider than the window", { left: 100, top: 50, width: 1200 }, 0, { maxHeight: 638, shift: -92 }],
    ["low in the window", { left: 100, top: 660, width: 300 }, 0, { maxHeight: 64, shift: 0 }],
  ])("%s", (_name, menu, shifted, want) => {
    expect(popoverPlacement(menu, shifted, win)).toEqual(want);
  });
});
