import { describe, expect, it } from "vitest";
import { chooseCodec, presetOf, presetSettings, toProblem } from "./quality";

describe("quality presets and codecs", () => {
  it.each([
    [{ fps: 30, bitrateKbps: 4000, maxShort: 1080 }, "balanced"],
    [{ fps: 30, bitrateKbps: 5000, maxShort: 1080 }, null],
    [{ fps: 60, bitrateKbps: 30000, maxShort: 0 }, "native"],
  ])("presetOf(%o) is %s", (s, want) => {
    expect(presetOf(s)).toBe(want);
  });

  it("gives balanced for an unknown preset and keeps the codec", () => {
    expect(presetSettings("nope", "av1")).toEqual({ fps: 30, bitrateKbps: 4000, maxShort: 1080, adaptive: true, codec: "av1" });
  });

  it.each([
    [["h264", "av1"], ["h264", "h265"], "h264"],
    [["h264", "av1"], ["h264", "av1"], "av1"],
    [["h264", "h265", "av1"], null, "av1"],
    [["h264"], ["av1"], "h264"],
  ] as const)("decoders %o with host codecs %o choose %s", (dec, host, want) => {
    expect(chooseCodec(dec, host)).toBe(want);
  });

  it("turns thrown values into problems", () => {
    expect(toProblem("boom")).toEqual({ kind: "failed", detail: "boom" });
    expect(toProblem(new Error("bad"))).toEqual({ kind: "failed", detail: "bad" });
    expect(toProblem({ kind: "kicked" })).toEqual({ kind: "kicked" });
  });
});
