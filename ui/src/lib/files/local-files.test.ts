import { describe, expect, it } from "vitest";
import { LocalFileSet, type FsEntry, type TransferLike } from "./local-files";

class FakeFileEntry implements FsEntry {
  readonly isFile = true;
  readonly isDirectory = false;
  constructor(
    readonly name: string,
    public content: string,
    readonly lastModified = 1_700_000_000_000,
  ) {}
  file(ok: (f: File) => void) {
    ok(new File([this.content], this.name, { lastModified: this.lastModified }));
  }
}

class FakeDirEntry implements FsEntry {
  readonly isFile = false;
  readonly isDirectory = true;
  constructor(
    readonly name: string,
    readonly entries: FsEntry[],
  ) {}
  createReader() {
    // The browser hands out a folder's entries in batches, then an empty one.
    let at = 0;
    return {
      readEntries: (ok: (e: FsEntry[]) => void) => {
        const batch = this.entries.slice(at, at + 2);
        at += batch.length;
        ok(batch);
      },
    };
  }
}

function transfer(entries: FsEntry[]): TransferLike {
  return {
    items: entries.map((e) => ({
      kind: "file",
      webkitGetAsEntry: () => e,
      getAsFile: () => (e instanceof FakeFileEntry ? new File([e.content], e.name, { lastModified: e.lastModified }) : null),
    })),
  };
}

describe("local file set", () => {
  it("offers valid top-level names only, first of each name winning", async () => {
    const set = await LocalFileSet.fromDataTransfer(
      transfer([new FakeFileEntry("a.txt", "one"), new FakeDirEntry("..", []), new FakeFileEntry("a.txt", "two"), new FakeDirEntry("photos", [])]),
    );
    expect(set!.items()).toEqual([
      { path: ["a.txt"], kind: "file", size: 3, mtime: 1_700_000_000_000 },
      { path: ["photos"], kind: "dir", size: 0, mtime: null },
    ]);
    expect(await LocalFileSet.fromDataTransfer(transfer([new FakeDirEntry("..", [])]))).toBeNull();
  });

  it("lists a folder sorted by name, without invalid names, and reads a file's bytes", async () => {
    const inner = new FakeFileEntry("b.txt", "hello world");
    const dir = new FakeDirEntry("docs", [new FakeFileEntry("z.txt", "z"), inner, new FakeDirEntry("sub", []), new FakeFileEntry("", "x")]);
    const set = (await LocalFileSet.fromDataTransfer(transfer([dir])))!;
    expect((await set.list(["docs"])).map((e) => `${e.kind}:${e.path.join("/")}`)).toEqual(["file:b.txt", "dir:sub", "file:z.txt"]);
    expect(new TextDecoder().decode(await set.read(["docs", "b.txt"], 6, 100))).toBe("world");
    await expect(set.list(["docs", "b.txt"])).rejects.toBe("notFound");
    await expect(set.read(["docs", "missing"], 0, 1)).rejects.toBe("notFound");
    await expect(set.read(["docs", ".."], 0, 1)).rejects.toBe("notFound");
  });

  it("refuses to read a file whose size changed after the offer", async () => {
    const inner = new FakeFileEntry("log.txt", "12345");
    const set = (await LocalFileSet.fromDataTransfer(transfer([new FakeDirEntry("logs", [inner])])))!;
    await set.list(["logs"]);
    inner.content = "123456";
    await expect(set.read(["logs", "log.txt"], 0, 5)).rejects.toBe("changed");
  });
});
