import { useEffect, useState, useSyncExternalStore, type ReactNode } from "react";
import { setUiLanguage, useTranslate, useUiLanguage, type UiLanguage } from "../lib/i18n";
import type { EnhanceLevel } from "../lib/console/protocol";
import type { DesktopPlatform, HostState, Platform, UpdateState } from "../lib/console/platform";
import { toProblem } from "../lib/quality";
import { WEBPKI, canSave, normalizeFingerprint, offerRemembered, validAddress, type ServerConfig } from "../lib/settings/relay-form";
import { onThemeChange, setThemeChoice, systemPrefersDark, themeChoice, type ThemeChoice } from "../lib/theme";
import { useStore } from "./hooks";
import type { AppStore, SettingsSection } from "./store";
import { problemText, updateProblemText } from "./texts";

export const LANGS: Array<[UiLanguage, string]> = [
  ["pt-BR", "Português (BR)"],
  ["en", "English"],
  ["zh", "简体中文"],
];
const THEMES: ThemeChoice[] = ["system", "light", "dark"];
const LEVELS: EnhanceLevel[] = ["off", "low", "medium", "high"];
/** A switch shows the user's choice until the state reports it, or for this long. */
const SWITCH_HOLD_MS = 5_000;

/** The sections listed for this platform and state, in order. */
export function settingsSections(platform: Platform, host: HostState | null, update: UpdateState | null): SettingsSection[] {
  const out: SettingsSection[] = ["general"];
  if (platform.kind === "desktop" && host?.available) out.push("host");
  out.push("server");
  if (platform.kind === "desktop" && update?.enabled) out.push("updates");
  out.push("about");
  return out;
}

/** Runs a host action through the shell; a failure is only logged. */
export function runHostAction(platform: Platform, action: Record<string, unknown>): void {
  if (platform.kind !== "desktop") return;
  platform.host.run(action).catch((e) => console.warn("the action failed", action, e));
}

/** Spaces a six-digit code as "123 456". */
export function spacedCode(code: string | number | null | undefined): string {
  if (code === null || code === undefined) return "—";
  const s = String(code).padStart(6, "0");
  return `${s.slice(0, 3)} ${s.slice(3)}`;
}

/** The language picker of settings and of the web-mode notice cards. */
export function LanguagePicker({ platform }: { platform: Platform | null }) {
  const lang = useUiLanguage();
  const choose = (l: UiLanguage) => {
    setUiLanguage(l);
    if (platform?.kind === "desktop") void platform.setLanguage(l).catch(() => {});
  };
  return (
    <div className="segmented" data-testid="language-picker">
      {LANGS.map(([code, label]) => (
        <button key={code} className={lang === code ? "active" : ""} aria-pressed={lang === code} onClick={() => choose(code)}>
          {label}
        </button>
      ))}
    </div>
  );
}

/** Settings: a navigation column and the shown section's page. */
export function Settings({ store, platform }: { store: AppStore; platform: Platform }) {
  const t = useTranslate();
  const st = useStore(store);
  const sections = settingsSections(platform, st.host, st.update);
  const section = sections.includes(st.settingsSection) ? st.settingsSection : "general";

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented || e.isComposing) return;
      const el = document.activeElement;
      if (el instanceof HTMLTextAreaElement) return;
      if (el instanceof HTMLInputElement && el.type !== "checkbox" && el.type !== "radio") return;
      if (document.querySelector("[role=dialog], .menu")) return;
      store.closeSettings();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [store]);

  const updateDot = st.update?.state === "available";
  return (
    <main className="settings" data-testid="settings">
      <nav className="settings-nav">
        <button className="ghost" onClick={() => store.closeSettings()}>
          ← {t("settings.back")}
        </button>
        <h2>{t("settings.title")}</h2>
        {sections.map((id) => (
          <button
            key={id}
            className={`nav-item ${id === section ? "active" : ""}`}
            aria-current={id === section}
            onClick={() => store.setSettingsSection(id)}
            data-testid={`settings-${id}`}
          >
            {t(`settings.${id}`)}
            {id === "updates" && updateDot && <span className="dot" />}
          </button>
        ))}
      </nav>
      <section className="settings-page" key={section}>
        <h3 className="section-title">{t(`settings.${section}`)}</h3>
        {section === "general" && <General store={store} platform={platform} />}
        {section === "host" && platform.kind === "desktop" && st.host && <HostSection store={store} platform={platform} host={st.host} />}
        {section === "server" && <ServerSection store={store} platform={platform} />}
        {section === "updates" && platform.kind === "desktop" && st.update && <UpdatesSection platform={platform} update={st.update} />}
        {section === "about" && <AboutSection store={store} platform={platform} />}
      </section>
    </main>
  );
}

