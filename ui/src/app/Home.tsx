import { useEffect, useRef, useState, type ClipboardEvent, type FormEvent } from "react";
import { useTranslate } from "../lib/i18n";
import type { Platform } from "../lib/console/platform";
import type { Problem } from "../lib/console/protocol";
import {
  digitsOf,
  displayName,
  shownName,
  forgetDevice,
  matchesSearch,
  pasteIntoCode,
  renameDevice,
  restoreDevice,
  spacedCode,
  validControlCode,
  validPairingCode,
} from "../lib/devices";
import { CODEC_NAMES, PRESET_IDS, chooseCodec, presetOf, presetSettings } from "../lib/quality";
import type { Device } from "../lib/session/desktop-session";
import type { Connector } from "./connect";
import { useStore } from "./hooks";
import type { AppStore, ConnectMode } from "./store";
import { asksPairing as pairingProblem, problemText, sessionStatusText } from "./texts";

const MODES: ConnectMode[] = ["desktop", "viewOnly", "application", "terminal"];

type Props = { store: AppStore; platform: Platform; connector: Connector };

export function Home(props: Props) {
  const st = useStore(props.store);
  const showHost = props.platform.kind === "desktop" && st.host !== null;
  return (
    <main className={`home ${showHost ? "with-host" : ""}`}>
      <ConnectCard {...props} />
      {showHost && <HostCard {...props} />}
      <DevicesCard {...props} />
    </main>
  );
}

