// A session's sound output on the page: a "corvane-audio" worklet node on the
// page's shared audio context, fed by the console worker through a port that
// never touches the main thread, with its playout clock relayed to the view.

import soundWorkletUrl from "../../worklets/sound.ts?worker&url";
import type { BufferStats } from "./jitter-buffer";

let shared: { ctx: AudioContext; ready: Promise<void> } | null = null;

/**
 * The page's one audio context, made on first use; user input resumes it.
 * "interactive" lets the browser pick an output buffer that holds on a busy
 * machine; the smallest one it allows glitches there.
 */
function sharedContext(): { ctx: AudioContext; ready: Promise<void> } {
  if (shared) return shared;
  let ctx: AudioContext;
  try {
    ctx = new AudioContext({ latencyHint: "interactive", sampleRate: 48_000 });
  } catch {
    ctx = new AudioContext({ latencyHint: "interactive" });
  }
  const resume = () => {
    if (ctx.state === "suspended") void ctx.resume().catch(() => {});
  };
  window.addEventListener("pointerdown", resume, true);
  window.addEventListener("keydown", resume, true);
  resume();
  shared = { ctx, ready: ctx.audioWorklet.addModule(soundWorkletUrl) };
  return shared;
}

export class SoundOutput {
  private enabled = false;
  private generation = 0;
  private node: AudioWorkletNode | null = null;
  stats: BufferStats | null = null;
  onUnsupported: (() => void) | null = null;
  onClock: ((hostUs: number, localMs: number, appliedMs: number) => void) | null = null;
  onStats: ((s: BufferStats) => void) | null = null;

  constructor(private readonly handPort: (port: MessagePort | null) => void) {}

  enable(): void {
    if (this.enabled) return;
    this.enabled = true;
    const g = ++this.generation;
    this.start(g).catch((e) => {
      if (g !== this.generation) return;
      console.warn("can't start audio output", e);
      this.onUnsupported?.();
    });
  }

  disable(): void {
    if (!this.enabled) return;
    this.enabled = false;
    this.generation++;
    if (this.node) {
      this.handPort(null);
      this.node.port.postMessage({ type: "close" });
      this.node.disconnect();
      this.node = null;
    }
    this.stats = null;
  }

  private async start(g: number): Promise<void> {
    const { ctx, ready } = sharedContext();
    await ready;
    if (g !== this.generation) return;
    const node = new AudioWorkletNode(ctx, "corvane-audio", {
      numberOfInputs: 0,
      numberOfOutputs: 1,
      outputChannelCount: [2],
      processorOptions: { inputRate: 48_000 },
    });
    node.port.onmessage = (e: MessageEvent<{ type: string; ctxTime?: number; hostUs?: number; appliedMs?: number } & BufferStats>) => {
      const m = e.data;
      if (m.type === "unsupported") this.onUnsupported?.();
      else if (m.type === "stats") {
        this.stats = m;
        this.onStats?.(m);
      } else if (m.type === "clock") {
        const ts = ctx.getOutputTimestamp();
        if (ts.performanceTime === undefined || ts.contextTime === undefined) return;
        const local = ts.performanceTime + ((m.ctxTime ?? 0) - ts.contextTime) * 1000;
        this.onClock?.(m.hostUs ?? 0, local, m.appliedMs ?? 0);
      }
    };
    node.connect(ctx.destination);
    this.node = node;
    const channel = new MessageChannel();
    node.port.postMessage({ type: "port", port: channel.port1 }, [channel.port1]);
    this.handPort(channel.port2);
  }
}
