// The bar inside every pop-out window of every desktop session: the title,
// live figures or the session's state, and the way back into the main window.

import { useEffect, useRef, useState } from "react";
import { useFloatingReveal } from "./floating";
import { createPortal } from "react-dom";
import { useTranslate } from "../lib/i18n";
import type { DesktopSession, PopoutLike } from "../lib/session/desktop-session";
import { useSession, useStore } from "./hooks";
import type { AppStore } from "./store";
import { sessionStatusText, tabName } from "./texts";

type PopoutView = PopoutLike & {
  ui?: HTMLElement | null;
  win?: Window | null;
  readonly fullscreen?: boolean;
  setFullscreen?(on: boolean, lockKeys?: boolean): void;
  onChange?: (() => void) | null;
};

function PopoutBar({ store, session, display, popout }: { store: AppStore; session: DesktopSession; display: number; popout: PopoutView }) {
  const t = useTranslate();
  useSession(session);
  const st = useStore(store);
  const name = tabName(st.devices, session);
  const title =
    session.mode === "application" && session.appWindow
      ? `${session.appWindow.title} · ${name} — Corvane`
      : `${name} · ${t("session.display", { n: display + 1 })}${session.mode === "viewOnly" ? ` · ${t("connect.viewOnly")}` : ""}`;
  useEffect(() => popout.setTitle(title), [popout, title]);
  // The window's full-screen flag redraws the bar.
  const [, setTick] = useState(0);
  useEffect(() => {
    popout.onChange = () => setTick((n) => n + 1);
    return () => {
      popout.onChange = null;
    };
  }, [popout]);
  const live = session.state === "live";
  const fullscreen = popout.fullscreen ?? false;
  const floating = fullscreen || session.mode === "application";
  const barRef = useRef<HTMLDivElement>(null);
  const revealed = useFloatingReveal(floating && popout.win != null, barRef, false, popout.win ?? window);
  if (!popout.ui) return null;
  return createPortal(
    <div
      ref={barRef}
      className={`popout-bar ${floating ? "floating" : ""} ${revealed ? "revealed" : ""}`}
      data-testid="popout-bar"
      data-revealed={floating ? String(revealed) : undefined}
    >
      <span className={`dot ${session.state}`} />
      <span className="session-title">{title}</span>
      <span className="muted small">
        {live ? `${Math.round(session.stats.fps)} fps · ${session.stats.rttMs === null ? "—" : Math.round(session.stats.rttMs)} ms` : sessionStatusText(session)}
      </span>
      <span className="spacer" />
      {popout.setFullscreen && (
        <button className="ghost" onMouseDown={(e) => e.preventDefault()} onClick={() => popout.setFullscreen!(!fullscreen, session.mode !== "viewOnly")} data-testid="popout-fullscreen">
          {t(fullscreen ? "session.exitFullscreen" : "session.fullscreen")}
        </button>
      )}
      <button
        className="ghost"
        onClick={() => {
          session.dockDisplay(display);
          window.focus();
          store.setView(session.id);
        }}
      >
        {t("session.popIn")}
      </button>
      {!live && (
        <div className="layer">
          {session.state === "closed" ? <span aria-hidden="true">⚠</span> : <div className="spinner" />}
          <p>{sessionStatusText(session)}</p>
          {session.state === "closed" && <p className="hint">{t("session.popoutClosedHint")}</p>}
        </div>
      )}
    </div>,
    popout.ui,
  );
}

function SessionPopouts({ store, session }: { store: AppStore; session: DesktopSession }) {
  useSession(session);
  return (
    <>
      {session.popoutWindows.map(({ display, popout }) => (
        <PopoutBar key={display} store={store} session={session} display={display} popout={popout as PopoutView} />
      ))}
    </>
  );
}

export function PopoutBars({ store }: { store: AppStore }) {
  const st = useStore(store);
  return (
    <>
      {st.sessions.map((s) => (s.mode === "terminal" ? null : <SessionPopouts key={s.id} store={store} session={s as DesktopSession} />))}
    </>
  );
}