function ConnectCard({ store, platform, connector }: Props) {
  const t = useTranslate();
  const st = useStore(store);
  const d = st.draft;
  const codeRef = useRef<HTMLInputElement>(null);
  const pairRef = useRef<HTMLInputElement>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [pairingTyped, setPairingTyped] = useState(false);
  const relayUp = st.server.state === "connected";
  const asksPairing = d.error !== null && pairingProblem(d.error);
  const showPairing = asksPairing || d.pairing !== "" || pairingTyped;
  const preferred = chooseCodec(st.decoders);
  const known = st.devices.find((x) => x.code === d.code);

  useEffect(() => {
    if (d.busy) return;
    const el = showPairing && pairRef.current ? pairRef.current : codeRef.current;
    el?.focus();
    el?.select();
  }, [d.busy, st.homeFocus]); // eslint-disable-line react-hooks/exhaustive-deps

  const setCode = (code: string) => {
    if (code !== d.code || message) {
      store.patchDraft({ code, pairing: "", error: null });
      setMessage(null);
    }
  };

  const onPaste = (e: ClipboardEvent<HTMLInputElement>) => {
    e.preventDefault();
    const el = e.currentTarget;
    const r = pasteIntoCode(d.code, el.selectionStart ?? d.code.length, el.selectionEnd ?? d.code.length, e.clipboardData.getData("text"));
    if ("refused" in r) {
      setMessage("connect.pasteInvalid");
      return;
    }
    store.patchDraft({ code: r.code, ...(r.pairing !== undefined ? { pairing: r.pairing } : {}), error: null });
    setMessage(null);
  };

  const pasteButton = async () => {
    if (platform.kind !== "desktop") return;
    const before = store.get().draft;
    try {
      const text = await platform.localClipboardText();
      if (store.get().draft !== before) return;
      const r = pasteIntoCode("", 0, 0, text);
      if ("refused" in r) setMessage("connect.pasteInvalid");
      else store.patchDraft({ code: r.code, ...(r.pairing !== undefined ? { pairing: r.pairing } : {}), error: null });
    } catch {
      setMessage("connect.pasteDenied");
    }
  };

  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (d.busy || !relayUp) return;
    if (message === "connect.pasteInvalid") {
      codeRef.current?.select();
      return;
    }
    if (!validControlCode(d.code)) {
      setMessage("connect.invalid");
      codeRef.current?.focus();
      return;
    }
    if ((asksPairing || d.pairing !== "") && !validPairingCode(d.pairing)) {
      setMessage("connect.pairingLength");
      pairRef.current?.focus();
      return;
    }
    if (d.mode === "terminal") {
      void connector.connectTerminal(d.code, { pairing: d.pairing || null });
      return;
    }
    void connector.connectDesktop(d.code, presetSettings(d.preset, preferred), { pairing: d.pairing || null, mode: d.mode });
  };

  const showError = d.error && !(d.error.kind === "pairingRequired" || (d.error.kind === "pairingFailed" && d.pairing !== ""));
  return (
    <form className="card connect-card" onSubmit={submit} data-testid="connect-card">
      <h2>{t("connect.title")}</h2>
      <div className="segmented" role="radiogroup" aria-label={t("connect.mode")}>
        {MODES.map((m) => (
          <button
            type="button"
            key={m}
            role="radio"
            aria-checked={d.mode === m}
            className={d.mode === m ? "active" : ""}
            onClick={() => store.patchDraft({ mode: m, error: asksPairing ? d.error : null })}
          >
            {t(`connect.${m}`)}
          </button>
        ))}
      </div>
      <label className="field-label" htmlFor="code">
        {known ? t("devices.known", { name: shownName(displayName(known)) }) : t("connect.code")}
      </label>
      <div className="code-row">
        <input
          id="code"
          ref={codeRef}
          className="code-input"
          inputMode="numeric"
          autoComplete="off"
          placeholder={t("connect.placeholder")}
          value={d.code}
          maxLength={6}
          onChange={(e) => setCode(digitsOf(e.target.value).slice(0, 6))}
          onPaste={onPaste}
        />
        {d.code === "" ? (
          platform.kind === "desktop" && (
            <button type="button" className="ghost" onClick={() => void pasteButton()}>
              {t("connect.paste")}
            </button>
          )
        ) : (
          <button
            type="button"
            className="ghost"
            onClick={() => {
              store.patchDraft({ code: "", pairing: "", error: null, busy: false });
              setMessage(null);
              codeRef.current?.focus();
            }}
          >
            {t("connect.clear")}
          </button>
        )}
      </div>
      {showPairing && (
        <>
          <label className="field-label" htmlFor="pairing">
            {t("connect.pairing")}
          </label>
          <input
            id="pairing"
            ref={pairRef}
            className="code-input pairing"
            inputMode="numeric"
            placeholder="000 000"
            value={d.pairing}
            onChange={(e) => {
              setPairingTyped(true);
              setMessage(null);
              store.patchDraft({ pairing: digitsOf(e.target.value).slice(0, 6) });
            }}
          />
          <p className="hint">{t("connect.pairingHint")}</p>
        </>
      )}
      {message && (
        <p className="alert" role="alert">
          {t(message)}
        </p>
      )}
      {showError && d.error && (
        <p className="alert" role="alert" data-testid="connect-error">
          {problemText(d.error)}
        </p>
      )}
      {d.mode === "terminal" ? (
        <p className="hint">{t("connect.terminalTip")}</p>
      ) : (
        <>
          <div className="field-label">
            {t("connect.quality")} <span className="muted">{t("connect.prefer", { codec: CODEC_NAMES[preferred] })}</span>
          </div>
          <div className="segmented small">
            {PRESET_IDS.map((id) => (
              <button
                type="button"
                key={id}
                className={d.preset === id ? "active" : ""}
                aria-pressed={d.preset === id}
                onClick={() => store.patchDraft({ preset: id })}
              >
                {t(`preset.${id}`)}
              </button>
            ))}
          </div>
          <p className="hint">
            {d.mode === "application"
              ? t("connect.applicationTip")
              : d.mode === "viewOnly"
                ? t("connect.viewOnlyTip")
                : t(`preset.${d.preset}.desc`)}
          </p>
        </>
      )}
      <div className="actions">
        <button type="submit" className="primary connect-button" disabled={d.busy || !relayUp} data-testid="connect">
          {d.busy
            ? t("connect.busy")
            : d.mode === "terminal"
              ? t("connect.openTerminal")
              : d.mode === "application"
                ? t("apps.choose")
                : t("connect.go")}
        </button>
        {d.busy && (
          <button type="button" className="ghost" onClick={() => connector.cancelConnect()}>
            {t("connect.cancel")}
          </button>
        )}
      </div>
      {!relayUp && (
        <p className="note" data-testid="relay-note">
          {st.serverProblem ? `${problemText(st.serverProblem)} · ${t("server.retrying")}` : t("connect.waitServer")}
        </p>
      )}
    </form>
  );
}

