// The grid of sessions: every desktop session's screen as a tile, never
// interactive; pressing a tile shows that session, the last tile goes home.

import { useEffect, useRef } from "react";
import { useTranslate } from "../lib/i18n";
import type { DesktopSession } from "../lib/session/desktop-session";
import { gridColumns } from "../lib/session/toolbar";
import { useSession, useStore } from "./hooks";
import { isDesktop, type AppStore } from "./store";
import { sessionStatusText, spacedCode, tabName } from "./texts";

export function GridView({ store }: { store: AppStore }) {
  const t = useTranslate();
  const st = useStore(store);
  const sessions = st.sessions.filter(isDesktop);
  const columns = gridColumns(sessions.length + 1);
  return (
    <section className="grid-view" data-testid="grid">
      <h2 className="grid-summary">{t("grid.summary", { n: sessions.length })}</h2>
      <div className="grid-tiles" style={{ gridTemplateColumns: `repeat(${columns}, minmax(0, 1fr))` }} data-columns={columns}>
        {sessions.map((s) => (
          <GridTile key={s.id} store={store} session={s} />
        ))}
        <button className="grid-tile add" onClick={() => store.goHome()} data-testid="grid-add">
          <span aria-hidden="true">+</span>
          {t("grid.add")}
        </button>
      </div>
    </section>
  );
}

function GridTile({ store, session: s }: { store: AppStore; session: DesktopSession }) {
  const t = useTranslate();
  const st = useStore(store);
  useSession(s);
  const host = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = host.current!;
    s.setInteractive(false);
    s.attach(el);
    const observer = new ResizeObserver(() => s.refreshLayout());
    observer.observe(el);
    return () => {
      observer.disconnect();
      s.detach();
    };
  }, [s]);
  const live = s.state === "live";
  const app = s.mode === "application";
  const appCover = app && live && (!s.appWindow || s.isPopped(0)) ? t(s.appWindow ? "session.inWindow" : "apps.choose") : null;
  return (
    <div className="grid-tile" data-testid="grid-tile" data-state={s.state}>
      <button className="grid-open" title={t("grid.open")} aria-label={t("grid.open")} onClick={() => store.setView(s.id)}>
        <div className="grid-screen" ref={host} />
        {appCover && <div className="layer">{appCover}</div>}
        {!live && <div className="layer">{s.state === "closed" || s.state === "waiting" ? <p>{sessionStatusText(s)}</p> : <div className="spinner" />}</div>}
      </button>
      <div className="grid-bar">
        <span className={`dot ${s.state}`} />
        <span className="tab-title">{app && s.appWindow ? s.appWindow.title : tabName(st.devices, s)}</span>
        {s.mode === "viewOnly" && <span className="badge">{t("connect.viewOnly")}</span>}
        <span className="muted small">{live ? sessionStatusText(s) : spacedCode(s.code)}</span>
        <span className="spacer" />
        <button className="ghost small" title={t("common.disconnect")} aria-label={t("common.disconnect")} onClick={() => store.remove(s.id)} data-testid="grid-close">
          ×
        </button>
      </div>
    </div>
  );
}
