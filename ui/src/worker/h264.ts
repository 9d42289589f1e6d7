// H.264 access units as the host sends them (Annex-B, start codes) and the
// length-prefixed form with a decoder configuration record that decoders
// without Annex-B input take.

const NAL_SPS = 7;
const NAL_PPS = 8;
const NAL_AUD = 9;

/** The NAL units of an Annex-B access unit, trailing zero bytes removed. */
export function splitAnnexB(data: Uint8Array): Uint8Array[] {
  const units: Uint8Array[] = [];
  let start = -1;
  const push = (end: number) => {
    if (start < 0) return;
    while (end > start && data[end - 1] === 0) end--;
    if (end > start) units.push(data.subarray(start, end));
  };
  for (let i = 0; i + 2 < data.length; i++) {
    if (data[i] === 0 && data[i + 1] === 0 && data[i + 2] === 1) {
      push(i);
      start = i + 3;
      i += 2;
    }
  }
  push(data.length);
  return units;
}

/** "avc1.PPCCLL" from the first sequence parameter set, "avc1.640033" without one. */
export function h264CodecString(data: Uint8Array): string {
  for (let i = 0; i + 3 < data.length; i++) {
    if (data[i] === 0 && data[i + 1] === 0 && data[i + 2] === 1 && (data[i + 3] & 31) === NAL_SPS) {
      const sps = splitAnnexB(data.subarray(i)).at(0);
      if (!sps || sps.length < 4) return "avc1.640033";
      const hex = (b: number) => b.toString(16).padStart(2, "0");
      return `avc1.${hex(sps[1])}${hex(sps[2])}${hex(sps[3])}`;
    }
  }
  return "avc1.640033";
}

export type AvcAccessUnit = {
  data: Uint8Array;
  sps: Uint8Array | null;
  pps: Uint8Array | null;
};

/** Rewrites an access unit as [u32 BE length][unit] without SPS, PPS and AUD units. */
export function toLengthPrefixed(data: Uint8Array): AvcAccessUnit {
  let sps: Uint8Array | null = null;
  let pps: Uint8Array | null = null;
  const kept: Uint8Array[] = [];
  for (const u of splitAnnexB(data)) {
    const type = u[0] & 31;
    if (type === NAL_SPS) sps ??= u;
    else if (type === NAL_PPS) pps ??= u;
    if (type !== NAL_SPS && type !== NAL_PPS && type !== NAL_AUD) kept.push(u);
  }
  const out = new Uint8Array(kept.reduce((n, u) => n + 4 + u.length, 0));
  const view = new DataView(out.buffer);
  let at = 0;
  for (const u of kept) {
    view.setUint32(at, u.length);
    out.set(u, at + 4);
    at += 4 + u.length;
  }
  return { data: out, sps, pps };
}

/** The AVC decoder configuration record for one SPS and one PPS. */
export function avcDecoderConfig(sps: Uint8Array, pps: Uint8Array): Uint8Array {
  const out = new Uint8Array(11 + sps.length + pps.length);
  out.set([1, sps[1] ?? 0, sps[2] ?? 0, sps[3] ?? 0, 255, 225, sps.length >> 8, sps.length & 255]);
  out.set(sps, 8);
  let at = 8 + sps.length;
  out.set([1, pps.length >> 8, pps.length & 255], at);
  out.set(pps, at + 3);
  return out;
}

export const CODEC_STRINGS = {
  h265: "hvc1.1.6.L153.B0",
  av1: "av01.0.13M.08",
} as const;
