// The page's one platform object: `DesktopPlatform` inside the desktop shell
// (which sets `__CORVANE_SHELL__` on the page's global object), otherwise
// `WebPlatform`. Every other part of the page reaches native code only here.

import { ConsoleClient, type AppInfo, type Command, type SessionEvent, type ViewHandle, type WorkerPort } from "./client";
import { CLIP_POLL_MS, WebClipboard, type BrowserClipboard } from "./web-clipboard";
import { uiLanguage } from "../i18n";
import type { ServerConfig } from "../settings/relay-form";

/** The update state as the shell reports it; it stays disabled while updates are off. */
export type UpdateState = {
  enabled: boolean;
  current?: string;
  channel?: "stable" | "prerelease";
  autoCheck?: boolean;
  canInstall?: boolean;
  state: string;
  release?: { version: string; prerelease: boolean } | null;
  received?: number;
  total?: number | null;
  problem?: { kind: string; [field: string]: unknown } | null;
};

/** The desktop shell's page-side bridge: named native commands and events. */
export interface ShellBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): () => void;
}

export type HostState = {
  available?: boolean;
  runtime?: string;
  server?: { state: string; reason?: unknown };
  /** The control code as the shell sends it: six decimal digits, leading zeros kept. */
  code?: string | null;
  controllers?: Array<{
    id: number;
    name?: string | null;
    ip?: string | null;
    safety?: string | null;
    terminal?: boolean;
    application?: boolean;
    viewOnly?: boolean;
  }>;
  pairing?: string | null;
  pairingLocked?: boolean;
  /** Missing macOS permissions; null elsewhere. */
  permissions?: { screen: boolean; input: boolean } | null;
  windowsToGo?: boolean;
  [field: string]: unknown;
};

function startWorker(): WorkerPort {
  return new Worker(new URL("../../worker/console-worker.ts", import.meta.url), { type: "module" }) as unknown as WorkerPort;
}

export class DesktopPlatform extends ConsoleClient {
  readonly kind = "desktop" as const;
  constructor(
    private readonly shell: ShellBridge,
    worker: WorkerPort = startWorker(),
  ) {
    super(() => shell.invoke("console_url") as Promise<string>, worker);
  }

  /** The shell's bridge, for the native window calls of pop-outs. */
  get shellBridge(): ShellBridge {
    return this.shell;
  }

  readonly host = {
    state: () => this.shell.invoke("host_state") as Promise<HostState | null>,
    onChanged: (l: (s: HostState) => void) => this.shell.listen("host-changed", (p) => l(p as HostState)),
    run: (action: Record<string, unknown>) => this.shell.invoke("app_action", { action }),
  };

  localClipboardText(): Promise<string> {
    return this.shell.invoke("clipboard_text") as Promise<string>;
  }
  loadDevices(): Promise<unknown> {
    return this.shell.invoke("devices_load");
  }
  saveDevices(devices: unknown): Promise<unknown> {
    return this.shell.invoke("devices_save", { devices });
  }
  setLanguage(lang: string): Promise<unknown> {
    return this.shell.invoke("set_language", { lang });
  }
  onLangChanged(l: (lang: string) => void): () => void {
    return this.shell.listen("lang-changed", (p) => l(p as string));
  }
  setTheme(theme: string): Promise<unknown> {
    return this.shell.invoke("set_theme", { theme });
  }
  warpPointer(x: number, y: number): Promise<unknown> {
    return this.shell.invoke("warp_pointer", { x: Math.round(x * devicePixelRatio), y: Math.round(y * devicePixelRatio) });
  }
  setWindowFullscreen(on: boolean): Promise<unknown> {
    return this.shell.invoke("set_fullscreen", { on });
  }
  /** On every resize of the window the shell is asked whether it is still full screen; when not, the listener runs. */
  onWindowFullscreenExit(listener: () => void): () => void {
    return this.frame.onResized(() => {
      (this.shell.invoke("window_fullscreen") as Promise<boolean>).then((on) => on === false && listener()).catch(() => {});
    });
  }

  /** The shell's operations on the page's own window, for the title bar the page draws. */
  readonly frame = {
    minimize: () => this.shell.invoke("shell:window.minimize"),
    toggleMaximize: () => this.shell.invoke("shell:window.toggle_maximize"),
    isMaximized: () => this.shell.invoke("shell:window.is_maximized") as Promise<boolean>,
    close: () => this.shell.invoke("shell:window.close"),
    destroy: () => this.shell.invoke("shell:window.destroy"),
    onResized: (l: () => void): (() => void) => {
      window.addEventListener("resize", l);
      return () => window.removeEventListener("resize", l);
    },
    /**
     * The shell's close request ("close-requested"): the handler decides. When it refuses, the window
     * is unminimized and focused so its question is seen; when it allows, the window is destroyed.
     */
    onCloseRequested: (handler: () => Promise<boolean>): (() => void) =>
      this.shell.listen("close-requested", () => {
        void handler().then((allow) => {
          if (allow) return this.shell.invoke("shell:window.destroy");
          return this.shell
            .invoke("shell:window.unminimize")
            .catch(() => {})
            .then(() => this.shell.invoke("shell:window.set_focus"));
        }).catch(() => {});
      }),
  };
  serverConfig(): Promise<ServerConfig> {
    return this.shell.invoke("server_config") as Promise<ServerConfig>;
  }
  setServerConfig(server: string, fingerprint: string): Promise<ServerConfig> {
    return this.shell.invoke("set_server_config", { server, fingerprint }) as Promise<ServerConfig>;
  }

