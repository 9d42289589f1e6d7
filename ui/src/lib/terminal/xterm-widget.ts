// The terminal emulator widget of a terminal tab: xterm.js fitted to its
// container, Unicode 11 widths, the tab's colours, and the copy/paste keys.

import { FitAddon } from "@xterm/addon-fit";
import { Unicode11Addon } from "@xterm/addon-unicode11";
import { Terminal } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";
import type { TermWidget } from "./session";

export const TERMINAL_THEME = {
  background: "#0b0d14",
  foreground: "#e3e6ef",
  cursor: "#aab8ff",
  cursorAccent: "#0b0d14",
  selectionBackground: "rgba(124, 149, 255, 0.35)",
  black: "#1b1e28",
  red: "#ff5d6c",
  green: "#35d49a",
  yellow: "#f5b84a",
  blue: "#7c95ff",
  magenta: "#c792ea",
  cyan: "#5ccfe6",
  white: "#d5d8e2",
  brightBlack: "#5c6370",
  brightRed: "#ff7a86",
  brightGreen: "#5ee3b0",
  brightYellow: "#ffcc6b",
  brightBlue: "#9aaeff",
  brightMagenta: "#dcb0f5",
  brightCyan: "#86e1f0",
  brightWhite: "#ffffff",
};

const FONTS = [
  "Cascadia Mono",
  "Cascadia Code",
  "Consolas",
  "SF Mono",
  "Menlo",
  "DejaVu Sans Mono",
  "Noto Sans Mono",
  "Microsoft YaHei UI",
  "monospace",
];

export class XtermWidget implements TermWidget {
  readonly element: HTMLDivElement;
  private readonly term: Terminal;
  private readonly fit = new FitAddon();
  private opened = false;
  private host: HTMLElement | null = null;
  private readonly observer = new ResizeObserver(() => this.refit());
  /** Pastes the platform's clipboard text (right click without a selection). */
  pasteFromPlatform: (() => void) | null = null;

  constructor() {
    this.element = document.createElement("div");
    this.element.className = "term-host";
    const mac = /Mac/.test(navigator.platform);
    this.term = new Terminal({
      cursorBlink: true,
      fontFamily: FONTS.map((f) => (f === "monospace" ? f : `"${f}"`)).join(", "),
      fontSize: 14,
      lineHeight: 1.1,
      scrollback: 10_000,
      macOptionIsMeta: true,
      rightClickSelectsWord: false,
      allowProposedApi: true,
      theme: TERMINAL_THEME,
    });
    this.term.loadAddon(this.fit);
    this.term.loadAddon(new Unicode11Addon());
    this.term.unicode.activeVersion = "11";
    this.term.attachCustomKeyEventHandler((e) => {
      const modifier = mac ? e.metaKey && !e.ctrlKey : e.ctrlKey && !e.metaKey;
      if (e.type !== "keydown" || e.altKey || !modifier) return true;
      if (e.code === "KeyC" && (e.shiftKey || this.term.hasSelection())) {
        e.preventDefault();
        void this.copySelection();
        return false;
      }
      if (e.code === "KeyV") return false;
      return true;
    });
    this.element.addEventListener("contextmenu", (e) => {
      e.preventDefault();
      if (this.term.hasSelection()) void this.copySelection();
      else this.pasteFromPlatform?.();
    });
  }

  get cols(): number {
    return this.term.cols;
  }
  get rows(): number {
    return this.term.rows;
  }

  private async copySelection(): Promise<void> {
    const text = this.term.getSelection();
    if (!text) return;
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      const area = document.createElement("textarea");
      area.value = text;
      document.body.appendChild(area);
      area.select();
      document.execCommand("copy");
      area.remove();
    }
    this.term.clearSelection();
    this.term.focus();
  }

  attach(host: HTMLElement): void {
    this.detach();
    this.host = host;
    host.appendChild(this.element);
    if (!this.opened) {
      this.term.open(this.element);
      this.opened = true;
    }
    this.observer.observe(host);
    this.refit();
  }

  detach(): void {
    if (!this.host) return;
    this.observer.unobserve(this.host);
    this.element.remove();
    this.host = null;
  }

  refit(): void {
    if (!this.host || this.host.clientWidth === 0 || this.host.clientHeight === 0) return;
    try {
      this.fit.fit();
    } catch {
      // a fit while the element is being laid out
    }
  }

  focus(): void {
    this.term.focus();
  }

  write(data: string, drawn?: () => void): void {
    this.term.write(data, drawn);
  }
  clear(): void {
    this.term.reset();
  }
  setFontSize(size: number): void {
    this.term.options.fontSize = size;
    this.refit();
  }
  setWindowsPty(on: boolean): void {
    this.term.options.windowsPty = on ? { backend: "conpty", buildNumber: 22000 } : {};
  }
  onData(handler: (text: string) => void): void {
    this.term.onData(handler);
  }
  onResize(handler: () => void): void {
    this.term.onResize(handler);
  }
  dispose(): void {
    this.detach();
    this.observer.disconnect();
    this.term.dispose();
  }
}
