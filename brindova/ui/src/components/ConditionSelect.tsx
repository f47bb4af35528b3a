import type { ConditionTable } from '../lib/conditions';
import { orderedConditions } from '../lib/conditions';

const UNKNOWN = '';

/**
 * The condition choice. A code the table lacks shows no entry as chosen (a hidden empty entry stands
 * first, so the browser never falls back to the first real entry).
 */
export function ConditionSelect({
  table,
  value,
  onChange,
  disabled,
  className = '',
  label,
}: {
  table: ConditionTable;
  value: number;
  onChange: (code: number) => void;
  disabled?: boolean;
  className?: string;
  label?: string;
}) {
  const known = table.has(value);
  return (
    <select
      aria-label={label}
      disabled={disabled}
      className={className}
      value={known ? String(value) : UNKNOWN}
      onChange={(e) => {
        if (e.target.value !== UNKNOWN) onChange(Number(e.target.value));
      }}
    >
      <option value={UNKNOWN} disabled hidden>
        {' '}
      </option>
      {orderedConditions(table).map(([code, name]) => (
        <option key={code} value={String(code)}>
          {name}
        </option>
      ))}
    </select>
  );
}
