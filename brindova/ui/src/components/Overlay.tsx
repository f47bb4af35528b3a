import type { ReactNode } from 'react';

/** A full-window dimmed layer; clicks on the layer itself call `onLayerClick`. */
export function Overlay({
  children,
  onLayerClick,
  z = 'z-[1000]',
  className = '',
  label,
}: {
  children: ReactNode;
  onLayerClick?: () => void;
  z?: string;
  className?: string;
  label?: string;
}) {
  return (
    <div
      className={`fixed inset-0 ${z} flex items-center justify-center bg-black/50 ${className}`}
      role="dialog"
      aria-modal="true"
      aria-label={label}
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onLayerClick?.();
      }}
    >
      {children}
    </div>
  );
}
