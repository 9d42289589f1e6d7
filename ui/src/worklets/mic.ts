// Microphone worklet processor "corvane-mic": mono downmix and linear
// resampling to 48 kHz in 960-sample (20 ms) frames, posted to the console
// worker over the port the page gives it.

declare const sampleRate: number;
declare class AudioWorkletProcessor {
  readonly port: MessagePort;
}
declare function registerProcessor(name: string, ctor: unknown): void;

import { MonoResampler } from "../lib/audio/resampler";

class MicProcessor extends AudioWorkletProcessor {
  private target: MessagePort | null = null;
  private readonly resampler = new MonoResampler(sampleRate, (frame) => {
    this.target?.postMessage(frame, [frame.buffer]);
  });

  constructor() {
    super();
    this.port.onmessage = (e: MessageEvent<{ port?: MessagePort | null }>) => {
      this.target = e.data?.port ?? null;
      this.resampler.restart();
    };
  }

  process(inputs: Float32Array[][]): boolean {
    const input = inputs[0];
    if (this.target && input && input.length > 0) this.resampler.push(input);
    return true;
  }
}

registerProcessor("corvane-mic", MicProcessor);