/** This computer's host: its status, codes, alerts and the controllers connected to it (desktop only). */
export function HostCard({ store, platform }: Pick<Props, "store" | "platform">) {
  const t = useTranslate();
  const st = useStore(store);
  const host = st.host!;
  const [copied, setCopied] = useState<{ what: "code" | "pairing"; text: string } | null>(null);
  const [showPairing, setShowPairing] = useState(false);
  const code = typeof host.code === "string" && /^\d{6}$/.test(host.code) ? host.code : null;
  const relay = host.server?.state;
  const running = host.runtime === "running";
  const controllers = running ? (host.controllers ?? []) : [];
  const missing = host.permissions ? (["screen", "input"] as const).filter((p) => host.permissions?.[p] === false) : [];
  const pill =
    host.runtime === "stopped"
      ? ["bad", "host.status.stopped"]
      : host.runtime === "starting"
        ? ["warn", "host.status.starting"]
        : host.runtime === "elsewhere"
          ? ["muted", "host.status.elsewhere"]
          : relay === "connected" && code
            ? ["good", "host.status.online"]
            : relay === "disconnected"
              ? ["bad", "host.status.offline"]
              : ["warn", "host.status.connecting"];
  const run = (action: Record<string, unknown>) => {
    if (platform.kind === "desktop") platform.host.run(action).catch((e) => console.warn("the action failed", action, e));
  };
  const copy = async (what: "code" | "pairing", text: string | null | undefined) => {
    if (!text) return;
    let result = "common.copied";
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      result = "common.copyFailed";
    }
    setCopied({ what, text: result });
    setTimeout(() => setCopied(null), 1800);
  };
  // The shown pairing code hides again after 30 s or when the window loses focus.
  useEffect(() => {
    if (!showPairing) return;
    const hide = () => setShowPairing(false);
    const timer = setTimeout(hide, 30_000);
    window.addEventListener("blur", hide);
    return () => {
      clearTimeout(timer);
      window.removeEventListener("blur", hide);
    };
  }, [showPairing]);
  const reason = host.server?.reason as Problem | undefined;
  return (
    <section className="card host-card" data-testid="host-card">
      <div className="card-head">
        <h2>{t("host.title")}</h2>
        <span className={`pill ${pill[0]}`}>{t(pill[1])}</span>
      </div>
      <div className="muted">{st.app?.hostname}</div>
      {controllers.length > 0 && (
        <div className="controllers">
          <div>{t("host.controlledBy", { n: controllers.length })}</div>
          {controllers.map((c) => (
            <div key={c.id} className="controller" data-testid="controller">
              <span className="avatar">{(c.name || "?").slice(0, 1).toUpperCase()}</span>
              <span>{c.name || t("host.unknownDevice")}</span>
              {c.terminal && <span className="badge">{t("host.viaTerminal")}</span>}
              {c.application && <span className="badge">{t("connect.application")}</span>}
              {c.viewOnly && <span className="badge">{t("connect.viewOnly")}</span>}
              <span className="muted small">
                {c.ip}
                {c.safety && (
                  <span title={t("host.safetyHint")}>
                    {c.ip ? " · " : ""}
                    {t("host.safety", { code: c.safety })}
                  </span>
                )}
              </span>
            </div>
          ))}
          <button className="ghost danger" onClick={() => run({ cmd: "kickAll" })}>
            {t("host.kickAll")}
          </button>
        </div>
      )}
      {host.runtime === "stopped" && (
        <div className="alert" data-testid="host-alert">
          {t("host.stopped")}{" "}
          <button className="ghost small" onClick={() => run({ cmd: "startService" })}>
            {t("host.startService")}
          </button>
        </div>
      )}
      {host.runtime === "starting" && <p className="note">{t("host.starting")}</p>}
      {host.runtime === "elsewhere" && <p className="note">{t("host.elsewhere")}</p>}
      {missing.length > 0 && (
        <div className="alert" data-testid="host-permissions">
          <div>{t("host.perm.title")}</div>
          {missing.map((pane) => (
            <div key={pane} className="perm-row">
              <span>{t(`host.perm.${pane}`)}</span>
              <button className="ghost small" onClick={() => run({ cmd: "openPermission", pane })}>
                {t("host.perm.open")}
              </button>
            </div>
          ))}
        </div>
      )}
      {host.windowsToGo === true && <p className="note">{t("host.windowsToGo")}</p>}
      {running && (
        <>
          <div className="field-label">{t("host.code")}</div>
          <button className="big-code" onClick={() => void copy("code", code)} title={t("host.clickToCopy")} aria-label={t("host.copyCode")} data-testid="host-code">
            {code ? spacedCode(code) : "––– –––"}
          </button>
          <div className="muted small">{copied?.what === "code" ? t(copied.text) : t("common.copy")}</div>
          {!code && relay === "disconnected" && reason && <p className="hint">{problemText(reason)}</p>}
          <button className="ghost" onClick={() => store.setConfirm({ kind: "newCode" })}>
            {t("host.newCode")}
          </button>
        </>
      )}
      {host.pairingLocked ? (
        <div className="note">
          {t("host.pairingLocked")}{" "}
          <button className="ghost small" onClick={() => run({ cmd: "newPairing" })}>
            {t("host.pairingLockedAction")}
          </button>
        </div>
      ) : (
        host.pairing && (
          <>
            <div className="field-label">{t("host.pairing")}</div>
            <p className="hint">{t("host.pairingHint")}</p>
            <div className="code-row">
              <button
                className="pairing-code"
                title={t(showPairing ? "host.hidePairing" : "host.showPairing")}
                onClick={() => setShowPairing(!showPairing)}
                data-testid="host-pairing"
              >
                {showPairing ? spacedCode(host.pairing) : "••• •••"}
              </button>
              <button className="ghost small" onClick={() => void copy("pairing", host.pairing)}>
                {copied?.what === "pairing" ? t(copied.text) : t("host.copyPairing")}
              </button>
              <button className="ghost small" onClick={() => run({ cmd: "newPairing" })}>
                {t("host.newPairing")}
              </button>
            </div>
          </>
        )
      )}
      {running && controllers.length === 0 && <p className="hint">{t("host.share")}</p>}
    </section>
  );
}

