// The title bar: the home tab, the grid tab, one tab per session, the status
// pills, settings and, inside the desktop shell, the window buttons. The bar
// is the window's drag region; its buttons keep the focus where it was.

import { useEffect, useRef, useState, type MouseEvent as ReactMouseEvent, type PointerEvent as ReactPointerEvent } from "react";
import { useTranslate } from "../lib/i18n";
import type { Platform } from "../lib/console/platform";
import { useSession, useStore } from "./hooks";
import { isDesktop, type AppStore, type Session } from "./store";
import { sessionStatusText, spacedCode, tabName } from "./texts";

const keepFocus = (e: ReactMouseEvent) => e.preventDefault();

/** Drags shorter than this (px) are presses. */
export const TAB_DRAG_PX = 4;

/**
 * Where a dragged tab goes: it swaps with a neighbour once its leading edge passes half of that
 * neighbour's width. `offset` is how far it moved from where it sits now; `widths` are the tabs' widths.
 */
export function dragTarget(index: number, offset: number, widths: readonly number[]): number {
  let at = index;
  let left = Math.abs(offset);
  const step = offset > 0 ? 1 : -1;
  while (offset !== 0 && at + step >= 0 && at + step < widths.length && left > widths[at + step] / 2) {
    left -= widths[at + step];
    at += step;
  }
  return at;
}

function Logo({ size }: { size: number }) {
  return (
    <img
      className="logo"
      src="./vantorel-icon.png"
      alt="Vantorel"
      draggable={false}
      width={size}
      height={size}
      style={{ borderRadius: Math.max(4, Math.round(0.22 * size)) }}
    />
  );
}

type Props = { store: AppStore; platform: Platform; requestClose(): void };

export function TitleBar({ store, platform, requestClose }: Props) {
  const t = useTranslate();
  const st = useStore(store);
  const web = platform.kind === "web";
  const landing = st.sessions.length === 0 && st.view === "home";
  const desktopCount = st.sessions.filter(isDesktop).length;
  const relay = st.server.state === "connected" ? "connected" : st.serverProblem ? "offline" : "connecting";
  const controllers = st.host?.runtime === "running" ? (st.host.controllers ?? []).length : 0;
  const strip = useRef<HTMLDivElement>(null);

  // The shown tab is scrolled into view on every change.
  useEffect(() => {
    strip.current?.querySelector<HTMLElement>(".tab.active")?.scrollIntoView?.({ block: "nearest", inline: "nearest" });
  }, [st.view, st.sessions]);

  return (
    <header className="titlebar" data-drag-region="" data-testid="titlebar">
      <button
        className={`tab home-tab ${landing ? "landing" : ""} ${st.view === "home" ? "active" : ""}`}
        title={t(web ? "tabs.home" : "tabs.homeTip")}
        onMouseDown={keepFocus}
        onClick={() => store.goHome()}
        data-testid="home-tab"
      >
        {st.draft.busy ? <span className="spinner small" /> : <Logo size={landing ? 26 : 18} />}
        {landing ? "Corvane" : t("tabs.home")}
        {web && st.sessions.length === 0 && <span className="muted small">{t("tabs.web")}</span>}
      </button>
      {store.gridShown() && (
        <button className={`tab grid-tab ${st.view === "grid" ? "active" : ""}`} title={t("tabs.grid")} onMouseDown={keepFocus} onClick={() => store.setView("grid")} data-testid="grid-tab">
          <span aria-hidden="true">▦</span>
          {desktopCount}
        </button>
      )}
      <span className="divider" />
      <div
        className="tab-strip"
        role="tablist"
        aria-label={t("tabs.label")}
        ref={strip}
        onWheel={(e) => {
          const el = strip.current;
          if (el && el.scrollWidth > el.clientWidth && e.deltaY !== 0) el.scrollLeft += e.deltaY;
        }}
      >
        {st.sessions.map((s, i) => (
          <SessionTab key={s.id} store={store} session={s} index={i} active={st.view === s.id} web={web} strip={strip} />
        ))}
      </div>
      <button className="tab add-tab" title={t(web ? "connect.title" : "tabs.newTip")} aria-label={t(web ? "connect.title" : "tabs.newTip")} onMouseDown={keepFocus} onClick={() => store.goHome()} data-testid="add-tab">
        +
      </button>
      <span className="spacer" />
      {controllers > 0 && (
        <button
          className="pill warn"
          onMouseDown={keepFocus}
          onClick={() => {
            store.goHome();
            setTimeout(() => document.querySelector(".controllers")?.scrollIntoView?.({ block: "nearest" }), 0);
          }}
          data-testid="controlled-pill"
        >
          {t("tabs.controlled")}
          {controllers > 1 && ` ${controllers}`}
        </button>
      )}
      <button
        className={`pill ${relay === "connected" ? "good" : relay === "offline" ? "bad" : "warn"}`}
        data-testid="relay-pill"
        title={relay === "connected" ? st.app?.server : undefined}
        onMouseDown={keepFocus}
        onClick={() => store.openSettings("server")}
      >
        <span className={`dot ${relay === "connected" ? "live" : relay === "offline" ? "closed" : ""}`} />
        {t(`server.short.${relay}`)}
      </button>
      <button
        className={`tab ${st.view === "settings" ? "active" : ""}`}
        title={st.update?.state === "available" ? `${t("tabs.settingsTip")} · ${t("update.badge", { version: st.update.release?.version ?? "" })}` : t("tabs.settingsTip")}
        aria-label={t("tabs.settingsTip")}
        data-testid="settings-button"
        onMouseDown={keepFocus}
        onClick={() => store.openSettings()}
      >
        ⚙{st.update?.state === "available" && <span className="dot" />}
      </button>
      {platform.kind === "desktop" && !document.documentElement.classList.contains("os-mac") && (
        <WindowButtons platform={platform} requestClose={requestClose} />
      )}
    </header>
  );
}

