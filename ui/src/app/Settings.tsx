import { useSyncExternalStore } from "react";
import { setUiLanguage, useTranslate, useUiLanguage, type UiLanguage } from "../lib/i18n";
import type { EnhanceLevel } from "../lib/console/protocol";
import type { Platform } from "../lib/console/platform";
import { onThemeChange, setThemeChoice, systemPrefersDark, themeChoice, type ThemeChoice } from "../lib/theme";
import { useStore } from "./hooks";
import type { AppStore } from "./store";

const LANGS: Array<[UiLanguage, string]> = [
  ["pt-BR", "Português (BR)"],
  ["en", "English"],
  ["zh", "简体中文"],
];
const THEMES: ThemeChoice[] = ["system", "light", "dark"];
const LEVELS: EnhanceLevel[] = ["off", "low", "medium", "high"];

/** The general settings: appearance, language, picture enhancement and this computer's name. */
export function Settings({ store, platform }: { store: AppStore; platform: Platform }) {
  const t = useTranslate();
  const lang = useUiLanguage();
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
  const chooseLanguage = (l: UiLanguage) => {
    setUiLanguage(l);
    if (platform.kind === "desktop") void platform.setLanguage(l).catch(() => {});
  };
  return (
    <main className="settings" data-testid="settings">
      <nav className="settings-nav">
        <button className="ghost" onClick={() => store.goHome()}>
          ← {t("settings.back")}
        </button>
        <h2>{t("settings.title")}</h2>
        <button className="nav-item active">{t("settings.general")}</button>
      </nav>
      <section className="settings-page">
        <h3>{t("settings.appearance")}</h3>
        <div className="segmented">
          {THEMES.map((c) => (
            <button key={c} className={theme === c ? "active" : ""} aria-pressed={theme === c} onClick={() => chooseTheme(c)}>
              {t(`theme.${c}`)}
            </button>
          ))}
        </div>
        {theme === "system" && <p className="hint">{t(systemPrefersDark() ? "theme.systemNow.dark" : "theme.systemNow.light")}</p>}
        <h3>Português / English / 语言</h3>
        <div className="segmented" data-testid="language-picker">
          {LANGS.map(([code, label]) => (
            <button key={code} className={lang === code ? "active" : ""} aria-pressed={lang === code} onClick={() => chooseLanguage(code)}>
              {label}
            </button>
          ))}
        </div>
        <h3>{t("quality.enhance")}</h3>
        <div className="segmented">
          {LEVELS.map((l) => (
            <button key={l} className={st.enhance === l ? "active" : ""} aria-pressed={st.enhance === l} onClick={() => store.setEnhance(l)}>
              {t(`quality.enhance.${l}`)}
            </button>
          ))}
        </div>
        <p className="hint">{t("quality.enhance.hint")}</p>
        <h3>{t("settings.name")}</h3>
        <p>{st.app?.hostname || t("common.thisComputer")}</p>
        <p className="hint">{t(platform.kind === "web" ? "settings.nameHintWeb" : "settings.nameHint")}</p>
        {st.app && <p className="hint">{t(platform.kind === "web" ? "about.web" : "about.desktop", { version: st.app.version })}</p>}
      </section>
    </main>
  );
}
