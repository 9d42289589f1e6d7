// The layout of an Opus packet (RFC 6716, section 3): how many 48 kHz
// samples it decodes to, or null when it breaks the format's rules, which
// libopus refuses as an invalid packet. Checked before a packet reaches a
// decoder, so that a host's junk is a lost packet and never reaches the
// WebAssembly build with bytes it can't take.

const MAX_FRAME_BYTES = 1275;
const MAX_PACKET_SAMPLES = 5760; // 120 ms

/** Samples of one frame at 48 kHz for the configuration in the TOC byte. */
function frameSamples(toc: number): number {
  const config = toc >> 3;
  if (config < 12) return [480, 960, 1920, 2880][config & 3]; // SILK: 10, 20, 40, 60 ms
  if (config < 16) return config & 1 ? 960 : 480; // hybrid: 10, 20 ms
  return [120, 240, 480, 960][config & 3]; // CELT: 2.5, 5, 10, 20 ms
}

/** A frame length as codes 2 and 3 write it: [length, bytes used], or null past the end. */
function frameLength(data: Uint8Array, at: number): [number, number] | null {
  if (at >= data.length) return null;
  const first = data[at];
  if (first < 252) return [first, 1];
  if (at + 1 >= data.length) return null;
  return [data[at + 1] * 4 + first, 2];
}

export function opusPacketSamples(data: Uint8Array): number | null {
  if (data.length < 1) return null;
  const toc = data[0];
  const per = frameSamples(toc);
  let at = 1;
  let rest = data.length - 1;
  switch (toc & 3) {
    case 0:
      return rest <= MAX_FRAME_BYTES ? per : null;
    case 1:
      return rest % 2 === 0 && rest / 2 <= MAX_FRAME_BYTES ? 2 * per : null;
    case 2: {
      const first = frameLength(data, at);
      if (!first) return null;
      rest -= first[1];
      if (first[0] > rest || first[0] > MAX_FRAME_BYTES || rest - first[0] > MAX_FRAME_BYTES) return null;
      return 2 * per;
    }
    default: {
      if (rest < 1) return null;
      const head = data[at++];
      rest--;
      const count = head & 0x3f;
      if (count === 0 || count * per > MAX_PACKET_SAMPLES) return null;
      if (head & 0x40) {
        // Padding: each 255 adds 254 and another length byte follows.
        for (;;) {
          if (rest < 1) return null;
          const p = data[at++];
          rest--;
          const pad = p === 255 ? 254 : p;
          if (pad > rest) return null;
          rest -= pad;
          if (p !== 255) break;
        }
      }
      if (head & 0x80) {
        // Variable sizes: every frame's length but the last is written.
        for (let i = 0; i < count - 1; i++) {
          const len = frameLength(data, at);
          if (!len) return null;
          at += len[1];
          rest -= len[1];
          if (len[0] > MAX_FRAME_BYTES || len[0] > rest) return null;
          rest -= len[0];
        }
        if (rest < 0 || rest > MAX_FRAME_BYTES) return null;
      } else if (rest % count !== 0 || rest / count > MAX_FRAME_BYTES) return null;
      return count * per;
    }
  }
}
