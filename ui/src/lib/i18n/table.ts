export type Params = Record<string, unknown>;
export type Entry = string | ((p: Params) => string);
export type Table = Record<string, Entry>;

/** `one` when the number value of n is 1, else `other` (0 included). */
export function plural(n: unknown, one: string, other: string): string {
  return Number(n) === 1 ? one : other;
}
