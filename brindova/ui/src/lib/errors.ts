const API_MARKER = 'API 返回错误: ';

/**
 * What the page shows for a failure text: the rest of the line after "API 返回错误: " when the text
 * holds that marker followed by at least one character, else the whole text.
 */
export function displayError(text: string): string {
  const at = text.indexOf(API_MARKER);
  if (at >= 0) {
    const rest = text.slice(at + API_MARKER.length);
    const nl = rest.search(/\r\n|\n|\r/);
    const line = nl >= 0 ? rest.slice(0, nl) : rest;
    if (line.length > 0) return line;
  }
  return text;
}

/** A failure the page raises itself. */
export class PageError extends Error {}

/** Text of any failure: a native call's text as it came, a page failure as "Error: message". */
export function failureMessage(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return `Error: ${e.message}`;
  return String(e);
}
