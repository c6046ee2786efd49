import { defineConfig } from "vitest/config";

// The built page is embedded in the executable and served from its own
// origin under a policy that allows no inline script and no data: URL, so
// nothing is inlined and no preload helper is injected into the HTML.
export default defineConfig({
  base: "/",
  build: {
    outDir: "dist",
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
    target: "es2022",
  },
  server: {
    host: "localhost",
    port: 1420,
    strictPort: true,
  },
  test: {
    environment: "node",
    include: ["src/**/*.test.ts"],
  },
});
