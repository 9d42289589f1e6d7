// The page's UI language and the text lookup. One language is current for the
// whole page; views redraw when it changes.

import { useSyncExternalStore } from "react";
import { en } from "./en";
import { ptBR } from "./pt-BR";
import { zh } from "./zh";
import type { Params, Table } from "./table";

export { plural } from "./table";
export type { Params, Table } from "./table";

export type UiLanguage = "en" | "pt-BR" | "zh";
export const LANGUAGES: UiLanguage[] = ["en", "pt-BR", "zh"];
export const TABLES: Record<UiLanguage, Table> = { en, "pt-BR": ptBR, zh };

function isLanguage(v: unknown): v is UiLanguage {
  return v === "en" || v === "pt-BR" || v === "zh";
}

/** The language at page load: the shell's global when valid, else the browser's tag. */
export function initialLanguage(global: unknown, browserTag: string | undefined): UiLanguage {
  if (isLanguage(global)) return global;
  const tag = (browserTag ?? "").trim().toLowerCase();
  const starts = (p: string) => tag === p || /^[-_.@]/.test(tag.slice(p.length)) && tag.startsWith(p);
  if (starts("pt")) return "pt-BR";
  if (starts("zh")) return "zh";
  return "en";
}

function detect(): UiLanguage {
  const g = (globalThis as { __CORVANE_LANG__?: unknown }).__CORVANE_LANG__;
  const nav = (globalThis as { navigator?: { language?: string } }).navigator;
  return initialLanguage(g, nav?.language);
}

let current: UiLanguage = detect();
const listeners = new Set<() => void>();

function apply(): void {
  const doc = (globalThis as { document?: Document }).document;
  if (!doc) return;
  doc.documentElement.lang = current === "zh" ? "zh-CN" : current;
  doc.title = translate("app.title");
}
apply();

export function uiLanguage(): UiLanguage {
  return current;
}

export function setUiLanguage(code: UiLanguage): void {
  if (!isLanguage(code) || code === current) return;
  current = code;
  apply();
  for (const l of [...listeners]) l();
}

export function onUiLanguageChange(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function translate(key: string, params?: Params): string {
  const entry = TABLES[current][key];
  if (entry === undefined) return key;
  if (typeof entry === "function") return entry(params ?? {});
  if (!params) return entry;
  return entry.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(params, name) ? String(params[name]) : whole,
  );
}

export function useUiLanguage(): UiLanguage {
  return useSyncExternalStore(onUiLanguageChange, uiLanguage, uiLanguage);
}

export function useTranslate(): typeof translate {
  useUiLanguage();
  return translate;
}
