// The session toolbar's display and privacy menus, the application picker and
// the application status layer. Every control calls a DesktopSession operation.

import { useEffect, useLayoutEffect, useRef, useState, type ReactNode, type RefObject } from "react";
import { popoverPlacement } from "./popover";
import { useTranslate } from "../lib/i18n";
import { ZOOM_LEVELS, type DesktopSession, type MouseMode } from "../lib/session/desktop-session";
import { CODEC_NAMES, CODEC_PREFERENCE, PRESET_IDS, codecUsable, presetOf, presetSettings } from "../lib/quality";
import { FRAME_RATES, RESOLUTIONS, combosFor, formatBitrate, kbpsToSlider, sliderToKbps } from "../lib/session/toolbar";
import type { EnhanceLevel } from "../lib/console/protocol";
import type { ScrollStyle } from "../lib/input/edge-scroll";
import { useStore } from "./hooks";
import { errorText, gamepadStateText, micLine, sessionStatusText, soundLine, spacedCode, syncLine, tabName } from "./texts";
import type { AppStore } from "./store";

/** A toolbar button with a menu under it; the menu closes on a press outside or Escape. */
export function ToolbarMenu(props: {
  label: ReactNode;
  open: boolean;
  setOpen(on: boolean): void;
  pressed?: boolean;
  title?: string;
  testId: string;
  /** Extra data attributes of the button. */
  data?: Record<string, string | number | undefined>;
  children: ReactNode;
}) {
  const ref = useRef<HTMLSpanElement>(null);
  const { open, setOpen } = props;
  useEffect(() => {
    if (!open) return;
    const onDown = (e: PointerEvent) => {
      if (!ref.current?.contains(e.target as Node)) setOpen(false);
    };
    // Escape is seen before the remote screen's input capture takes it for the host.
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.stopPropagation();
      setOpen(false);
    };
    const t = setTimeout(() => document.addEventListener("pointerdown", onDown), 0);
    window.addEventListener("keydown", onKey, true);
    return () => {
      clearTimeout(t);
      document.removeEventListener("pointerdown", onDown);
      window.removeEventListener("keydown", onKey, true);
    };
  }, [open, setOpen]);
  return (
    <span className="toolbar-menu" ref={ref}>
      <button
        className={`ghost ${props.pressed ? "on" : ""}`}
        aria-expanded={open}
        aria-pressed={props.pressed}
        title={props.title}
        onMouseDown={(e) => e.preventDefault()}
        onClick={() => setOpen(!open)}
        data-testid={props.testId}
        {...props.data}
      >
        {props.label}
      </button>
      {open && (
        <Popover anchor={ref} testId={`${props.testId}-menu`}>
          {props.children}
        </Popover>
      )}
    </span>
  );
}

/** The menu box: held inside the window, re-measured when it, its anchor or the window changes size. */
function Popover({ anchor, testId, children }: { anchor: RefObject<HTMLElement | null>; testId: string; children: ReactNode }) {
  const box = useRef<HTMLDivElement>(null);
  const shift = useRef(0);
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const place = () => {
      const win = el.ownerDocument.defaultView ?? window;
      const r = el.getBoundingClientRect();
      const p = popoverPlacement({ left: r.left, top: r.top, width: r.width }, shift.current, { width: win.innerWidth, height: win.innerHeight });
      shift.current = p.shift;
      el.style.maxHeight = `${p.maxHeight}px`;
      el.style.transform = p.shift ? `translateX(${p.shift}px)` : "";
    };
    place();
    const observer = new ResizeObserver(place);
    observer.observe(el);
    if (anchor.current) observer.observe(anchor.current);
    window.addEventListener("resize", place);
    return () => {
      observer.disconnect();
      window.removeEventListener("resize", place);
    };
  }, [anchor]);
  return (
    <div className="menu" role="menu" ref={box} data-testid={testId}>
      {children}
    </div>
  );
}

