import { useEffect, useState } from 'react';
import type { Page } from '../lib/types';
import { expiryMillis, loadTokenFromCache } from '../lib/auth';

// The longest delay a browser timer takes; a later expiry is checked again when this one fires.
const MAX_TIMER_MS = 2_147_483_647;

/**
 * Watches the cached login while a page other than "login" is shown: `onExpired` runs when the login is
 * found gone or expired, at the first render that finds it so and at the moment it runs out. Answers
 * whether the login is valid now (always true on the login page); checking removes an expired login.
 * `onExpired` should keep its identity: a new one restarts the watch.
 */
export function useLoginExpiry(page: Page, onExpired: () => void): boolean {
  const loginValidNow = page === 'login' || loadTokenFromCache() !== null;
  const [expiryTick, setExpiryTick] = useState(0);
  useEffect(() => {
    if (page === 'login') return;
    const login = loadTokenFromCache();
    if (!login) {
      onExpired();
      return;
    }
    const wait = Math.min(Math.max(expiryMillis(login) - Date.now(), 0) + 50, MAX_TIMER_MS);
    const timer = setTimeout(() => setExpiryTick((t) => t + 1), wait);
    return () => clearTimeout(timer);
  }, [page, loginValidNow, expiryTick, onExpired]);
  return loginValidNow;
}
