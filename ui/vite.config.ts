import { defineConfig } from 'vitest/config';

// One script and one style sheet with every font as a file of its own: the page runs under a
// policy that allows neither data: fonts nor chunks loaded on demand.
export default defineConfig({
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: false,
    target: 'es2022',
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        assetFileNames: (asset) =>
          (asset.names ?? []).some((n) => n.endsWith('.css')) ? 'assets/index-[hash][extname]' : 'assets/[name]-[hash][extname]',
      },
    },
  },
  test: {
    environment: 'jsdom',
    globals: true,
    include: ['tests/**/*.test.{ts,tsx}'],
    // Local times are checked in one fixed zone, whoever starts the tests and wherever. Worker
    // processes (not threads) are started with it, so the zone holds from their first Date.
    pool: 'forks',
    env: { TZ: 'Europe/Berlin' },
  },
});