function Group({ title, footnote, children }: { title?: string; footnote?: ReactNode; children: ReactNode }) {
  return (
    <div className="settings-group">
      {title && <h4>{title}</h4>}
      {children}
      {footnote && <p className="hint">{footnote}</p>}
    </div>
  );
}

function Row({ title, description, children, danger }: { title: string; description?: ReactNode; children?: ReactNode; danger?: boolean }) {
  return (
    <div className={`settings-row ${danger ? "danger" : ""}`}>
      <div>
        <div className="row-title">{title}</div>
        {description && <div className="hint">{description}</div>}
      </div>
      {children}
    </div>
  );
}

/** A switch that shows the user's new value at once and the reported one once it agrees or 5 s pass. */
function HeldSwitch({ reported, disabled, label, onChange }: { reported: boolean; disabled?: boolean; label: string; onChange(on: boolean): void }) {
  const [held, setHeld] = useState<boolean | null>(null);
  useEffect(() => {
    if (held === null) return;
    if (held === reported) {
      setHeld(null);
      return;
    }
    const timer = setTimeout(() => setHeld(null), SWITCH_HOLD_MS);
    return () => clearTimeout(timer);
  }, [held, reported]);
  return (
    <input
      type="checkbox"
      role="switch"
      aria-label={label}
      checked={held ?? reported}
      disabled={disabled}
      onChange={(e) => {
        setHeld(e.target.checked);
        onChange(e.target.checked);
      }}
    />
  );
}

function General({ store, platform }: { store: AppStore; platform: Platform }) {
  const t = useTranslate();
  const st = useStore(store);
  const theme = useSyncExternalStore(onThemeChange, themeChoice, themeChoice);
  const chooseTheme = (c: ThemeChoice) => {
    setThemeChoice(c);
    if (platform.kind === "desktop") void platform.setTheme(c).catch(() => {});
    else {
      try {
        if (c === "system") localStorage.removeItem("corvane.theme");
        else localStorage.setItem("corvane.theme", c);
      } catch {
        // storage unavailable
      }
    }
  };
  return (
    <>
      <Group title={t("settings.appearance")}>
        <div className="segmented">
          {THEMES.map((c) => (
            <button key={c} className={theme === c ? "active" : ""} aria-pressed={theme === c} onClick={() => chooseTheme(c)}>
              <span className={`theme-preview ${c}`} aria-hidden="true" />
              {t(`theme.${c}`)}
            </button>
          ))}
        </div>
        {theme === "system" && <p className="hint">{t(systemPrefersDark() ? "theme.systemNow.dark" : "theme.systemNow.light")}</p>}
      </Group>
      <Group title={t("settings.language")}>
        <Row title="Português / English / 语言">
          <LanguagePicker platform={platform} />
        </Row>
      </Group>
      <Group title={t("quality.enhance")} footnote={t("quality.enhance.hint")}>
        <div className="segmented">
          {LEVELS.map((l) => (
            <button key={l} className={st.enhance === l ? "active" : ""} aria-pressed={st.enhance === l} onClick={() => store.setEnhance(l)}>
              {t(`quality.enhance.${l}`)}
            </button>
          ))}
        </div>
      </Group>
      <Group>
        <Row title={t("settings.name")} description={t(platform.kind === "web" ? "settings.nameHintWeb" : "settings.nameHint")}>
          <span>{st.app?.hostname || t("common.thisComputer")}</span>
        </Row>
      </Group>
    </>
  );
}

