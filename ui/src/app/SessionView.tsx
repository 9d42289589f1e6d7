import { useEffect, useRef, useState } from "react";
import { ChatDrawer, FilesDrawer } from "./Drawers";
import {
  AppStatusLayer,
  ApplicationPicker,
  ClipboardMenu,
  DisplayMenu,
  GamepadMenu,
  KeysMenu,
  MicMenu,
  MouseMenu,
  PrivacyMenu,
  QualityMenu,
  ScaleMenu,
  SessionsMenu,
  SoundMenu,
  ToolbarMenu,
  displayMenuLabel,
} from "./SessionMenus";
import { CODEC_NAMES } from "../lib/quality";
import { formatBitrate, rttClass } from "../lib/session/toolbar";
import { useFloatingReveal } from "./floating";
import { translate, useTranslate } from "../lib/i18n";
import { InputCapture } from "../lib/input/capture";
import { EdgeScroller } from "../lib/input/edge-scroll";
import { LocalFileSet } from "../lib/files/local-files";
import type { DesktopSession } from "../lib/session/desktop-session";
import { useSession, useStore } from "./hooks";
import type { AppStore, Session } from "./store";
import { asksPairing, noticeText, problemText, remoteFileNames, sessionStatusText, spacedCode, tabName } from "./texts";

type Menu = "sessions" | "display" | "quality" | "keys" | "clipboard" | "audio" | "mic" | "privacy" | "gamepad" | "mouse" | "scale";

type Props = {
  store: AppStore;
  session: DesktopSession;
  /** The full-screen button: flips immersive mode. */
  onToggleImmersive?: () => void;
  /** "Open a remote app alongside this desktop". */
  onAlongside?: () => void;
  warp?: (x: number, y: number) => Promise<unknown>;
  web?: boolean;
  readClipboard?: () => Promise<string>;
};

