import { defineConfig } from "vitest/config";

// The page dictionary is the native message catalog as the build writes it
// (MVD_PAGE_DICTIONARY); without a build folder, the catalog it is copied
// from.
const env = (globalThis as { process?: { env: Record<string, string | undefined> } }).process?.env ?? {};
const pageDictionary =
  env["MVD_PAGE_DICTIONARY"] ?? decodeURIComponent(new URL("../src/app/messages.fr.json", import.meta.url).pathname);

// The built page is embedded in the executable and served from its own
// origin under a policy that allows no inline script and no data: URL, so
// nothing is inlined and no preload helper is injected into the HTML.
// The preview frame's element picker runs as an inline script; shipped as a
// file of the bundle as well, its hash joins the page policy's script hashes
// (the asset table hashes every script file), so that exact text may run.
const pickerFile = new URL("./src/workspace/preview-picker.js", import.meta.url);
const previewPicker = {
  name: "mvd-preview-picker",
  async generateBundle(this: { emitFile(file: { type: "asset"; fileName: string; source: string }): string }) {
    const fs = (await import("node:fs" as string)) as { readFileSync(path: URL, encoding: "utf8"): string };
    this.emitFile({ type: "asset", fileName: "preview-picker.js", source: fs.readFileSync(pickerFile, "utf8") });
  },
};

export default defineConfig({
  base: "/",
  plugins: [previewPicker],
  resolve: {
    alias: { "@page-dictionary": pageDictionary },
  },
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
    include: ["test/**/*.test.ts"],
  },
});
