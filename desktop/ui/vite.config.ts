import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The desktop program embeds exactly what this build writes: the index page,
// one JavaScript module, one style sheet and the two images. Everything is
// kept as separate files (no inlined data URLs, no split chunks) so the
// embedded table and its script hash stay simple.
export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    outDir: process.env.QM_UI_OUT_DIR ?? "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: false,
    sourcemap: false,
    target: "es2022",
    rollupOptions: {
      output: {
        codeSplitting: false,
        // The one style sheet is named after the page, like the script.
        assetFileNames: (asset) =>
          asset.names.some((name) => name.endsWith(".css"))
            ? "assets/index-[hash][extname]"
            : "assets/[name]-[hash][extname]",
      },
    },
  },
  test: {
    include: ["tests/unit/**/*.test.ts"],
    environment: "node",
  },
});
