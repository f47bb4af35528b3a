import { useEffect, useRef, useState } from 'react';
import type { Toast } from '../hooks/useToasts';

const TICK_MS = 50;

const BACKGROUND: Record<string, string> = {
  success: 'bg-[#22c55e]',
  error: 'bg-[#ef4444]',
  warning: 'bg-[#eab308]',
  info: 'bg-[#3b82f6]',
};

export function ToastItem({ toast, onClose }: { toast: Toast; onClose: (id: string) => void }) {
  const duration = toast.duration ?? 3000;
  // Share taken off at each tick: 5/3 for 3000 ms, so the default toast closes on its 60th tick.
  const step = 100 / (duration / TICK_MS);
  const [remaining, setRemaining] = useState(100);
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;

  useEffect(() => {
    let share = 100;
    const timer = setInterval(() => {
      if (!(share > step)) {
        clearInterval(timer);
        share = 0;
        setRemaining(0);
        onCloseRef.current(toast.id);
      } else {
        share -= step;
        setRemaining(share);
      }
    }, TICK_MS);
    return () => clearInterval(timer);
  }, [toast.id, step]);

  return (
    <div
      id={toast.id}
      role="status"
      data-type={toast.type}
      className={`${BACKGROUND[toast.type] ?? BACKGROUND.info} pointer-events-auto min-w-[300px] max-w-[448px] rounded px-4 py-3 text-white shadow-2xl`}
    >
      <div className="flex items-start justify-between">
        <span className="text-sm leading-5 break-words whitespace-pre-wrap">{toast.message}</span>
        <button
          type="button"
          aria-label="关闭"
          className="ml-3 text-white hover:text-[#e5e7eb]"
          onClick={() => onClose(toast.id)}
        >
          ×
        </button>
      </div>
      <div className="mt-2 h-1 w-full overflow-hidden rounded-full bg-white/30">
        <div className="h-full rounded-full bg-white transition-[width] duration-50 ease-linear" style={{ width: `${remaining}%` }} />
      </div>
    </div>
  );
}

export function ToastContainer({ toasts, onClose }: { toasts: Toast[]; onClose: (id: string) => void }) {
  return (
    <div className="pointer-events-none fixed top-4 right-4 z-50 flex flex-col gap-2" data-testid="toasts">
      {toasts.map((t) => (
        <ToastItem key={t.id} toast={t} onClose={onClose} />
      ))}
    </div>
  );
}
