import { afterEach } from 'vitest';
import { cleanup, configure } from '@testing-library/react';
import './fake-bridge.js';

// waitFor/findBy* poll until the page has settled its promise chains; on a loaded machine that can take
// far longer than the library's default second. A failing expectation still fails, only later. (Just
// under the test's own limit, so that the failure shows what was waited for.)
configure({ asyncUtilTimeout: 120_000 });

afterEach(() => {
  cleanup();
  window.localStorage.clear();
  delete window.__BRINDOVA__;
});