function WindowButtons({ platform, requestClose }: { platform: Extract<Platform, { kind: "desktop" }>; requestClose(): void }) {
  const t = useTranslate();
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    const refresh = () =>
      platform.frame
        .isMaximized()
        .then((on) => {
          setMaximized(Boolean(on));
          document.documentElement.classList.toggle("maximized", Boolean(on));
        })
        .catch(() => {});
    refresh();
    return platform.frame.onResized(refresh);
  }, [platform]);
  const ignore = () => {};
  return (
    <div className="window-buttons">
      <button className="win-btn" title={t("window.minimize")} aria-label={t("window.minimize")} onMouseDown={keepFocus} onClick={() => void platform.frame.minimize().catch(ignore)} data-testid="win-minimize">
        <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true">
          <path d="M0 5.5h10" stroke="currentColor" strokeWidth="1" />
        </svg>
      </button>
      <button
        className="win-btn"
        title={t(maximized ? "window.restore" : "window.maximize")}
        aria-label={t(maximized ? "window.restore" : "window.maximize")}
        onMouseDown={keepFocus}
        onClick={() => void platform.frame.toggleMaximize().catch(ignore)}
        data-testid="win-maximize"
      >
        <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true">
          {maximized ? (
            <path d="M2.5 2.5V.5h7v7h-2M.5 2.5h7v7h-7z" fill="none" stroke="currentColor" strokeWidth="1" />
          ) : (
            <rect x=".5" y=".5" width="9" height="9" fill="none" stroke="currentColor" strokeWidth="1" />
          )}
        </svg>
      </button>
      <button className="win-btn close" title={t("window.close")} aria-label={t("window.close")} onMouseDown={keepFocus} onClick={requestClose} data-testid="win-close">
        <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true">
          <path d="M0 0l10 10M10 0L0 10" stroke="currentColor" strokeWidth="1" />
        </svg>
      </button>
    </div>
  );
}

function tabIcon(s: Session, name: string) {
  if (s.state === "connecting" || s.state === "reconnecting") return <span className="spinner small" />;
  if (s.state === "closed") return <span aria-hidden="true">⚠</span>;
  if (s.mode === "terminal") return <span aria-hidden="true">{">_"}</span>;
  if (s.mode === "application") return <span aria-hidden="true">▣</span>;
  if (s.mode === "viewOnly") return <span aria-hidden="true">◉</span>;
  // The first letter or digit: the name may start with direction marks.
  const initial = Array.from(name).find((c) => /[\p{L}\p{N}]/u.test(c)) ?? "?";
  return <span className="avatar">{initial.toUpperCase()}</span>;
}

