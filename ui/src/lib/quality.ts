// Quality presets, the codecs this page decodes and which one a session uses,
// and how problems and session states become text.

import { isProblem, type Codec, type Problem } from "./console/protocol";

export type QualitySettings = {
  fps: number;
  bitrateKbps: number;
  maxShort: number;
  adaptive: boolean;
  codec: Codec;
  drawCursor?: boolean;
};

export const PRESETS = {
  saver: { fps: 24, bitrateKbps: 1200, maxShort: 720 },
  balanced: { fps: 30, bitrateKbps: 4000, maxShort: 1080 },
  smooth: { fps: 60, bitrateKbps: 8000, maxShort: 1080 },
  hd: { fps: 60, bitrateKbps: 16000, maxShort: 1440 },
  native: { fps: 60, bitrateKbps: 30000, maxShort: 0 },
} as const;
export type PresetId = keyof typeof PRESETS;
export const PRESET_IDS = Object.keys(PRESETS) as PresetId[];
export const DEFAULT_PRESET: PresetId = "balanced";

export const CODEC_NAMES: Record<Codec, string> = { h264: "H.264", h265: "H.265 / HEVC", av1: "AV1" };
export const CODEC_PREFERENCE: Codec[] = ["av1", "h265", "h264"];
const PROBE_STRINGS: Record<Codec, string> = { h264: "avc1.640033", h265: "hvc1.1.6.L153.B0", av1: "av01.0.13M.08" };

export function presetSettings(id: string, codec: Codec): QualitySettings {
  const p = PRESETS[(id in PRESETS ? id : DEFAULT_PRESET) as PresetId];
  return { ...p, adaptive: true, codec };
}

export function presetOf(s: Pick<QualitySettings, "fps" | "bitrateKbps" | "maxShort">): PresetId | null {
  for (const id of PRESET_IDS) {
    const p = PRESETS[id];
    if (p.fps === s.fps && p.bitrateKbps === s.bitrateKbps && p.maxShort === s.maxShort) return id;
  }
  return null;
}

export function codecUsable(codec: Codec, decoders: readonly Codec[], hostCodecs: readonly string[] | null): boolean {
  if (codec === "h264") return true;
  return decoders.includes(codec) && (hostCodecs === null || hostCodecs.includes(codec));
}

export function chooseCodec(decoders: readonly Codec[], hostCodecs: readonly string[] | null = null): Codec {
  return CODEC_PREFERENCE.find((c) => codecUsable(c, decoders, hostCodecs)) ?? "h264";
}

let probed: Promise<Codec[]> | null = null;

/** The codecs this page decodes, asked once; H.264 is always assumed. */
export function probeDecoders(): Promise<Codec[]> {
  probed ??= (async () => {
    const found: Codec[] = [];
    for (const codec of ["h264", "h265", "av1"] as Codec[]) {
      try {
        const r = await VideoDecoder.isConfigSupported({
          codec: PROBE_STRINGS[codec],
          codedWidth: 1920,
          codedHeight: 1080,
          optimizeForLatency: true,
          hardwareAcceleration: codec === "h264" ? "no-preference" : "prefer-hardware",
        });
        if (r.supported) found.push(codec);
      } catch {
        // a failing question counts as unsupported
      }
    }
    if (!found.includes("h264")) found.unshift("h264");
    return found;
  })();
  return probed;
}

export function toProblem(error: unknown): Problem {
  if (isProblem(error)) return error;
  if (error instanceof Error) return { kind: "failed", detail: error.message };
  return { kind: "failed", detail: String(error) };
}
