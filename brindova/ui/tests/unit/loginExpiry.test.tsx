import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, renderHook } from '@testing-library/react';
import { useLoginExpiry } from '../../src/hooks/useLoginExpiry';
import type { Page } from '../../src/lib/types';

const T0 = Date.UTC(2025, 2, 1, 2, 0, 0);
const store = (loginAgo: number, lasts: number) =>
  window.localStorage.setItem(
    'auth_data',
    JSON.stringify({ nick_name: 'n', expire_time: lasts, login_time: Math.floor(T0 / 1000) - loginAgo }),
  );

describe('login expiry', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(T0);
  });
  afterEach(() => vi.useRealTimers());

  it('a login that runs out while a page is shown ends at that moment, once; the login page never ends one', () => {
    store(0, 60);
    const onExpired = vi.fn();
    const view = renderHook(({ page }: { page: Page }) => useLoginExpiry(page, onExpired), {
      initialProps: { page: 'main' },
    });
    expect(view.result.current).toBe(true);
    act(() => vi.advanceTimersByTime(60_000));
    expect(onExpired).not.toHaveBeenCalled();
    act(() => vi.advanceTimersByTime(50));
    expect(onExpired).toHaveBeenCalledTimes(1);
    expect(view.result.current).toBe(false);
    expect(window.localStorage.getItem('auth_data')).toBeNull();

    view.rerender({ page: 'login' });
    expect(view.result.current).toBe(true);
    act(() => vi.advanceTimersByTime(3_600_000));
    expect(onExpired).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['no stored login', () => {}],
    ['a login already expired', () => store(120, 60)],
  ])('a page shown with %s ends the login at once', (_, prepare) => {
    prepare();
    const onExpired = vi.fn();
    const view = renderHook(() => useLoginExpiry('landing', onExpired));
    expect(view.result.current).toBe(false);
    expect(onExpired).toHaveBeenCalledTimes(1);
  });
});
