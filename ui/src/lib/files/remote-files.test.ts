import { describe, expect, it } from "vitest";
import type { FileEntry } from "../console/client";
import { READ_PIECE, fetchAsDownload, type RemoteFileReader } from "./remote-files";

function fakeHost(files: Record<string, number>, opts: { shortAt?: string } = {}) {
  const reads: Array<[string, number, number]> = [];
  const closed: number[] = [];
  const client: RemoteFileReader = {
    remoteList: async (_s, _c, path) =>
      Object.entries(files)
        .filter(([p]) => p.startsWith(path.join("/") + "/"))
        .map(([p, size]) => ({ path: p.split("/").slice(path.length), kind: size < 0 ? "dir" : "file", size: Math.max(0, size), mtime: 0 }) as FileEntry),
    remoteRead: async (_s, _c, _f, path, _size, _m, offset, len) => {
      reads.push([path.join("/"), offset, len]);
      if (opts.shortAt === path.join("/")) return new Uint8Array(0);
      return new Uint8Array(len).fill(path.length);
    },
    remoteClose: (_s, file) => closed.push(file),
  };
  return { client, reads, closed };
}

const item = (name: string, kind: "file" | "dir", size = 0): FileEntry => ({ path: [name], kind, size, mtime: 0 });

describe("fetching the host's clipboard files", () => {
  it("reads a single file in 1 MiB pieces and offers it under its own name", async () => {
    const { client, reads, closed } = fakeHost({});
    const progress: number[] = [];
    const d = await fetchAsDownload(client, 1, 2, [item("big.bin", "file", 2 * READ_PIECE + 5)], (done) => progress.push(done));
    expect(reads.map((r) => r.slice(1))).toEqual([
      [0, READ_PIECE],
      [READ_PIECE, READ_PIECE],
      [2 * READ_PIECE, 5],
    ]);
    expect(d.name).toBe("big.bin");
    expect(d.parts.reduce((n, p) => n + p.length, 0)).toBe(2 * READ_PIECE + 5);
    expect(progress.at(-1)).toBe(2 * READ_PIECE + 5);
    expect(closed.length).toBe(1);
  });

  it("zips a folder's tree under the folder's name and closes every transfer", async () => {
    const { client, closed } = fakeHost({ "docs/a.txt": 3, "docs/sub": -1, "docs/sub/b.txt": 4 });
    const d = await fetchAsDownload(client, 1, 2, [item("docs", "dir")], () => {});
    expect(d.name).toBe("docs.zip");
    expect(d.type).toBe("application/zip");
    expect(closed.length).toBe(2);
  });

  it("fails with io on an empty piece before the end, still closing the transfer", async () => {
    const { client, closed } = fakeHost({}, { shortAt: "x.bin" });
    await expect(fetchAsDownload(client, 1, 2, [item("x.bin", "file", 10)], () => {})).rejects.toBe("io");
    expect(closed.length).toBe(1);
  });

  it("refuses names a host must not send and offers above 1 GiB", async () => {
    const { client } = fakeHost({ "docs/../evil": 1 });
    await expect(fetchAsDownload(client, 1, 2, [item("docs", "dir")], () => {})).rejects.toBe("invalid");
    await expect(fetchAsDownload(client, 1, 2, [item("..", "file", 1)], () => {})).rejects.toBe("invalid");
    await expect(fetchAsDownload(client, 1, 2, [item("huge", "file", 2 ** 31)], () => {})).rejects.toBe("tooLarge");
  });
});
