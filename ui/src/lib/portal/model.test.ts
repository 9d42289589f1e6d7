import { describe, expect, it } from "vitest";
import { PortalApi, auditPath } from "./api";
import { deviceMatches, formatDuration, parseGroups, quickCode, roleDefaults, type CatalogDevice } from "./model";

const device = (fields: Partial<CatalogDevice>): CatalogDevice =>
  ({ name: "Recepção 01", academyName: "Academia Forte", groupName: "Sul", code: "899153", codeFormatted: "899 153", cnpj: "12.345.678/0001-90", crmCode: "CRM-450", machineRole: "Recepção", notes: "", liveName: null, liveOs: null, lastOs: null, ...fields }) as CatalogDevice;

describe("portal formats and rules", () => {
  it.each([
    [59, "59s"],
    [61, "1m 01s"],
    [3725, "1h 02m"],
    [-1, "—"],
    [Infinity, "—"],
    [null, "—"],
  ])("duration %s is %s", (secs, text) => {
    expect(formatDuration(secs)).toBe(text);
  });

  it("finds devices by text, or by at least three digits of the CNPJ or code", () => {
    const d = device({});
    expect(deviceMatches(d, "")).toBe(true);
    expect(deviceMatches(d, "forte")).toBe(true);
    expect(deviceMatches(d, "12.345")).toBe(true);
    expect(deviceMatches(device({ cnpj: "98.765.432/0001-10" }), "12.345")).toBe(false);
    expect(deviceMatches(d, "9153")).toBe(true);
    expect(deviceMatches(device({ code: "111111", codeFormatted: "111 111", cnpj: "" }), "12")).toBe(false);
  });

  it("takes exactly six digits for a quick connection", () => {
    expect(quickCode("899 153")).toBe("899153");
    expect(quickCode("89915")).toBeNull();
    expect(quickCode("8991530")).toBeNull();
  });

  it("gives each role its defaults and splits allowed groups", () => {
    expect(roleDefaults("viewer")).toEqual({
      canControl: false,
      canFileTransfer: false,
      canTerminal: false,
      canManageDevices: false,
      canViewAllSessions: false,
      canTerminateSessions: false,
      canManageUsers: false,
    });
    expect(Object.values(roleDefaults("admin")).every(Boolean)).toBe(true);
    expect(roleDefaults("supervisor").canManageUsers).toBe(false);
    expect(roleDefaults("technician")).toMatchObject({ canControl: true, canFileTransfer: true, canTerminal: false });
    expect(parseGroups(" Sul, ,Norte ,")).toEqual(["Sul", "Norte"]);
  });
});

describe("portal API", () => {
  it("sends JSON with the page's cookies and reads the server's error text, else the status", async () => {
    const calls: Array<[string, RequestInit]> = [];
    const answers = [
      { ok: true, status: 200, text: async () => '{"users":[]}' },
      { ok: false, status: 403, text: async () => '{"error":"Sem permissão"}' },
      { ok: false, status: 502, text: async () => "<html>bad gateway</html>" },
    ];
    const api = new PortalApi(async (u, i) => {
      calls.push([u, i]);
      return answers.shift()!;
    });
    expect(await api.listUsers()).toEqual({ users: [] });
    await expect(api.deleteUser(4)).rejects.toThrow("Sem permissão");
    await expect(api.fleet()).rejects.toThrow("Erro HTTP 502");
    expect(calls.map(([u, i]) => `${i.method} ${u}`)).toEqual(["GET /api/users", "DELETE /api/users/4", "GET /api/fleet"]);
    expect(calls[0][1].credentials).toBe("same-origin");
    expect((calls[0][1].headers as Record<string, string>)["Content-Type"]).toBe("application/json");
    expect(auditPath("/api/audit", "  Ana Souza ")).toBe("/api/audit?q=Ana%20Souza");
    expect(auditPath("/api/audit.csv", " ")).toBe("/api/audit.csv");
  });
});
