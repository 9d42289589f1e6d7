import { useEffect, useRef } from "react";
import { useTranslate } from "../lib/i18n";
import type { Platform } from "../lib/console/platform";
import { displayName, shownName, spacedCode } from "../lib/devices";
import { FONT_SIZES, termErrorText, type TerminalSession } from "../lib/terminal/session";
import type { XtermWidget } from "../lib/terminal/xterm-widget";
import { useSession, useStore } from "./hooks";
import type { AppStore } from "./store";
import { ConnectionLayer } from "./SessionView";
import { sessionStatusText } from "./texts";

type Props = { store: AppStore; session: TerminalSession; platform: Platform };

export default function TerminalView({ store, session }: Props) {
  const t = useTranslate();
  const st = useStore(store);
  useSession(session);
  const stageRef = useRef<HTMLDivElement>(null);
  const widget = session.widget as XtermWidget;

  useEffect(() => {
    widget.attach(stageRef.current!);
    return () => widget.detach();
  }, [widget]);

  const live = session.state === "live";
  useEffect(() => {
    if (live && session.termState === "open") widget.focus();
  });

  const device = st.devices.find((d) => d.code === session.code);
  const name = shownName(device ? displayName(device) : session.hostName || spacedCode(session.code));
  const rtt = session.rttMs;
  const step = (dir: number) => {
    const i = FONT_SIZES.indexOf(session.fontSize) + dir;
    if (i >= 0 && i < FONT_SIZES.length) session.setFontSize(FONT_SIZES[i]);
    widget.focus();
  };
  const mac = /Mac/.test(navigator.platform);
  return (
    <section className="session terminal-view" data-testid="terminal" data-state={session.state} data-term={session.termState}>
      <div className="toolbar">
        <span className={`dot ${session.state}`} />
        <span className="session-title">{name}</span>
        <span className="muted small" title={session.safety ? `${t("session.safety", { code: session.safety })} · ${t("session.safetyHint")}` : undefined}>
          {spacedCode(session.code)}
        </span>
        {live ? (
          <span className={`small ${rtt === null ? "muted" : rtt < 60 ? "good" : rtt < 150 ? "ok" : "bad"}`}>
            {rtt === null ? "—" : Math.round(rtt)} ms
          </span>
        ) : (
          <span className="muted small">{sessionStatusText(session)}</span>
        )}
        <span className="spacer" />
        <span className="muted" title={t(mac ? "terminal.helpMac" : "terminal.help")}>?</span>
        <button className="ghost" title={t("terminal.fontSmaller")} disabled={session.fontSize === FONT_SIZES[0]} onClick={() => step(-1)}>
          A<sup>−</sup>
        </button>
        <button className="ghost" title={t("terminal.fontLarger")} disabled={session.fontSize === FONT_SIZES.at(-1)} onClick={() => step(1)}>
          A<sup>+</sup>
        </button>
        <button className="ghost" onClick={() => store.remove(session.id)}>
          {t("session.disconnect")}
        </button>
      </div>
      <div className="stage terminal-stage">
        <div ref={stageRef} className="term-container" />
        {live && session.termState === "opening" && (
          <div className="term-banner">
            <span className="spinner small" /> {t("terminal.opening")}
          </div>
        )}
        {live && (session.termState === "exited" || session.termState === "failed") && (
          <div className="layer">
            <p>
              {session.termState === "failed"
                ? `${t("terminal.failed")}${session.termError ? `: ${termErrorText(session.termError)}` : ""}`
                : t("terminal.exited", session.exitCode === null ? {} : { code: session.exitCode })}
            </p>
            <button className="primary" autoFocus onClick={() => session.restart()}>
              {t("terminal.restart")}
            </button>
            <button className="ghost" onClick={() => store.remove(session.id)}>
              {t("session.close")}
            </button>
          </div>
        )}
        {!live && <ConnectionLayer session={session} close={() => store.remove(session.id)} />}
      </div>
    </section>
  );
}
