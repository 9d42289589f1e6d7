// A window of its own for one display or application window: a browser pop-up
// (which the desktop shell turns into a native window) that the page builds
// itself, with a stage, a canvas host, a focusable screen and a bar layer.
// Main thread only.

import type { Size } from "./display-layout";
import type { PopoutLike } from "./desktop-session";
import { PopoutFullscreen, browserFullscreenHost } from "../fullscreen";

export const LOAD_CHECK_MS = 20;
export const LOAD_LIMIT_MS = 5_000;
export const CLOSED_CHECK_MS = 500;

let counter = 0;

/** "popout-", "app-" for an application window, the time in base 36, "-", a page-wide counter in base 36. */
export function popoutLabel(app: boolean, nowMs: number): string {
  counter += 1;
  return `popout-${app ? "app-" : ""}${Math.floor(nowMs).toString(36)}-${counter.toString(36)}`;
}

/** Window features: 0.8 of the main window, or an application window scaled to fit the screen. */
export function popoutFeatures(
  desktop: boolean,
  main: { outerWidth: number; outerHeight: number; dpr: number; availWidth: number; availHeight: number },
  app: { width: number; height: number } | null,
): string {
  if (app && app.width > 0 && app.height > 0) {
    const f = Math.min(1 / main.dpr, (0.9 * main.availWidth) / app.width, (0.85 * main.availHeight) / app.height);
    return `popup,width=${Math.max(260, Math.round(app.width * f))},height=${Math.max(160, Math.round(app.height * f))}`;
  }
  if (desktop) return "popup";
  return `popup,width=${Math.round(main.outerWidth * 0.8)},height=${Math.round(main.outerHeight * 0.8)}`;
}

/** The desktop shell's native window calls for pop-outs. */
export interface PopoutShell {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
}

const BLOCKED_KEYS = new Set(["KeyR", "KeyP", "KeyF", "KeyG", "KeyJ", "KeyU"]);

export class PopoutWindow implements PopoutLike {
  readonly label: string;
  win: Window | null = null;
  document: Document | null = null;
  root: HTMLElement | null = null;
  canvasHost: HTMLElement | null = null;
  screen: HTMLElement | null = null;
  ui: HTMLElement | null = null;
  ready = false;
  closed = false;
  onReady: (() => void) | null = null;
  onClosed: (() => void) | null = null;
  onResize: (() => void) | null = null;
  /** The full-screen flag changed. */
  onChange: (() => void) | null = null;
  private fs: PopoutFullscreen | null = null;
  private timers: Array<ReturnType<typeof setInterval>> = [];
  private observer: ResizeObserver | null = null;
  viewport: Size | null = null;

  private constructor(
    app: boolean,
    private readonly shell: PopoutShell | null,
  ) {
    this.label = popoutLabel(app, Date.now());
  }

  /** Opens the window; null when the browser refuses. Inside the desktop shell its native window calls are used. */
  static open(title: string, app: { width: number; height: number } | null, shell: PopoutShell | null): PopoutWindow | null {
    const p = new PopoutWindow(app !== null, shell);
    const features = popoutFeatures(
      shell !== null,
      { outerWidth: window.outerWidth, outerHeight: window.outerHeight, dpr: devicePixelRatio || 1, availWidth: screen.availWidth, availHeight: screen.availHeight },
      app,
    );
    let w: Window | null = null;
    try {
      w = window.open(`about:blank#${p.label}`, p.label, features);
    } catch {
      w = null;
    }
    if (!w) {
      console.warn("can't open a popout window");
      return null;
    }
    p.win = w;
    const started = Date.now();
    const poll = setInterval(() => {
      let loaded = false;
      try {
        loaded = w.location.href.endsWith(`#${p.label}`) && w.document.readyState === "complete";
      } catch {
        loaded = false;
      }
      if (loaded) {
        clearInterval(poll);
        p.build(title);
      } else if (Date.now() - started >= LOAD_LIMIT_MS) {
        clearInterval(poll);
        console.warn("the popout window didn't load");
        p.close();
      }
    }, LOAD_CHECK_MS);
    p.timers.push(poll);
    return p;
  }

