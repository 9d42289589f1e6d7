import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { MAX_ZIP_ENTRIES, buildZip, crc32, validPath } from "./zip";

const enc = new TextEncoder();

describe("CRC-32", () => {
  it.each([
    ["", 0],
    ["123456789", 0xcbf43926],
    ["The quick brown fox jumps over the lazy dog", 0x414fa339],
  ])("of %j", (text, want) => {
    expect(crc32([enc.encode(text)])).toBe(want);
  });

  it("is the same over pieces as over the whole", () => {
    const whole = enc.encode("corvane clipboard files");
    expect(crc32([whole.subarray(0, 5), whole.subarray(5, 6), whole.subarray(6)])).toBe(crc32([whole]));
  });
});

describe("ZIP archive", () => {
  it("is read back by Python's zipfile with names, folders, data and CRCs intact", () => {
    const big = new Uint8Array(300_000).map((_, i) => (i * 31) & 255);
    const zip = buildZip([
      { path: ["photos"], kind: "dir", mtime: Date.UTC(2024, 5, 1) },
      { path: ["photos", "café ☕.txt"], kind: "file", mtime: Date.UTC(2024, 5, 1, 12, 30, 10), data: [enc.encode("hello "), enc.encode("world")] },
      { path: ["photos", "big.bin"], kind: "file", mtime: null, data: [big.subarray(0, 100_000), big.subarray(100_000)] },
      { path: ["empty.txt"], kind: "file", mtime: 0, data: [] },
    ]);
    const dir = mkdtempSync(join(tmpdir(), "corvane-zip-"));
    try {
      const file = join(dir, "out.zip");
      writeFileSync(file, Buffer.concat(zip));
      const script = [
        "import sys, zipfile, json, hashlib",
        "z = zipfile.ZipFile(sys.argv[1])",
        "assert z.testzip() is None",
        "print(json.dumps([[i.filename, i.is_dir(), i.file_size, hashlib.sha256(z.read(i)).hexdigest()[:16], i.date_time[0]] for i in z.infolist()]))",
      ].join("\n");
      const got = JSON.parse(execFileSync("/usr/bin/python3", ["-c", script, file]).toString());
      const sha = (b: Uint8Array) => createHash("sha256").update(b).digest("hex").slice(0, 16);
      expect(got.map((r: unknown[]) => r.slice(0, 3))).toEqual([
        ["photos/", true, 0],
        ["photos/café ☕.txt", false, 11],
        ["photos/big.bin", false, 300_000],
        ["empty.txt", false, 0],
      ]);
      expect(got[2][3]).toBe(sha(big));
      expect(got[1][4]).toBe(2024);
      expect(got[3][4]).toBe(1980);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  it("refuses more than 65,535 entries instead of writing a corrupt archive", () => {
    const many = Array.from({ length: MAX_ZIP_ENTRIES + 1 }, (_, i) => ({ path: [`f${i}`], kind: "file" as const, mtime: 0, data: [] }));
    expect(() => buildZip(many)).toThrow();
  });

  it.each([
    [["a", "b.txt"], true],
    [[""], false],
    [["."], false],
    [["a", ".."], false],
    [["a/b"], false],
    [["a\\b"], false],
    [["nul\0"], false],
    [["C:", "x"], false],
    [["C:evil"], false],
    [[], false],
  ])("path %j is valid: %s", (path, want) => {
    expect(validPath(path)).toBe(want);
  });
});
