import { describe, expect, it, vi } from "vitest";
import { DRAW_SAMPLES, PictureDrawer, SLOW_DRAW_MS, type CopyablePicture } from "./picture-drawer";

/** A canvas whose drawImage and putImageData take a set time on a manual clock. */
class Canvas {
  t = 0;
  drawMs = 1;
  putMs = 1;
  drawn: number[] = [];
  put: Array<{ first: number; w: number; h: number }> = [];
  drawer = new PictureDrawer(
    {
      drawImage: (p) => {
        this.t += this.drawMs;
        this.drawn.push((p as Picture).id);
      },
      putPixels: (px, w, h) => {
        this.t += this.putMs;
        this.put.push({ first: px[0], w, h });
      },
    },
    () => this.t,
  );
}

/** A decoded picture whose copy finishes when the test says so. */
class Picture implements CopyablePicture {
  finish: () => void = () => {};
  fail: (e: unknown) => void = () => {};
  copies = 0;
  visibleRect: { width: number; height: number };
  constructor(
    readonly id: number,
    readonly displayWidth = 4,
    readonly displayHeight = 2,
    visible?: { width: number; height: number },
  ) {
    this.visibleRect = visible ?? { width: displayWidth, height: displayHeight };
  }
  copyTo(dest: Uint8ClampedArray<ArrayBuffer>): Promise<unknown> {
    this.copies++;
    return new Promise((resolve, reject) => {
      this.finish = () => {
        dest[0] = this.id;
        resolve(undefined);
      };
      this.fail = reject;
    });
  }
}

const settle = () => new Promise((r) => setTimeout(r, 0));

// Draws pictures 1..n directly at `ms` each: the first warms up, the rest are measured.
function drawSlowly(c: Canvas, n: number, ms: number): void {
  c.drawMs = ms;
  for (let i = 1; i <= n; i++) c.drawer.draw(new Picture(i));
}

describe("PictureDrawer", () => {
  it.each([
    { drawMs: 1, draws: 20, way: "draw" },
    { drawMs: SLOW_DRAW_MS, draws: 20, way: "draw" },
    { drawMs: 60, draws: DRAW_SAMPLES, way: "draw" }, // the first draw isn't counted
    { drawMs: 60, draws: DRAW_SAMPLES + 1, way: "copy" },
  ])("drawImage at $drawMs ms for $draws pictures: $way", ({ drawMs, draws, way }) => {
    const c = new Canvas();
    drawSlowly(c, draws, drawMs);
    expect(c.drawer.way).toBe(way);
    expect(c.drawn).toHaveLength(draws);
  });

  it("once drawImage proves slow, copies the next picture's pixels and puts them at its size", async () => {
    const c = new Canvas();
    drawSlowly(c, DRAW_SAMPLES + 1, 60);
    const p = new Picture(7, 4, 2);
    c.drawer.draw(p);
    expect(c.drawn).not.toContain(7);
    expect(c.put).toEqual([]);
    p.finish();
    await settle();
    expect(c.put).toEqual([{ first: 7, w: 4, h: 2 }]);
  });

  it("never puts a copy that finishes after a newer picture or another drawing", async () => {
    const c = new Canvas();
    drawSlowly(c, DRAW_SAMPLES + 1, 60);
    const older = new Picture(7);
    const newer = new Picture(8);
    c.drawer.draw(older);
    c.drawer.draw(newer);
    newer.finish();
    older.finish();
    await settle();
    expect(c.put.map((x) => x.first)).toEqual([8]);

    const third = new Picture(9);
    c.drawer.draw(third);
    c.drawer.supersede();
    third.finish();
    await settle();
    expect(c.put.map((x) => x.first)).toEqual([8]);
  });

  it("goes back to drawImage when the copy turns out dearer", async () => {
    const c = new Canvas();
    drawSlowly(c, DRAW_SAMPLES + 1, 20);
    c.putMs = 50;
    for (let i = 0; i <= DRAW_SAMPLES; i++) {
      const p = new Picture(100 + i);
      c.drawer.draw(p);
      p.finish();
      await settle();
    }
    expect(c.drawer.way).toBe("draw");
    c.drawer.draw(new Picture(200));
    expect(c.drawn.at(-1)).toBe(200);
  });

  it("draws a picture whose visible area differs from its display size directly", () => {
    const c = new Canvas();
    drawSlowly(c, DRAW_SAMPLES + 1, 60);
    const p = new Picture(7, 4, 2, { width: 2, height: 2 });
    c.drawer.draw(p);
    expect(p.copies).toBe(0);
    expect(c.drawn.at(-1)).toBe(7);
  });

  it("draws directly for good when copying the newest picture fails; a replaced one's failure changes nothing", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const c = new Canvas();
    drawSlowly(c, DRAW_SAMPLES + 1, 60);
    const replaced = new Picture(7);
    const newest = new Picture(8);
    c.drawer.draw(replaced);
    c.drawer.draw(newest);
    replaced.fail(new Error("closed"));
    await settle();
    expect(c.drawer.way).toBe("copy");

    newest.fail(new Error("can't convert"));
    await settle();
    expect(c.drawn.at(-1)).toBe(8);
    expect(c.drawer.way).toBe("draw");
    expect(warn).toHaveBeenCalledOnce();

    drawSlowly(c, 10, 60);
    expect(c.drawer.way).toBe("draw");
    warn.mockRestore();
  });
});
