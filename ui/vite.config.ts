import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The console worker is a module worker and a separate asset beside the main
// bundle; the page test server serves `dist` as it is.
export default defineConfig({
  plugins: [react()],
  base: "./",
  worker: { format: "es" },
  build: { outDir: process.env.CORVANE_UI_OUT ?? "dist", emptyOutDir: true, target: "es2022" },
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    environment: "node",
    // No test waits on real time; a loaded 2-core machine only makes the long simulations slower.
    testTimeout: 30_000,
  },
});
