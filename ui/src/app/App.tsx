import { useEffect } from "react";
import { setUiLanguage, type UiLanguage } from "../lib/i18n";
import type { Platform } from "../lib/console/platform";
import { probeDecoders } from "../lib/quality";
import type { Connector } from "./connect";
import { useStore } from "./hooks";
import { Home } from "./Home";
import { SessionView } from "./SessionView";
import { Settings } from "./Settings";
import { ConfirmDialog, requestWindowClose } from "./ConfirmDialog";
import { TitleBar } from "./TitleBar";
import { GridView } from "./GridView";
import { ImmersiveController, browserFullscreenHost } from "./immersive";
import { PopoutBars } from "./PopoutBars";
import { isDesktop, type AppStore } from "./store";
import type { DesktopSession } from "../lib/session/desktop-session";
import { lazy, Suspense, useMemo } from "react";

const TerminalView = lazy(() => import("./TerminalView"));

type Props = { store: AppStore; platform: Platform; connector: Connector };

export function App({ store, platform, connector }: Props) {
  const st = useStore(store);

  useEffect(() => {
    const offs: Array<() => void> = [];
    if (platform.kind === "desktop") offs.push(platform.onLangChanged((l) => setUiLanguage(l as UiLanguage)));
    platform
      .appInfo()
      .then((info) => {
        store.setApp(info);
        setUiLanguage(info.lang as UiLanguage);
      })
      .catch((e) => console.warn("can't get the app information", e));
    store.setServer(platform.serverStatus());
    offs.push(platform.onServerStatus((s) => store.setServer(s)));
    offs.push(platform.onHostOnline((code) => store.hostOnline(code)));
    if (platform.kind === "desktop") {
      offs.push(platform.host.onChanged((h) => store.setHost(h)));
      platform.host
        .state()
        .then((h) => store.setHost(h))
        .catch(() => {});
      offs.push(platform.updates.onChanged((u) => store.setUpdate(u)));
      platform.updates
        .status()
        .then((u) => store.setUpdate(u))
        .catch(() => {});
    }
    void connector.loadDevices();
    const closePopouts = (e: PageTransitionEvent) => {
      if (e.persisted) return;
      for (const s of store.get().sessions) if (s.mode !== "terminal") (s as DesktopSession).closePopouts();
    };
    window.addEventListener("pagehide", closePopouts);
    offs.push(() => window.removeEventListener("pagehide", closePopouts));
    // The context menu belongs to the remote computer, except on text fields (and, in web mode, home and settings).
    const onMenu = (e: MouseEvent) => {
      const el = e.target as HTMLElement | null;
      if (el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement) return;
      const view = store.get().view;
      if (platform.kind === "web" && (view === "home" || view === "settings")) return;
      e.preventDefault();
    };
    window.addEventListener("contextmenu", onMenu);
    offs.push(() => window.removeEventListener("contextmenu", onMenu));
    // In web mode, leaving the page with tabs open asks first.
    const onLeave = (e: BeforeUnloadEvent) => {
      if (platform.kind !== "web" || store.get().sessions.length === 0) return;
      e.preventDefault();
      e.returnValue = "";
    };
    window.addEventListener("beforeunload", onLeave);
    offs.push(() => window.removeEventListener("beforeunload", onLeave));
    probeDecoders()
      .then((d) => store.setDecoders(d))
      .catch(() => {});
    return () => offs.forEach((f) => f());
  }, [store, platform, connector]);

  // Keyboard shortcuts of the window; keys of a live, controlled session belong to the remote computer.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.isComposing || e.keyCode === 229 || e.defaultPrevented) return;
      const now = store.get();
      if (now.confirm) return;
      if (platform.kind === "web" && (now.view === "home" || now.view === "settings" || now.view === "grid")) return;
      const mod = e.ctrlKey || e.metaKey;
      if (now.view === "home" && mod && !e.altKey && e.code === "KeyF") {
        const search = document.querySelector<HTMLInputElement>(".devices-card .search");
        search?.focus();
        search?.select();
        e.preventDefault();
        return;
      }
      if (e.code === "F5" || (mod && ["KeyR", "KeyP", "KeyF", "KeyG", "KeyJ", "KeyU"].includes(e.code))) e.preventDefault();
      if (platform.kind !== "desktop" || !e.ctrlKey || e.altKey || e.metaKey) return;
      const current = now.sessions.find((s) => s.id === now.view);
      if (current && current.state === "live" && current.mode !== "viewOnly") return;
      let handled = true;
      if (e.code === "Tab") store.cycle(e.shiftKey ? -1 : 1);
      else if (e.code === "PageDown" || e.code === "PageUp") store.cycle(e.code === "PageUp" ? -1 : 1);
      else if (e.code === "KeyT") {
        if (e.shiftKey) connector.reopenClosedTab();
        else store.goHome();
      } else if (e.code === "KeyW" && !e.shiftKey) {
        if (now.view === "settings") store.closeSettings();
        else if (current) store.remove(current.id);
      } else if (e.code === "Comma" && !e.shiftKey) store.openSettings(); else if (/^Digit[1-9]$/.test(e.code) && !e.shiftKey) store.selectTab(Number(e.code.slice(5)));
      else handled = false;
      if (handled) e.preventDefault();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [store, platform, connector]);

  // Immersive full screen follows the store's flag; leaving full screen by other means ends it.
  const immersive = useMemo(
    () =>
      new ImmersiveController(
        store,
        browserFullscreenHost(window, platform.kind === "desktop" && document.documentElement.classList.contains("os-mac"), platform.kind === "desktop" ? (on) => platform.setWindowFullscreen(on) : undefined),
      ),
    [store, platform],
  );
  useEffect(() => {
    const onChange = () => immersive.documentFullscreenLeft();
    document.addEventListener("fullscreenchange", onChange);
    const offWindow = platform.kind === "desktop" ? platform.onWindowFullscreenExit(() => immersive.windowFullscreenLeft()) : () => {};
    return () => {
      document.removeEventListener("fullscreenchange", onChange);
      offWindow();
      immersive.dispose();
    };
  }, [immersive, platform]);

  // The shell's close request, and the title bar's close button, ask first while tabs are open.
  const destroy = () => (platform.kind === "desktop" ? platform.frame.destroy() : Promise.resolve());
  useEffect(() => {
    if (platform.kind !== "desktop") return;
    return platform.frame.onCloseRequested(() => requestWindowClose(store, connector, () => platform.frame.destroy()));
  }, [store, platform, connector]);
  const requestClose = () => {
    void requestWindowClose(store, connector, destroy).then((allow) => allow && destroy());
  };

  const shown = st.sessions.find((s) => s.id === st.view);
  const showGrid = st.view === "grid" && st.sessions.some(isDesktop);
  return (
    <div className={`app ${st.immersive ? "immersive" : ""}`}>
      {!st.immersive && <TitleBar store={store} platform={platform} requestClose={requestClose} />}
      {st.view === "settings" ? (
        <Settings store={store} platform={platform} />
      ) : showGrid ? (
        <GridView store={store} />
      ) : shown ? (
        shown.mode === "terminal" ? (
          <Suspense fallback={null}>
            <TerminalView key={shown.id} store={store} session={shown} platform={platform} />
          </Suspense>
        ) : (
          <SessionView
            key={shown.id}
            store={store}
            session={shown}
            warp={platform.kind === "desktop" ? (x, y) => platform.warpPointer(x, y) : undefined}
            web={platform.kind === "web"}
            readClipboard={() => platform.localClipboardText()}
            onToggleImmersive={() => immersive.toggle()}
            onAlongside={() => void connector.connectDesktop(shown.code, shown.settings, { mode: "application" })}
          />
        )
      ) : (
        <Home store={store} platform={platform} connector={connector} />
      )}
      <ConfirmDialog store={store} platform={platform} connector={connector} />
      <PopoutBars store={store} />
    </div>
  );
}
