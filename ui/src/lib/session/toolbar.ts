// The rules behind the session toolbar's quality panel and keys menu: the
// bit rate slider's scale, how a bit rate reads, and the key combinations
// offered for each kind of host.

/** The slider runs 0..100 over 500 kbps..100 Mbps on a logarithmic scale. */
const MIN_KBPS = 500;
const RANGE = 200;

/** A slider position as kbps: to the nearest 1000 from 10,000 up, to the nearest 100 below. */
export function sliderToKbps(p: number): number {
  const v = MIN_KBPS * RANGE ** (p / 100);
  return v >= 10_000 ? Math.round(v / 1000) * 1000 : Math.round(v / 100) * 100;
}

export function kbpsToSlider(kbps: number): number {
  return (100 * Math.log(Math.max(MIN_KBPS, kbps) / MIN_KBPS)) / Math.log(RANGE);
}

/** "4.0 Mbps", "27 Mbps", "800 kbps". */
export function formatBitrate(kbps: number): string {
  if (kbps >= 10_000) return `${Math.round(kbps / 1000)} Mbps`;
  if (kbps >= 1000) return `${(kbps / 1000).toFixed(1)} Mbps`;
  return `${Math.round(kbps)} kbps`;
}

export const RESOLUTIONS: Array<[number, string]> = [
  [720, "720p"],
  [1080, "1080p"],
  [1440, "1440p"],
  [2160, "4K"],
  [0, "quality.native"],
];
export const FRAME_RATES = [15, 24, 30, 60, 90, 120];

export type Combo = { label: string; keys: string[] };

const WINDOWS: Combo[] = [
  { label: "combo.winStart", keys: ["MetaLeft"] },
  { label: "combo.altTab", keys: ["AltLeft", "Tab"] },
  { label: "combo.winD", keys: ["MetaLeft", "KeyD"] },
  { label: "combo.winE", keys: ["MetaLeft", "KeyE"] },
  { label: "combo.winR", keys: ["MetaLeft", "KeyR"] },
  { label: "combo.taskManager", keys: ["ControlLeft", "ShiftLeft", "Escape"] },
  { label: "combo.altF4", keys: ["AltLeft", "F4"] },
  { label: "combo.printScreen", keys: ["PrintScreen"] },
];
const LINUX: Combo[] = [
  { label: "combo.super", keys: ["MetaLeft"] },
  { label: "combo.altTab", keys: ["AltLeft", "Tab"] },
  { label: "combo.superD", keys: ["MetaLeft", "KeyD"] },
  { label: "combo.terminal", keys: ["ControlLeft", "AltLeft", "KeyT"] },
  { label: "combo.altF2", keys: ["AltLeft", "F2"] },
  { label: "combo.superL", keys: ["MetaLeft", "KeyL"] },
  { label: "combo.altF4", keys: ["AltLeft", "F4"] },
  { label: "combo.printScreen", keys: ["PrintScreen"] },
];
const MAC: Combo[] = [
  { label: "combo.cmdTab", keys: ["MetaLeft", "Tab"] },
  { label: "combo.spotlight", keys: ["MetaLeft", "Space"] },
  { label: "combo.missionControl", keys: ["ControlLeft", "ArrowUp"] },
  { label: "combo.forceQuit", keys: ["MetaLeft", "AltLeft", "Escape"] },
  { label: "combo.cmdQ", keys: ["MetaLeft", "KeyQ"] },
  { label: "combo.lockMac", keys: ["ControlLeft", "MetaLeft", "KeyQ"] },
  { label: "combo.screenshotMac", keys: ["MetaLeft", "ShiftLeft", "Digit5"] },
];

/** The key combinations for a host: by its platform, else by its system text. */
export function combosFor(platform: string | null, systemText: string | null): Combo[] {
  if (platform === "mac") return MAC;
  if (platform === "linux") return LINUX;
  if (platform === "windows") return WINDOWS;
  const os = (systemText ?? "").trim().toLowerCase();
  if (os === "" || os.includes("windows")) return WINDOWS;
  if (os.startsWith("macos")) return MAC;
  return LINUX;
}

/** Columns of the grid of sessions for a number of tiles (the sessions and the add tile). */
export function gridColumns(tiles: number): number {
  if (tiles <= 1) return 1;
  if (tiles <= 4) return 2;
  if (tiles <= 9) return 3;
  return 4;
}

/** The round trip's class in the toolbar. */
export function rttClass(ms: number | null): "good" | "ok" | "bad" | "unknown" {
  if (ms === null) return "unknown";
  return ms < 60 ? "good" : ms < 150 ? "ok" : "bad";
}
