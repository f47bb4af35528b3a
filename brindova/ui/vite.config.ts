/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';
import { fileURLToPath } from 'node:url';

// Address of the makers' static-content server, fixed at build time.
const staticBase = (process.env.BRINDOVA_STATIC_BASE_URL || 'https://static.quendari.example').replace(/\/+$/, '');

// The components are written against React's API. The page renders them with Preact's compatible layer (a
// fraction of react-dom's size, so the first screen is parsed, rendered and painted sooner), set up in
// src/react.ts; the browser tests run that built page. The unit tests render with React itself: the
// testing library's synthetic `change` events are React's own.
const preactAliases = [
  { find: /^react-dom\/test-utils$/, replacement: 'preact/test-utils' },
  { find: /^react-dom\/client$/, replacement: 'preact/compat/client' },
  { find: /^react-dom$/, replacement: 'preact/compat' },
  { find: /^react\/jsx-runtime$/, replacement: 'preact/jsx-runtime' },
  { find: /^react\/jsx-dev-runtime$/, replacement: 'preact/jsx-dev-runtime' },
  { find: /^react$/, replacement: fileURLToPath(new URL('./src/react.ts', import.meta.url)) },
];

export default defineConfig({
  plugins: [react(), tailwindcss()],
  resolve: { alias: process.env.VITEST ? [] : preactAliases },
  define: {
    __BRINDOVA_STATIC_BASE__: JSON.stringify(staticBase),
  },
  server: { port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    modulePreload: { polyfill: false },
    cssCodeSplit: false,
    assetsInlineLimit: 0,
  },
  test: {
    environment: 'jsdom',
    include: ['tests/unit/**/*.test.{ts,tsx}'],
    setupFiles: ['tests/support/setup.ts'],
    env: { TZ: 'Asia/Shanghai' },
    // Nothing here measures wall-clock time (tests that do use fake timers): the limits only catch a
    // hung test, and must hold on a slow, loaded machine.
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
