import { describe, expect, it } from "vitest";
import { popoutFeatures, popoutLabel } from "./popout-window";

describe("pop-out windows", () => {
  it("labels each window uniquely, marking application windows", () => {
    const a = popoutLabel(false, 1_700_000_000_000);
    const b = popoutLabel(true, 1_700_000_000_000);
    expect(a).toMatch(/^popout-[0-9a-z]+-[0-9a-z]+$/);
    expect(b).toMatch(/^popout-app-[0-9a-z]+-[0-9a-z]+$/);
    expect(a.split("-")[1]).toBe((1_700_000_000_000).toString(36));
    expect(a.split("-").at(-1)).not.toBe(b.split("-").at(-1));
  });

  it("sizes a browser pop-up at 0.8 of the main window, and an application window to fit the screen", () => {
    const main = { outerWidth: 1000, outerHeight: 800, dpr: 2, availWidth: 1920, availHeight: 1080 };
    expect(popoutFeatures(true, main, null)).toBe("popup");
    expect(popoutFeatures(false, main, null)).toBe("popup,width=800,height=640");
    // 1 / dpr wins for a small window; a huge one is held to 0.9 x 0.85 of the screen; never below 260 x 160.
    expect(popoutFeatures(true, main, { width: 800, height: 600 })).toBe("popup,width=400,height=300");
    expect(popoutFeatures(true, { ...main, dpr: 1 }, { width: 4000, height: 1000 })).toBe("popup,width=1728,height=432");
    expect(popoutFeatures(true, main, { width: 100, height: 100 })).toBe("popup,width=260,height=160");
  });
});
