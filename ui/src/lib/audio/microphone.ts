// A session's microphone on the page: capture with echo cancellation, noise
// suppression and gain control into the "corvane-mic" worklet on an audio
// context of its own; frames go to the console worker over a port.

import micWorkletUrl from "../../worklets/mic.ts?worker&url";

export type MicError = "unsupported" | "denied" | "noDevice" | "failed";

export class Microphone {
  private generation = 0;
  private node: AudioWorkletNode | null = null;
  private ctx: AudioContext | null = null;
  private stream: MediaStream | null = null;
  onEnded: ((reason: string) => void) | null = null;

  constructor(private readonly handPort: (port: MessagePort | null) => void) {}

  get running(): boolean {
    return this.node !== null;
  }

  async start(): Promise<void> {
    const g = ++this.generation;
    if (!navigator.mediaDevices?.getUserMedia || typeof AudioWorkletNode === "undefined" || typeof AudioContext === "undefined") {
      throw "unsupported" as MicError;
    }
    let stream: MediaStream;
    try {
      stream = await navigator.mediaDevices.getUserMedia({
        audio: { echoCancellation: true, noiseSuppression: true, autoGainControl: true, channelCount: 1 },
      });
    } catch (e) {
      const name = (e as { name?: string })?.name;
      throw (name === "NotAllowedError" || name === "SecurityError"
        ? "denied"
        : name === "NotFoundError" || name === "OverconstrainedError"
          ? "noDevice"
          : "failed") as MicError;
    }
    if (g !== this.generation) {
      stream.getTracks().forEach((t) => t.stop());
      return;
    }
    const ctx = new AudioContext({ latencyHint: "interactive" });
    try {
      await ctx.audioWorklet.addModule(micWorkletUrl);
      if (g !== this.generation) throw new Error("stopped");
      const node = new AudioWorkletNode(ctx, "corvane-mic", { numberOfInputs: 1, numberOfOutputs: 1, outputChannelCount: [1] });
      ctx.createMediaStreamSource(stream).connect(node);
      node.connect(ctx.destination);
      const channel = new MessageChannel();
      node.port.postMessage({ port: channel.port1 }, [channel.port1]);
      node.port.onmessage = (e: MessageEvent<{ type?: string }>) => {
        if (e.data?.type === "unsupported") this.end("unsupported");
      };
      this.handPort(channel.port2);
      await ctx.resume();
      this.node = node;
      this.ctx = ctx;
      this.stream = stream;
      stream.getAudioTracks()[0]?.addEventListener("ended", () => this.end("noDevice"));
    } catch (e) {
      stream.getTracks().forEach((t) => t.stop());
      void ctx.close().catch(() => {});
      if (g !== this.generation) return;
      console.warn("can't start the microphone", e);
      throw "failed" as MicError;
    }
  }

  private end(reason: MicError): void {
    this.stop();
    this.onEnded?.(reason);
  }

  stop(): void {
    this.generation++;
    if (this.node) {
      this.handPort(null);
      this.node.port.postMessage({ port: null });
      this.node.disconnect();
      this.node = null;
    }
    void this.ctx?.close().catch(() => {});
    this.ctx = null;
    this.stream?.getTracks().forEach((t) => t.stop());
    this.stream = null;
  }
}
