// @vitest-environment jsdom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Connector } from "../connect";
import { AppStore, type Session } from "../store";
import { AdminPortal } from "./AdminPortal";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const user = {
  id: 1, username: "ana", displayName: "Ana Souza", email: "", role: "admin", active: true, require2fa: false, totpEnabled: true,
  permissions: { canControl: true, canFileTransfer: true, canTerminal: true, canManageDevices: true, canViewAllSessions: true, canTerminateSessions: true, canManageUsers: true },
  allowedGroups: [], lastLoginAt: null, backupCodesRemaining: 8,
};
const fleet = { kpis: { totalOnlineHosts: 0, onlineCatalogDevices: 0, totalCatalogDevices: 0, activeSessions: 0, quicHosts: 0, wssHosts: 0 },
  relayConnected: true, sessions: [], devices: [], unregisteredHosts: [], groups: [] };

let root: ReturnType<typeof createRoot> | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
});

describe("the portal with its own api", () => {
  it("asks who is signed in once, however often it renders", async () => {
    const asked: string[] = [];
    vi.spyOn(globalThis, "fetch").mockImplementation(async (input) => {
      const path = String(input);
      asked.push(path);
      const body = path === "/api/auth/me" ? { authenticated: true, authEnabled: true, user } : path === "/api/fleet" ? fleet : {};
      return new Response(JSON.stringify(body), { status: 200 });
    });
    const store = new AppStore();
    const host = document.createElement("div");
    root = createRoot(host);
    act(() => root!.render(<AdminPortal store={store} connector={{} as Connector}>console</AdminPortal>));
    await vi.waitFor(() => expect(host.querySelector('[data-testid="user-chip"]')?.textContent).toContain("Ana Souza"));
    // Renders the store causes (a new session's badge) run no new sign-in check.
    for (let i = 1; i <= 3; i++) {
      act(() => store.add({ id: `s${i}`, code: "123456", mode: "desktop", setVisible() {}, setForeground() {}, subscribe: () => () => {} } as unknown as Session));
      await vi.waitFor(() => expect(host.querySelector(".badge")?.textContent).toBe(String(i)));
    }
    expect(asked.filter((p) => p === "/api/auth/me")).toHaveLength(1);
    expect(asked.filter((p) => p === "/api/fleet")).toHaveLength(1);
  });
});