/** One session: its toolbar, the remote screen with input capture, notices and state layers. */
export function SessionView({ store, session, warp, web = false, readClipboard, onToggleImmersive, onAlongside }: Props) {
  const t = useTranslate();
  useSession(session);
  const screenRef = useRef<HTMLDivElement>(null);
  const captureRef = useRef<InputCapture | null>(null);
  const [toastText, setToastText] = useState<string | null>(null);
  const [dragging, setDragging] = useState(false);
  const [lockHint, setLockHint] = useState(false);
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
    // The first pointer lock in this view says how to get out of it; a paused game-mode lock asks for a click.
    let toldLocked = false;
    capture.callbacks.onModeChange = () => {
      setLockHint(capture.gamePaused);
      if (capture.locked && !toldLocked) {
        toldLocked = true;
        setToastText(translate("session.mouseLocked"));
      }
    };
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

  // At actual size with no zoom, "auto" and "edge" scroll by the pointer, without scroll bars.
  const scrollStyle = useStore(store).scrollStyle;
  useEffect(() => {
    screenRef.current?.classList.toggle("auto-scroll", session.nativeScale && session.zoom === 1 && scrollStyle !== "bar");
  });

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
  const [menu, setMenu] = useState<Menu | null>(null);
  useEffect(() => {
    if (toastText === null) return;
    const timer = setTimeout(() => setToastText(null), 2400);
    return () => clearTimeout(timer);
  }, [toastText]);
  // Pads plugged in or out change the gamepad menu.
  const [, setPads] = useState(0);
  useEffect(() => session.watchPads(() => setPads((n) => n + 1)), [session]);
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
  const focusScreen = () => screenRef.current?.focus({ preventScroll: true });
  // Items that act on the remote screen give it the keyboard back, as does closing a drawer.
  const closeToScreen = () => {
    setMenu(null);
    focusScreen();
  };
  const closeDrawer = () => {
    setDrawer(null);
    focusScreen();
  };
  const st = useStore(store);
  const immersive = st.immersive;
  const toolbarRef = useRef<HTMLDivElement>(null);
  const revealed = useFloatingReveal(immersive, toolbarRef, menu !== null);
  const app = session.mode === "application";
  const appWindow = session.appWindow;
  const fs = session.fsChat;
  const name = tabName(st.devices, session);
  const extensionFailed = session.extensionState === "failed";
  const micProblem = session.micError !== null || ["noDriver", "noDevice", "steamMissing", "setupFailed", "busy", "failed"].includes(session.micState ?? "");
  const gamepadSendable = session.gamepadEnabled && (session.gamepadState === "ready" || session.gamepadState === "failed");
  const figures = live && !(app && !appWindow);
  return (
    <section className={`session ${immersive ? "immersive" : ""}`} data-testid="session" data-state={session.state}>
      <div
        ref={toolbarRef}
        className={`toolbar ${immersive ? "floating" : ""} ${revealed ? "revealed" : ""}`}
        data-testid="session-toolbar"
        data-revealed={immersive ? String(revealed) : undefined}
      >
        {immersive && st.sessions.length > 1 ? (
          <ToolbarMenu
            label={
              <>
                <span className={`dot ${session.state}`} />
                {name} ▾
              </>
            }
            title={t("session.switchSession")}
            testId="sessions-button"
            {...menuProps("sessions")}
          >
            <SessionsMenu store={store} close={() => setMenu(null)} />
          </ToolbarMenu>
        ) : (
          <span className="session-title">
            <span className={`dot ${session.state}`} />
            {app ? `${appWindow?.title ?? t("connect.application")} · ${name}` : name}
          </span>
        )}
        <span
          className="muted small code"
          title={session.safety ? `${t("session.safety", { code: session.safety })} · ${t("session.safetyHint")}` : t("session.safety", { code: "—" })}
        >
          {spacedCode(session.code)}
        </span>
        {figures ? (
          <span className="muted small figures" data-testid="session-status">
            {Math.round(session.stats.fps)} fps · {formatBitrate(session.stats.kbps)} ·{" "}
            <span className={`rtt ${rttClass(session.stats.rttMs)}`}>{session.stats.rttMs === null ? "—" : Math.round(session.stats.rttMs)} ms</span>
            {session.stats.direct !== null && <span title={t("session.pathTitle")}> · {t(session.stats.direct ? "session.direct" : "session.relayed")}</span>}
            {session.syncOn && session.sync && session.sync.videoDelayMs >= 5 && (
              <span title={t("session.syncTitle")}> · {t("session.sync", { ms: Math.round(session.sync.videoDelayMs) })}</span>
            )}
            {session.stats.width > 0 && ` · ${session.stats.width}×${session.stats.height}`}
          </span>
        ) : (
          <span className="muted small" data-testid="session-status">
            {live ? "" : sessionStatusText(session)}
          </span>
        )}
        {live && enc && (
          <span className={`tag ${enc.hardware ? "good" : ""}`} title={enc.name}>
            {CODEC_NAMES[enc.codec as keyof typeof CODEC_NAMES] ?? enc.codec} · {t(enc.hardware ? "session.hwEncoding" : "session.swEncoding")}
          </span>
        )}
        <span className="spacer" />
        {session.mode === "viewOnly" && (
          <span className="badge" title={t("connect.viewOnlyTip")}>
            {t("connect.viewOnly")}
          </span>
        )}
        {live && session.mode === "desktop" && session.hostPlatform === "windows" && onAlongside && (
          <button className="ghost" onClick={onAlongside} data-testid="alongside-button">
            {t("apps.alongside")}
          </button>
        )}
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
          <ToolbarMenu
            label={
              <>
                {displayMenuLabel(t, session)}
                {extensionFailed && " ⚠"}
              </>
            }
            testId="display-button"
            {...menuProps("display")}
          >
            <DisplayMenu session={session} close={closeToScreen} toast={setToastText} />
          </ToolbarMenu>
        )}
        <ToolbarMenu label={t("session.quality")} testId="quality-button" {...menuProps("quality")}>
          <QualityMenu session={session} store={store} />
        </ToolbarMenu>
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
        {session.mode === "desktop" && (
          <ToolbarMenu label={t("session.shortcuts")} testId="keys-button" {...menuProps("keys")}>
            <KeysMenu session={session} close={closeToScreen} />
          </ToolbarMenu>
        )}
        {session.mode === "desktop" && (
          <ToolbarMenu
            label={
              <>
                {t("session.clipboard")}
                {session.clipboardSync && <span className="dot live" />}
              </>
            }
            testId="clipboard-button"
            {...menuProps("clipboard")}
          >
            <ClipboardMenu session={session} web={web} readClipboard={readClipboard} toast={setToastText} close={closeToScreen} />
          </ToolbarMenu>
        )}
        {!app && (
          <ToolbarMenu
            label={
              <>
                {t(session.audioEnabled ? "session.sound" : "session.soundMuted")}
                {session.notice?.kind === "audioFailed" ? <span className="dot" /> : session.syncOn && <span className="dot live" />}
              </>
            }
            testId="sound-button"
            data={{ "data-buffered": session.audioStats?.bufferedMs }}
            {...menuProps("audio")}
          >
            <SoundMenu session={session} />
          </ToolbarMenu>
        )}
        {session.micState !== null && session.micState !== "unsupported" && (
          <ToolbarMenu
            label={
              <>
                {t(session.micCapturing ? "session.micOn" : "session.mic")}
                {micProblem || (session.micEnabled && !session.micCapturing) ? <span className="dot" /> : session.micCapturing && <span className="dot live" />}
              </>
            }
            testId="mic-button"
            {...menuProps("mic")}
          >
            <MicMenu session={session} />
          </ToolbarMenu>
        )}
        {session.privacyState !== null && (
          <ToolbarMenu
            label={
              <>
                {t(session.privacyState === "on" ? "session.privacyOn" : "session.privacy")}
                {session.privacyState === "failed" ? <span className="dot" /> : session.privacyState === "on" && <span className="dot live" />}
              </>
            }
            pressed={session.privacyOn}
            testId="privacy-button"
            {...menuProps("privacy")}
          >
            <PrivacyMenu session={session} />
          </ToolbarMenu>
        )}
        {session.gamepadState !== null && session.pads.length > 0 && (
          <ToolbarMenu
            label={
              <>
                {t(gamepadSendable ? "session.gamepadOn" : "session.gamepad")}
                {gamepadSendable ? <span className="dot live" /> : session.gamepadEnabled && <span className="dot" />}
              </>
            }
            testId="gamepad-button"
            {...menuProps("gamepad")}
          >
            <GamepadMenu session={session} />
          </ToolbarMenu>
        )}
        {session.mode === "desktop" && session.hostPlatform !== "android" && session.hostPlatform !== "ios" && (
          <ToolbarMenu
            label={t("session.mouse", { mode: t(`mouse.${session.mouseMode}`) })}
            pressed={session.mouseMode === "game"}
            testId="mouse-button"
            {...menuProps("mouse")}
          >
            <MouseMenu session={session} store={store} close={closeToScreen} />
          </ToolbarMenu>
        )}
        {(!app || (appWindow && !session.isPopped(0))) && (
          <ToolbarMenu label={t("scale.title")} pressed={session.scaleMode === "native"} testId="scale-button" {...menuProps("scale")}>
            <ScaleMenu session={session} store={store} close={closeToScreen} />
          </ToolbarMenu>
        )}
        <button
          className="ghost"
          data-testid="fullscreen-button"
          onMouseDown={(e) => e.preventDefault()}
          onClick={() => {
            onToggleImmersive?.();
            focusScreen();
          }}
        >
          {t(immersive ? "session.exitFullscreen" : "session.fullscreen")}
        </button>
        <span className="separator" />
        <button className="ghost danger-text" onClick={() => store.remove(session.id)} data-testid="disconnect-button">
          {t("session.disconnect")}
        </button>
      </div>
      {session.notice && (
        <button className="notice" role="status" data-testid="notice" onClick={() => session.dismissNotice()}>
          <span aria-hidden="true">⚠</span>
          <span>{noticeText(session.notice, session.hostPlatform)}</span>
        </button>
      )}
      {session.remoteFiles && (
        <div className="notice files-offer" data-testid="remote-files">
          <span>
            {session.download
              ? t("session.downloading", { pct: session.download.total ? Math.floor((session.download.done * 100) / session.download.total) : 0 })
              : t("session.remoteFiles", { n: session.remoteFiles.items.length, names: remoteFileNames(session.remoteFiles.items) })}
          </span>
          <button className="ghost small" disabled={session.download !== null} onClick={() => session.downloadRemoteFiles()} data-testid="remote-files-download">
            {t("session.download")}
          </button>
          <button className="ghost small" disabled={session.download !== null} aria-label={t("session.close")} onClick={() => session.dismissRemoteFiles()}>
            ✕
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
        {!live && <ConnectionLayer session={session} close={() => store.remove(session.id)} />}
        {live && lockHint && <div className="lock-hint" data-testid="click-to-lock">{t("session.clickToLock")}</div>}
        {(toastText || session.appPopupBlocked) && (
          <div className="toast" role="status" data-testid="toast">
            {toastText ?? t("apps.blocked")}
          </div>
        )}
        {drawer === "files" && <FilesDrawer model={fs} readOnly={session.mode !== "desktop"} close={closeDrawer} />}
        {drawer === "chat" && <ChatDrawer model={fs} close={closeDrawer} />}
      </div>
    </section>
  );
}

