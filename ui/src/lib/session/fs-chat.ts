// A desktop session's chat with the person at the host and its remote file
// manager: roots, the folder shown, folder operations, uploads in 256 KiB
// chunks paced by the host's acknowledgements, and downloads paced by ours.
// Main thread only.

import type { SessionEvent } from "../console/client";
import { validName } from "../files/zip";

export const UPLOAD_CHUNK = 262_144;
/** Downloads are assembled in memory; larger ones are refused rather than exhausting it. */
export const MAX_DOWNLOAD = 1024 * 1024 * 1024;
const B64_SLICE = 32_768;

export type ChatMessage = { id: number; from: "me" | "remote"; sender: string; text: string; at: number };
/** Chat messages kept per session; older ones are forgotten, so a host that floods the chat can't grow the page. */
export const CHAT_HISTORY = 500;
export type FsEntry = { name: string; path: string; kind: string; size: number };
export type TransferEntry = {
  id: number;
  direction: "download" | "upload";
  name: string;
  path: string;
  size: number;
  transferred: number;
  status: "active" | "done" | "error" | "cancelled";
  error?: string;
};
export type FileSource = { name: string; size: number; sliceBytes(start: number, end: number): Promise<Uint8Array> };

export function joinPath(folder: string, name: string): string {
  const n = name.replace(/^[/\\]+/, "");
  if (folder === "") return n;
  const sep = folder.includes("\\") ? "\\" : "/";
  return folder.endsWith("\\") || folder.endsWith("/") ? folder + n : folder + sep + n;
}

export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  const units = ["KiB", "MiB", "GiB", "TiB"];
  let v = bytes / 1024;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  return `${v >= 100 ? Math.round(v) : v >= 10 ? v.toFixed(1) : v.toFixed(2)} ${units[u]}`;
}

export function toBase64(bytes: Uint8Array): string {
  let text = "";
  for (let i = 0; i < bytes.length; i += B64_SLICE) text += String.fromCharCode(...bytes.subarray(i, i + B64_SLICE));
  return btoa(text);
}

export function fromBase64(b64: string): Uint8Array {
  const text = atob(b64);
  const out = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) out[i] = text.charCodeAt(i);
  return out;
}

/** A file name a host sent, made safe to save under. */
function saveName(name: string): string {
  const last = name.split(/[/\\]/).pop() ?? "";
  return validName(last) ? last : "download";
}

export class FsChatModel {
  chatMessages: ChatMessage[] = [];
  unreadChat = 0;
  chatOpen = false;
  roots: Array<{ name: string; path: string }> = [];
  homePath: string | null = null;
  currentPath = "";
  parentPath: string | null = null;
  entries: FsEntry[] = [];
  truncated = false;
  loading = false;
  fsError: string | null = null;
  transfers: TransferEntry[] = [];
  private nextChatId = 1;
  private nextReqId = 1;
  private nextTransferId = 1;
  private readonly pendingMutating = new Set<number>();
  private readonly downloads = new Map<number, { name: string; size: number; received: number; chunks: Uint8Array[] }>();
  private readonly uploads = new Map<number, { source: FileSource; remotePath: string; sending: boolean }>();

  constructor(
    private readonly sid: () => number | null,
    private readonly send: (c: { cmd: string; [k: string]: unknown }) => void,
    private readonly notify: () => void,
    private readonly save: (name: string, chunks: Uint8Array[]) => void,
    private readonly now: () => number = () => Date.now(),
  ) {}

  get activeTransferCount(): number {
    return this.transfers.filter((t) => t.status === "active").length;
  }

  private cmd(cmd: string, fields: Record<string, unknown>): void {
    const sid = this.sid();
    if (sid !== null) this.send({ cmd, sid, ...fields });
  }

  setChatOpen(open: boolean): void {
    this.chatOpen = open;
    if (open) this.unreadChat = 0;
    this.notify();
  }

  sendChat(text: string, sender = "Você"): boolean {
    const t = text.trim();
    if (this.sid() === null || t === "") return false;
    this.cmd("chat", { text: t });
    this.addChat({ id: this.nextChatId++, from: "me", sender, text: t, at: this.now() });
    this.notify();
    return true;
  }

