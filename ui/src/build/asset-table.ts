// The embedded asset table: what the desktop shell serves to the page, made
// from the built web UI at build time, and the page's content security
// policies. Runs in Node (the Vite build and the tests), never in the page.
//
// Output, beside the built page in `<outDir>/_table/`:
//
//   assets.json   {"version": 1,
//                  "csp": {"release": "<policy>", "development": "<policy>"},
//                  "assets": [{"path": "/index.html",          request path, leading "/"
//                              "type": "text/html",            media type to serve it with
//                              "stored": "<sha256>.br",        the Brotli stream (RFC 7932) in _table/
//                              "bytes": 720,                   size once decompressed
//                              "storedBytes": 390,             size of the stream
//                              "sha256": "<hex>"}, ...]}       of the decompressed bytes
//   <sha256>.br   one Brotli stream per distinct content; paths with equal bytes share one.
//
// The shell looks a request up by path ("/" means "/index.html"), decompresses
// the stream and serves it with "type"; HTML responses carry the release policy.

import { createHash } from "node:crypto";
import { brotliCompressSync, constants } from "node:zlib";

export const TABLE_DIR = "_table";
export const TABLE_VERSION = 1;

/** Another path served with the bytes of an existing one. */
export const ALIASES: ReadonlyArray<[alias: string, of: string]> = [["/qb-icon.png", "/vantorel-icon.png"]];

/** Where the console service listens: any port on the IPv4 loopback address. */
const CONSOLE_SOURCE = "ws://127.0.0.1:*";
/** The shell's command channel, as a scheme and in its http form. */
const IPC_SOURCES = ["ipc:", "http://ipc.localhost"];
const DEV_SERVER = ["ws://127.0.0.1:1420", "http://127.0.0.1:1420"];

function policy(directives: Array<[string, string[]]>): string {
  return directives.map(([name, sources]) => `${name} ${sources.join(" ")}`).join("; ");
}

/** The content security policy of every HTML document the shell serves. */
export function contentSecurityPolicy(development = false): string {
  return policy([
    ["default-src", ["'self'"]],
    ["script-src", ["'self'", "'wasm-unsafe-eval'", ...(development ? ["'unsafe-inline'"] : [])]],
    ["style-src", ["'self'", "'unsafe-inline'"]],
    ["img-src", ["'self'", "data:", "blob:"]],
    ["font-src", ["'self'", "data:"]],
    ["worker-src", ["'self'", "blob:"]],
    ["connect-src", ["'self'", ...IPC_SOURCES, CONSOLE_SOURCE, ...(development ? DEV_SERVER : [])]],
  ]);
}

const TYPES: Record<string, string> = {
  html: "text/html",
  js: "text/javascript",
  mjs: "text/javascript",
  css: "text/css",
  svg: "image/svg+xml",
  png: "image/png",
  txt: "text/plain",
  wasm: "application/wasm",
  json: "application/json",
  ico: "image/x-icon",
};

export function mediaType(path: string): string {
  const ext = path.slice(path.lastIndexOf(".") + 1).toLowerCase();
  return TYPES[ext] ?? "application/octet-stream";
}

export type AssetEntry = { path: string; type: string; stored: string; bytes: number; storedBytes: number; sha256: string };
export type AssetTable = { version: number; csp: { release: string; development: string }; assets: AssetEntry[] };

/** Builds the table and its streams from the built files (paths with a leading "/"). */
export function buildAssetTable(files: ReadonlyArray<{ path: string; data: Uint8Array }>): { table: AssetTable; streams: Map<string, Uint8Array> } {
  const streams = new Map<string, Uint8Array>();
  const byPath = new Map(files.map((f) => [f.path, f.data]));
  for (const [alias, of] of ALIASES) {
    const data = byPath.get(of);
    if (data && !byPath.has(alias)) byPath.set(alias, data);
  }
  const assets: AssetEntry[] = [];
  for (const [path, data] of [...byPath].sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))) {
    const sha256 = createHash("sha256").update(data).digest("hex");
    const stored = `${sha256}.br`;
    if (!streams.has(stored)) {
      streams.set(
        stored,
        new Uint8Array(
          brotliCompressSync(data, {
            params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: data.length },
          }),
        ),
      );
    }
    assets.push({ path, type: mediaType(path), stored, bytes: data.length, storedBytes: streams.get(stored)!.length, sha256 });
  }
  return { table: { version: TABLE_VERSION, csp: { release: contentSecurityPolicy(false), development: contentSecurityPolicy(true) }, assets }, streams };
}

/** The shell's lookup: the path, then with ".html", then "/index.html". */
export function lookupAsset(table: AssetTable, requested: string): AssetEntry | null {
  const path = requested === "/" ? "/index.html" : requested;
  const find = (p: string) => table.assets.find((a) => a.path === p) ?? null;
  return find(path) ?? find(`${path}.html`) ?? find("/index.html");
}