/** The layer over a session that isn't live: why it ended (with a pairing field when the host asks for it), or that it is on its way. */
export function ConnectionLayer({ session, close }: { session: Session; close(): void }) {
  const t = useTranslate();
  const [code, setCode] = useState("");
  const reason = session.closedReason;
  const reasonText = reason ? problemText(reason) : null;
  const closeButton = (
    <button className="ghost" onClick={close} data-testid="layer-close">
      {t("session.close")}
    </button>
  );
  if (session.state === "closed" && reason && asksPairing(reason)) {
    return (
      <div className="layer" data-testid="session-layer">
        <p className="field-label">{t("connect.pairing")}</p>
        <p>{reasonText}</p>
        <input
          className="code-input pairing"
          inputMode="numeric"
          placeholder="000 000"
          value={code}
          onChange={(e) => setCode(e.target.value.replace(/\D/g, "").slice(0, 6))}
          data-testid="layer-pairing"
        />
        <button className="primary" disabled={code.length !== 6} onClick={() => session.pairWith(code)} data-testid="layer-pair">
          {t("session.pairAndReconnect")}
        </button>
        {closeButton}
      </div>
    );
  }
  if (session.state === "closed") {
    return (
      <div className="layer" data-testid="session-layer">
        <h3>{t(session.retries > 0 ? "session.reconnectFailed" : "session.lost")}</h3>
        <p>{reasonText ?? t("session.ended")}</p>
        <button className="primary" onClick={() => session.reconnect()}>
          {t("session.reconnect")}
        </button>
        {closeButton}
      </div>
    );
  }
  const waiting = session.state === "waiting";
  return (
    <div className="layer" data-testid="session-layer">
      <div className="spinner" />
      <p>{t(waiting ? "session.waiting" : session.state === "reconnecting" ? "session.reconnecting" : "session.connecting")}</p>
      {waiting ? <p className="hint">{t("session.waitingHint")}</p> : reasonText && <p className="hint">{reasonText}</p>}
      {session.retries > 0 && <p className="hint">{t("session.attempt", { n: session.retries })}</p>}
      {closeButton}
    </div>
  );
}
