/** Condition table: code → name, in the order the table holds its entries. */
export type ConditionTable = Map<number, string>;

export const BUILTIN_CONDITIONS: ConditionTable = new Map<number, string>([
  [1, '全新未拆封'],
  [2, '轻微使用痕迹'],
  [3, '轻微磨损'],
  [4, '明显磨损'],
  [5, '轻微磕碰'],
  [6, '靓机'],
  [7, '小花靓'],
  [8, '小花'],
  [9, '大花'],
  [10, '97新'],
  [11, '96新'],
  [-3, '99新'],
  [-2, '98新'],
  [-1, '95新'],
  [-4, '9成新'],
]);

export const DEFAULT_CONDITION = -4;

/** Reads the leading whole number (optional minus sign, digits) of a key text. */
function leadingInteger(key: string): number | null {
  let i = 0;
  if (key[0] === '-') i = 1;
  const start = i;
  while (i < key.length && key[i] >= '0' && key[i] <= '9') i++;
  if (i === start) return null;
  const n = Number(key.slice(0, i));
  return Number.isSafeInteger(n) ? n : null;
}

/** Builds a table from the service's `data.condition` object, in the answer's order. */
export function parseConditionTable(condition: Record<string, unknown>): ConditionTable {
  const table: ConditionTable = new Map();
  for (const [key, name] of Object.entries(condition)) {
    const code = leadingInteger(key);
    if (code === null) continue;
    table.set(code, typeof name === 'string' ? name : String(name));
  }
  return table;
}

/** Choice order: codes 0 and up ascending, then negative codes in table order. */
export function orderedConditions(table: ConditionTable): Array<[number, string]> {
  const entries = [...table.entries()];
  const nonNeg = entries.filter(([c]) => c >= 0).sort((a, b) => a[0] - b[0]);
  const neg = entries.filter(([c]) => c < 0);
  return [...nonNeg, ...neg];
}

/** Loads the service's table; answers null when the built-in one should stay. */
export async function loadConditionTable(
  query: () => Promise<{ code: number; data?: { condition?: Record<string, string> } | null }>,
): Promise<ConditionTable | null> {
  try {
    const answer = await query();
    const cond = answer?.code === 0 ? answer.data?.condition : undefined;
    if (cond && typeof cond === 'object' && !Array.isArray(cond)) return parseConditionTable(cond);
    return null;
  } catch (e) {
    console.warn('加载成色列表失败，使用内置列表:', e);
    return null;
  }
}
