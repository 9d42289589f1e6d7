import { describe, expect, it } from "vitest";
import { combosFor, formatBitrate, gridColumns, kbpsToSlider, rttClass, sliderToKbps } from "./toolbar";

describe("session toolbar rules", () => {
  it.each([
    [0, 500],
    [25, 1900],
    [50, 7100],
    [75, 27_000],
    [100, 100_000],
  ])("the bit rate slider at %i sends %i kbps", (p, kbps) => {
    expect(sliderToKbps(p)).toBe(kbps);
  });

  it("places a bit rate on the slider and writes it out", () => {
    expect(kbpsToSlider(4000)).toBeCloseTo(39.2, 1);
    expect(formatBitrate(4000)).toBe("4.0 Mbps");
    expect(formatBitrate(27_000)).toBe("27 Mbps");
    expect(formatBitrate(800)).toBe("800 kbps");
  });

  it("offers key combinations by the host's platform, else its system text", () => {
    expect(combosFor(null, "Ubuntu 24.04")[0].label).toBe("combo.super");
    expect(combosFor(null, "")[0].label).toBe("combo.winStart");
    expect(combosFor(null, "Microsoft Windows 11")[0].label).toBe("combo.winStart");
    expect(combosFor(null, "macOS 15")[0].label).toBe("combo.cmdTab");
    expect(combosFor("mac", "Windows")[0].label).toBe("combo.cmdTab");
  });

  it.each([
    [1, 1],
    [2, 2],
    [4, 2],
    [5, 3],
    [9, 3],
    [10, 4],
    [17, 4],
  ])("%i grid tiles sit in %i columns", (tiles, columns) => {
    expect(gridColumns(tiles)).toBe(columns);
  });

  it.each<[number | null, string]>([
    [null, "unknown"],
    [59.9, "good"],
    [60, "ok"],
    [149, "ok"],
    [150, "bad"],
  ])("a round trip of %s ms is %s", (ms, cls) => {
    expect(rttClass(ms)).toBe(cls);
  });
});