export function Switch({ on, disabled, label, onChange, testId }: { on: boolean; disabled?: boolean; label: string; onChange(on: boolean): void; testId?: string }) {
  return (
    <label className="menu-item">
      <span>{label}</span>
      <input type="checkbox" role="switch" checked={on} disabled={disabled} onChange={(e) => onChange(e.target.checked)} data-testid={testId} />
    </label>
  );
}

/** The label of the display menu's button. */
export function displayMenuLabel(t: ReturnType<typeof useTranslate>, s: DesktopSession): string {
  if (s.extensionOn) return t("extension.toggle");
  if (s.allDisplays) return t("session.allDisplays");
  return t("session.display", { n: s.currentDisplay + 1 });
}

export function DisplayMenu({ session: s, close, toast }: { session: DesktopSession; close(): void; toast(text: string): void }) {
  const t = useTranslate();
  const extensionActive = s.extensionState === "starting" || s.extensionState === "on";
  const extensionHint =
    s.extensionState === "unavailable"
      ? t(s.hostPlatform === "mac" ? "extension.unavailableMac" : "privacy.unavailable")
      : s.extensionState === "privacy"
        ? t("extension.privacy")
        : s.extensionUsable
          ? t(`extension.${s.extensionState}`)
          : t("extension.popouts");
  const shownSet = new Set(s.allDisplays ? s.shown : [s.currentDisplay]);
  return (
    <>
      {s.extensionState !== null && (
        <>
          <Switch on={s.extensionOn} disabled={!s.extensionUsable} label={t("extension.toggle")} onChange={(on) => s.setExtension(on)} />
          <p className="menu-note">{extensionHint}</p>
        </>
      )}
      {!extensionActive &&
        s.displays.length > 1 &&
        s.displays.map((d) => (
          <div key={d.index} className={`menu-item ${shownSet.has(d.index) ? "marked" : ""}`}>
            <button
              className="ghost"
              data-testid="display-row"
              onClick={() => {
                if (s.isPopped(d.index)) s.focusPopout(d.index);
                else s.selectDisplay(d.index);
                close();
              }}
            >
              {t("session.display", { n: d.index + 1 })}
              {d.primary && <span className="muted small"> · {t("session.primary")}</span>}
              {s.isPopped(d.index) && <span className="muted small"> · {t("session.inWindow")}</span>}
              <span className="muted small">
                {" "}
                {d.width}×{d.height}
              </span>
            </button>
            {s.isPopped(d.index) ? (
              <button className="ghost small" title={t("session.popIn")} aria-label={t("session.popIn")} onClick={() => s.dockDisplay(d.index)}>
                ⇲
              </button>
            ) : (
              s.canPopOut(d.index) && (
                <button
                  className="ghost small"
                  title={t("session.popOut")}
                  aria-label={t("session.popOut")}
                  onClick={() => {
                    if (!s.popOut(d.index)) toast(t("session.popOutFailed"));
                  }}
                >
                  ⇱
                </button>
              )
            )}
          </div>
        ))}
      {!extensionActive && s.canShowAll && (
        <>
          <hr />
          <Switch on={s.allDisplays} label={t("session.showAll")} onChange={(on) => s.setAllDisplays(on)} testId="show-all" />
          <p className="menu-note">{t("session.showAllHint")}</p>
          {s.displays.length > Math.min(s.maxStreams, 4) && <p className="menu-note">{t("session.showAllLimit", { n: Math.min(s.maxStreams, 4) })}</p>}
          <p className="menu-note">{t("session.popOutHint")}</p>
        </>
      )}
    </>
  );
}

