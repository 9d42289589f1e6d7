// The web UI's single store: one immutable snapshot replaced on every change.
// After each change every session learns whether it is visible and in front.

import type { AppInfo } from "../lib/console/client";
import type { HostState, UpdateState } from "../lib/console/platform";
import type { Codec, EnhanceLevel, Problem, ServerStatus } from "../lib/console/protocol";
import { DEFAULT_PRESET, type PresetId } from "../lib/quality";
import type { DesktopSession, Device, SessionMode } from "../lib/session/desktop-session";
import type { TerminalSession } from "../lib/terminal/session";
import type { ScrollStyle } from "../lib/input/edge-scroll";

export type Session = DesktopSession | TerminalSession;

export function isDesktop(s: Session): s is DesktopSession {
  return s.mode !== "terminal";
}

export type ConnectMode = SessionMode | "terminal";

export type ConnectDraft = {
  code: string;
  preset: PresetId;
  pairing: string;
  mode: ConnectMode;
  busy: boolean;
  error: Problem | null;
};

/** A closed tab, for reopening. */
export type RecentTab = { code: string; name: string | null; settings: DesktopSession["settings"] | null; mode: ConnectMode };
export const RECENT_KEPT = 8;

export type SettingsSection = "general" | "host" | "server" | "updates" | "about";
export type ConfirmRequest = { kind: "close"; sessions: number } | { kind: "quit" } | { kind: "newCode" } | { kind: "forgetPaired"; n: number };

/** A relay switch shows "connecting" for at most this long. */
export const SERVER_SWITCH_MS = 15_000;

export type AppState = {
  recent: RecentTab[];
  sessions: Session[];
  view: string;
  settingsFrom: string;
  settingsSection: SettingsSection;
  confirm: ConfirmRequest | null;
  switchingServer: boolean;
  update: UpdateState | null;
  draft: ConnectDraft;
  homeFocus: number;
  devices: Device[];
  devicesSaved: boolean;
  server: ServerStatus;
  serverProblem: Problem | null;
  app: AppInfo | null;
  host: HostState | null;
  decoders: Codec[];
  enhance: EnhanceLevel;
  scrollStyle: ScrollStyle;
  localCursor: boolean;
  immersive: boolean;
};

const ENHANCE_KEY = "corvane.enhance";
const SCROLL_KEY = "corvane.scrollStyle";
const LOCAL_CURSOR_KEY = "corvane.localCursor";
const SCROLL_STYLES: ScrollStyle[] = ["auto", "bar", "edge"];

function stored<T extends string>(key: string, allowed: readonly T[], fallback: T): T {
  try {
    const v = globalThis.localStorage?.getItem(key);
    return allowed.includes(v as T) ? (v as T) : fallback;
  } catch {
    return fallback;
  }
}

function store(key: string, value: string): void {
  try {
    globalThis.localStorage?.setItem(key, value);
  } catch {
    // storage unavailable
  }
}
const LEVELS: EnhanceLevel[] = ["off", "low", "medium", "high"];


export const DEFAULT_DRAFT: ConnectDraft = { code: "", preset: DEFAULT_PRESET, pairing: "", mode: "desktop", busy: false, error: null };

export class AppStore {
  private state: AppState = {
    recent: [],
    sessions: [],
    view: "home",
    settingsFrom: "home",
    settingsSection: "general",
    confirm: null,
    switchingServer: false,
    update: null,
    draft: DEFAULT_DRAFT,
    homeFocus: 0,
    devices: [],
    devicesSaved: false,
    server: { state: "connecting" },
    serverProblem: null,
    app: null,
    host: null,
    decoders: ["h264"],
    enhance: stored(ENHANCE_KEY, LEVELS, "off"),
    scrollStyle: stored(SCROLL_KEY, SCROLL_STYLES, "auto"),
    localCursor: stored(LOCAL_CURSOR_KEY, ["0", "1"], "1") !== "0",
    immersive: false,
  };
  private readonly listeners = new Set<() => void>();

  get = (): AppState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private set(patch: Partial<AppState>): void {
    this.state = { ...this.state, ...patch };
    for (const s of this.state.sessions) {
      s.setVisible(this.state.view === "grid" || this.state.view === s.id);
      s.setForeground(this.state.view === s.id);
    }
    for (const l of [...this.listeners]) l();
  }

  setServer(status: ServerStatus): void {
    const prev = this.state.server.state;
    const switching =
      this.state.switchingServer &&
      (status.state === "connecting" || (status.state === "disconnected" && status.reason?.kind === "consoleLost"));
    const serverProblem =
      status.state === "disconnected"
        ? switching
          ? null
          : status.reason
        : status.state === "connected"
          ? null
          : this.state.serverProblem;
    this.set({ server: status, serverProblem });
    if (status.state === "connected" && prev !== "connected") for (const s of this.state.sessions) s.serverConnected();
  }

  /** A relay change was saved: "connecting" shows instead of the old connection's loss, for up to 15 s. */
  serverSwitched(): void {
    this.set({ switchingServer: true, serverProblem: null });
    setTimeout(() => {
      if (this.state.switchingServer) this.set({ switchingServer: false });
    }, SERVER_SWITCH_MS);
  }

  setUpdate(update: UpdateState | null): void {
    this.set({ update });
  }

  setConfirm(confirm: ConfirmRequest | null): void {
    this.set({ confirm });
  }

  /** Opens settings (at the given section, else the last one); without a section while shown, closes them. */
  openSettings(section?: SettingsSection): void {
    if (section === undefined && this.state.view === "settings") {
      this.closeSettings();
      return;
    }
    const from = this.state.view === "settings" ? this.state.settingsFrom : this.state.view;
    this.set({ view: "settings", settingsFrom: from, settingsSection: section ?? this.state.settingsSection, immersive: false });
  }

