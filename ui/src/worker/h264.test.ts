import { describe, expect, it } from "vitest";
import { avcDecoderConfig, h264CodecString, splitAnnexB, toLengthPrefixed } from "./h264";

const SPS = [0x67, 0x64, 0x00, 0x28, 0xac, 0xd9];
const PPS = [0x68, 0xee, 0x3c, 0x80];
const IDR = [0x65, 0x88, 0x84, 0x00, 0x21];
const AUD = [0x09, 0xf0];

describe("H.264 access units", () => {
  it("splits on three- and four-byte start codes, dropping leading bytes and trailing zeros", () => {
    const au = new Uint8Array([0xaa, 0, 0, 0, 1, ...AUD, 0, 0, 1, ...SPS, 0, 0, 0, 0, 1, ...PPS, 0, 0, 1, ...IDR, 0, 0]);
    expect(splitAnnexB(au).map((u) => [...u])).toEqual([AUD, SPS, PPS, IDR.slice(0, 4).concat([0x21])]);
  });

  it("rewrites units as big-endian lengths without SPS, PPS and delimiters", () => {
    const au = new Uint8Array([0, 0, 0, 1, ...AUD, 0, 0, 0, 1, ...SPS, 0, 0, 1, ...PPS, 0, 0, 1, ...IDR]);
    const out = toLengthPrefixed(au);
    expect([...out.data]).toEqual([0, 0, 0, 5, ...IDR]);
    expect([...out.sps!]).toEqual(SPS);
    expect([...out.pps!]).toEqual(PPS);
    expect(toLengthPrefixed(new Uint8Array([0, 0, 1, ...IDR])).sps).toBeNull();
  });

  it("builds the decoder configuration record", () => {
    expect([...avcDecoderConfig(new Uint8Array(SPS), new Uint8Array(PPS))]).toEqual([
      1, 0x64, 0x00, 0x28, 255, 225, 0, SPS.length, ...SPS, 1, 0, PPS.length, ...PPS,
    ]);
  });

  it.each([
    ["profile, constraints and level of the SPS", [0, 0, 1, ...SPS, 0, 0, 1, ...IDR], "avc1.640028"],
    ["an SPS shorter than 4 bytes", [0, 0, 1, 0x67, 0x42, 0, 0, 1, ...IDR], "avc1.640033"],
    ["no SPS", [0, 0, 1, ...IDR], "avc1.640033"],
  ])("codec string from %s", (_name, bytes, want) => {
    expect(h264CodecString(new Uint8Array(bytes))).toBe(want);
  });
});