export function PrivacyMenu({ session: s }: { session: DesktopSession }) {
  const t = useTranslate();
  const mac = s.hostPlatform === "mac";
  const st = s.privacyState;
  const line =
    st === "unavailable"
      ? t(mac ? "privacy.unavailableMac" : "privacy.unavailable")
      : st === "notAllowed"
        ? t("privacy.notAllowed")
        : st === "starting"
          ? t(mac ? "privacy.startingMac" : "privacy.starting")
          : st === "on"
            ? t("privacy.on")
            : st === "failed"
              ? t("privacy.failed", { detail: s.privacyDetail ?? "—" })
              : t(mac ? "privacy.offMac" : "privacy.off");
  return (
    <>
      <Switch on={s.privacyOn} disabled={!s.privacyUsable} label={t("privacy.toggle")} onChange={(on) => s.setPrivacy(on)} testId="privacy-switch" />
      <p className="menu-note">{line}</p>
      {s.privacyUsable && <p className="menu-note">{t("privacy.note")}</p>}
    </>
  );
}

/** Application mode before a window is chosen: the host's windows to pick from. */
export function ApplicationPicker({ session: s }: { session: DesktopSession }) {
  const t = useTranslate();
  const [query, setQuery] = useState("");
  const [separate, setSeparate] = useState(s.appSeparate);
  const q = query.trim().toLowerCase();
  const windows = s.appWindows.filter((w) => String(w.title).toLowerCase().includes(q));
  const status =
    s.appState === null || s.sid === null
      ? t("apps.loading")
      : s.appState === "locked" || s.appState === "closed" || s.appState === "failed"
        ? t(`apps.${s.appState}`)
        : windows.length === 0
          ? t(s.appWindows.length > 0 ? "apps.noMatch" : "apps.empty")
          : null;
  return (
    <div className="layer app-picker" data-testid="app-picker">
      <h3>{t("apps.choose")}</h3>
      <button className="ghost" disabled={s.appState === null || s.sid === null} onClick={() => s.listApplications()}>
        {t("apps.refresh")}
      </button>
      <p className="hint">{t("apps.hint")}</p>
      <input
        className="search"
        placeholder={t("apps.search")}
        aria-label={t("apps.search")}
        value={query}
        onChange={(e) => setQuery(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && windows.length === 1) s.selectApplication(windows[0].id, separate);
        }}
      />
      {status && <p className="hint">{status}</p>}
      <ul className="app-list">
        {windows.map((w) => (
          <li key={w.id}>
            <button className="ghost" onClick={() => s.selectApplication(w.id, separate)} data-testid="app-row">
              <span>{String(w.title)}</span>
              <span className="muted small">
                {" "}
                {w.width} × {w.height} {separate ? "⇱" : "→"}
              </span>
            </button>
          </li>
        ))}
      </ul>
      <label className="menu-item">
        <span>{t("session.popOut")}</span>
        <input type="checkbox" role="switch" checked={separate} onChange={(e) => setSeparate(e.target.checked)} />
      </label>
    </div>
  );
}

/** Over the chosen window: minimized, inactive or still starting; or the card of a window shown apart. */
export function AppStatusLayer({ session: s }: { session: DesktopSession }) {
  const t = useTranslate();
  if (s.isPopped(0)) {
    return (
      <div className="layer" data-testid="app-detached">
        <p>{String(s.appWindow?.title ?? "")}</p>
        <p className="hint">{t("apps.detached")}</p>
        <button className="primary" onClick={() => s.focusPopout(0)}>
          {t("apps.focus")}
        </button>
        <button className="ghost" onClick={() => s.dockDisplay(0)}>
          {t("session.popIn")}
        </button>
      </div>
    );
  }
  if (!s.appReady) {
    return (
      <div className="layer">
        <div className="spinner" />
        <p>{t("apps.starting")}</p>
      </div>
    );
  }
  if (s.appState === "minimized") {
    return (
      <div className="layer">
        <p>{t("apps.minimized")}</p>
        <button className="primary" onClick={() => s.activateApplication()}>
          {t("apps.restore")}
        </button>
      </div>
    );
  }
  if (s.appState === "inactive") {
    return (
      <button className="notice app-inactive" onClick={() => s.activateApplication()}>
        {t("apps.inactive")}
      </button>
    );
  }
  return null;
}

const SCROLL_STYLES: ScrollStyle[] = ["auto", "bar", "edge"];