function HostSection({ store, platform, host }: { store: AppStore; platform: DesktopPlatform; host: HostState }) {
  const t = useTranslate();
  const [showPairing, setShowPairing] = useState(false);
  const act = (action: Record<string, unknown>) => runHostAction(platform, action);
  const h = host as HostState & {
    userInstall?: boolean;
    autostart?: { on: boolean; enabled: boolean; note: string | null } | null;
    lockOnEnd?: boolean | null;
    remoteTerminal?: boolean | null;
    preventSleep?: boolean | null;
    pauseAwdl?: { on: boolean; busy: boolean; problem: string | null; paused: boolean } | null;
    pairingLocked?: boolean;
    paired?: number;
    canUninstall?: boolean;
  };
  const mac = typeof navigator !== "undefined" && navigator.platform.includes("Mac");
  const windows = typeof navigator !== "undefined" && navigator.platform.includes("Win");
  const auto = h.autostart ?? null;
  // Keeping the computer awake only takes effect in a per-user installation.
  const preventSleep = h.preventSleep !== null && h.preventSleep !== undefined && h.userInstall === true;
  const remoteRows = (h.lockOnEnd ?? null) !== null || (h.remoteTerminal ?? null) !== null || preventSleep || h.pauseAwdl;
  const paired = h.paired ?? 0;
  return (
    <>
      {h.userInstall && <p className="hint">{t("settings.userInstall")}</p>}
      {auto && (
        <Group title={t("settings.startup")}>
          <Row
            title={t(windows && !h.userInstall ? "autostart.service" : "autostart.user")}
            description={t(
              auto.note === "notInstalled"
                ? "autostart.notInstalled"
                : auto.note === "needsApproval"
                  ? "autostart.needsApproval"
                  : mac
                    ? "autostart.macHint"
                    : h.userInstall
                      ? "autostart.userHint"
                      : "autostart.serviceHint",
            )}
          >
            <HeldSwitch reported={auto.on} disabled={!auto.enabled} label={t("autostart.user")} onChange={(on) => act({ cmd: "setAutostart", on })} />
          </Row>
        </Group>
      )}
      {remoteRows && (
        <Group title={t("settings.remote")}>
          {h.lockOnEnd !== null && h.lockOnEnd !== undefined && (
            <Row title={t("lockOnEnd.title")} description={t("lockOnEnd.hint")}>
              <HeldSwitch reported={h.lockOnEnd} label={t("lockOnEnd.title")} onChange={(on) => act({ cmd: "setLockOnEnd", on })} />
            </Row>
          )}
          {h.remoteTerminal !== null && h.remoteTerminal !== undefined && (
            <Row title={t("remoteTerminal.title")} description={t("remoteTerminal.hint")}>
              <HeldSwitch reported={h.remoteTerminal} label={t("remoteTerminal.title")} onChange={(on) => act({ cmd: "setRemoteTerminal", on })} />
            </Row>
          )}
          {preventSleep && (
            <Row title={t("preventSleep.title")} description={t("preventSleep.hint")}>
              <HeldSwitch reported={Boolean(h.preventSleep)} label={t("preventSleep.title")} onChange={(on) => act({ cmd: "setPreventSleep", on })} />
            </Row>
          )}
          {h.pauseAwdl && (
            <Row
              title={t("pauseAwdl.title")}
              description={
                <>
                  {t("pauseAwdl.hint")}
                  <br />
                  {h.pauseAwdl.busy ? (
                    t("pauseAwdl.busy")
                  ) : h.pauseAwdl.problem ? (
                    <>
                      {t(`pauseAwdl.${h.pauseAwdl.problem}`)}{" "}
                      <button className="ghost small" onClick={() => act({ cmd: "repairAwdl" })}>
                        {t("pauseAwdl.repair")}
                      </button>
                    </>
                  ) : h.pauseAwdl.paused ? (
                    t("pauseAwdl.paused")
                  ) : null}
                </>
              }
            >
              <HeldSwitch reported={h.pauseAwdl.on} disabled={h.pauseAwdl.busy} label={t("pauseAwdl.title")} onChange={(on) => act({ cmd: "setPauseAwdl", on })} />
            </Row>
          )}
        </Group>
      )}
      {h.runtime === "running" && (
        <Group title={t("settings.security")}>
          <Row title={t("host.code")} description={t("security.codeHint")}>
            <span className="mono">{spacedCode(h.code ?? null)}</span>
            <button className="ghost" disabled={h.code === null || h.code === undefined} onClick={() => store.setConfirm({ kind: "newCode" })}>
              {t("common.change")}
            </button>
          </Row>
          <Row title={t("host.pairing")} description={t("security.pairingHint")}>
            {h.pairing && !h.pairingLocked && (
              <button className="ghost mono" onClick={() => setShowPairing(!showPairing)} title={t(showPairing ? "host.hidePairing" : "host.showPairing")}>
                {showPairing ? spacedCode(h.pairing) : "••• •••"}
              </button>
            )}
            <button className="ghost" onClick={() => act({ cmd: "newPairing" })}>
              {t("common.change")}
            </button>
          </Row>
          <Row title={t("security.paired")} description={paired > 0 ? t("security.pairedCount", { n: paired }) : t("security.pairedNone")}>
            <button className="ghost" disabled={paired === 0} onClick={() => store.setConfirm({ kind: "forgetPaired", n: paired })}>
              {t("security.forget")}
            </button>
          </Row>
        </Group>
      )}
    </>
  );
}