  setSettingsSection(section: SettingsSection): void {
    this.set({ settingsSection: section });
  }

  /** Back to where settings were opened from, when that still exists; else home. */
  closeSettings(): void {
    if (this.state.view !== "settings") return;
    const from = this.state.settingsFrom;
    const valid = (from === "grid" && this.gridShown()) || (from !== "grid" && from !== "home" && this.state.sessions.some((s) => s.id === from));
    if (valid) this.set({ view: from });
    else this.goHome();
  }

  hostOnline(code: number): void {
    for (const s of this.state.sessions) s.hostOnline(code);
  }

  setApp(app: AppInfo): void {
    this.set({ app });
  }
  setHost(host: HostState | null): void {
    this.set({ host });
  }
  setDecoders(decoders: Codec[]): void {
    this.set({ decoders });
  }
  removeDecoder(codec: Codec): void {
    this.set({ decoders: this.state.decoders.filter((c) => c !== codec) });
  }

  setEnhance(level: EnhanceLevel): void {
    if (level === this.state.enhance) return;
    store(ENHANCE_KEY, level);
    this.set({ enhance: level });
    for (const s of this.state.sessions) if (isDesktop(s)) s.refreshLayout();
  }

  /** Whether to draw the host's cursor locally when it is also in the picture; every session re-applies its cursor. */
  setLocalCursor(on: boolean): void {
    if (on === this.state.localCursor) return;
    store(LOCAL_CURSOR_KEY, on ? "1" : "0");
    this.set({ localCursor: on });
    for (const s of this.state.sessions) if (s.mode !== "terminal") (s as DesktopSession).refreshCursor();
  }

  setScrollStyle(style: ScrollStyle): void {
    if (style === this.state.scrollStyle) return;
    store(SCROLL_KEY, style);
    this.set({ scrollStyle: style });
  }

  setView(view: string): void {
    if (view === "settings") {
      this.openSettings(this.state.settingsSection);
      return;
    }
    const session = this.state.sessions.some((s) => s.id === view);
    const next = session || view === "grid" ? view : "home";
    this.set({ view: next, immersive: session && this.state.immersive });
  }

  /** Full-screen session mode; it only lasts while a session is shown (setView and goHome end it). */
  setImmersive(on: boolean): void {
    if (on !== this.state.immersive) this.set({ immersive: on });
  }

  goHome(): void {
    this.set({ view: "home", homeFocus: this.state.homeFocus + 1, immersive: false });
  }

  patchDraft(fields: Partial<ConnectDraft>): void {
    this.set({ draft: { ...this.state.draft, ...fields } });
  }

  add(session: Session): void {
    this.set({
      recent: this.state.recent.filter((r) => !(r.code === session.code && r.mode === session.mode)),
      sessions: [...this.state.sessions, session],
      view: session.id,
      draft: { ...DEFAULT_DRAFT, preset: this.state.draft.preset, mode: session.mode === "viewOnly" ? "viewOnly" : "desktop" },
    });
  }

  remove(id: string): void {
    const list = this.state.sessions;
    const i = list.findIndex((s) => s.id === id);
    if (i < 0) return;
    list[i].dispose();
    const sessions = list.filter((s) => s.id !== id);
    let view = this.state.view;
    const gridEmptied = view === "grid" && !sessions.some(isDesktop);
    if (view === id || gridEmptied) view = sessions[i]?.id ?? sessions[i - 1]?.id ?? "home";
    const s = list[i];
    const entry: RecentTab = { code: s.code, name: s.hostName, settings: s.mode === "terminal" ? null : s.settings, mode: s.mode };
    const recent = [entry, ...this.state.recent.filter((r) => !(r.code === s.code && r.mode === s.mode))].slice(0, RECENT_KEPT);
    this.set({ sessions, view, recent, immersive: this.state.immersive && view === this.state.view });
  }

  /** Moves a tab to an index inside the list. */
  move(id: string, index: number): void {
    const list = this.state.sessions;
    const from = list.findIndex((s) => s.id === id);
    if (from < 0) return;
    const to = Math.max(0, Math.min(list.length - 1, index));
    if (to === from) return;
    const sessions = list.filter((s) => s.id !== id);
    sessions.splice(to, 0, list[from]);
    this.set({ sessions });
  }

  /** The desktop sessions (the grid's tiles), in tab order. */
  desktopSessions(): DesktopSession[] {
    return this.state.sessions.filter(isDesktop);
  }

  /** The grid tab shows with two desktop sessions, or with one while the grid is the view. */
  gridShown(): boolean {
    const n = this.desktopSessions().length;
    return n >= 2 || (n >= 1 && this.state.view === "grid");
  }

  /** "home", then "grid" while its tab shows, then the sessions in list order. */
  tabOrder(): string[] {
    return ["home", ...(this.gridShown() ? ["grid"] : []), ...this.state.sessions.map((s) => s.id)];
  }

  /** Shows the next (+1) or previous (-1) tab, wrapping. */
  cycle(step: number): void {
    const order = this.tabOrder();
    const at = Math.max(0, order.indexOf(this.state.view));
    this.setView(order[(at + step + order.length) % order.length]);
  }

  /** 1 to 8: that tab when it exists; 9 or more: the last tab. */
  selectTab(n: number): void {
    const order = this.tabOrder();
    if (n >= 9) this.setView(order[order.length - 1]);
    else if (n >= 1 && n <= order.length) this.setView(order[n - 1]);
  }

  setDevices(devices: Device[], saved?: boolean): void {
    this.set(saved === undefined ? { devices } : { devices, devicesSaved: saved });
  }
}
