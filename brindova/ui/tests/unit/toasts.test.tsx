import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { useEffect } from 'react';
import { useToasts, type ToastQueue } from '../../src/hooks/useToasts';
import { ToastContainer } from '../../src/components/Toasts';

let queue: ToastQueue;
function Host() {
  const q = useToasts();
  useEffect(() => {
    queue = q;
  });
  return <ToastContainer toasts={q.toasts} onClose={q.closeToast} />;
}

describe('toasts', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('numbers toasts per page load, stacks oldest first and closes each after its duration', () => {
    render(<Host />);
    act(() => {
      queue.error('一');
      queue.info('二', 1000);
    });
    const ids = [...document.querySelectorAll('[role=status]')].map((e) => e.id);
    expect(ids).toEqual(['toast-0', 'toast-1']);
    act(() => vi.advanceTimersByTime(950));
    expect(screen.queryByText('二')).not.toBeNull();
    act(() => vi.advanceTimersByTime(50));
    expect(screen.queryByText('二')).toBeNull();
    act(() => vi.advanceTimersByTime(1950));
    expect(screen.queryByText('一')).not.toBeNull();
    act(() => vi.advanceTimersByTime(50));
    expect(screen.queryByText('一')).toBeNull();
  });

  it.each([
    [1000, 20],
    [1010, 21],
    [3000, 60],
  ])('a %i ms toast closes on tick %i, not before', (duration, tick) => {
    render(<Host />);
    act(() => {
      queue.info('计时', duration);
    });
    act(() => vi.advanceTimersByTime((tick - 1) * 50));
    expect(screen.queryByText('计时')).not.toBeNull();
    act(() => vi.advanceTimersByTime(50));
    expect(screen.queryByText('计时')).toBeNull();
  });

  it('× closes at once and the next one moves up', () => {
    render(<Host />);
    act(() => {
      queue.warning('甲');
      queue.success('乙');
    });
    const first = document.querySelector('[role=status]')!;
    fireEvent.click(first.querySelector('button')!);
    expect([...document.querySelectorAll('[role=status]')].map((e) => e.textContent?.replace('×', ''))).toEqual(['乙']);
  });
});