const MODE_LABEL = { desktop: "connect.desktop", viewOnly: "connect.viewOnly", application: "connect.application", terminal: "connect.terminal" } as const;

function SessionTab(props: { store: AppStore; session: Session; index: number; active: boolean; web: boolean; strip: React.RefObject<HTMLDivElement | null> }) {
  const { store, session, index, active, web, strip } = props;
  const t = useTranslate();
  const st = useStore(store);
  useSession(session);
  const name = tabName(st.devices, session);
  const appTitle = session.mode === "application" ? (session.appWindow?.title ?? null) : null;
  const tip = [appTitle, name, t(MODE_LABEL[session.mode]), spacedCode(session.code)].filter((x) => x !== null).join(" · ");
  const [shift, setShift] = useState(0);
  const drag = useRef<{ x: number; moved: boolean; pointer: number } | null>(null);

  const onPointerDown = (e: ReactPointerEvent<HTMLDivElement>) => {
    if (e.button !== 0) return;
    drag.current = { x: e.clientX, moved: false, pointer: e.pointerId };
  };
  const onPointerMove = (e: ReactPointerEvent<HTMLDivElement>) => {
    const d = drag.current;
    if (!d) return;
    let dx = e.clientX - d.x;
    if (!d.moved && Math.abs(dx) < TAB_DRAG_PX) return;
    if (!d.moved) {
      d.moved = true;
      e.currentTarget.setPointerCapture?.(d.pointer);
    }
    const tabs = [...(strip.current?.querySelectorAll<HTMLElement>("[data-testid=session-tab]") ?? [])];
    const widths = tabs.map((el) => el.getBoundingClientRect().width);
    const me = tabs[index]?.getBoundingClientRect();
    const area = strip.current?.getBoundingClientRect();
    // The tab follows the pointer, held inside the strip.
    if (me && area) dx = Math.max(area.left - (me.left - shift), Math.min(area.right - (me.right - shift), dx));
    const to = dragTarget(index, dx, widths);
    if (to !== index) {
      const passed = to > index ? widths.slice(index + 1, to + 1).reduce((a, b) => a + b, 0) : -widths.slice(to, index).reduce((a, b) => a + b, 0);
      d.x += passed;
      dx -= passed;
      store.move(session.id, to);
    }
    setShift(dx);
  };
  // A drag ends without the press that follows it showing the tab.
  const dragged = useRef(false);
  const onPointerUp = () => {
    dragged.current = drag.current?.moved ?? false;
    drag.current = null;
    setShift(0);
  };

  return (
    <div
      className={`tab session-tab ${active ? "active" : ""} ${shift !== 0 ? "dragging" : ""}`}
      data-testid="session-tab"
      style={shift !== 0 ? { transform: `translateX(${shift}px)` } : undefined}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={onPointerUp}
      onPointerCancel={onPointerUp}
      onMouseDown={(e) => {
        keepFocus(e);
        if (e.button === 1) e.preventDefault();
      }}
      onAuxClick={(e) => {
        if (e.button === 1) store.remove(session.id);
      }}
    >
      <button
        className="tab-main"
        title={`${tip}\n${sessionStatusText(session)}`}
        onClick={() => {
          if (!dragged.current) store.setView(session.id);
          dragged.current = false;
        }}
      >
        {tabIcon(session, name)}
        <span className="tab-title">{appTitle ?? name}</span>
      </button>
      <button
        className="tab-close"
        aria-label={t(web ? "session.disconnect" : "tabs.closeSession")}
        title={t(web ? "session.disconnect" : "tabs.closeSession")}
        onPointerDown={(e) => e.stopPropagation()}
        onMouseDown={keepFocus}
        onClick={() => store.remove(session.id)}
      >
        ×
      </button>
    </div>
  );
}