function ServerSection({ store, platform }: { store: AppStore; platform: Platform }) {
  const t = useTranslate();
  const st = useStore(store);
  const [editing, setEditing] = useState(false);
  const switching = st.switchingServer && st.server.state === "disconnected";
  const state = switching ? "connecting" : st.server.state;
  const pill = st.server.state === "connected" ? "connected" : st.serverProblem ? "offline" : "connecting";
  const description =
    st.server.state !== "connected" && st.serverProblem
      ? `${problemText(st.serverProblem)} ${t(st.server.state === "connecting" ? "server.retrying" : "server.retryLater")}`
      : undefined;
  return (
    <Group
      title={t("server.title")}
      footnote={
        <>
          {t("server.hint")}
          {platform.kind === "web" && <> {t("server.webHint")}</>}
        </>
      }
    >
      <Row title={t(`server.${state}`)} description={description}>
        <span className={`pill ${pill === "connected" ? "good" : pill === "offline" ? "bad" : "warn pulse"}`}>{t(`server.short.${pill}`)}</span>
      </Row>
      {st.app &&
        (editing && platform.kind === "desktop" ? (
          <RelayEditor store={store} platform={platform} close={() => setEditing(false)} />
        ) : (
          <Row title={t("server.address")}>
            <span className="mono" data-testid="server-address">
              {st.app.server}
            </span>
            {!st.app.pinned && (
              <span className="badge" title={t("server.unpinnedHint")}>
                {t("server.unpinned")}
              </span>
            )}
            {platform.kind === "desktop" && (
              <button className="ghost" onClick={() => setEditing(true)} data-testid="server-edit">
                {t("server.edit")}
              </button>
            )}
          </Row>
        ))}
    </Group>
  );
}