export function ScaleMenu({ session: s, store, close }: { session: DesktopSession; store: AppStore; close(): void }) {
  const t = useTranslate();
  const st = useStore(store);
  const pick = (mode: "fit" | "native", zoom = 1) => {
    s.setScaleMode(mode, zoom);
    close();
  };
  return (
    <>
      <button className={`menu-item ${s.scaleMode === "fit" ? "marked" : ""}`} onClick={() => pick("fit")}>
        {t("scale.fit")}
      </button>
      <button className={`menu-item ${s.scaleMode === "native" && s.zoom === 1 ? "marked" : ""}`} onClick={() => pick("native")} data-testid="scale-native">
        {t("scale.native")}
      </button>
      <hr />
      {ZOOM_LEVELS.map((z) => (
        <button key={z} className={`menu-item ${s.scaleMode === "native" && s.zoom === z ? "marked" : ""}`} onClick={() => pick("native", z)}>
          {t("scale.zoomPercent", { percent: Math.round(z * 100) })}
        </button>
      ))}
      <hr />
      <p className="menu-note">{t("scale.scrollStyle")}</p>
      {SCROLL_STYLES.map((style) => (
        <button
          key={style}
          className={`menu-item ${st.scrollStyle === style ? "marked" : ""}`}
          disabled={s.zoom > 1}
          title={s.zoom > 1 ? t("scale.zoomScrollbar") : undefined}
          onClick={() => store.setScrollStyle(style)}
          data-testid={`scroll-${style}`}
        >
          {t(`scroll.${style}`)}
        </button>
      ))}
    </>
  );
}

/** Clipboard sync, and typing this computer's clipboard text into the remote computer. */
export function ClipboardMenu(props: { session: DesktopSession; web: boolean; readClipboard?: () => Promise<string>; toast(text: string): void; close(): void }) {
  const t = useTranslate();
  const s = props.session;
  return (
    <>
      <Switch on={s.clipboardSync} label={t("session.clipSync")} onChange={(on) => s.setClipboardSync(on)} testId="clip-sync" />
      <p className="menu-note">{t(props.web ? "session.clipSyncHintWeb" : "session.clipSyncHint")}</p>
      <p className="menu-note">{t(props.web ? "session.clipFilesHintWeb" : "session.clipFilesHint")}</p>
      {props.readClipboard && (
        <button
          className="menu-item"
          onClick={() => {
            props.close();
            props.readClipboard!().then(
              (text) => {
                if (!text) props.toast(t("session.noClipboard"));
                else {
                  const typed = s.sendText(text);
                  props.toast(typed === text.length ? t("session.typed", { n: typed }) : t("session.typedPart", { n: typed, total: text.length }));
                }
              },
              (e) => props.toast(errorText(e)),
            );
          }}
        >
          <span>
            {t("session.clipType")}
            <span className="menu-note">{t("session.clipTypeHint")}</span>
          </span>
        </button>
      )}
    </>
  );
}

const LEVELS: EnhanceLevel[] = ["off", "low", "medium", "high"];
/** The bit rate goes to the host this long after the slider stops. */
const BITRATE_SETTLE_MS = 250;

