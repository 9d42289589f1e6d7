import { describe, expect, it } from "vitest";
import { CLIP_TEXT_LIMIT, WebClipboard, type BrowserClipboard } from "./web-clipboard";

class FakeClipboard implements BrowserClipboard {
  text = "";
  focused = true;
  granted = true;
  writes: string[] = [];
  async readText() {
    return this.text;
  }
  async writeText(t: string) {
    if (!this.focused) throw new DOMException("not focused", "NotAllowedError");
    this.writes.push(t);
    this.text = t;
  }
  async readPermission() {
    return this.granted ? "granted" : "prompt";
  }
  hasFocus() {
    return this.focused;
  }
}

function setup() {
  const clip = new FakeClipboard();
  const sent: Array<[number, string]> = [];
  const sync = new WebClipboard(clip, (sid, text) => sent.push([sid, text]));
  return { clip, sent, sync };
}

describe("web-mode clipboard sync", () => {
  it("never sends the first text seen after a session connects, then sends each new copy", async () => {
    const { clip, sent, sync } = setup();
    clip.text = "already there";
    const r = sync.add(true);
    r.sid = 5;
    await sync.syncPass();
    expect(sent).toEqual([]);
    clip.text = "copied later";
    await sync.syncPass();
    await sync.syncPass();
    expect(sent).toEqual([[5, "copied later"]]);
  });

  it("switching sync on doesn't send the text already on the clipboard", async () => {
    const { clip, sent, sync } = setup();
    const r = sync.add(false);
    r.sid = 5;
    clip.text = "one";
    await sync.syncPass();
    clip.text = "two";
    await sync.setEnabled(5, true);
    await sync.syncPass();
    expect(sent).toEqual([]);
    clip.text = "three";
    await sync.syncPass();
    expect(sent).toEqual([[5, "three"]]);
  });

  it("never sends a text over the limit, nor reads without the permission", async () => {
    const { clip, sent, sync } = setup();
    const r = sync.add(true);
    r.sid = 5;
    r.synced = "";
    clip.text = "x".repeat(CLIP_TEXT_LIMIT + 1);
    await sync.syncPass();
    clip.granted = false;
    clip.text = "secret";
    await sync.syncPass();
    expect(sent).toEqual([]);
    clip.granted = true;
    clip.text = "x".repeat(CLIP_TEXT_LIMIT);
    await sync.syncPass();
    expect(sent.map(([, t]) => t.length)).toEqual([CLIP_TEXT_LIMIT]);
  });

  it("writes a host text that arrived while the page had no focus once it regains it, without echoing it back", async () => {
    const { clip, sent, sync } = setup();
    const r = sync.add(true);
    r.sid = 5;
    clip.focused = false;
    sync.hostText(r, "from the host");
    await Promise.resolve();
    expect(clip.writes).toEqual([]);
    expect(sync.pending).toBe(true);
    clip.focused = true;
    await sync.syncPass();
    expect(clip.writes).toEqual(["from the host"]);
    await sync.syncPass();
    expect(sent).toEqual([]);
    expect(sync.seen).toBe("from the host");
  });
});