  private build(title: string): void {
    const w = this.win!;
    const doc = w.document;
    this.document = doc;
    doc.title = title;
    const html = doc.documentElement;
    html.lang = document.documentElement.lang;
    for (const c of document.documentElement.classList) if (c.startsWith("os-")) html.classList.add(c);
    html.dataset.theme = "dark";
    html.style.colorScheme = "dark";
    for (const el of document.querySelectorAll<HTMLStyleElement | HTMLLinkElement>('style, link[rel="stylesheet"]')) {
      if (el instanceof HTMLLinkElement) {
        const link = doc.createElement("link");
        link.rel = "stylesheet";
        link.href = new URL(el.getAttribute("href") ?? "", document.baseURI).href;
        doc.head.appendChild(link);
      } else doc.head.appendChild(doc.importNode(el, true));
    }
    const root = doc.createElement("div");
    root.className = "popout";
    const stage = doc.createElement("div");
    stage.className = "stage popout-stage";
    const host = doc.createElement("div");
    host.className = "canvas-host";
    const scr = doc.createElement("div");
    scr.className = "remote-screen";
    scr.tabIndex = 0;
    host.appendChild(scr);
    stage.appendChild(host);
    const ui = doc.createElement("div");
    ui.className = "popout-ui";
    root.append(stage, ui);
    doc.body.appendChild(root);
    Object.assign(this, { root, canvasHost: scr, screen: scr, ui });
    const measure = () => {
      const r = scr.getBoundingClientRect();
      const dpr = w.devicePixelRatio || 1;
      if (r.width > 0 && r.height > 0) this.viewport = { w: Math.floor(r.width * dpr), h: Math.floor(r.height * dpr) };
      this.onResize?.();
    };
    const Observer = (w as unknown as { ResizeObserver: typeof ResizeObserver }).ResizeObserver ?? ResizeObserver;
    this.observer = new Observer(measure);
    this.observer.observe(scr);
    measure();
    const fs = new PopoutFullscreen(
      browserFullscreenHost(w, this.shell !== null && document.documentElement.classList.contains("os-mac")),
      this.shell,
      this.label,
      () => Date.now(),
      (on) => {
        root.classList.toggle("immersive", on);
        this.onChange?.();
      },
      () => this.screen?.focus({ preventScroll: true }),
    );
    this.fs = fs;
    w.addEventListener("resize", () => fs.resized());
    doc.addEventListener("fullscreenchange", () => fs.documentLeft());
    w.addEventListener("keydown", (e) => {
      if (e.code === "F5" || ((e.ctrlKey || e.metaKey) && BLOCKED_KEYS.has(e.code))) e.preventDefault();
    });
    for (const type of ["contextmenu", "dragover", "drop"]) w.addEventListener(type, (e) => e.preventDefault());
    w.addEventListener("pagehide", () => this.checkClosed());
    this.timers.push(setInterval(() => this.checkClosed(), CLOSED_CHECK_MS));
    this.ready = true;
    this.onReady?.();
  }

  private checkClosed(): void {
    let gone = true;
    try {
      gone = !this.win || this.win.closed || this.win.document !== this.document;
    } catch {
      gone = true;
    }
    if (gone) this.close();
  }

  setTitle(text: string): void {
    if (this.document) this.document.title = text;
  }

  /** The shell's native call for this window, or the browser's own when there is no shell or the call fails. */
  private windowCall(command: string, browser: (w: Window) => void): void {
    const fallback = () => {
      try {
        if (this.win) browser(this.win);
      } catch {
        // a window that is already gone
      }
    };
    if (this.shell) this.shell.invoke(command, { label: this.label }).catch(fallback);
    else fallback();
  }

  get fullscreen(): boolean {
    return this.fs?.on ?? false;
  }

  /** Full screen for this window, with the keyboard kept for the page unless `lockKeys` is false. */
  setFullscreen(on: boolean, lockKeys = true): void {
    void this.fs?.set(on, lockKeys);
  }

  focus(): void {
    this.windowCall("popout_focus", (w) => w.focus());
    this.screen?.focus({ preventScroll: true });
  }

  /** Runs once: stops the checks, closes the window and reports it. */
  close(): void {
    if (this.closed) return;
    this.closed = true;
    for (const t of this.timers) clearInterval(t);
    this.timers = [];
    this.observer?.disconnect();
    this.fs?.dispose();
    this.windowCall("popout_close", (w) => w.close());
    this.onClosed?.();
  }
}