export function QualityMenu({ session: s, store }: { session: DesktopSession; store: AppStore }) {
  const t = useTranslate();
  const st = useStore(store);
  const settings = s.settings;
  const [kbps, setKbps] = useState<number | null>(null);
  useEffect(() => {
    if (kbps === null) return;
    const timer = setTimeout(() => {
      s.updateSettings({ ...s.settings, bitrateKbps: kbps });
      setKbps(null);
    }, BITRATE_SETTLE_MS);
    return () => clearTimeout(timer);
  }, [kbps, s]);
  const preset = presetOf(settings);
  const shownKbps = kbps ?? settings.bitrateKbps;
  const markedCodec = (s.encoder?.codec as typeof settings.codec | undefined) ?? settings.codec;
  const pick = (label: string, marked: boolean, onClick: () => void, disabled = false, title?: string) => (
    <button key={label} className={`menu-chip ${marked ? "marked" : ""}`} aria-pressed={marked} disabled={disabled} title={title} onClick={onClick}>
      {label}
    </button>
  );
  return (
    <div className="quality-panel">
      <p className="menu-note">{t("quality.title")}</p>
      <div className="chips" role="group" aria-label={t("quality.preset")}>
        {PRESET_IDS.map((id) => pick(t(`preset.${id}`), preset === id, () => s.updateSettings(presetSettings(id, settings.codec))))}
        {pick(t("quality.custom"), preset === null, () => {}, true)}
      </div>
      <p className="menu-note">{t("quality.resolution")}</p>
      <div className="chips">
        {RESOLUTIONS.map(([v, label]) => pick(v === 0 ? t(label) : label, settings.maxShort === v, () => s.updateSettings({ ...settings, maxShort: v })))}
      </div>
      <p className="menu-note">{t("quality.fps")}</p>
      <div className="chips">{FRAME_RATES.map((f) => pick(String(f), settings.fps === f, () => s.updateSettings({ ...settings, fps: f })))}</div>
      <label className="menu-item" title={`0.5 ~ 100 Mbps · ${t("quality.idleHint")}`}>
        <span>
          {t("quality.bitrate")} <span className="muted">{formatBitrate(shownKbps)}</span>
        </span>
        <input
          type="range"
          min={0}
          max={100}
          step={0.5}
          value={kbpsToSlider(shownKbps)}
          aria-label={t("quality.bitrate")}
          onChange={(e) => setKbps(sliderToKbps(Number(e.target.value)))}
          data-testid="bitrate"
        />
      </label>
      <Switch on={settings.adaptive} label={t("quality.adaptive")} onChange={(on) => s.updateSettings({ ...settings, adaptive: on })} />
      <p className="menu-note">{t("quality.adaptiveHint")}</p>
      <p className="menu-note">{t("quality.codec")}</p>
      <div className="chips">
        {CODEC_PREFERENCE.map((c) => {
          const usable = codecUsable(c, st.decoders, s.hostCodecs);
          const title = usable ? t(`codec.hint.${c}`) : st.decoders.includes(c) ? t("quality.noEncoder") : t("quality.noDecoder");
          return pick(CODEC_NAMES[c], markedCodec === c, () => s.updateSettings({ ...settings, codec: c }), !usable, title);
        })}
      </div>
      <p className="menu-note">{t("quality.local")}</p>
      <p className="menu-note">{t("quality.enhance")}</p>
      <div className="chips">{LEVELS.map((l) => pick(t(`quality.enhance.${l}`), st.enhance === l, () => store.setEnhance(l)))}</div>
      <p className="menu-note">{t("quality.enhance.hint")}</p>
      {s.encoder && (
        <p className="menu-note">
          {t("quality.encoder", {
            name: s.encoder.name,
            kind: t(s.encoder.hardware ? "quality.hardware" : "quality.software"),
            size: `${s.encoder.width}×${s.encoder.height}`,
          })}
        </p>
      )}
    </div>
  );
}

export function KeysMenu({ session: s, close }: { session: DesktopSession; close(): void }) {
  const t = useTranslate();
  const run = (f: () => void) => {
    f();
    close();
  };
  return (
    <>
      {s.hostActions.length > 0
        ? s.hostActions.map((a) => (
            <button key={a} className="menu-item" onClick={() => run(() => s.sendSystem(a))}>
              {t(`action.${a}`)}
            </button>
          ))
        : combosFor(s.hostPlatform, s.hostOs).map((c) => (
            <button key={c.label} className="menu-item" onClick={() => run(() => s.sendCombo(c.keys))}>
              {t(c.label)}
            </button>
          ))}
      {s.hostPlatform === "mac" && <Switch on={s.swapCtrlCommand} label={t("session.swapCtrlCommand")} onChange={(on) => s.setSwapCtrlCommand(on)} />}
    </>
  );
}