function RelayEditor({ store, platform, close }: { store: AppStore; platform: DesktopPlatform; close(): void }) {
  const t = useTranslate();
  const [cfg, setCfg] = useState<ServerConfig | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [address, setAddress] = useState("");
  const [fingerprint, setFingerprint] = useState("");
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    platform.serverConfig().then(
      (c) => {
        if (!live) return;
        setCfg(c);
        setAddress(c.server);
        setFingerprint(c.fingerprint);
      },
      (e) => live && setLoadError(problemText(toProblem(e))),
    );
    return () => {
      live = false;
    };
  }, [platform]);
  if (loadError) return <div className="alert" role="alert">{loadError}</div>;
  if (!cfg) return <div className="spinner" />;
  const defaultFingerprint = cfg.defaultFingerprint || WEBPKI;
  const fp = normalizeFingerprint(fingerprint);
  const addressBad = address.trim() !== "" && !validAddress(address);
  const savable = !saving && canSave(cfg, address, fingerprint);
  const save = () => {
    if (!savable || fp === null) return;
    setSaving(true);
    setSaveError(null);
    platform.setServerConfig(address.trim(), fp).then(
      (next) => {
        setSaving(false);
        if (next.server !== cfg.server || next.fingerprint !== cfg.fingerprint) store.serverSwitched();
        const app = store.get().app;
        if (app) store.setApp({ ...app, server: next.server, pinned: next.fingerprint !== "" });
        close();
      },
      (e) => {
        setSaving(false);
        setSaveError(problemText(toProblem(e)));
      },
    );
  };
  return (
    <form
      className="relay-editor"
      data-testid="relay-editor"
      onSubmit={(e) => {
        e.preventDefault();
        save();
      }}
    >
      <label>
        {t("server.address")}
        <input autoFocus value={address} placeholder={cfg.defaultServer} disabled={saving} onChange={(e) => setAddress(e.target.value)} aria-label={t("server.address")} />
      </label>
      {addressBad && <p className="error">{t("server.invalidAddress")}</p>}
      <label>
        {t("server.fingerprint")} <span className="muted">({t("server.optional")})</span>
        <textarea
          rows={2}
          value={fingerprint}
          placeholder={t("server.fingerprintPlaceholder")}
          disabled={saving}
          aria-label={t("server.fingerprint")}
          onChange={(e) => setFingerprint(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey) {
              e.preventDefault();
              save();
            }
          }}
        />
      </label>
      {fp !== WEBPKI && (
        <p className={fp === null ? "error" : "hint"}>
          {fp === null ? t("server.invalidFingerprint") : fp === "" ? t("server.unpinnedEditHint") : t("server.pinnedHint")}
        </p>
      )}
      {offerRemembered(cfg, address, fingerprint) && (
        <div className="remembered">
          <span>{t("server.remembered")}</span>
          <span className="mono">{cfg.remembered}</span>
          <button type="button" className="ghost" onClick={() => setFingerprint(cfg.remembered ?? "")}>
            {t("server.pinRemembered")}
          </button>
        </div>
      )}
      <p className="hint">{t("server.applyHint")}</p>
      {saveError && <p className="error">{saveError}</p>}
      <div className="buttons">
        {!(address.trim() === cfg.defaultServer && fp === defaultFingerprint) && (
          <button
            type="button"
            className="ghost"
            title={t("server.useDefaultHint")}
            onClick={() => {
              setAddress(cfg.defaultServer);
              setFingerprint(defaultFingerprint);
            }}
          >
            {t("server.useDefault")}
          </button>
        )}
        <button type="button" className="ghost" onClick={close}>
          {t("confirm.cancel")}
        </button>
        <button type="submit" className="primary" disabled={!savable} data-testid="server-save">
          {saving && <span className="spinner small" />}
          {t("server.save")}
        </button>
      </div>
    </form>
  );
}

function UpdatesSection({ platform, update: u }: { platform: DesktopPlatform; update: UpdateState }) {
  const t = useTranslate();
  const version = u.release?.version ?? "";
  const pct = u.total ? Math.min(100, Math.floor(((u.received ?? 0) * 100) / u.total)) : 0;
  const reason = u.problem ? updateProblemText(u.problem) : "";
  const line =
    u.state === "available"
      ? t("update.available", { version })
      : u.state === "downloading"
        ? t("update.downloading", { version, pct })
        : u.state === "installing"
          ? t("update.installing", { version })
          : u.state === "failed"
            ? u.release
              ? t("update.failedInstall", { version, reason })
              : t("update.failedCheck", { reason })
            : t(`update.${u.state}`);
  const busy = u.state === "downloading" || u.state === "installing";
  const failedKind = u.state === "failed" ? u.problem?.kind : null;
  const ignore = (p: Promise<unknown>) => void p.catch(() => {});
  return (
    <>
      <Group>
        <Row title={line} description={t("about.desktop", { version: u.current ?? "—" })}>
          {u.release?.prerelease && <span className="badge">{t("update.prereleaseBadge")}</span>}
          {!busy &&
            (u.release ? (
              <button className="primary" onClick={() => ignore(platform.updates.install())}>
                {t(!u.canInstall || failedKind === "noPermission" ? "update.download" : failedKind ? "update.retry" : "update.install")}
              </button>
            ) : (
              <button className="ghost" disabled={u.state === "checking"} onClick={() => ignore(platform.updates.check())}>
                {t("update.check")}
              </button>
            ))}
        </Row>
        {u.state === "downloading" && <progress max={100} value={pct} />}
        {u.release && (
          <button className="link" onClick={() => ignore(platform.updates.openPage())}>
            {t("update.notes")}
          </button>
        )}
        {u.release && u.canInstall && (u.state === "available" || (u.state === "failed" && failedKind !== "network")) && (
          <p className="hint">{t("update.restartHint")}</p>
        )}
        {u.release && !u.canInstall && <p className="hint">{t("update.manualHint")}</p>}
      </Group>
      <Group title={t("update.channel")} footnote={t(`update.channelHint.${u.channel ?? "stable"}`)}>
        <div className="segmented">
          {(["stable", "prerelease"] as const).map((c) => (
            <button key={c} className={u.channel === c ? "active" : ""} onClick={() => ignore(platform.updates.setChannel(c))}>
              {t(`update.channel.${c}`)}
            </button>
          ))}
        </div>
        <Row title={t("update.auto")} description={t("update.autoHint")}>
          <HeldSwitch reported={Boolean(u.autoCheck)} label={t("update.auto")} onChange={(on) => ignore(platform.updates.setAutoCheck(on))} />
        </Row>
      </Group>
    </>
  );
}

