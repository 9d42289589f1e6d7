// Messages between the page and the console worker (field "t"), the console
// service's text messages, and the binary frame layouts both sides share.
// Every integer in a binary frame is little-endian.

export type Problem = { kind: string; [field: string]: unknown };

export const CONSOLE_LOST: Problem = { kind: "consoleLost" };

export type ServerStatus =
  | { state: "connecting" }
  | { state: "connected" }
  | { state: "disconnected"; reason: Problem };

export type EnhanceLevel = "off" | "low" | "medium" | "high";
export type Area = { w: number; h: number } | null;

export type SyncStats = { skewMs: number | null; videoDelayMs: number; extraMs: number };

// Page to worker.
export type ToWorker =
  | { t: "open"; url: string }
  | { t: "close"; reason: string }
  | { t: "send"; text: string }
  | { t: "binary"; data: ArrayBuffer }
  | { t: "view"; id: number; canvas: OffscreenCanvas }
  | { t: "bind"; ch: number; id: number }
  | { t: "unbind"; ch: number }
  | { t: "sid"; ch: number; sid: number }
  | { t: "canvas"; id: number; stream: number; canvas: OffscreenCanvas; firstSeq?: number }
  | { t: "drop"; id: number }
  | { t: "sync"; id: number; on: boolean }
  | { t: "audio"; id: number; port: MessagePort | null }
  | { t: "mic"; id: number; port: MessagePort | null }
  | { t: "clock"; id: number; hostUs: number; at: number; appliedMs: number }
  | { t: "keyframe"; id: number }
  | { t: "layout"; id: number; stream: number; area: Area; enhance: EnhanceLevel };

// Worker to page.
export type FromWorker =
  | { t: "open" }
  | { t: "text"; text: string }
  | { t: "closed" }
  | { t: "fileData"; req: number; err: number; data: ArrayBuffer }
  | { t: "cursor"; id: number; pkt: ArrayBuffer }
  | { t: "size"; id: number; stream: number; w: number; h: number; firstSeq?: number }
  | { t: "undecodable"; id: number; codec: string }
  | { t: "recovered"; id: number }
  | { t: "stats"; id: number; decodeMs: number; sync: SyncStats };

// File error names; the position is the number a file-data frame carries.
export const FILE_ERRORS = [
  "notFound",
  "denied",
  "changed",
  "io",
  "tooLarge",
  "expired",
  "invalid",
  "busy",
  "tooMany",
  "closed",
] as const;
export type FileError = (typeof FILE_ERRORS)[number];

export function fileErrorName(thrown: unknown): FileError {
  return (FILE_ERRORS as readonly unknown[]).includes(thrown) ? (thrown as FileError) : "io";
}

export const FILE_DATA_CHANNEL = 0xffffffff;
export const FILE_DATA_OK = 0xffffffff;
export const FILE_DATA_KIND_FROM_PAGE = 3;
export const ACK_KIND = 1;
export const MIC_KIND = 2;

export const MEDIA_HEADER_LEN = 24;
export const MEDIA_VIDEO = 1;
export const MEDIA_CURSOR = 2;
export const MEDIA_AUDIO = 3;

export const CODECS = ["h264", "h265", "av1"] as const;
export type Codec = (typeof CODECS)[number];

// [u8 3][u32 req][u32 err][data]: the page's answer to a "fileRead".
export function encodeFileData(req: number, err: number, data?: Uint8Array): ArrayBuffer {
  const len = data ? data.byteLength : 0;
  const out = new ArrayBuffer(9 + len);
  const view = new DataView(out);
  view.setUint8(0, FILE_DATA_KIND_FROM_PAGE);
  view.setUint32(1, req >>> 0, true);
  view.setUint32(5, err >>> 0, true);
  if (data) new Uint8Array(out, 9).set(data);
  return out;
}

// [u8 1][u32 sid][u32 seq][u8 stream]
export function encodeAck(sid: number, seq: number, stream: number): ArrayBuffer {
  const out = new ArrayBuffer(10);
  const view = new DataView(out);
  view.setUint8(0, ACK_KIND);
  view.setUint32(1, sid >>> 0, true);
  view.setUint32(5, seq >>> 0, true);
  view.setUint8(9, stream & 0xff);
  return out;
}

export type MediaHeader = {
  kind: number;
  flags: number;
  codec: number;
  headerLen: number;
  seq: number;
  width: number;
  height: number;
  stream: number;
  captureUs: number;
};

// Reads the header of a media packet; null when the packet is not media
// (shorter than 24 bytes, or a header length outside 24..packet length).
export function readMediaHeader(pkt: Uint8Array): MediaHeader | null {
  if (pkt.byteLength < MEDIA_HEADER_LEN) return null;
  const headerLen = pkt[3];
  if (headerLen < MEDIA_HEADER_LEN || headerLen > pkt.byteLength) return null;
  const view = new DataView(pkt.buffer, pkt.byteOffset, pkt.byteLength);
  return {
    kind: pkt[0],
    flags: pkt[1],
    codec: pkt[2],
    headerLen,
    seq: view.getUint32(4, true),
    width: view.getUint16(8, true),
    height: view.getUint16(10, true),
    stream: pkt[12],
    captureUs: Number(view.getBigUint64(16, true)),
  };
}

export type MediaHeaderFields = {
  kind: number;
  flags?: number;
  codec?: number;
  seq: number;
  width?: number;
  height?: number;
  stream?: number;
  captureUs: number;
};

// A 24-byte header without extensions, as the page writes for the microphone
// and as tests write for every kind.
export function writeMediaHeader(into: Uint8Array, f: MediaHeaderFields): void {
  const view = new DataView(into.buffer, into.byteOffset, MEDIA_HEADER_LEN);
  into.fill(0, 0, MEDIA_HEADER_LEN);
  view.setUint8(0, f.kind);
  view.setUint8(1, f.flags ?? 0);
  view.setUint8(2, f.codec ?? 0);
  view.setUint8(3, MEDIA_HEADER_LEN);
  view.setUint32(4, f.seq >>> 0, true);
  view.setUint16(8, f.width ?? 0, true);
  view.setUint16(10, f.height ?? 0, true);
  view.setUint8(12, f.stream ?? 0);
  view.setBigUint64(16, BigInt(Math.max(0, Math.floor(f.captureUs))), true);
}

export function isProblem(v: unknown): v is Problem {
  return typeof v === "object" && v !== null && typeof (v as { kind?: unknown }).kind === "string";
}
