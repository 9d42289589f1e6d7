import { describe, expect, it } from "vitest";
import { CHAT_HISTORY, FsChatModel, fromBase64, joinPath, sizeText, type FileSource } from "./fs-chat";

function setup(sid: number | null = 7) {
  const sent: Array<Record<string, unknown>> = [];
  const saved: Array<[string, Uint8Array[]]> = [];
  let sidNow = sid;
  const m = new FsChatModel(
    () => sidNow,
    (c) => sent.push(c),
    () => {},
    (name, chunks) => saved.push([name, chunks]),
    () => 1000,
  );
  return { m, sent, saved, endSession: () => (sidNow = null) };
}

const flush = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
};

function source(size: number): FileSource {
  return { name: "data.bin", size, sliceBytes: async (a, b) => new Uint8Array(b - a).fill(1) };
}

async function inFolder() {
  const s = setup();
  s.m.onEvent({ type: "fsListed", path: "/home/a", parent: "/home", entries: [], truncated: false });
  return s;
}

describe("file manager", () => {
  it.each([
    ["C:\\Users", "/docs", "C:\\Users\\docs"],
    ["/home/a/", "b", "/home/a/b"],
    ["", "x", "x"],
    ["/srv", "\\\\y", "/srv/y"],
  ])("joins %j and %j", (folder, name, want) => {
    expect(joinPath(folder, name)).toBe(want);
  });

  it.each([
    [1023, "1023 B"],
    [1536, "1.50 KiB"],
    [10_240, "10.0 KiB"],
    [104_857_600, "100 MiB"],
  ])("writes %i bytes as %s", (n, want) => {
    expect(sizeText(n)).toBe(want);
  });

  it("uploads 600,000 bytes in chunks at 0, 262,144 and 524,288, paced by the host", async () => {
    const { m, sent } = await inFolder();
    const id = m.startUpload(source(600_000))!;
    expect(sent.at(-1)).toMatchObject({ cmd: "fsUploadStart", path: "/home/a/data.bin", size: 600_000, overwrite: true });
    for (const offset of [0, 262_144, 524_288]) {
      m.onEvent({ type: "fsUploadAck", transferId: id, offset, done: false });
      await flush();
    }
    const chunks = sent.filter((c) => c.cmd === "fsUploadChunk");
    expect(chunks.map((c) => [c.offset, fromBase64(c.dataBase64 as string).length, c.eof])).toEqual([
      [0, 262_144, false],
      [262_144, 262_144, false],
      [524_288, 75_712, true],
    ]);
    m.onEvent({ type: "fsUploadAck", transferId: id, offset: 600_000, done: true });
    expect(m.transfers[0]).toMatchObject({ status: "done", transferred: 600_000 });
    expect(sent.at(-1)).toMatchObject({ cmd: "fsList", path: "/home/a" });
  });

  it("sends an empty file as one chunk with eof after the first acknowledgement", async () => {
    const { m, sent } = await inFolder();
    const id = m.startUpload(source(0))!;
    m.onEvent({ type: "fsUploadAck", transferId: id, offset: 0, done: false });
    await flush();
    expect(sent.filter((c) => c.cmd === "fsUploadChunk")).toEqual([
      { cmd: "fsUploadChunk", sid: 7, transferId: id, offset: 0, dataBase64: "", eof: true },
    ]);
  });

  it("fails an upload whose session ended before its chunk went out", async () => {
    const { m, endSession } = await inFolder();
    const id = m.startUpload(source(10))!;
    endSession();
    m.onEvent({ type: "fsUploadAck", transferId: id, offset: 0, done: false });
    await flush();
    expect(m.transfers[0]).toMatchObject({ status: "error", error: "sessão encerrada" });
  });

  it("downloads chunk by chunk and saves under a safe name", () => {
    const { m, sent, saved } = setup();
    const id = m.startDownload({ name: "x", path: "/r/x", kind: "file", size: 6 })!;
    m.onEvent({ type: "fsDownloadMeta", transferId: id, name: "../evil/report.txt", size: 6 });
    m.onEvent({ type: "fsDownloadChunk", transferId: id, dataBase64: btoa("abc"), eof: false });
    expect(sent.at(-1)).toMatchObject({ cmd: "fsDownloadAck", transferId: id, offset: 3 });
    m.onEvent({ type: "fsDownloadChunk", transferId: id, dataBase64: btoa("def"), eof: true });
    expect(saved.map(([n, c]) => [n, c.map((x) => new TextDecoder().decode(x)).join("")])).toEqual([["report.txt", "abcdef"]]);
    expect(m.transfers[0]).toMatchObject({ status: "done", transferred: 6 });
  });

  it("refuses a download above 1 GiB instead of holding it in memory", () => {
    const { m, sent } = setup();
    const id = m.startDownload({ name: "big", path: "/big", kind: "file", size: 0 })!;
    m.onEvent({ type: "fsDownloadMeta", transferId: id, name: "big", size: 2 * 1024 ** 3 });
    expect(m.transfers[0]).toMatchObject({ status: "error", error: "tooLarge" });
    expect(sent.at(-1)).toMatchObject({ cmd: "fsCancel", transferId: id });
  });

  it("lists home after the roots, or the first root without one", () => {
    const a = setup();
    a.m.onEvent({ type: "fsRoots", entries: [{ name: "C:", path: "C:\\" }], home: null });
    expect(a.sent.at(-1)).toMatchObject({ cmd: "fsList", path: "C:\\" });
    const b = setup();
    b.m.onEvent({ type: "fsRoots", entries: [], home: null });
    expect(b.sent).toEqual([]);
  });

  it("refreshes after its own folder operations only", async () => {
    const { m, sent } = await inFolder();
    m.mkdir(" new ");
    const reqId = sent.at(-1)!.reqId;
    expect(sent.at(-1)).toMatchObject({ cmd: "fsMkdir", path: "/home/a/new" });
    m.onEvent({ type: "fsOk", reqId: 999 });
    expect(sent.length).toBe(1);
    m.onEvent({ type: "fsOk", reqId });
    expect(sent.at(-1)).toMatchObject({ cmd: "fsList", path: "/home/a" });
  });
});

describe("chat", () => {
  it("counts messages while closed and clears the count on opening", () => {
    const { m, sent } = setup();
    m.onEvent({ type: "chat", sender: "", text: "hi" });
    expect([m.unreadChat, m.chatMessages[0].sender]).toEqual([1, "Host"]);
    m.setChatOpen(true);
    m.onEvent({ type: "chat", sender: "Ana", text: "there" });
    expect(m.unreadChat).toBe(0);
    expect(m.sendChat("  hello  ", "You")).toBe(true);
    expect(m.sendChat("   ")).toBe(false);
    expect(sent).toEqual([{ cmd: "chat", sid: 7, text: "hello" }]);
  });

  it("keeps only the newest messages of a flood", () => {
    const { m } = setup();
    for (let i = 0; i < 20_000; i++) m.onEvent({ type: "chat", sender: "h", text: `line ${i}` });
    m.sendChat("mine");
    expect(m.chatMessages.length).toBe(CHAT_HISTORY);
    expect(m.chatMessages[0].text).toBe(`line ${20_000 - CHAT_HISTORY + 1}`);
    expect(m.chatMessages.at(-1)).toMatchObject({ from: "me", text: "mine" });
    expect(m.unreadChat).toBe(20_000);
  });
});
