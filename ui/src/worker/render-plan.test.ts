import { describe, expect, it } from "vitest";
import { planOutput } from "./render-plan";

describe("planOutput", () => {
  it.each([
    ["medium, area 1990x1119 (scale 1.036): sharpened at picture size", { w: 1990, h: 1119 }, "medium", { w: 1920, h: 1080, enhance: true }],
    ["medium, area 2560x1440: upscaled", { w: 2560, h: 1440 }, "medium", { w: 2560, h: 1440, enhance: true }],
    ["medium, area 1280x720: browser scaling", { w: 1280, h: 720 }, "medium", { w: 1920, h: 1080, enhance: false }],
    ["off", { w: 2560, h: 1440 }, "off", { w: 1920, h: 1080, enhance: false }],
    ["no area: sharpening only", null, "low", { w: 1920, h: 1080, enhance: true }],
  ] as const)("%s", (_n, area, level, want) => {
    expect(planOutput(1920, 1080, area, level)).toEqual(want);
  });
});
