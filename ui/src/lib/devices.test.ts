import { describe, expect, it } from "vitest";
import {
  digitsOf,
  matchesSearch,
  mergeLoaded,
  pasteIntoCode,
  recordDevice,
  renameDevice,
  SHOWN_NAME_MAX,
  shownName,
  spacedCode,
  validControlCode,
  validPairingCode,
} from "./devices";
import type { Device } from "./session/desktop-session";

const dev = (code: string, lastUsed: number, extra: Partial<Device> = {}): Device => ({
  code,
  alias: null,
  name: `host-${code}`,
  os: "Windows 11",
  resume: null,
  lastUsed,
  quality: null,
  mouse: null,
  swapCtrlCommand: false,
  hostKey: null,
  ...extra,
});

describe("code fields", () => {
  it.each([
    ["12 digits among spaces and dashes", "", 0, 0, "123 456 - 654 321", { code: "123456", pairing: "654321" }],
    ["two digits into an empty field", "", 0, 0, "42", { code: "42" }],
    ["digits at the selection", "1256", 2, 2, "34", { code: "123456" }],
    ["seven digits", "", 0, 0, "1234567", { refused: true }],
    ["no digits", "12", 2, 2, "abc", { refused: true }],
    ["full-width digits", "", 0, 0, "１２３４５６", { code: "123456", pairing: "" }],
  ])("paste %s", (_n, value, start, end, text, want) => {
    expect(pasteIntoCode(value, start, end, text)).toEqual(want);
  });

  it("refuses a control code starting with 0 but takes it as a pairing code", () => {
    expect(validControlCode("012345")).toBe(false);
    expect(validPairingCode("012345")).toBe(true);
    expect(validControlCode("912345")).toBe(true);
    expect(digitsOf("９ 8")).toBe("98");
    expect(spacedCode("123456")).toBe("123 456");
    expect(spacedCode("12345")).toBe("12345");
  });
});

describe("device list", () => {
  it("pushes out the device used longest ago at 51", () => {
    let list: Device[] = [];
    for (let i = 0; i < 50; i++) list = recordDevice(list, { code: String(100000 + i), name: "x" }, 1000 + i);
    list = recordDevice(list, { code: "999999", name: "new" }, 5000);
    expect(list.length).toBe(50);
    expect(list[0].code).toBe("999999");
    expect(list.some((d) => d.code === "100000")).toBe(false);
  });

  it("keeps the saved quality when a terminal connection records no quality", () => {
    const q = { fps: 60, bitrateKbps: 8000, maxShort: 1080, adaptive: true, codec: "h264" as const };
    const list = [dev("123456", 1, { quality: q, alias: "Office" })];
    const next = recordDevice(list, { code: "123456", name: " box ", hostKey: "k" }, 9);
    expect(next[0]).toMatchObject({ quality: q, name: "box", hostKey: "k", alias: "Office", lastUsed: 9 });
  });

  it("clears the alias when renamed to the host name", () => {
    const list = [dev("123456", 1, { alias: "Old" })];
    expect(renameDevice(list, "123456", "  host-123456 ")[0].alias).toBeNull();
    expect(renameDevice(list, "123456", "Den")[0].alias).toBe("Den");
  });

  it("searches names and, for digit queries, codes", () => {
    const d = dev("123456", 1, { alias: "Living Room" });
    expect(matchesSearch(d, "living")).toBe(true);
    expect(matchesSearch(d, "host-1")).toBe(true);
    expect(matchesSearch(d, "34 5")).toBe(true);
    expect(matchesSearch(d, "kitchen")).toBe(false);
  });

  it("lets devices recorded before the load win", () => {
    const merged = mergeLoaded([dev("111111", 50, { name: "fresh" })], [dev("111111", 10), dev("222222", 20)]);
    expect(merged.map((d) => [d.code, d.name])).toEqual([
      ["111111", "fresh"],
      ["222222", "host-222222"],
    ]);
  });
});

describe("names as shown", () => {
  it.each([
    ["plain", "studio-pc", "\u2068studio-pc\u2069"],
    ["right-to-left override stays inside", "\u202Eabc", "\u2068\u202Eabc\u2069"],
    ["64 characters stay whole", "y".repeat(SHOWN_NAME_MAX), `\u2068${"y".repeat(SHOWN_NAME_MAX)}\u2069`],
    ["longer ones are cut", "z".repeat(20_000), `\u2068${"z".repeat(SHOWN_NAME_MAX - 1)}…\u2069`],
    ["cut between characters, not inside one", "😀".repeat(100), `\u2068${"😀".repeat(SHOWN_NAME_MAX - 1)}…\u2069`],
  ])("%s", (_, name, shown) => {
    expect(shownName(name)).toBe(shown);
  });
});
