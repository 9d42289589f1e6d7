// The saved device list (at most 50, newest first, unique codes) and the rules
// of the code fields.

import type { Device } from "./session/desktop-session";

export const MAX_DEVICES = 50;

/** Digits of user text; full-width digits count. */
export function digitsOf(text: string): string {
  return text.normalize("NFKC").replace(/\D/g, "");
}

export function validControlCode(code: string): boolean {
  return /^[1-9]\d{5}$/.test(code);
}
export function validPairingCode(code: string): boolean {
  return /^\d{6}$/.test(code);
}

export function spacedCode(code: string): string {
  return code.length === 6 ? `${code.slice(0, 3)} ${code.slice(3)}` : code;
}

/** Characters of a name shown; a longer one is cut and ends in "…". */
export const SHOWN_NAME_MAX = 64;

/**
 * A name as the page shows it beside other text (a host's name is whatever the
 * host says): cut to SHOWN_NAME_MAX characters, and its direction isolated
 * (FIRST STRONG ISOLATE … POP DIRECTIONAL ISOLATE), so right-to-left text or an
 * override inside it can't reorder the text around it.
 */
export function shownName(name: string): string {
  const chars = Array.from(name);
  return isolated(chars.length > SHOWN_NAME_MAX ? `${chars.slice(0, SHOWN_NAME_MAX - 1).join("")}…` : name);
}

/** Another party's text with its direction isolated, as in `shownName`, but whole. */
export function isolated(text: string): string {
  return `\u2068${text}\u2069`;
}

export function displayName(d: Pick<Device, "alias" | "name" | "code">): string {
  return d.alias?.trim() || d.name?.trim() || spacedCode(d.code);
}

function sortAndCap(list: Device[]): Device[] {
  return [...list].sort((a, b) => b.lastUsed - a.lastUsed).slice(0, MAX_DEVICES);
}

export type DeviceRecord = {
  code: string;
  name?: string | null;
  os?: string | null;
  resume?: string | null;
  quality?: Device["quality"];
  mouse?: Device["mouse"];
  swapCtrlCommand?: boolean | null;
  hostKey?: string | null;
};

export function recordDevice(list: Device[], r: DeviceRecord, now: number): Device[] {
  const old = list.find((d) => d.code === r.code);
  const entry: Device = {
    code: r.code,
    alias: old?.alias ?? null,
    name: r.name?.trim() || old?.name || "",
    os: r.os?.trim() || old?.os || "",
    resume: r.resume ?? old?.resume ?? null,
    quality: r.quality ?? old?.quality ?? null,
    mouse: r.mouse ?? old?.mouse ?? null,
    swapCtrlCommand: r.swapCtrlCommand ?? old?.swapCtrlCommand ?? false,
    hostKey: r.hostKey ?? old?.hostKey ?? null,
    lastUsed: now,
  };
  return sortAndCap([entry, ...list.filter((d) => d.code !== r.code)]);
}

export function patchDevice(list: Device[], code: string, fields: Partial<Device>): Device[] {
  if (!list.some((d) => d.code === code)) return list;
  return list.map((d) => (d.code === code ? { ...d, ...fields } : d));
}

export function renameDevice(list: Device[], code: string, text: string): Device[] {
  const d = list.find((x) => x.code === code);
  if (!d) return list;
  const t = text.trim();
  return patchDevice(list, code, { alias: t !== "" && t !== d.name ? t : null });
}

export function forgetDevice(list: Device[], code: string): Device[] {
  return list.filter((d) => d.code !== code);
}

export function restoreDevice(list: Device[], entry: Device): Device[] {
  return sortAndCap([entry, ...list.filter((d) => d.code !== entry.code)]);
}

export function matchesSearch(d: Device, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (q === "") return true;
  if (displayName(d).toLowerCase().includes(q) || d.name.toLowerCase().includes(q)) return true;
  const compact = q.replace(/\s/g, "");
  return /^\d+$/.test(compact) && d.code.includes(compact);
}

export type PasteResult = { code: string; pairing?: string } | { refused: true };

/** A paste into the code field at the selection [start, end) of its value. */
export function pasteIntoCode(value: string, start: number, end: number, text: string): PasteResult {
  const digits = digitsOf(text);
  if (digits.length === 12) return { code: digits.slice(0, 6), pairing: digits.slice(6) };
  if (digits.length === 6) return { code: digits, pairing: "" };
  const next = value.slice(0, start) + digits + value.slice(end);
  if (digits.length === 0 || next.length > 6) return { refused: true };
  return { code: next };
}

/** Merges a loaded list behind the devices recorded before it arrived. */
export function mergeLoaded(inMemory: Device[], loaded: Device[]): Device[] {
  const have = new Set(inMemory.map((d) => d.code));
  return sortAndCap([...inMemory, ...loaded.filter((d) => !have.has(d.code))]);
}