  readonly updates = {
    status: () => this.shell.invoke("update_status") as Promise<UpdateState | null>,
    onChanged: (l: (s: UpdateState) => void) => this.shell.listen("update-changed", (p) => l(p as UpdateState)),
    check: () => this.shell.invoke("update_check"),
    install: () => this.shell.invoke("update_install"),
    openPage: () => this.shell.invoke("update_open_page"),
    setChannel: (channel: string) => this.shell.invoke("update_set_channel", { channel }),
    setAutoCheck: (on: boolean) => this.shell.invoke("update_set_auto_check", { on }),
  };
}

/** The console socket of web mode: "ws" beside the page, wss: over HTTPS, without the page's query or fragment. */
export function consoleUrlForPage(page: string): string {
  const u = new URL("ws", page);
  u.protocol = u.protocol === "https:" ? "wss:" : "ws:";
  u.search = "";
  u.hash = "";
  return u.href;
}

function browserClipboard(): BrowserClipboard {
  const c = navigator.clipboard;
  return {
    readText: c?.readText ? () => c.readText() : undefined,
    writeText: (t) => (c ? c.writeText(t) : Promise.reject(new Error("no clipboard"))),
    readPermission: async () => (await navigator.permissions.query({ name: "clipboard-read" as PermissionName })).state,
    hasFocus: () => document.hasFocus(),
  };
}

/** Web mode: the console socket is served beside the page by the portal's server; the clipboard is the browser's. */
export class WebPlatform extends ConsoleClient {
  readonly kind = "web" as const;
  readonly clipboard: WebClipboard;

  constructor(worker: WorkerPort = startWorker(), clipboard: BrowserClipboard = browserClipboard(), page: () => string = () => location.href) {
    super(async () => consoleUrlForPage(page()), worker);
    this.clipboard = new WebClipboard(clipboard, (sid, text) => void this.command({ cmd: "clipboard", sid, text }).catch(() => {}));
    if (typeof window !== "undefined") {
      const pass = () => void this.clipboard.syncPass();
      setInterval(() => {
        if (clipboard.hasFocus()) pass();
      }, CLIP_POLL_MS);
      window.addEventListener("focus", pass);
    }
  }

  async appInfo(): Promise<AppInfo> {
    return { ...(await super.appInfo()), lang: uiLanguage() };
  }

  async connect(code: string | number, fields: Record<string, unknown>, view: ViewHandle | null, onEvent: (ev: SessionEvent) => void, clipboard: boolean) {
    const record = this.clipboard.add(clipboard);
    try {
      const reply = await super.connect(
        code,
        fields,
        view,
        (ev) => {
          if (ev.type === "clipboard") {
            if (typeof ev.text === "string") this.clipboard.hostText(record, ev.text);
            return;
          }
          if (ev.type === "closed") this.clipboard.remove(record);
          onEvent(ev);
        },
        clipboard,
      );
      record.sid = reply.sid;
      return reply;
    } catch (e) {
      this.clipboard.remove(record);
      throw e;
    }
  }

  command(command: Command): Promise<unknown> {
    if (command.cmd === "clipboardSync") {
      void this.clipboard.setEnabled(command.sid as number, Boolean(command.enabled));
      return Promise.resolve(null);
    }
    if (command.cmd === "disconnect") this.clipboard.removeSid(command.sid as number);
    return super.command(command);
  }

  async localClipboardText(): Promise<string> {
    const text = await this.clipboard.read(true);
    if (text === null) throw { kind: "clipboardBlocked" };
    return text;
  }
  setLanguage(): Promise<unknown> {
    return Promise.resolve(null);
  }
  setTheme(theme: string): Promise<unknown> {
    try {
      if (theme === "system") localStorage.removeItem("corvane.theme");
      else localStorage.setItem("corvane.theme", theme);
    } catch {
      // storage unavailable
    }
    return Promise.resolve(null);
  }
  loadDevices(): Promise<unknown> {
    return Promise.resolve(null);
  }
  saveDevices(): Promise<unknown> {
    return Promise.resolve(null);
  }
}

export type Platform = DesktopPlatform | WebPlatform;

export function createPlatform(): Platform {
  const shell = (globalThis as { __CORVANE_SHELL__?: ShellBridge }).__CORVANE_SHELL__;
  return shell ? new DesktopPlatform(shell) : new WebPlatform();
}
