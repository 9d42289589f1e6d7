// The host's cursor on the page: cursor packets (a media header of kind 2,
// then RGBA pixels when a shape is sent) kept per slot, and how the shape
// becomes the local CSS cursor at the picture's scale.

import { MEDIA_HEADER_LEN } from "../console/protocol";

export type CursorShape = { w: number; h: number; hx: number; hy: number; rgba: Uint8Array };
export type CursorPacket = { visible: boolean; inFrame: boolean; cached: boolean; slot: number; shape: CursorShape | null };

const VISIBLE = 1;
const SHAPE = 2;
const CACHED = 4;
const IN_FRAME = 8;
/** A cursor image is at most this many pixels on its long side. */
export const CURSOR_MAX_PX = 128;
export const CURSOR_MIN_SCALE = 0.35;
export const CURSOR_MAX_SCALE = 2;

/** Reads a cursor packet; a shape only when its size is above 0 and all its pixels are there. */
export function parseCursorPacket(pkt: Uint8Array): CursorPacket | null {
  if (pkt.byteLength < MEDIA_HEADER_LEN || pkt[3] < MEDIA_HEADER_LEN || pkt[3] > pkt.byteLength) return null;
  const flags = pkt[1];
  const view = new DataView(pkt.buffer, pkt.byteOffset, pkt.byteLength);
  let shape: CursorShape | null = null;
  if (flags & SHAPE) {
    const w = view.getUint16(8, true);
    const h = view.getUint16(10, true);
    const at = pkt[3];
    if (w > 0 && h > 0 && pkt.byteLength - at >= w * h * 4) {
      shape = { w, h, hx: view.getUint16(12, true), hy: view.getUint16(14, true), rgba: pkt.slice(at, at + w * h * 4) };
    }
  }
  return { visible: (flags & VISIBLE) !== 0, inFrame: (flags & IN_FRAME) !== 0, cached: (flags & CACHED) !== 0, slot: pkt[2], shape };
}

/** The shapes the host sent, by slot, and the one in use. */
export class CursorSlots {
  private readonly slots = new Map<number, CursorShape>();
  current: CursorShape | null = null;
  visible = true;
  inFrame = false;

  take(p: CursorPacket): void {
    this.visible = p.visible;
    this.inFrame = p.inFrame;
    if (p.shape) {
      this.slots.set(p.slot, p.shape);
      this.current = p.shape;
    } else if (p.cached) this.current = this.slots.get(p.slot) ?? this.current;
  }

  clear(): void {
    this.slots.clear();
    this.current = null;
    this.visible = true;
    this.inFrame = false;
  }
}

/** The scale a shape is drawn at: the picture's scale within 0.35..2, and at most 128 pixels long. */
export function cursorScale(streamScale: number, w: number, h: number): number {
  return Math.min(Math.max(streamScale, CURSOR_MIN_SCALE), CURSOR_MAX_SCALE, CURSOR_MAX_PX / Math.max(w, h));
}

/** The image size and hotspot of a shape drawn at scale r; the hotspot stays inside the image. */
export function scaledCursor(shape: Pick<CursorShape, "w" | "h" | "hx" | "hy">, r: number): { w: number; h: number; hx: number; hy: number } {
  const w = Math.max(1, Math.round(shape.w * r));
  const h = Math.max(1, Math.round(shape.h * r));
  return { w, h, hx: Math.min(w - 1, Math.round(shape.hx * r)), hy: Math.min(h - 1, Math.round(shape.hy * r)) };
}

export type CursorLook = "default" | "none" | "image";

/** Which local cursor a screen shows. */
export function cursorLook(p: {
  viewOnly: boolean;
  extensionOn: boolean;
  gameMode: boolean;
  hostHidden: boolean;
  relative: boolean;
  inFrame: boolean;
  localCursor: boolean;
  hasShape: boolean;
}): CursorLook {
  if (p.viewOnly) return "default";
  if (p.extensionOn) return "none";
  if (p.gameMode || p.hostHidden || p.relative) return p.relative ? "none" : "default";
  if (p.inFrame && !p.localCursor) return "none";
  if (!p.hasShape) return "default";
  return "image";
}
