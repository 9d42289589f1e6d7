import { describe, expect, it } from "vitest";
import { writeMediaHeader } from "../console/protocol";
import { CursorSlots, cursorLook, cursorScale, parseCursorPacket, scaledCursor } from "./cursor";

function packet(flags: number, slot: number, shape?: { w: number; h: number; hx: number; hy: number }, short = 0): Uint8Array {
  const px = shape ? shape.w * shape.h * 4 - short : 0;
  const pkt = new Uint8Array(24 + px);
  writeMediaHeader(pkt, { kind: 2, flags, codec: slot, seq: 1, width: shape?.w ?? 0, height: shape?.h ?? 0, captureUs: 0 });
  if (shape) {
    const v = new DataView(pkt.buffer);
    v.setUint16(12, shape.hx, true);
    v.setUint16(14, shape.hy, true);
  }
  return pkt;
}

describe("host cursor", () => {
  it("keeps shapes per slot; the cached flag for an empty slot keeps the current shape", () => {
    const slots = new CursorSlots();
    slots.take(parseCursorPacket(packet(1 | 2, 3, { w: 4, h: 4, hx: 1, hy: 2 }))!);
    expect(slots.current).toMatchObject({ w: 4, h: 4, hx: 1, hy: 2 });
    slots.take(parseCursorPacket(packet(1 | 2, 5, { w: 8, h: 8, hx: 0, hy: 0 }))!);
    slots.take(parseCursorPacket(packet(1 | 4, 3))!);
    expect(slots.current?.w).toBe(4);
    slots.take(parseCursorPacket(packet(4, 9))!);
    expect(slots.current?.w).toBe(4);
    expect(slots.visible).toBe(false);
    // A shape whose pixels are cut short isn't taken.
    expect(parseCursorPacket(packet(1 | 2, 1, { w: 4, h: 4, hx: 0, hy: 0 }, 1))?.shape).toBeNull();
  });

  it("draws a 256 x 256 shape at most 128 x 128 with the hotspot inside", () => {
    const r = cursorScale(1, 256, 256);
    expect(scaledCursor({ w: 256, h: 256, hx: 255, hy: 255 }, r)).toEqual({ w: 128, h: 128, hx: 127, hy: 127 });
    expect(cursorScale(0.1, 32, 32)).toBe(0.35);
    expect(cursorScale(3, 32, 32)).toBe(2);
  });

  it.each([
    [{ viewOnly: true }, "default"],
    [{ extensionOn: true }, "none"],
    [{ gameMode: true, relative: true }, "none"],
    [{ hostHidden: true }, "default"],
    [{ inFrame: true, localCursor: false }, "none"],
    [{ hasShape: false }, "default"],
    [{}, "image"],
  ])("%j shows %s", (fields, look) => {
    const base = { viewOnly: false, extensionOn: false, gameMode: false, hostHidden: false, relative: false, inFrame: false, localCursor: true, hasShape: true };
    expect(cursorLook({ ...base, ...fields })).toBe(look);
  });
});
