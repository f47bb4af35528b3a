import type { InboundRecord } from './types';

/**
 * The records a list shows: selected UDIDs always; otherwise only records waiting to be stocked that
 * match the keyword (plain substring comparison, never a pattern).
 */
export function shownRecords(
  records: InboundRecord[],
  selectedUdids: readonly string[],
  keyword: string,
): InboundRecord[] {
  const selected = new Set(selectedUdids);
  const lower = keyword.toLowerCase();
  return records.filter((r) => {
    if (selected.has(r.udid)) return true;
    if (r.state !== 0) return false;
    if (keyword === '') return true;
    return (
      (r.product_name ?? '').toLowerCase().includes(lower) ||
      (r.imei1 ?? '').includes(keyword) ||
      (r.serial_number ?? '').includes(keyword)
    );
  });
}

export function pageCount(total: number, pageSize: number): number {
  if (total <= 0) return 0;
  return Math.ceil(total / pageSize);
}
