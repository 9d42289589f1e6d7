// Files and folders the user pasted or dropped on the page, offered to a host
// (web mode, where the page sees the paste and not the operating system).
// The console service lists and reads them through ConsoleClient.

import type { FileEntry, OfferedFileSet } from "../console/client";
import { validName } from "./zip";

/** The parts of the browser's file-system entries this set uses; tests pass fakes. */
export interface FsEntry {
  readonly name: string;
  readonly isFile: boolean;
  readonly isDirectory: boolean;
}
export interface FsFileEntry extends FsEntry {
  file(ok: (f: File) => void, fail?: (e: unknown) => void): void;
}
export interface FsDirEntry extends FsEntry {
  createReader(): { readEntries(ok: (entries: FsEntry[]) => void, fail?: (e: unknown) => void): void };
}

type FileNode = { kind: "file"; name: string; file: Blob; entry: FsFileEntry | null; size: number; mtime: number };
type DirNode = { kind: "dir"; name: string; entry: FsDirEntry; children: Promise<Node[]> | null };
type Node = FileNode | DirNode;

/** The items of a paste or drop, as the browser gives them. */
export interface TransferLike {
  readonly items?: ArrayLike<{ kind: string; getAsFile(): File | null; webkitGetAsEntry?(): FsEntry | null }>;
  readonly files?: ArrayLike<File>;
}

function fileOf(entry: FsFileEntry): Promise<File> {
  return new Promise((resolve, reject) => entry.file(resolve, reject));
}

function readAll(entry: FsDirEntry): Promise<FsEntry[]> {
  const reader = entry.createReader();
  const out: FsEntry[] = [];
  return new Promise((resolve, reject) => {
    const more = () =>
      reader.readEntries((batch) => {
        if (batch.length === 0) resolve(out);
        else {
          out.push(...batch);
          more();
        }
      }, reject);
    more();
  });
}

const byName = (a: { name: string }, b: { name: string }) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0);

export class LocalFileSet implements OfferedFileSet {
  private readonly top = new Map<string, Node>();

  private constructor() {}

  /** Builds a set from a paste or drop; null when nothing in it can be offered. */
  static async fromDataTransfer(transfer: TransferLike): Promise<LocalFileSet | null> {
    const set = new LocalFileSet();
    const items = transfer.items ? Array.from(transfer.items) : [];
    for (const item of items) {
      if (item.kind !== "file") continue;
      const entry = item.webkitGetAsEntry?.() ?? null;
      const name = entry?.name ?? item.getAsFile()?.name ?? "";
      if (!validName(name) || set.top.has(name)) continue;
      if (entry?.isDirectory) {
        set.top.set(name, { kind: "dir", name, entry: entry as FsDirEntry, children: null });
        continue;
      }
      const file = item.getAsFile();
      if (file) set.top.set(name, { kind: "file", name, file, entry: null, size: file.size, mtime: file.lastModified });
    }
    if (items.length === 0 && transfer.files) {
      for (const file of Array.from(transfer.files)) {
        if (validName(file.name) && !set.top.has(file.name)) {
          set.top.set(file.name, { kind: "file", name: file.name, file, entry: null, size: file.size, mtime: file.lastModified });
        }
      }
    }
    return set.top.size > 0 ? set : null;
  }

  items(): FileEntry[] {
    return [...this.top.values()].map((n) => entryOf(n, [n.name]));
  }

  has(name: string): boolean {
    return this.top.has(name);
  }

  /** The entries of a folder, sorted by name; paths are relative to the folder. */
  async list(path: string[]): Promise<FileEntry[]> {
    const node = await this.find(path);
    if (!node || node.kind !== "dir") throw "notFound";
    return (await this.children(node)).map((n) => entryOf(n, [n.name]));
  }

  /** Bytes [offset, offset + len) of a file, refused when its size is no longer the one offered. */
  async read(path: string[], offset: number, len: number): Promise<Uint8Array> {
    const node = await this.find(path);
    if (!node || node.kind !== "file") throw "notFound";
    let file: Blob = node.file;
    if (node.entry) {
      try {
        file = await fileOf(node.entry);
      } catch {
        throw "notFound";
      }
    }
    if (file.size !== node.size) throw "changed";
    const end = Math.min(file.size, offset + Math.max(0, len));
    if (offset >= end) return new Uint8Array(0);
    try {
      return new Uint8Array(await file.slice(offset, end).arrayBuffer());
    } catch {
      throw "notFound";
    }
  }

  private async find(path: string[]): Promise<Node | null> {
    if (path.length === 0 || !path.every(validName)) return null;
    let node = this.top.get(path[0]) ?? null;
    for (const name of path.slice(1)) {
      if (!node || node.kind !== "dir") return null;
      node = (await this.children(node)).find((c) => c.name === name) ?? null;
    }
    return node;
  }

  /** A folder's children, read once in directory order and kept; files that can't be opened are left out. */
  private children(dir: DirNode): Promise<Node[]> {
    dir.children ??= (async () => {
      const out: Node[] = [];
      for (const e of await readAll(dir.entry)) {
        if (!validName(e.name) || out.some((n) => n.name === e.name)) continue;
        if (e.isDirectory) out.push({ kind: "dir", name: e.name, entry: e as FsDirEntry, children: null });
        else if (e.isFile) {
          try {
            const f = await fileOf(e as FsFileEntry);
            out.push({ kind: "file", name: e.name, file: f, entry: e as FsFileEntry, size: f.size, mtime: f.lastModified });
          } catch {
            // unreadable: not offered
          }
        }
      }
      return out.sort(byName);
    })();
    return dir.children;
  }
}

function entryOf(n: Node, path: string[]): FileEntry {
  return n.kind === "dir" ? { path, kind: "dir", size: 0, mtime: null } : { path, kind: "file", size: n.size, mtime: n.mtime };
}
