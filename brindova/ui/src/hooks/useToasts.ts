import { useMemo, useState } from 'react';

export type ToastType = 'success' | 'error' | 'warning' | 'info';

export interface Toast {
  id: string;
  message: string;
  type: ToastType;
  duration?: number;
}

// Belongs to the page load: never reset.
let toastCounter = 0;

/** What shows and closes toasts; each function keeps its identity for the life of the queue. */
export interface ToastActions {
  showToast(message: string, type?: ToastType, duration?: number): string;
  closeToast(id: string): void;
  success(message: string, duration?: number): string;
  error(message: string, duration?: number): string;
  info(message: string, duration?: number): string;
  warning(message: string, duration?: number): string;
}

export interface ToastQueue extends ToastActions {
  toasts: Toast[];
  /** The same functions as one object that keeps its identity: what hooks and handlers are given. */
  actions: ToastActions;
}

export function useToasts(): ToastQueue {
  const [toasts, setToasts] = useState<Toast[]>([]);

  const [actions] = useState<ToastActions>(() => {
    const showToast = (message: string, type: ToastType = 'info', duration?: number) => {
      const id = `toast-${toastCounter++}`;
      setToasts((list) => [...list, { id, message, type, duration }]);
      return id;
    };
    return {
      showToast,
      closeToast: (id: string) => setToasts((list) => list.filter((t) => t.id !== id)),
      success: (m, d) => showToast(m, 'success', d),
      error: (m, d) => showToast(m, 'error', d),
      info: (m, d) => showToast(m, 'info', d),
      warning: (m, d) => showToast(m, 'warning', d),
    };
  });

  return useMemo(() => ({ ...actions, toasts, actions }), [actions, toasts]);
}