  private addChat(m: ChatMessage): void {
    this.chatMessages.push(m);
    if (this.chatMessages.length > CHAT_HISTORY) this.chatMessages.splice(0, this.chatMessages.length - CHAT_HISTORY);
  }

  requestRoots(): void {
    if (this.sid() === null) return;
    this.loading = true;
    this.fsError = null;
    this.cmd("fsRoots", { reqId: this.nextReqId++ });
    this.notify();
  }

  listDir(path: string): void {
    if (this.sid() === null || path === "") return;
    this.loading = true;
    this.fsError = null;
    this.cmd("fsList", { reqId: this.nextReqId++, path });
    this.notify();
  }

  refresh(): void {
    if (this.currentPath) this.listDir(this.currentPath);
    else this.requestRoots();
  }

  private mutate(cmd: string, fields: Record<string, unknown>): void {
    const reqId = this.nextReqId++;
    this.pendingMutating.add(reqId);
    this.fsError = null;
    this.cmd(cmd, { reqId, ...fields });
    this.notify();
  }

  mkdir(name: string): void {
    const n = name.trim();
    if (this.sid() === null || n === "" || !this.currentPath) return;
    this.mutate("fsMkdir", { path: joinPath(this.currentPath, n) });
  }

  rename(fromPath: string, newName: string): void {
    const n = newName.trim();
    if (this.sid() === null || n === "" || !this.currentPath) return;
    this.mutate("fsRename", { from: fromPath, to: joinPath(this.currentPath, n) });
  }

  deleteEntry(path: string, recursive = false): void {
    if (this.sid() === null || !path) return;
    this.mutate("fsDelete", { path, recursive });
  }

  startDownload(entry: FsEntry): number | null {
    if (entry.kind !== "file" || this.sid() === null) return null;
    const id = this.nextTransferId++;
    this.downloads.set(id, { name: entry.name, size: entry.size, received: 0, chunks: [] });
    this.transfers.unshift({ id, direction: "download", name: entry.name, path: entry.path, size: entry.size, transferred: 0, status: "active" });
    this.cmd("fsDownloadStart", { transferId: id, path: entry.path, offset: 0 });
    this.notify();
    return id;
  }

  startUpload(source: FileSource, overwrite = true): number | null {
    if (this.sid() === null || !this.currentPath) return null;
    const id = this.nextTransferId++;
    const remotePath = joinPath(this.currentPath, source.name);
    this.uploads.set(id, { source, remotePath, sending: false });
    this.transfers.unshift({ id, direction: "upload", name: source.name, path: remotePath, size: source.size, transferred: 0, status: "active" });
    this.cmd("fsUploadStart", { transferId: id, path: remotePath, size: source.size, overwrite });
    this.notify();
    return id;
  }

  private entry(id: number): TransferEntry | undefined {
    return this.transfers.find((t) => t.id === id);
  }

  private fail(id: number, error: string): void {
    this.downloads.delete(id);
    this.uploads.delete(id);
    const e = this.entry(id);
    if (e) {
      e.status = "error";
      e.error = error;
    }
  }

  cancelTransfer(id: number): void {
    this.downloads.delete(id);
    this.uploads.delete(id);
    const e = this.entry(id);
    if (e) e.status = "cancelled";
    this.cmd("fsCancel", { transferId: id });
    this.notify();
  }

  clearFinishedTransfers(): void {
    this.transfers = this.transfers.filter((t) => t.status === "active");
    this.notify();
  }

