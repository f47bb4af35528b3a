/// <reference types="vitest/config" />
import { createServer, defineConfig, type Plugin } from 'vite';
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

// The built page carries the markup of the login page, the screen of a start with no stored login
// (src/prerender.tsx), so the window paints it as soon as the page and its style sheet are in. The script
// is loaded without holding up the document (async, at the end of the body) and takes the markup over
// (src/main.tsx). A start with a stored login clears the markup before anything is painted, and the script
// renders the page it comes back to. The markup is rendered in Node through a Vite server on these same
// sources, aliases and definitions.
function prerenderLoginPage(): Plugin {
  return {
    name: 'brindova-prerender-login',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      async handler(html) {
        const server = await createServer({
          root: fileURLToPath(new URL('.', import.meta.url)),
          configFile: fileURLToPath(new URL('./vite.config.ts', import.meta.url)),
          server: { middlewareMode: true, hmr: false, ws: false, watch: null },
          appType: 'custom',
          logLevel: 'error',
          optimizeDeps: { noDiscovery: true, include: [] },
        });
        let markup: string;
        let pageKey: string;
        try {
          const mod = await server.ssrLoadModule('/src/prerender.tsx');
          markup = mod.loginPageMarkup();
          pageKey = mod.pageKey;
        } finally {
          await server.close();
        }
        if (!markup.includes('data-testid="login-page"')) throw new Error('prerender: no login page in the markup');
        const script = /\s*<script type="module" crossorigin src="([^"]+)"><\/script>/;
        const src = script.exec(html)?.[1];
        if (!src) throw new Error('prerender: the page has no module script');
        if (!html.includes('<div id="root"></div>')) throw new Error('prerender: the page has no empty #root');
        const clearWhenRestoring =
          `(function(){try{var p=localStorage.getItem(${JSON.stringify(pageKey)});` +
          `if(p==="landing"||p==="main")document.getElementById("root").replaceChildren()}catch(e){}})()`;
        return html
          .replace(script, '')
          .replace(
            '<div id="root"></div>',
            `<div id="root" data-prerendered>${markup}</div>\n    <script>${clearWhenRestoring}</script>` +
              `\n    <script type="module" crossorigin async src="${src}"></script>`,
          );
      },
    },
  };
}

export default defineConfig({
  plugins: [react(), tailwindcss(), prerenderLoginPage()],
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
    testTimeout: 180_000,
    hookTimeout: 180_000,
  },
});
