/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';

// Address of the makers' static-content server, fixed at build time.
const staticBase = (process.env.BRINDOVA_STATIC_BASE_URL || 'https://static.quendari.example').replace(/\/+$/, '');

export default defineConfig({
  plugins: [react(), tailwindcss()],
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
