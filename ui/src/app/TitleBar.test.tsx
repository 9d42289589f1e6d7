// @vitest-environment jsdom
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import type { Platform } from "../lib/console/platform";
import type { DesktopSession } from "../lib/session/desktop-session";
import { AppStore } from "./store";
import { TitleBar } from "./TitleBar";

function session(id: string, fields: Record<string, unknown> = {}): DesktopSession {
  const s = {
    id,
    code: "987654",
    mode: "desktop",
    state: "live",
    hostName: "render-box",
    stats: { fps: 29.6, rttMs: 12.2 },
    version: 0,
    setVisible() {},
    setForeground() {},
    subscribe: () => () => {},
    ...fields,
  };
  return s as unknown as DesktopSession;
}

function bar(store: AppStore, kind: "desktop" | "web" = "desktop"): string {
  const platform = { kind, frame: { isMaximized: async () => false, onResized: () => () => {} } } as unknown as Platform;
  return renderToStaticMarkup(<TitleBar store={store} platform={platform} requestClose={() => {}} />);
}

describe("the title bar", () => {
  it("has the landing look with no tabs, and the window buttons in the desktop shell", () => {
    const html = bar(new AppStore());
    expect(html).toMatch(/<img class="logo"[^>]*alt="Vantorel"[^>]*width="26"/);
    expect(html).toContain(">Corvane<");
    expect(html).toContain('data-testid="win-close"');
    expect(html).not.toContain('data-testid="grid-tab"');
    expect(bar(new AppStore(), "web")).not.toContain('data-testid="win-close"');
  });

  it("shows a host's name short and with its direction isolated", () => {
    const store = new AppStore();
    const hostile = "\u202E" + "x".repeat(20_000);
    store.add(session("s1", { hostName: hostile }));
    const html = bar(store);
    expect(html).not.toContain("x".repeat(64));
    expect(html).toContain(`title="\u2068\u202E${"x".repeat(62)}…\u2069 · Remote desktop`);
    expect(html.length).toBeLessThan(20_000);
  });

  it("names each tab, tells its mode, code and state in the tooltip, and counts desktop sessions on the grid tab", () => {
    const store = new AppStore();
    store.add(session("s1"));
    store.add(session("s2", { code: "112233", mode: "viewOnly", hostName: null, state: "closed", closedReason: { kind: "kicked" } }));
    const html = bar(store);
    expect(html).toMatch(/width="18"/);
    expect(html).toContain(">Home<");
    expect(html).toMatch(/data-testid="grid-tab"[^>]*>.*2<\/button>/);
    expect(html).toContain('title="\u2068render-box\u2069 · Remote desktop · 987 654\n30 fps · 12 ms"><span class="avatar">R</span>');
    expect(html).toContain('title="\u2068112 233\u2069 · View only · 112 233\nThe remote user disconnected you"');
    expect(html).toContain('aria-label="Disconnect and close the tab"');
    expect(bar(store, "web")).toContain('aria-label="Disconnect"');
  });
});
