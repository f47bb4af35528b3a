/** Keeps only the decimal digits of a text, at most `max` of them. */
export function digitsOnly(text: string, max = Infinity): string {
  let out = '';
  for (const c of text) {
    if (c >= '0' && c <= '9') {
      if (out.length >= max) break;
      out += c;
    }
  }
  return out;
}

/** The leading whole number of a text (digits only), or null when it does not start with a digit. */
export function leadingWholeNumber(text: string): number | null {
  let i = 0;
  while (i < text.length && text[i] >= '0' && text[i] <= '9') i++;
  if (i === 0) return null;
  return Number(text.slice(0, i));
}

/** Keys that never enter a price field. */
export function isBlockedPriceKey(key: string): boolean {
  return key === '.' || key === 'e' || key === 'E' || key === '-' || key === '+';
}

export function isMobileNumber(text: string): boolean {
  return /^1[3-9]\d{9}$/.test(text);
}
