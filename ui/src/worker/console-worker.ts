// Entry of the console worker: wires the browser's WebSocket, WebCodecs and
// canvases into `MediaWorker`.

import type { FromWorker, ToWorker } from "../lib/console/protocol";
import { AudioDecodePipe } from "./audio-pipe";
import { EnhancerSlot } from "./enhancer";
import { MicEncoder } from "./mic-encoder";
import { MediaWorker, type SocketLike } from "./media-worker";
import { PictureDrawer } from "./picture-drawer";
import type { DecoderLike, FrameLike, Surface } from "./video";

type Scope = {
  postMessage(msg: FromWorker, transfer?: Transferable[]): void;
  onmessage: ((ev: MessageEvent<ToWorker>) => void) | null;
  navigator: { userAgent: string };
};
const scope = self as unknown as Scope;

// WebKit-based Linux web views take H.264 only in length-prefixed form.
function startsLengthPrefixed(ua: string): boolean {
  return ua.includes("Linux") && ua.includes("AppleWebKit") && !/Chrome|Chromium|Edg\//.test(ua);
}

const enhancer = new EnhancerSlot();
// Diagnostics: how many pictures the GPU step drew, readable from the worker's console.
(self as unknown as { corvaneEnhancer: EnhancerSlot }).corvaneEnhancer = enhancer;

function canvasSurface(canvas: OffscreenCanvas): Surface {
  const ctx = canvas.getContext("2d", { alpha: false, desynchronized: true }) as OffscreenCanvasRenderingContext2D | null;
  const drawer = ctx
    ? new PictureDrawer(
        {
          drawImage: (pic) => ctx.drawImage(pic as unknown as VideoFrame, 0, 0),
          putPixels: (pixels, w, h) => ctx.putImageData(new ImageData(pixels, w, h), 0, 0),
        },
        () => performance.now(),
      )
    : null;
  return {
    get width() {
      return canvas.width;
    },
    get height() {
      return canvas.height;
    },
    resize(w, h) {
      canvas.width = w;
      canvas.height = h;
    },
    draw(frame, plan, level) {
      if (!ctx) return;
      const pic = frame as unknown as VideoFrame;
      if (plan.enhance && level !== "off") {
        const out = enhancer.render(pic, frame.displayWidth, frame.displayHeight, plan.w, plan.h, level);
        if (out) {
          drawer?.supersede();
          ctx.drawImage(out, 0, 0);
          return;
        }
      }
      if (plan.w === frame.displayWidth && plan.h === frame.displayHeight) drawer?.draw(pic);
      else {
        drawer?.supersede();
        ctx.imageSmoothingEnabled = true;
        ctx.imageSmoothingQuality = "high";
        ctx.drawImage(pic, 0, 0, plan.w, plan.h);
      }
    },
  };
}

const worker = new MediaWorker({
  now: () => performance.now(),
  timeOrigin: performance.timeOrigin,
  post: (msg, transfer) => scope.postMessage(msg, transfer ?? []),
  openSocket: (url) => new WebSocket(url) as unknown as SocketLike,
  surface: canvasSurface,
  makeDecoder: (output, error): DecoderLike => {
    const d = new VideoDecoder({ output: (f) => output(f as unknown as FrameLike), error });
    return {
      get state() {
        return d.state;
      },
      get decodeQueueSize() {
        return d.decodeQueueSize;
      },
      configure: (c) => d.configure(c),
      decode: (chunk) => d.decode(new EncodedVideoChunk(chunk)),
      close: () => d.close(),
    };
  },
  audioPipe: () => new AudioDecodePipe(),
  micEncoder: (send) => new MicEncoder(send),
  startsLengthPrefixed: startsLengthPrefixed(scope.navigator.userAgent),
});

scope.onmessage = (ev) => worker.handle(ev.data);