const MOUSE_MODES: MouseMode[] = ["auto", "desktop", "game"];

export function MouseMenu({ session: s, store, close }: { session: DesktopSession; store: AppStore; close(): void }) {
  const t = useTranslate();
  const st = useStore(store);
  const game = s.mouseMode === "game";
  return (
    <>
      <p className="menu-note">{t("mouse.title")}</p>
      {MOUSE_MODES.map((m) => (
        <button
          key={m}
          className={`menu-item ${s.mouseMode === m ? "marked" : ""}`}
          onClick={() => {
            s.setMouseMode(m);
            close();
          }}
        >
          <span>
            {t(`mouse.${m}`)}
            <span className="menu-note">{t(`mouse.${m}.hint`)}</span>
          </span>
        </button>
      ))}
      <Switch on={st.localCursor} disabled={game} label={t("mouse.localCursor")} onChange={(on) => store.setLocalCursor(on)} />
      <p className="menu-note">{t(game ? "mouse.localCursor.game" : "mouse.localCursor.hint")}</p>
      <p className="menu-note">{t("mouse.footer")}</p>
    </>
  );
}

export function SoundMenu({ session: s }: { session: DesktopSession }) {
  const t = useTranslate();
  return (
    <>
      <Switch on={s.audioEnabled} label={t("session.playSound")} onChange={(on) => s.setAudioEnabled(on)} testId="sound-switch" />
      <p className="menu-note" data-testid="sound-line">
        {soundLine(s)}
      </p>
      <Switch on={s.avSync} disabled={!s.audioEnabled} label={t("session.avSync")} onChange={(on) => s.setAvSync(on)} testId="sync-switch" />
      <p className="menu-note">{t("session.avSyncHint")}</p>
      <p className="menu-note" data-testid="sync-line">
        {syncLine(s)}
      </p>
    </>
  );
}

export function MicMenu({ session: s }: { session: DesktopSession }) {
  const t = useTranslate();
  return (
    <>
      <Switch on={s.micEnabled} label={t("mic.send")} onChange={(on) => s.setMicEnabled(on)} testId="mic-switch" />
      <p className="menu-note" data-testid="mic-line">
        {micLine(s)}
      </p>
    </>
  );
}

export function GamepadMenu({ session: s }: { session: DesktopSession }) {
  const t = useTranslate();
  return (
    <>
      <Switch on={s.gamepadEnabled} label={t("gamepad.send")} onChange={(on) => s.setGamepadEnabled(on)} testId="gamepad-switch" />
      <p className="menu-note">{gamepadStateText(s.gamepadState ?? "", s.hostPlatform, s.gamepadDetail)}</p>
      <p className="menu-note">{t("gamepad.pads")}</p>
      {s.pads.map((p) => (
        <p key={p.pad} className="menu-item" data-testid="gamepad-pad">
          {t("gamepad.pad", { n: p.pad + 1, name: p.name })}
          {!p.rumble && <span className="muted small"> · {t("gamepad.noRumble")}</span>}
        </p>
      ))}
      <p className="menu-note">{t("gamepad.note")}</p>
    </>
  );
}

/** The immersive toolbar's switcher: every tab, showing the picked one. */
export function SessionsMenu({ store, close }: { store: AppStore; close(): void }) {
  const t = useTranslate();
  const st = useStore(store);
  return (
    <>
      {st.sessions.map((x) => (
        <button
          key={x.id}
          className={`menu-item ${x.id === st.view ? "marked" : ""}`}
          data-testid="switch-row"
          onClick={() => {
            store.setView(x.id);
            close();
          }}
        >
          <span>
            <span className={`dot ${x.state}`} />
            {tabName(st.devices, x)}
            {x.mode === "viewOnly" && <span className="badge"> {t("connect.viewOnly")}</span>}
          </span>
          <span className="muted small">{x.state === "live" ? spacedCode(x.code) : sessionStatusText(x)}</span>
        </button>
      ))}
    </>
  );
}
