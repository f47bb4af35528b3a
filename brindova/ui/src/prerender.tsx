// Build time only (the `prerender` plugin in vite.config.ts runs this in Node): the markup of the screen a
// start shows when no login is stored, the login page. The built page carries it in #root, so the window
// paints that screen as soon as the page and its style sheet are in, without waiting for the script; the
// script then takes the markup over as its first render (main.tsx).
import { renderToString } from 'preact-render-to-string';
import { AppRoot, initialPage } from './AppRoot';
import { KEY_PAGE } from './lib/storage';

type VNodeArg = Parameters<typeof renderToString>[0];

/** An empty local storage for the render: nothing is stored at build time. */
function emptyStorage(): Storage {
  return {
    length: 0,
    clear() {},
    getItem: () => null,
    key: () => null,
    removeItem() {},
    setItem() {},
  };
}

export function loginPageMarkup(): string {
  const g = globalThis as { window?: unknown };
  const hadWindow = 'window' in g;
  if (!hadWindow) g.window = { localStorage: emptyStorage() };
  try {
    if (initialPage() !== 'login') throw new Error('the first screen without a stored login is not the login page');
    return renderToString(<AppRoot /> as unknown as VNodeArg);
  } finally {
    if (!hadWindow) delete g.window;
  }
}

/** The storage key that names the page a start comes back to. */
export const pageKey = KEY_PAGE;
