import { afterEach } from 'vitest';
import { cleanup } from '@testing-library/react';
import './fake-bridge.js';

afterEach(() => {
  cleanup();
  window.localStorage.clear();
  delete window.__BRINDOVA__;
});
