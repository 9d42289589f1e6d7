import { brotliDecompressSync } from "node:zlib";
import { describe, expect, it } from "vitest";
import { buildAssetTable, contentSecurityPolicy, lookupAsset } from "./asset-table";

const text = (s: string) => new TextEncoder().encode(s);

describe("asset table", () => {
  const icon = new Uint8Array(4096).map((_, i) => (i * 7) & 0xff);
  const { table, streams } = buildAssetTable([
    { path: "/index.html", data: text("<!doctype html><div id=root></div>".repeat(10)) },
    { path: "/assets/index-abc.js", data: text("console.log(1)") },
    { path: "/vantorel-icon.png", data: icon },
  ]);

  it("stores each distinct content once as a Brotli stream that decompresses to it", () => {
    const paths = table.assets.map((a) => a.path);
    expect(paths).toEqual(["/assets/index-abc.js", "/index.html", "/qb-icon.png", "/vantorel-icon.png"]);
    const qb = table.assets.find((a) => a.path === "/qb-icon.png")!;
    const png = table.assets.find((a) => a.path === "/vantorel-icon.png")!;
    expect(qb.stored).toBe(png.stored);
    expect(streams.size).toBe(3);
    for (const a of table.assets) {
      const back = brotliDecompressSync(streams.get(a.stored)!);
      expect(back.length, a.path).toBe(a.bytes);
      expect(a.storedBytes).toBe(streams.get(a.stored)!.length);
    }
    expect(new Uint8Array(brotliDecompressSync(streams.get(png.stored)!))).toEqual(icon);
    expect(table.assets.map((a) => a.type)).toEqual(["text/javascript", "text/html", "image/png", "image/png"]);
  });

  it("serves / as the page and falls back to .html, then to the page", () => {
    expect(lookupAsset(table, "/")?.path).toBe("/index.html");
    expect(lookupAsset(table, "/index")?.path).toBe("/index.html");
    expect(lookupAsset(table, "/nowhere/at/all")?.path).toBe("/index.html");
    expect(lookupAsset(table, "/qb-icon.png")?.path).toBe("/qb-icon.png");
  });

  it("writes the policies directive by directive", () => {
    expect(contentSecurityPolicy()).toBe(
      "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; " +
        "font-src 'self' data:; worker-src 'self' blob:; connect-src 'self' ipc: http://ipc.localhost ws://127.0.0.1:*",
    );
    const dev = contentSecurityPolicy(true);
    expect(dev).toContain("script-src 'self' 'wasm-unsafe-eval' 'unsafe-inline';");
    expect(dev).toContain("ws://127.0.0.1:1420 http://127.0.0.1:1420");
    expect(table.csp.release).toBe(contentSecurityPolicy());
  });
});
