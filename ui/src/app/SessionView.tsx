import { useEffect, useRef, useState } from "react";
import { ChatDrawer, FilesDrawer } from "./Drawers";
import { AppStatusLayer, ApplicationPicker, ClipboardMenu, DisplayMenu, KeysMenu, MouseMenu, QualityMenu, PrivacyMenu, ScaleMenu, ToolbarMenu, displayMenuLabel } from "./SessionMenus";
import { useTranslate } from "../lib/i18n";
import { InputCapture } from "../lib/input/capture";
import { EdgeScroller } from "../lib/input/edge-scroll";
import { LocalFileSet } from "../lib/files/local-files";
import type { DesktopSession } from "../lib/session/desktop-session";
import { useSession, useStore } from "./hooks";
import type { AppStore, Session } from "./store";
import { noticeText, problemText, sessionStatusText } from "./texts";

type Props = {
  store: AppStore;
  session: DesktopSession;
  warp?: (x: number, y: number) => Promise<unknown>;
  web?: boolean;
  readClipboard?: () => Promise<string>;
};

/** One session: its toolbar, the remote screen with input capture, notices and state layers. */
export function SessionView({ store, session, warp, web = false, readClipboard }: Props) {
  const t = useTranslate();
  useSession(session);
  const screenRef = useRef<HTMLDivElement>(null);
  const captureRef = useRef<InputCapture | null>(null);
  const [toastText, setToastText] = useState<string | null>(null);
  const [dragging, setDragging] = useState(false);
  // In web mode the page sees pasted and dropped files, and offers them to the host itself.
  const offer = async (data: DataTransfer | null): Promise<void> => {
    const set = data ? await LocalFileSet.fromDataTransfer(data) : null;
    if (set && session.offerFiles(set)) setToastText(t("session.filesOffered"));
  };

  useEffect(() => {
    const screen = screenRef.current!;
    const capture = new InputCapture(
      screen,
      () => session.sid !== null && session.mode !== "viewOnly",
      (events) => session.sendInput(events),
      (x, y) => session.locate(x, y),
    );
    capture.setMode(session.mouseMode, false);
    capture.callbacks.onMouseMode = (m) => session.setMouseMode(m);
    capture.callbacks.shouldSwapCtrlCommand = () => session.swapCtrlCommand && session.hostPlatform === "mac";
    capture.callbacks.onReleaseAll = () => session.inputReleased();
    if (web) {
      capture.callbacks.onPaste = (e) => {
        if (!e.clipboardData?.files.length) return;
        e.preventDefault();
        void offer(e.clipboardData);
      };
    }
    session.input = capture;
    captureRef.current = capture;
    session.attach(screen);
    const observer = new ResizeObserver(() => session.refreshLayout());
    observer.observe(screen);
    const scroller = new EdgeScroller(
      () =>
        session.nativeScale && session.zoom === 1 && !capture.relative && !capture.gamePaused ? store.get().scrollStyle : "bar",
      (p) => capture.repoint(p ? { clientX: p.x, clientY: p.y } : undefined),
      warp ?? null,
    );
    scroller.attach(screen);
    return () => {
      scroller.detach();
      observer.disconnect();
      session.detach();
      session.input = null;
      capture.dispose();
      captureRef.current = null;
    };
  }, [session, store, warp, web]);

  // The enhancement level reaches the worker with each stream's drawing area.
  const enhance = useStore(store).enhance;
  useEffect(() => session.refreshLayout(), [session, enhance]);

  // A mouse mode chosen from the menu reaches the input capture.
  useEffect(() => {
    const capture = captureRef.current;
    if (capture && capture.mode !== session.mouseMode) capture.setMode(session.mouseMode, false);
  });

  const live = session.state === "live";
  useEffect(() => {
    const interactive = live && session.mode !== "viewOnly";
    session.setInteractive(interactive);
    if (captureRef.current) captureRef.current.interactive = interactive;
    if (interactive) screenRef.current?.focus({ preventScroll: true });
  });

  const enc = session.encoder;
  const [drawer, setDrawer] = useState<"files" | "chat" | null>(null);
  type Menu = "display" | "privacy" | "scale" | "clipboard" | "quality" | "keys" | "mouse";
  const [menu, setMenu] = useState<Menu | null>(null);
  useEffect(() => {
    if (toastText === null) return;
    const timer = setTimeout(() => setToastText(null), 2400);
    return () => clearTimeout(timer);
  }, [toastText]);
  const menuProps = (id: Menu) => ({
    open: menu === id,
    setOpen: (on: boolean) => {
      setMenu(on ? id : null);
      if (on) setDrawer(null);
    },
  });
  const toggle = (d: "files" | "chat") => {
    setDrawer(drawer === d ? null : d);
    setMenu(null);
  };
  const app = session.mode === "application";
  const appWindow = session.appWindow;
  const fs = session.fsChat;
  return (
    <section className="session" data-testid="session" data-state={session.state}>
      <div className="toolbar">
        <span className={`dot ${session.state}`} />
        <span className="session-title">{session.hostName ?? session.code}</span>
        <span className="muted small" data-testid="session-status">
          {sessionStatusText(session)}
        </span>
        {enc && <span className="muted small">{t(enc.hardware ? "session.hwEncoding" : "session.swEncoding")}</span>}
        {session.audioStats && (
          <span className="muted small" data-testid="audio-stats" data-buffered={session.audioStats.bufferedMs}>
            {t("audio.jitter", { ms: Math.round(session.audioStats.targetMs) })}
          </span>
        )}
        {session.safety && (
          <span className="muted small" title={t("session.safetyHint")}>
            {t("session.safety", { code: session.safety })}
          </span>
        )}
        <span className="spacer" />
        {live && app && appWindow && (
          <button className="ghost" onClick={() => session.listApplications()}>
            {t("apps.switch")}
          </button>
        )}
        {live && app && appWindow && !session.isPopped(0) && (
          <button
            className="ghost"
            onClick={() => {
              if (!session.popOut(0)) setToastText(t("apps.blocked"));
            }}
          >
            {t("session.popOut")}
          </button>
        )}
        {!app && (session.displays.length > 1 || session.extensionState !== null) && (
          <ToolbarMenu label={displayMenuLabel(t, session)} testId="display-button" {...menuProps("display")}>
            <DisplayMenu session={session} close={() => setMenu(null)} toast={setToastText} />
          </ToolbarMenu>
        )}
        {session.mode !== "viewOnly" && session.micState !== null && session.micState !== "unsupported" && (
          <button
            className={`ghost ${session.micEnabled ? "on" : ""}`}
            aria-pressed={session.micEnabled}
            title={session.micError ? t(`mic.local.${session.micError}`) : t("mic.send")}
            onClick={() => session.setMicEnabled(!session.micEnabled)}
            data-testid="mic-toggle"
          >
            {t("session.mic")}
          </button>
        )}
        <ToolbarMenu label={t("session.quality")} testId="quality-button" {...menuProps("quality")}>
          <QualityMenu session={session} store={store} />
        </ToolbarMenu>
        {session.mode === "desktop" && (
          <ToolbarMenu label={t("session.shortcuts")} testId="keys-button" {...menuProps("keys")}>
            <KeysMenu session={session} close={() => setMenu(null)} />
          </ToolbarMenu>
        )}
        {session.mode === "desktop" && session.hostPlatform !== "android" && session.hostPlatform !== "ios" && (
          <ToolbarMenu
            label={t("session.mouse", { mode: t(`mouse.${session.mouseMode}`) })}
            pressed={session.mouseMode === "game"}
            testId="mouse-button"
            {...menuProps("mouse")}
          >
            <MouseMenu session={session} store={store} close={() => setMenu(null)} />
          </ToolbarMenu>
        )}
        {session.mode === "desktop" && (
          <ToolbarMenu label={t("session.clipboard")} pressed={session.clipboardSync} testId="clipboard-button" {...menuProps("clipboard")}>
            <ClipboardMenu session={session} web={web} readClipboard={readClipboard} toast={setToastText} close={() => setMenu(null)} />
          </ToolbarMenu>
        )}
        {session.privacyState !== null && (
          <ToolbarMenu label={t(session.privacyOn ? "session.privacyOn" : "session.privacy")} pressed={session.privacyOn} testId="privacy-button" {...menuProps("privacy")}>
            <PrivacyMenu session={session} />
          </ToolbarMenu>
        )}
        {(!app || (appWindow && !session.isPopped(0))) && (
          <ToolbarMenu label={t("scale.title")} pressed={session.scaleMode === "native"} testId="scale-button" {...menuProps("scale")}>
            <ScaleMenu session={session} store={store} close={() => setMenu(null)} />
          </ToolbarMenu>
        )}
        {session.mode === "desktop" && (
          <button className={`ghost ${drawer === "files" ? "on" : ""}`} onClick={() => toggle("files")} data-testid="files-button">
            {t("fs.title")}
            {fs.activeTransferCount > 0 && <span className="dot live" />}
          </button>
        )}
        <button className={`ghost ${drawer === "chat" ? "on" : ""}`} onClick={() => toggle("chat")} data-testid="chat-button">
          {t("chat.title")}
          {fs.unreadChat > 0 && <span className="dot" data-testid="chat-unread" />}
        </button>
        <button className="ghost" onClick={() => store.remove(session.id)}>
          {t("session.disconnect")}
        </button>
      </div>
      {session.notice && (
        <div className="notice" role="status" data-testid="notice">
          <span>{noticeText(session.notice, session.hostPlatform)}</span>
          <button className="ghost small" onClick={() => session.dismissNotice()} aria-label={t("session.close")}>
            ×
          </button>
        </div>
      )}
      {session.remoteFiles && (
        <div className="notice files-offer" data-testid="remote-files">
          <span>
            {t("session.remoteFiles", {
              n: session.remoteFiles.items.length,
              names: session.remoteFiles.items.map((i) => i.path[i.path.length - 1]).join(", "),
            })}
          </span>
          <button className="ghost small" disabled={session.download !== null} onClick={() => session.downloadRemoteFiles()}>
            {session.download
              ? t("session.downloading", { pct: session.download.total ? Math.floor((session.download.done * 100) / session.download.total) : 0 })
              : t("session.download")}
          </button>
          <button className="ghost small" aria-label={t("session.close")} onClick={() => session.dismissRemoteFiles()}>
            ×
          </button>
        </div>
      )}
      <div
        className="stage"
        onDragOver={(e) => {
          if (!web || !live || !e.dataTransfer.types.includes("Files")) return;
          e.preventDefault();
          e.dataTransfer.dropEffect = session.clipboardSync ? "copy" : "none";
          setDragging(session.clipboardSync);
        }}
        onDragLeave={() => setDragging(false)}
        onDrop={(e) => {
          if (!web) return;
          e.preventDefault();
          setDragging(false);
          if (live && session.clipboardSync) void offer(e.dataTransfer);
        }}
      >
        {dragging && <div className="layer drop-hint">{t("session.dropFiles")}</div>}
        <div ref={screenRef} className="remote-screen" tabIndex={0} data-testid="remote-screen" />
        {live && app && !appWindow && <ApplicationPicker session={session} />}
        {live && app && appWindow && <AppStatusLayer session={session} />}
        {!live && <ConnectionLayer session={session} />}
        {(toastText || session.appPopupBlocked) && (
          <div className="toast" role="status" data-testid="toast">
            {toastText ?? t("apps.blocked")}
          </div>
        )}
        {drawer === "files" && <FilesDrawer model={fs} readOnly={session.mode !== "desktop"} close={() => setDrawer(null)} />}
        {drawer === "chat" && <ChatDrawer model={fs} close={() => setDrawer(null)} />}
      </div>
    </section>
  );
}

/** The layer over a session that isn't live: why it ended, or that it is on its way. */
export function ConnectionLayer({ session }: { session: Session }) {
  const t = useTranslate();
  return (
    <div className="layer" data-testid="session-layer">
      {session.state === "closed" ? (
        <>
          <p>{session.closedReason ? problemText(session.closedReason) : t("session.ended")}</p>
          <button className="primary" onClick={() => session.reconnect()}>
            {t("session.reconnect")}
          </button>
        </>
      ) : session.state === "waiting" ? (
        <>
          <p>{t("session.waiting")}</p>
          <p className="hint">{t("session.waitingHint")}</p>
        </>
      ) : (
        <>
          <div className="spinner" />
          <p>{t(session.state === "reconnecting" ? "session.reconnecting" : "session.connecting")}</p>
          {session.retries > 0 && <p className="hint">{t("session.attempt", { n: session.retries })}</p>}
        </>
      )}
    </div>
  );
}
