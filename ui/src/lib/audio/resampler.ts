// Mono downmix and linear resampling to 48 kHz, cut into 960-sample frames.
// Used by the microphone worklet on the audio rendering thread.

export const OUT_RATE = 48_000;
export const FRAME = 960;

export class MonoResampler {
  private readonly step: number;
  private pos = 1;
  private prev = 0;
  private frame = new Float32Array(FRAME);
  private filled = 0;

  constructor(
    inputRate: number,
    private readonly emit: (frame: Float32Array) => void,
  ) {
    this.step = inputRate / OUT_RATE;
  }

  restart(): void {
    this.frame = new Float32Array(FRAME);
    this.filled = 0;
  }

  push(channels: Float32Array[]): void {
    const n = channels[0].length;
    for (let i = 0; i < n; i++) {
      let cur = 0;
      for (const c of channels) cur += c[i];
      cur /= channels.length;
      while (this.pos <= 1) {
        this.frame[this.filled++] = this.prev + (cur - this.prev) * this.pos;
        if (this.filled === FRAME) {
          this.emit(this.frame);
          this.frame = new Float32Array(FRAME);
          this.filled = 0;
        }
        this.pos += this.step;
      }
      this.pos -= 1;
      this.prev = cur;
    }
  }
}
