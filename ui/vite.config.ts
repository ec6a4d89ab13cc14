import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// The shell serves dist/ from its own origin with a strict script policy: one module
// script from 'self' and no inline scripts.
export default defineConfig({
  plugins: [react(), tailwindcss()],
  clearScreen: false,
  server: { port: 1420, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    // One bundle, served from memory inside the executable: its size costs no download.
    chunkSizeWarningLimit: 1500,
  },
});
