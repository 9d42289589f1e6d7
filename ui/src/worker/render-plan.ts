import type { Area, EnhanceLevel } from "../lib/console/protocol";

export type RenderPlan = { w: number; h: number; enhance: boolean };

/** Output size of a w x h picture in a drawing area at an enhancement level. */
export function planOutput(w: number, h: number, area: Area, level: EnhanceLevel): RenderPlan {
  if (level === "off" || w <= 0 || h <= 0) return { w, h, enhance: false };
  if (!area) return { w, h, enhance: true };
  const s = Math.min(area.w / w, area.h / h);
  let tw: number;
  let th: number;
  if (s >= 1 && s < 1.04) {
    tw = w;
    th = h;
  } else {
    tw = Math.max(1, Math.floor(w * s));
    th = Math.max(1, Math.floor(h * s));
  }
  if (tw < w || th < h) return { w, h, enhance: false };
  return { w: tw, h: th, enhance: true };
}

export const SHARPEN_PEAK: Record<Exclude<EnhanceLevel, "off">, number> = {
  low: -0.06,
  medium: -0.1,
  high: -0.14,
};