const SHORTCUTS: Array<[string, string]> = [
  ["Ctrl+T", "shortcut.newTab"],
  ["Ctrl+W", "shortcut.closeTab"],
  ["Ctrl+Tab", "shortcut.nextTab"],
  ["Ctrl+1~9", "shortcut.nthTab"],
  ["Ctrl+Shift+T", "shortcut.reopen"],
  ["Ctrl+,", "shortcut.settings"],
];

function AboutSection({ store, platform }: { store: AppStore; platform: Platform }) {
  const t = useTranslate();
  const st = useStore(store);
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), 1500);
    return () => clearTimeout(timer);
  }, [copied]);
  const host = st.host as (HostState & { canUninstall?: boolean; available?: boolean }) | null;
  const configPath = st.app?.configPath;
  return (
    <>
      <div className="about-head">
        <img className="logo" src="./vantorel-icon.png" alt="Vantorel" width={52} height={52} draggable={false} />
        <div>
          <div className="product">Vantorel</div>
          <div className="hint">{t("about.tagline")}</div>
          <div className="hint">{t(platform.kind === "web" ? "about.web" : "about.desktop", { version: st.app?.version ?? "—" })}</div>
        </div>
      </div>
      <Group title="Licences / Licenças / 许可">
        <p className="hint">LICENSE · THIRD_PARTY_LICENSES.md</p>
      </Group>
      {configPath && (
        <Group title={t("menu.config")} footnote={t("menu.configHint")}>
          <Row title={configPath.replace(/([\\/])/g, "$1\u200b")}>
            <button
              className="ghost"
              onClick={() =>
                navigator.clipboard?.writeText(configPath).then(
                  () => setCopied(true),
                  () => {},
                )
              }
            >
              {t(copied ? "common.copied" : "common.copy")}
            </button>
          </Row>
        </Group>
      )}
      {platform.kind === "desktop" && (
        <Group title={t("menu.shortcuts")} footnote={t("menu.shortcutsHint")}>
          {SHORTCUTS.map(([keys, label]) => (
            <Row key={keys} title={t(label)}>
              <kbd>{keys}</kbd>
            </Row>
          ))}
        </Group>
      )}
      {platform.kind === "desktop" && host?.available && (
        <Group>
          {host.canUninstall && (
            <Row title={t("about.uninstall")} description={t("about.uninstallHint")}>
              <button className="danger" onClick={() => runHostAction(platform, { cmd: "uninstall" })}>
                {t("about.uninstall")}
              </button>
            </Row>
          )}
          <Row title={t("about.quit")} description={t("about.quitHint")} danger>
            <button className="danger" onClick={() => store.setConfirm({ kind: "quit" })} data-testid="quit">
              {t("about.quit")}
            </button>
          </Row>
        </Group>
      )}
    </>
  );
}
