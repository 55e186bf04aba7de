// The `proposed` chain as the page sees it: a plain JSON object whose keys the engine
// defines. The page reads and writes a few of them and carries every other key along.
export type Chain = Record<string, unknown>;

/** The object held under `key`, or undefined when the value is absent, null or not an object. */
export function objectAt(chain: Chain, key: string): Record<string, unknown> | undefined {
  const v = chain[key];
  return v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : undefined;
}

/** The number under `key` of `obj`, or undefined when absent, null or not a finite number. */
export function numberAt(obj: Record<string, unknown> | undefined, key: string): number | undefined {
  const v = obj?.[key];
  return typeof v === 'number' && Number.isFinite(v) ? v : undefined;
}

/** A deep copy of a JSON value (chains and reports are plain JSON). */
export function cloneJson<T>(value: T): T {
  return value === undefined ? value : (JSON.parse(JSON.stringify(value)) as T);
}
