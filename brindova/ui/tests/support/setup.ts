import { afterEach } from 'vitest';
import { cleanup, configure } from '@testing-library/react';
import './fake-bridge.js';

// waitFor/findBy* poll until the page has settled its promise chains; on a loaded machine that can take
// far longer than the library's default second. A failing expectation still fails, only later.
configure({ asyncUtilTimeout: 20_000 });

afterEach(() => {
  cleanup();
  window.localStorage.clear();
  delete window.__BRINDOVA__;
});
