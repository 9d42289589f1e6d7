// CRC-32 and an uncompressed ZIP archive of the host's clipboard files, for
// browsers without file pickers. Entries are stored, names in UTF-8.

export const MAX_ZIP_ENTRIES = 65_535;

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

/** Continues a CRC-32 over more data; start with crc32Update(0xffffffff, ...) and finish with crc32Final. */
export function crc32Update(crc: number, data: Uint8Array): number {
  let c = crc;
  for (let i = 0; i < data.length; i++) c = CRC_TABLE[(c ^ data[i]) & 0xff] ^ (c >>> 8);
  return c >>> 0;
}
export function crc32Final(crc: number): number {
  return (crc ^ 0xffffffff) >>> 0;
}
export function crc32(pieces: Uint8Array[]): number {
  let c = 0xffffffff;
  for (const p of pieces) c = crc32Update(c, p);
  return crc32Final(c);
}

/** A path element a host may name: not empty, ".", ".." and without "/", "\\" or NUL. */
export function validName(name: string): boolean {
  return name !== "" && name !== "." && name !== ".." && !/[/\\\0]/.test(name);
}

export function validPath(path: readonly string[]): boolean {
  if (path.length === 0 || !path.every(validName)) return false;
  return !/^[A-Za-z]:/.test(path[0]);
}

export function dosDateTime(ms: number | null): { time: number; date: number } {
  const d = new Date(ms ?? Date.now());
  return {
    time: (d.getHours() << 11) | (d.getMinutes() << 5) | (d.getSeconds() >> 1),
    date: ((Math.max(d.getFullYear(), 1980) - 1980) << 9) | ((d.getMonth() + 1) << 5) | d.getDate(),
  };
}

export type ZipEntry = { path: string[]; kind: "file" | "dir"; mtime: number | null; data?: Uint8Array[] };

/** The archive as byte pieces in order (a Blob can be made of them without copying). */
export function buildZip(entries: ZipEntry[]): Uint8Array[] {
  if (entries.length > MAX_ZIP_ENTRIES) throw "tooMany";
  const out: Uint8Array[] = [];
  const central: Uint8Array[] = [];
  const enc = new TextEncoder();
  let offset = 0;
  for (const e of entries) {
    if (!validPath(e.path)) throw "invalid";
    const name = enc.encode(e.path.join("/") + (e.kind === "dir" ? "/" : ""));
    const data = e.kind === "dir" ? [] : (e.data ?? []);
    const size = data.reduce((n, p) => n + p.length, 0);
    if (offset + size > 0xffffffff) throw "tooLarge";
    const crc = crc32(data);
    const { time, date } = dosDateTime(e.mtime);
    const local = new Uint8Array(30 + name.length);
    const lv = new DataView(local.buffer);
    lv.setUint32(0, 0x04034b50, true);
    lv.setUint16(4, 20, true);
    lv.setUint16(6, 0x0800, true);
    lv.setUint16(8, 0, true);
    lv.setUint16(10, time, true);
    lv.setUint16(12, date, true);
    lv.setUint32(14, crc, true);
    lv.setUint32(18, size, true);
    lv.setUint32(22, size, true);
    lv.setUint16(26, name.length, true);
    lv.setUint16(28, 0, true);
    local.set(name, 30);
    const cd = new Uint8Array(46 + name.length);
    const cv = new DataView(cd.buffer);
    cv.setUint32(0, 0x02014b50, true);
    cv.setUint16(4, 20, true);
    cv.setUint16(6, 20, true);
    cv.setUint16(8, 0x0800, true);
    cv.setUint16(10, 0, true);
    cv.setUint16(12, time, true);
    cv.setUint16(14, date, true);
    cv.setUint32(16, crc, true);
    cv.setUint32(20, size, true);
    cv.setUint32(24, size, true);
    cv.setUint16(28, name.length, true);
    cv.setUint32(38, e.kind === "dir" ? 16 : 0, true);
    cv.setUint32(42, offset, true);
    cd.set(name, 46);
    central.push(cd);
    out.push(local, ...data);
    offset += local.length + size;
  }
  const cdSize = central.reduce((n, p) => n + p.length, 0);
  const end = new Uint8Array(22);
  const ev = new DataView(end.buffer);
  ev.setUint32(0, 0x06054b50, true);
  ev.setUint16(8, entries.length, true);
  ev.setUint16(10, entries.length, true);
  ev.setUint32(12, cdSize, true);
  ev.setUint32(16, offset, true);
  return [...out, ...central, end];
}