  /** Handles the chat and file-manager events; false for any other. */
  onEvent(ev: SessionEvent): boolean {
    switch (ev.type) {
      case "chat":
        this.addChat({
          id: this.nextChatId++,
          from: "remote",
          sender: (ev.sender as string) || "Host",
          text: String(ev.text ?? ""),
          at: this.now(),
        });
        if (!this.chatOpen) this.unreadChat++;
        break;
      case "fsRoots":
        this.roots = (ev.entries as FsChatModel["roots"]) ?? [];
        this.homePath = (ev.home as string | null) ?? null;
        this.loading = false;
        this.fsError = null;
        if (!this.currentPath) {
          const first = this.homePath ?? this.roots[0]?.path;
          if (first) {
            this.listDir(first);
            return true;
          }
        }
        break;
      case "fsListed":
        this.currentPath = String(ev.path ?? "");
        this.parentPath = (ev.parent as string | null) ?? null;
        this.entries = (ev.entries as FsEntry[]) ?? [];
        this.truncated = Boolean(ev.truncated);
        this.loading = false;
        this.fsError = null;
        break;
      case "fsOk":
        this.fsError = null;
        if (this.pendingMutating.delete(ev.reqId as number)) {
          this.refresh();
          return true;
        }
        break;
      case "fsError":
        this.loading = false;
        if (ev.transferId === null || ev.transferId === undefined) {
          this.fsError = String(ev.message ?? "");
          if (ev.reqId !== null && ev.reqId !== undefined) this.pendingMutating.delete(ev.reqId as number);
        } else this.fail(ev.transferId as number, String(ev.message ?? ""));
        break;
      case "fsDownloadMeta": {
        const d = this.downloads.get(ev.transferId as number);
        const e = this.entry(ev.transferId as number);
        if (d) {
          d.name = ev.name as string;
          d.size = Number(ev.size);
        }
        if (e && d) {
          e.name = d.name;
          e.size = d.size;
          if (d.size > MAX_DOWNLOAD) {
            this.cmd("fsCancel", { transferId: e.id });
            this.fail(e.id, "tooLarge");
          }
        }
        break;
      }
      case "fsDownloadChunk": {
        const id = ev.transferId as number;
        const d = this.downloads.get(id);
        if (!d) return true;
        const data = ev.dataBase64 ? fromBase64(ev.dataBase64 as string) : new Uint8Array(0);
        if (data.length > 0) {
          d.chunks.push(data);
          d.received += data.length;
        }
        const e = this.entry(id);
        if (d.received > MAX_DOWNLOAD) {
          this.cmd("fsCancel", { transferId: id });
          this.fail(id, "tooLarge");
          break;
        }
        if (e) {
          e.transferred = d.received;
          e.status = ev.eof ? "done" : "active";
        }
        if (ev.eof) {
          this.downloads.delete(id);
          this.save(saveName(d.name), d.chunks);
        } else this.cmd("fsDownloadAck", { transferId: id, offset: d.received });
        break;
      }
      case "fsUploadAck": {
        const id = ev.transferId as number;
        const offset = Number(ev.offset) || 0;
        const e = this.entry(id);
        if (ev.done) {
          this.uploads.delete(id);
          if (e) {
            e.status = "done";
            e.transferred = offset;
          }
          if (this.currentPath) {
            this.listDir(this.currentPath);
            return true;
          }
          break;
        }
        if (e) e.transferred = offset;
        const u = this.uploads.get(id);
        if (u && !u.sending) void this.sendChunk(id, offset);
        break;
      }
      default:
        return false;
    }
    this.notify();
    return true;
  }

  private async sendChunk(id: number, offset: number): Promise<void> {
    const u = this.uploads.get(id);
    if (!u) return;
    u.sending = true;
    try {
      const end = Math.min(offset + UPLOAD_CHUNK, u.source.size);
      const bytes = offset < u.source.size ? await u.source.sliceBytes(offset, end) : new Uint8Array(0);
      if (this.uploads.get(id) !== u) return;
      if (this.sid() === null) {
        this.fail(id, "sessão encerrada");
        this.notify();
        return;
      }
      this.cmd("fsUploadChunk", { transferId: id, offset, dataBase64: toBase64(bytes), eof: end >= u.source.size });
    } catch (e) {
      this.fail(id, e instanceof Error ? e.message : String(e));
      this.notify();
    } finally {
      const still = this.uploads.get(id);
      if (still) still.sending = false;
    }
  }
}