function DevicesCard({ store, platform, connector }: Props) {
  const t = useTranslate();
  const st = useStore(store);
  const [query, setQuery] = useState("");
  const rows = st.devices.filter((d) => matchesSearch(d, query));
  const relayUp = st.server.state === "connected";
  const mode = st.draft.mode === "terminal" ? "desktop" : st.draft.mode;
  const open = (d: Device) =>
    void connector.connectDesktop(d.code, d.quality ?? presetSettings(st.draft.preset, chooseCodec(st.decoders)), { mode });
  const [editing, setEditing] = useState<string | null>(null);
  const [removed, setRemoved] = useState<Device | null>(null);
  useEffect(() => {
    if (!removed) return;
    const timer = setTimeout(() => setRemoved(null), 6000);
    return () => clearTimeout(timer);
  }, [removed]);
  const change = (list: Device[]) => {
    if (list === store.get().devices) return;
    store.setDevices(list);
    connector.queueSave();
  };
  const finishRename = (d: Device, text: string) => {
    setEditing(null);
    if (text.trim() !== displayName(d)) change(renameDevice(store.get().devices, d.code, text.slice(0, 60)));
  };
  return (
    <section className="card devices-card" data-testid="devices-card">
      <div className="card-head">
        <h2>
          {t(platform.kind === "web" ? "devices.recent" : "devices.title")}
          {st.devices.length > 0 && <span className="count">{st.devices.length}</span>}
        </h2>
        {(st.devices.length > 0 || query) && (
          <input
            className="search"
            placeholder={t("devices.search")}
            value={query}
            onChange={(e) => setQuery(e.target.value)}
            onKeyDown={(e) => e.key === "Escape" && setQuery("")}
          />
        )}
      </div>
      {rows.length === 0 ? (
        query ? (
          <div className="empty">
            <p>{t("devices.noMatch")}</p>
            <button className="ghost" onClick={() => setQuery("")}>
              {t("devices.clearSearch")}
            </button>
          </div>
        ) : (
          <div className="empty">
            <p>{t("devices.none")}</p>
            {st.devicesSaved && <p className="hint">{t("devices.empty")}</p>}
          </div>
        )
      ) : (
        <ul className="device-list">
          {rows.map((d) => {
            const session = st.sessions.find((s) => s.code === d.code && s.mode === mode);
            const preset = d.quality ? presetOf(d.quality) : null;
            return (
              <li key={d.code} className="device-item">
                {editing === d.code && (
                  <input
                    className="search rename"
                    autoFocus
                    maxLength={60}
                    defaultValue={displayName(d)}
                    aria-label={t("devices.rename")}
                    onBlur={(e) => finishRename(d, e.currentTarget.value)}
                    onKeyDown={(e) => {
                      if (e.key === "Enter") finishRename(d, e.currentTarget.value);
                      if (e.key === "Escape") setEditing(null);
                    }}
                  />
                )}
                <button className="device-row" hidden={editing === d.code} disabled={!session && (!relayUp || st.draft.busy)} onClick={() => open(d)}>
                  <span className="device-name">{shownName(displayName(d))}</span>
                  <span className="muted small">
                    {session && <span className={`dot ${session.state}`} />}
                    {spacedCode(d.code)} ·{" "}
                    {session
                      ? session.state === "live"
                        ? t("devices.open")
                        : sessionStatusText(session)
                      : `${d.os}${d.quality ? ` · ${preset ? t(`preset.${preset}`) : t("connect.customQuality")}` : ""}`}
                  </span>
                </button>
                <span className="device-actions">
                  {mode !== "viewOnly" && (
                    <button className="ghost small" disabled={!relayUp || st.draft.busy} onClick={() => void connector.connectTerminal(d.code)}>
                      {t("devices.terminal")}
                    </button>
                  )}
                  <button className="ghost small" onClick={() => setEditing(d.code)}>
                    {t("devices.rename")}
                  </button>
                  <button
                    className="ghost small"
                    onClick={() => {
                      change(forgetDevice(store.get().devices, d.code));
                      setRemoved(d);
                    }}
                  >
                    {t("devices.forget")}
                  </button>
                </span>
              </li>
            );
          })}
        </ul>
      )}
      {removed && (
        <div className="undo-bar" role="status">
          <span>{t("devices.removed", { name: shownName(displayName(removed)) })}</span>
          <button
            className="ghost small"
            onClick={() => {
              change(restoreDevice(store.get().devices, removed));
              setRemoved(null);
            }}
          >
            {t("devices.undo")}
          </button>
        </div>
      )}
      {!st.devicesSaved && <p className="hint">{t("devices.hintWeb")}</p>}
    </section>
  );
}
