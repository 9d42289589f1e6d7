// The portal's HTTP API under "/api" on the page's own origin, with the
// browser's cookies. Failures carry the server's error text, else "Erro HTTP n".

import type { AuditEntry, DeviceForm, FleetSnapshot, Me, PortalPermissions, PortalUser, Role } from "./model";

export type Fetch = (input: string, init: RequestInit) => Promise<{ ok: boolean; status: number; text(): Promise<string> }>;

export class PortalError extends Error {}

export type UserBody = {
  username?: string;
  displayName: string;
  email: string;
  password?: string;
  role: Role;
  active: boolean;
  require2fa: boolean;
  permissions: PortalPermissions;
  allowedGroups: string[];
};

export class PortalApi {
  constructor(private readonly fetcher: Fetch = (u, i) => fetch(u, i)) {}

  async request<T = Record<string, unknown>>(method: string, path: string, body?: unknown): Promise<T> {
    const res = await this.fetcher(path, {
      method,
      credentials: "same-origin",
      headers: { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    let data: Record<string, unknown> = {};
    try {
      const parsed: unknown = JSON.parse(await res.text());
      if (parsed && typeof parsed === "object") data = parsed as Record<string, unknown>;
    } catch {
      data = {};
    }
    if (res.status < 200 || res.status > 299) throw new PortalError(typeof data.error === "string" ? data.error : `Erro HTTP ${res.status}`);
    return data as T;
  }

  me = () => this.request<Me>("GET", "/api/auth/me");
  login = (username: string, password: string) =>
    this.request<{ requires2fa?: boolean; challengeToken?: string; displayName?: string; username?: string; authenticated?: boolean; user?: PortalUser }>(
      "POST",
      "/api/auth/login",
      { username, password },
    );
  login2fa = (challengeToken: string, code: string) =>
    this.request<{ authenticated?: boolean; user?: PortalUser }>("POST", "/api/auth/login/2fa", { challengeToken, code });
  logout = () => this.request("POST", "/api/auth/logout");
  changePassword = (currentPassword: string, newPassword: string) => this.request("POST", "/api/auth/password", { currentPassword, newPassword });
  setup2fa = () => this.request<{ qrSvg: string; secret: string }>("POST", "/api/auth/2fa/setup");
  verify2fa = (code: string) => this.request<{ backupCodes: string[]; user: PortalUser }>("POST", "/api/auth/2fa/verify", { code });
  disable2fa = (password: string, code: string) => this.request<{ user: PortalUser }>("POST", "/api/auth/2fa/disable", { password, code });
  revokeOwnSessions = () => this.request("POST", "/api/auth/sessions/revoke-all");
  fleet = () => this.request<FleetSnapshot>("GET", "/api/fleet");
  terminateSession = (id: number) => this.request("POST", `/api/sessions/${id}/terminate`);
  createDevice = (form: DeviceForm) => this.request("POST", "/api/devices", form);
  updateDevice = (id: number, form: DeviceForm) => this.request("PUT", `/api/devices/${id}`, form);
  deleteDevice = (id: number) => this.request("DELETE", `/api/devices/${id}`);
  listUsers = () => this.request<{ users: PortalUser[] }>("GET", "/api/users");
  createUser = (body: UserBody) => this.request("POST", "/api/users", body);
  updateUser = (id: number, body: UserBody) => this.request("PUT", `/api/users/${id}`, body);
  deleteUser = (id: number) => this.request("DELETE", `/api/users/${id}`);
  adminResetUser2fa = (id: number) => this.request("POST", `/api/users/${id}/reset-2fa`);
  adminRevokeUserSessions = (id: number) => this.request("POST", `/api/users/${id}/revoke-sessions`);
  listAudit = (filter: string) => this.request<{ logs: AuditEntry[] }>("GET", auditPath("/api/audit", filter));
}

/** The audit list or CSV address, with "?q=" and the trimmed filter when there is one. */
export function auditPath(base: string, filter: string): string {
  const q = filter.trim();
  return q ? `${base}?q=${encodeURIComponent(q)}` : base;
}

/** A failure's text as the portal shows it, or the given stand-in. */
export function failureText(e: unknown, fallback: string): string {
  if (e instanceof Error && e.message) return e.message;
  if (typeof e === "string" && e) return e;
  return fallback;
}
