// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { LANGUAGES, TABLES, initialLanguage, onUiLanguageChange, setUiLanguage, translate, uiLanguage } from "./index";
import type { Entry, Table } from "./table";

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;
// Keys whose English and Portuguese texts choose singular or plural; Chinese
// has no plural forms, so these are plain templates there.
const PLURAL_KEYS = ["host.controlledBy", "security.pairedCount", "confirm.close.body", "confirm.forgetPaired.body", "grid.summary", "session.typed"];
// Text functions in every language.
const FUNCTION_KEYS = ["session.remoteFiles", "terminal.exited", "notice.missingPermissions", "problem.incompatible", "problem.peerIncompatible"];
const SAMPLE_PARAMS = [
  { n: 1, names: "«names»", code: 137 },
  { n: 7, names: "«names»" },
  { screen: true, input: true },
  { input: true },
  { server: 3, client: 2, peer: 1, ours: 2 },
  { server: 1, client: 2, peer: 3, ours: 2 },
];

function placeholders(e: Entry): string[] {
  return typeof e === "string" ? [...e.matchAll(PLACEHOLDER)].map((m) => m[1]).sort() : [];
}
/** Which of the sample parameters' values a text function writes out. */
function functionUses(e: Entry): string[] {
  if (typeof e === "string") return [];
  const used = new Set<string>();
  for (const p of SAMPLE_PARAMS) {
    const text = e(p);
    for (const [k, v] of Object.entries(p)) if (typeof v !== "boolean" && text.includes(String(v))) used.add(k);
  }
  return [...used].sort();
}

afterEach(() => setUiLanguage("en"));

describe("language tables", () => {
  it("hold the same 574 keys in 45 areas in every language", () => {
    const keys = Object.keys(TABLES.en);
    expect(keys.length).toBe(574);
    expect(new Set(keys.map((k) => k.split(".")[0])).size).toBe(45);
    for (const lang of LANGUAGES) expect(Object.keys(TABLES[lang]).sort()).toEqual([...keys].sort());
  });

  it("use the same placeholders and text functions in every language", () => {
    for (const [key, e] of Object.entries(TABLES.en)) {
      for (const lang of ["pt-BR", "zh"] as const) {
        const other = TABLES[lang][key];
        const where = `${lang} ${key}`;
        if (lang === "zh" && PLURAL_KEYS.includes(key)) {
          expect(typeof other, where).toBe("string");
          expect(placeholders(other), where).toEqual(functionUses(e));
          continue;
        }
        expect(typeof other, where).toBe(typeof e);
        expect(placeholders(other), where).toEqual(placeholders(e));
        expect(functionUses(other), where).toEqual(functionUses(e));
      }
    }
    for (const key of [...PLURAL_KEYS, ...FUNCTION_KEYS]) expect(typeof TABLES.en[key], key).toBe("function");
  });

  it("translate every row, never copying the English", () => {
    const copies = (t: Table) =>
      Object.entries(t).filter(([k, e]) => typeof e === "string" && e === TABLES.en[k] && /[a-z]{4,} [a-z]{3,}/i.test(e));
    // Brand names, key names and formats are the same in every language.
    const allowed = new Set(["devices.known", "gamepad.pad", "combo.terminal", "host.viaTerminal", "connect.terminal", "terminal.label"]);
    for (const lang of ["pt-BR", "zh"] as const) {
      expect(copies(TABLES[lang]).map(([k]) => k).filter((k) => !allowed.has(k)), lang).toEqual([]);
    }
  });

  it("names the product Corvane in English and Chinese and Vantorel in Portuguese", () => {
    const mentions = (t: Table, word: string) => Object.values(t).filter((e) => typeof e === "string" && e.includes(word)).length;
    expect(mentions(TABLES["pt-BR"], "Corvane ")).toBe(0);
    expect(mentions(TABLES.en, "Vantorel")).toBe(0);
    expect(mentions(TABLES.zh, "Vantorel")).toBe(0);
    expect(TABLES["pt-BR"]["app.title"]).toBe("Vantorel");
  });
});

describe("translate", () => {
  it("fills placeholders it has and keeps the others", () => {
    expect(translate("session.display", { n: 2 })).toBe("Display 2");
    expect(translate("session.display")).toBe("Display {n}");
    expect(translate("update.downloading", { version: "1.2" })).toBe("Downloading v1.2… {pct}%");
    expect(translate("no.such.key", { n: 1 })).toBe("no.such.key");
  });

  it("compares the number value for plurals", () => {
    expect(translate("grid.summary", { n: 1 })).toBe("1 device · Click a screen to take control");
    expect(translate("grid.summary", { n: 0 })).toBe("0 devices · Click a screen to take control");
    expect(translate("grid.summary", { n: "1" })).toBe("1 device · Click a screen to take control");
    setUiLanguage("pt-BR");
    expect(translate("session.typed", { n: 1 })).toBe("Digitado 1 caractere");
  });

  it("applies the language to the document and runs listeners only on a change", () => {
    let runs = 0;
    const off = onUiLanguageChange(() => runs++);
    setUiLanguage("zh");
    expect(document.documentElement.lang).toBe("zh-CN");
    expect(document.title).toBe("Corvane");
    setUiLanguage("zh");
    setUiLanguage("pt-BR");
    expect(document.title).toBe("Vantorel");
    off();
    expect(runs).toBe(2);
    expect(uiLanguage()).toBe("pt-BR");
  });

  it.each([
    ["pt-PT", "pt-BR"],
    ["PT_br", "pt-BR"],
    ["pt", "pt-BR"],
    ["zh-TW", "zh"],
    ["zh_Hant", "zh"],
    ["ptx", "en"],
    ["fr-FR", "en"],
    ["", "en"],
  ])("browser tag %j gives %s", (tag, want) => {
    expect(initialLanguage(undefined, tag)).toBe(want);
  });

  it("prefers a valid global from the shell and ignores any other", () => {
    expect(initialLanguage("zh", "pt-BR")).toBe("zh");
    expect(initialLanguage("de", "pt-BR")).toBe("pt-BR");
  });
});
