const pad2 = (n: number) => (n < 10 ? '0' : '') + String(n);

/** Local time as YYYY-MM-DD HH:mm:ss (the present when no time is given). */
export function formatDateTime(date: Date = new Date()): string {
  const y = String(date.getFullYear()).padStart(4, '0');
  return (
    `${y}-${pad2(date.getMonth() + 1)}-${pad2(date.getDate())} ` +
    `${pad2(date.getHours())}:${pad2(date.getMinutes())}:${pad2(date.getSeconds())}`
  );
}

/** The local calendar day `daysBack` days before today, from 00:00:00 to 23:59:59. */
export function dayRange(daysBack: number, now: Date = new Date()): { bt: string; et: string } {
  const start = new Date(now.getFullYear(), now.getMonth(), now.getDate() - daysBack, 0, 0, 0);
  const end = new Date(now.getFullYear(), now.getMonth(), now.getDate() - daysBack, 23, 59, 59);
  return { bt: formatDateTime(start), et: formatDateTime(end) };
}

/** From the day before yesterday 00:00:00 to today 23:59:59. */
export function threeDayRange(now: Date = new Date()): { bt: string; et: string } {
  return { bt: dayRange(2, now).bt, et: dayRange(0, now).et };
}

const isDigit = (c: string) => c >= '0' && c <= '9';
const allDigits = (s: string) => s.length > 0 && [...s].every(isDigit);

function matchesPattern(text: string, pattern: string): boolean {
  // pattern: 'd' = digit, any other character must match literally
  if (text.length !== pattern.length) return false;
  for (let i = 0; i < pattern.length; i++) {
    const p = pattern[i];
    if (p === 'd' ? !isDigit(text[i]) : text[i] !== p) return false;
  }
  return true;
}

const ISO_DATE_TIME = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(:\d{2}(\.\d+)?)?(Z|[+-]\d{2}:?\d{2})?$/;

/** How a record's read time is shown on a card. */
export function formatReadTime(text: string): string {
  if (text === '') return '未知时间';
  if (matchesPattern(text, 'dddd-dd-dd dd:dd:dd')) return text;
  if (matchesPattern(text, 'dddd/dd/dd dd:dd:dd')) return text.split('/').join('-');
  if (allDigits(text) && text.length === 10) return formatDateTime(new Date(Number(text) * 1000));
  if (allDigits(text) && text.length === 13) return formatDateTime(new Date(Number(text)));
  if (ISO_DATE_TIME.test(text)) {
    const d = new Date(text);
    if (!Number.isNaN(d.getTime())) return formatDateTime(d);
  }
  return text;
}

/** Whole seconds since 1970 by the page's clock. */
export function nowSeconds(): number {
  return Math.floor(Date.now() / 1000);
}
