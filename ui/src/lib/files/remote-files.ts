// Fetching the files a host offered on its clipboard: the offer expanded into
// one flat list, every file read in 1 MiB pieces through the console, and the
// result given as one download (the file itself, or a stored ZIP archive).
// Browsers with save pickers write to the picked file or folder instead.

import type { FileEntry } from "../console/client";
import { buildZip, validPath, type ZipEntry } from "./zip";

export const READ_PIECE = 1_048_576;
/** Without a picker the download is assembled in memory, so it is capped. */
export const SINGLE_DOWNLOAD_LIMIT = 1_073_741_824;

export interface RemoteFileReader {
  remoteList(sid: number, clip: number, path: string[], recursive: boolean): Promise<FileEntry[]>;
  remoteRead(sid: number, clip: number, file: number, path: string[], size: number, mtime: number | null, offset: number, len: number): Promise<Uint8Array>;
  remoteClose(sid: number, file: number): void;
}

let nextTransfer = 1;

/** The offer as one flat list: files as they are, folders followed by everything under them. */
export async function expandOffer(client: RemoteFileReader, sid: number, clip: number, items: FileEntry[]): Promise<FileEntry[]> {
  const out: FileEntry[] = [];
  for (const item of items) {
    if (!validPath(item.path)) throw "invalid";
    out.push(item);
    if (item.kind !== "dir") continue;
    for (const e of await client.remoteList(sid, clip, item.path, true)) {
      const path = [...item.path, ...e.path];
      if (!validPath(path)) throw "invalid";
      out.push({ ...e, path });
    }
  }
  return out;
}

/** Reads one remote file piece by piece; `piece` receives each in order. The transfer is closed either way. */
export async function readRemoteFile(
  client: RemoteFileReader,
  sid: number,
  clip: number,
  entry: FileEntry,
  piece: (bytes: Uint8Array) => Promise<void> | void,
): Promise<void> {
  const file = nextTransfer++;
  try {
    let offset = 0;
    while (offset < entry.size) {
      const len = Math.min(READ_PIECE, entry.size - offset);
      const bytes = await client.remoteRead(sid, clip, file, entry.path, entry.size, entry.mtime, offset, len);
      if (bytes.length === 0) throw "io";
      await piece(bytes);
      offset += bytes.length;
    }
  } finally {
    client.remoteClose(sid, file);
  }
}

export type Download = { name: string; type: string; parts: Uint8Array[] };

/** Fetches the offer into memory as one download (for browsers without save pickers). */
export async function fetchAsDownload(
  client: RemoteFileReader,
  sid: number,
  clip: number,
  items: FileEntry[],
  progress: (done: number, total: number) => void,
): Promise<Download> {
  const list = await expandOffer(client, sid, clip, items);
  const total = list.reduce((n, e) => n + (e.kind === "file" ? e.size : 0), 0);
  progress(0, total);
  if (total > SINGLE_DOWNLOAD_LIMIT) throw "tooLarge";
  let done = 0;
  const read = async (e: FileEntry) => {
    const parts: Uint8Array[] = [];
    await readRemoteFile(client, sid, clip, e, (b) => {
      parts.push(b);
      done += b.length;
      progress(done, total);
    });
    return parts;
  };
  if (list.length === 1 && list[0].kind === "file") {
    return { name: list[0].path[list[0].path.length - 1], type: "application/octet-stream", parts: await read(list[0]) };
  }
  const entries: ZipEntry[] = [];
  for (const e of list) {
    entries.push(e.kind === "file" ? { path: e.path, kind: "file", mtime: e.mtime, data: await read(e) } : { path: e.path, kind: "dir", mtime: e.mtime });
  }
  const name = items.length === 1 ? `${items[0].path[0]}.zip` : "corvane-files.zip";
  return { name, type: "application/zip", parts: buildZip(entries) };
}
