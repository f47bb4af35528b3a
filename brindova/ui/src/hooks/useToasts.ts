import { useCallback, useMemo, useState } from 'react';

export type ToastType = 'success' | 'error' | 'warning' | 'info';

export interface Toast {
  id: string;
  message: string;
  type: ToastType;
  duration?: number;
}

// Belongs to the page load: never reset.
let toastCounter = 0;

export interface ToastQueue {
  toasts: Toast[];
  showToast(message: string, type?: ToastType, duration?: number): string;
  closeToast(id: string): void;
  success(message: string, duration?: number): string;
  error(message: string, duration?: number): string;
  info(message: string, duration?: number): string;
  warning(message: string, duration?: number): string;
}

export function useToasts(): ToastQueue {
  const [toasts, setToasts] = useState<Toast[]>([]);

  const showToast = useCallback((message: string, type: ToastType = 'info', duration?: number) => {
    const id = `toast-${toastCounter++}`;
    setToasts((list) => [...list, { id, message, type, duration }]);
    return id;
  }, []);

  const closeToast = useCallback((id: string) => {
    setToasts((list) => list.filter((t) => t.id !== id));
  }, []);

  return useMemo(
    () => ({
      toasts,
      showToast,
      closeToast,
      success: (m: string, d?: number) => showToast(m, 'success', d),
      error: (m: string, d?: number) => showToast(m, 'error', d),
      info: (m: string, d?: number) => showToast(m, 'info', d),
      warning: (m: string, d?: number) => showToast(m, 'warning', d),
    }),
    [toasts, showToast, closeToast],
  );
}
