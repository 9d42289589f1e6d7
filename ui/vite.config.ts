import { mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { join, relative, resolve, sep } from "node:path";
import { defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";
import { TABLE_DIR, buildAssetTable } from "./src/build/asset-table.ts";

/** Writes the embedded asset table (src/build/asset-table.ts) beside the built page. */
function assetTable(): Plugin {
  let outDir = "dist";
  return {
    name: "corvane-asset-table",
    apply: "build",
    configResolved(c) {
      outDir = resolve(c.root, c.build.outDir);
    },
    closeBundle() {
      const files: Array<{ path: string; data: Uint8Array }> = [];
      const walk = (dir: string) => {
        for (const name of readdirSync(dir)) {
          const full = join(dir, name);
          if (statSync(full).isDirectory()) {
            if (full !== join(outDir, TABLE_DIR)) walk(full);
          } else files.push({ path: `/${relative(outDir, full).split(sep).join("/")}`, data: readFileSync(full) });
        }
      };
      walk(outDir);
      const { table, streams } = buildAssetTable(files);
      const dir = join(outDir, TABLE_DIR);
      rmSync(dir, { recursive: true, force: true });
      mkdirSync(dir, { recursive: true });
      for (const [name, data] of streams) writeFileSync(join(dir, name), data);
      writeFileSync(join(dir, "assets.json"), `${JSON.stringify(table, null, 1)}\n`);
    },
  };
}

// The console worker is a module worker and a separate asset beside the main
// bundle; the page tests serve the built page from its asset table.
export default defineConfig({
  plugins: [react(), assetTable()],
  base: "./",
  worker: { format: "es" },
  build: {
    outDir: process.env.CORVANE_UI_OUT ?? "dist",
    emptyOutDir: true,
    target: "es2022",
    // The page comes from the program's own asset table over loopback, never
    // over a network: a large bundle costs no download, so Vite's 500 kB
    // advice doesn't apply (the main bundle is about 570 kB).
    chunkSizeWarningLimit: 1024,
  },
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    environment: "node",
    // No test waits on real time; a loaded 2-core machine only makes the long simulations slower.
    testTimeout: 30_000,
    // The test files share their workers' module cache instead of loading every
    // module afresh for each file: 8 s instead of 25 s for the whole run on two
    // cores. Nothing a test changes outlives it: spies are restored after
    // each test.
    isolate: false,
    restoreMocks: true,
  },
});
