// Puts a decoded picture on a stream's 2D canvas at (0, 0) at its own size,
// in the cheaper of two ways: the browser's drawImage, or copying the
// picture's pixels out as RGBA (the browser converts the colours) and putting
// them on the canvas. Without a GPU, drawImage converts a 1080p picture pixel
// by pixel on the worker's thread in 60 ms or more, holding up the socket and
// its acknowledgements, where the copy takes a few; with a GPU and hardware
// decoding, drawImage only records a command and the copy would read the
// picture back. So both costs are measured as pictures are drawn, as the time
// they hold the worker's thread: drawImage is used until it proves slow, then
// the copy, as long as it stays the cheaper of the two.

export const SLOW_DRAW_MS = 8;
// Draws of one way before its cost counts, after the first, which pays for
// setting the way up and isn't counted.
export const DRAW_SAMPLES = 3;

export interface CopyablePicture {
  readonly displayWidth: number;
  readonly displayHeight: number;
  /** Absent in browsers without it; the copy takes the visible rectangle. */
  readonly visibleRect?: { readonly width: number; readonly height: number } | null;
  copyTo(dest: Uint8ClampedArray<ArrayBuffer>, options: { format: "RGBA"; colorSpace: "srgb" }): Promise<unknown>;
}

export interface PictureTarget {
  /** Draws the picture at (0, 0) at its display size. */
  drawImage(picture: CopyablePicture): void;
  /** Puts w x h RGBA pixels at (0, 0). */
  putPixels(pixels: Uint8ClampedArray<ArrayBuffer>, w: number, h: number): void;
}

/** A smoothed cost in ms, as the decode average is kept. */
class Cost {
  average = 0;
  samples = 0;
  private warm = false;
  add(ms: number): void {
    if (!this.warm) {
      this.warm = true;
      return;
    }
    this.average = this.samples === 0 ? ms : 0.9 * this.average + 0.1 * ms;
    this.samples++;
  }
  get known(): boolean {
    return this.samples >= DRAW_SAMPLES;
  }
}

export class PictureDrawer {
  private copying = false;
  private copyBroken = false;
  private readonly direct = new Cost();
  private readonly copy = new Cost();
  // Number of the newest draw asked for: a copy that finishes after a newer
  // draw began is not put on the canvas.
  private newest = 0;
  private spare: Uint8ClampedArray<ArrayBuffer> | null = null;

  constructor(
    private readonly target: PictureTarget,
    private readonly now: () => number,
  ) {}

  get way(): "draw" | "copy" {
    return this.copying ? "copy" : "draw";
  }

  draw(picture: CopyablePicture): void {
    const n = ++this.newest;
    const w = picture.displayWidth;
    const h = picture.displayHeight;
    const visible = picture.visibleRect;
    if (this.copying && (!visible || (visible.width === w && visible.height === h))) {
      this.copyOut(picture, n, w, h);
      return;
    }
    const began = this.now();
    this.target.drawImage(picture);
    this.direct.add(this.now() - began);
    if (
      !this.copyBroken &&
      this.direct.known &&
      this.direct.average > SLOW_DRAW_MS &&
      (!this.copy.known || this.copy.average < this.direct.average)
    ) {
      this.copying = true;
    }
  }

  /** The canvas was drawn some other way: a copy still running is not put. */
  supersede(): void {
    this.newest++;
  }

  private copyOut(picture: CopyablePicture, n: number, w: number, h: number): void {
    const size = w * h * 4;
    const pixels = this.spare?.length === size ? this.spare : new Uint8ClampedArray(size);
    this.spare = null;
    const began = this.now();
    const copied = picture.copyTo(pixels, { format: "RGBA", colorSpace: "srgb" });
    const held = this.now() - began;
    copied.then(
      () => {
        this.spare = pixels;
        if (n !== this.newest) return;
        const putAt = this.now();
        this.target.putPixels(pixels, w, h);
        this.copy.add(held + this.now() - putAt);
        if (this.copy.known && this.copy.average > this.direct.average) this.copying = false;
      },
      (e: unknown) => {
        // A replaced picture may be closed before its copy ran; only the
        // newest one's failure says the copy doesn't work here.
        if (n !== this.newest) return;
        console.warn("can't copy the picture's pixels, drawing it directly", e);
        this.copyBroken = true;
        this.copying = false;
        try {
          this.target.drawImage(picture);
        } catch {
          // closed meanwhile: the next picture is drawn directly
        }
      },
    );
  }
}
