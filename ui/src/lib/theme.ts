// The theme choice ("system", "light" or "dark") and the effective look on the document root.

export type ThemeChoice = "system" | "light" | "dark";
const KEY = "corvane.theme";
const CHOICES: ThemeChoice[] = ["system", "light", "dark"];

function valid(v: unknown): v is ThemeChoice {
  return CHOICES.includes(v as ThemeChoice);
}

let choice: ThemeChoice = (() => {
  const g = (globalThis as { __CORVANE_THEME__?: unknown }).__CORVANE_THEME__;
  if (valid(g)) return g;
  try {
    const s = globalThis.localStorage?.getItem(KEY);
    if (valid(s)) return s;
  } catch {
    // storage unavailable
  }
  return "system";
})();

const listeners = new Set<() => void>();

export function systemPrefersDark(): boolean {
  return typeof matchMedia === "function" && matchMedia("(prefers-color-scheme: dark)").matches;
}

export function themeChoice(): ThemeChoice {
  return choice;
}

export function applyTheme(): void {
  if (typeof document === "undefined") return;
  const effective = choice === "system" ? (systemPrefersDark() ? "dark" : "light") : choice;
  document.documentElement.dataset.theme = effective;
  let meta = document.querySelector('meta[name="color-scheme"]');
  if (!meta) {
    meta = document.createElement("meta");
    meta.setAttribute("name", "color-scheme");
    document.head.appendChild(meta);
  }
  meta.setAttribute("content", choice === "system" ? "light dark" : choice);
  for (const l of [...listeners]) l();
}

export function setThemeChoice(next: ThemeChoice): void {
  choice = next;
  applyTheme();
}

export function onThemeChange(l: () => void): () => void {
  listeners.add(l);
  return () => listeners.delete(l);
}

if (typeof matchMedia === "function") matchMedia("(prefers-color-scheme: dark)").addEventListener?.("change", applyTheme);
