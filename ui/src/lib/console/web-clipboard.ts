// Clipboard text sync in web mode, where the page (not the operating system)
// reads and writes the clipboard: the browser allows that only to a focused
// page and asks the user first. One record per session; texts from the host
// are written here, texts copied on this computer are sent to every session
// that has sync on. Main thread only.

export const CLIP_TEXT_LIMIT = 1_048_576;
export const CLIP_POLL_MS = 1_000;

/** The browser's clipboard and focus as this sync uses them; tests pass a fake. */
export interface BrowserClipboard {
  /** Reads the text; on a user action the browser may ask the user. Absent when the browser can't read. */
  readText?(): Promise<string>;
  writeText(text: string): Promise<void>;
  /** The "clipboard-read" permission state; absent or failing counts as not granted. */
  readPermission?(): Promise<string>;
  hasFocus(): boolean;
}

export type ClipRecord = { sid: number | null; enabled: boolean; synced: string | null };

export class WebClipboard {
  readonly records = new Set<ClipRecord>();
  seen: string | null = null;
  private toWrite: { text: string; revision: number } | null = null;
  private revision = 0;
  private writing: Promise<void> | null = null;
  private busy = false;

  constructor(
    private readonly clip: BrowserClipboard,
    private readonly send: (sid: number, text: string) => void,
  ) {}

  /** A record for a session that is connecting; the text on the clipboard now counts as already synced. */
  add(enabled: boolean): ClipRecord {
    const r: ClipRecord = { sid: null, enabled, synced: this.seen };
    this.records.add(r);
    return r;
  }

  remove(r: ClipRecord): void {
    this.records.delete(r);
  }

  removeSid(sid: number): void {
    for (const r of [...this.records]) if (r.sid === sid) this.records.delete(r);
  }

  /** Reads the clipboard; null when the browser can't or won't. */
  async read(userAction: boolean): Promise<string | null> {
    if (!this.clip.readText) return null;
    if (!userAction) {
      try {
        if ((await this.clip.readPermission?.()) !== "granted") return null;
      } catch {
        return null;
      }
    }
    try {
      return await this.clip.readText();
    } catch {
      return null;
    }
  }

  get pending(): boolean {
    return this.toWrite !== null || this.writing !== null;
  }

  /** Asks for a text to be written; newer requests replace older ones. */
  write(text: string): Promise<void> {
    this.revision += 1;
    this.toWrite = { text, revision: this.revision };
    return this.runWrites();
  }

  /** Writes the pending text until none is pending or a write fails (it then stays pending). */
  private runWrites(): Promise<void> {
    if (this.writing) return this.writing;
    this.writing = (async () => {
      try {
        while (this.toWrite) {
          const job = this.toWrite;
          try {
            await this.clip.writeText(job.text);
          } catch {
            if (this.toWrite === job) return;
            continue;
          }
          if (this.toWrite === job) {
            this.seen = job.text;
            this.toWrite = null;
          }
        }
      } finally {
        this.writing = null;
      }
    })();
    return this.writing;
  }

  /** The host's clipboard text for one session: written here when its sync is on. */
  hostText(r: ClipRecord, text: string): void {
    if (!r.enabled) return;
    r.synced = text;
    void this.write(text);
  }

  /** One pass: finish pending writes, then send a newly copied text to every session with sync on. */
  async syncPass(): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    try {
      if (this.clip.hasFocus() && this.toWrite) await this.runWrites();
      if (this.pending) return;
      if (![...this.records].some((r) => r.enabled && r.sid !== null)) return;
      const revision = this.revision;
      const text = await this.read(false);
      if (this.revision !== revision || this.pending) return;
      if (!text || text.length > CLIP_TEXT_LIMIT) return;
      this.seen = text;
      for (const r of this.records) {
        if (r.synced === null) r.synced = text;
        else if (r.sid !== null && r.synced !== text) {
          r.synced = text;
          if (r.enabled) this.send(r.sid, text);
        }
      }
    } finally {
      this.busy = false;
    }
  }

  /** Sync switched for a session; turning it on takes what is on the clipboard now as already synced. */
  async setEnabled(sid: number, enabled: boolean): Promise<void> {
    const rs = [...this.records].filter((r) => r.sid === sid);
    for (const r of rs) r.enabled = enabled;
    if (!enabled) return;
    const revision = this.revision;
    const text = await this.read(true);
    if (text === null || this.revision !== revision || this.pending) return;
    for (const r of rs) r.synced = text;
    this.seen = text;
  }
}
