// The administration portal of web mode: its records, the role defaults, the
// Portuguese labels and the formats of its tables. The portal's texts are
// Portuguese only; they live here and in its views, not in the language tables.

export type Role = "admin" | "supervisor" | "technician" | "viewer";

export type PortalPermissions = {
  canControl: boolean;
  canFileTransfer: boolean;
  canTerminal: boolean;
  canManageDevices: boolean;
  canViewAllSessions: boolean;
  canTerminateSessions: boolean;
  canManageUsers: boolean;
};

export type PortalUser = {
  id: number;
  username: string;
  displayName: string;
  email: string;
  role: Role;
  active: boolean;
  require2fa: boolean;
  totpEnabled: boolean;
  permissions: PortalPermissions;
  allowedGroups: string[];
  lastLoginAt: number | null;
  backupCodesRemaining: number;
};

export type Me = { authenticated: boolean; authEnabled: boolean; user: PortalUser | null; activeWebSessions?: number };

/** A catalogued machine: the fields of its form, and what the relay reports of it. */
export type CatalogDevice = DeviceForm & {
  id: number;
  codeFormatted: string;
  online: boolean;
  liveTransport: string | null;
  lastTransport: string | null;
  liveName: string | null;
  liveOs: string | null;
  lastOs: string | null;
  onlineSecs: number | null;
  liveIp: string | null;
  lastSeenAt: number | null;
};

export type LiveSession = {
  sessionId: number;
  academyName: string;
  deviceLabel: string;
  groupName: string;
  hostOs: string;
  codeFormatted: string;
  crmCode: string;
  cnpj: string;
  controllerName: string;
  controllerIp: string;
  hostTransport: string;
  controllerTransport: string;
  durationSecs: number;
};

export type UnregisteredHost = { code: number; codeFormatted: string; name: string; os: string; transport: string; ip: string; onlineSecs: number };

export type FleetSnapshot = {
  kpis: { totalOnlineHosts: number; onlineCatalogDevices: number; totalCatalogDevices: number; activeSessions: number; quicHosts: number; wssHosts: number };
  relayConnected: boolean;
  sessions: LiveSession[];
  devices: CatalogDevice[];
  unregisteredHosts: UnregisteredHost[];
  groups: string[];
};

export type DeviceForm = {
  code: string;
  name: string;
  academyName: string;
  groupName: string;
  cnpj: string;
  crmCode: string;
  machineRole: string;
  notes: string;
};

export type AuditEntry = {
  id: number;
  startedAt: number;
  clientIp: string;
  displayName: string;
  username: string;
  academyName: string;
  deviceName: string;
  detail: string;
  codeFormatted: string;
  crmCode: string;
  cnpj: string;
  mode: string;
  durationSecs: number | null;
  status: string;
};

export const ROLE_NAMES: Record<Role, string> = { admin: "Administrador", supervisor: "Supervisor", technician: "Técnico", viewer: "Visualizador" };

export const PERMISSION_FLAGS: ReadonlyArray<{ flag: keyof PortalPermissions; label: string; hint: string; badge: string }> = [
  { flag: "canControl", label: "Controlar mouse e teclado", hint: "Desativado força modo Somente Visualizar no servidor", badge: "Controle" },
  { flag: "canFileTransfer", label: "Transferir e gerenciar arquivos", hint: "Permite upload, download e gerenciamento de pastas", badge: "Arquivos" },
  { flag: "canTerminal", label: "Abrir Terminal Remoto", hint: "Permite sessões de linha de comando (PowerShell/Bash)", badge: "Terminal" },
  { flag: "canManageDevices", label: "Gerenciar catálogo de academias", hint: "Cadastrar, editar e excluir máquinas, CNPJ e código CRM", badge: "Catálogo" },
  { flag: "canViewAllSessions", label: "Ver sessões de toda a equipe", hint: "Visualizar conexões ativas e histórico de outros técnicos", badge: "Sessões" },
  { flag: "canTerminateSessions", label: "Encerrar sessões ao vivo", hint: "Derrubar conexões remotas em andamento pelo painel", badge: "Encerrar Sessões" },
  { flag: "canManageUsers", label: "Gerenciar usuários e permissões", hint: "Criar, editar, bloquear usuários e redefinir senhas", badge: "Usuários" },
];

/** The flags a role starts with; a user form that changes the role resets them to these. */
export function roleDefaults(role: Role): PortalPermissions {
  const admin = role === "admin";
  const lead = admin || role === "supervisor";
  const staff = lead || role === "technician";
  return {
    canControl: staff,
    canFileTransfer: staff,
    canTerminal: lead,
    canManageDevices: lead,
    canViewAllSessions: lead,
    canTerminateSessions: lead,
    canManageUsers: admin,
  };
}

/** An admin may do everything; other roles only what their flag allows. */
export function can(user: PortalUser | null, flag: keyof PortalPermissions): boolean {
  if (!user) return true;
  return user.role === "admin" || Boolean(user.permissions?.[flag]);
}

export const MACHINE_ROLES = ["Recepção", "Catraca", "Servidor", "Financeiro", "Totem", "Outro"];

export function newDeviceForm(fields: Partial<DeviceForm> = {}): DeviceForm {
  return { code: "", name: "", academyName: "", groupName: "Geral", cnpj: "", crmCode: "", machineRole: "Recepção", notes: "", ...fields };
}

export const MODE_NAMES: Record<string, string> = {
  desktop: "Controle Remoto",
  view_only: "Somente Visualizar",
  terminal: "Terminal Remoto",
  terminate: "Ação Admin",
};
export const STATUS_NAMES: Record<string, string> = { active: "Ativa", ended: "Encerrada", terminated: "Derrubada", denied: "Bloqueada (RBAC)" };

/** "1h 02m", "1m 01s", "59s"; "—" for a missing, negative or infinite count. */
export function formatDuration(secs: number | null | undefined): string {
  if (typeof secs !== "number" || !Number.isFinite(secs) || secs < 0) return "—";
  const s = Math.floor(secs);
  const two = (n: number) => String(n).padStart(2, "0");
  if (s >= 3600) return `${Math.floor(s / 3600)}h ${two(Math.floor((s % 3600) / 60))}m`;
  if (s >= 60) return `${Math.floor(s / 60)}m ${two(s % 60)}s`;
  return `${s}s`;
}

/** A Unix time as a pt-BR date with two-digit day, month, hour and minute; "—" for 0 or none. */
export function formatDate(unixSecs: number | null | undefined): string {
  if (!unixSecs) return "—";
  return new Date(unixSecs * 1000).toLocaleString("pt-BR", { day: "2-digit", month: "2-digit", year: "numeric", hour: "2-digit", minute: "2-digit" });
}

/** The catalogue search: text anywhere in the device's fields, or at least 3 digits inside its CNPJ or code. */
export function deviceMatches(d: CatalogDevice, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (q === "") return true;
  const hay = [d.name, d.academyName, d.groupName, d.code, d.codeFormatted, d.cnpj, d.crmCode, d.machineRole, d.notes, d.liveName, d.liveOs, d.lastOs]
    .map((v) => v ?? "")
    .join(" ")
    .toLowerCase();
  if (hay.includes(q)) return true;
  const digits = q.replace(/\D/g, "");
  if (digits.length < 3) return false;
  return (d.cnpj ?? "").replace(/\D/g, "").includes(digits) || (d.code ?? "").replace(/\D/g, "").includes(digits);
}

/** The digits of a quick-connection field when they are exactly six, else null. */
export function quickCode(text: string): string | null {
  const digits = text.replace(/\D/g, "");
  return digits.length === 6 ? digits : null;
}

/** Allowed groups as typed: split at commas, trimmed, empty names dropped. */
export function parseGroups(text: string): string[] {
  return text
    .split(",")
    .map((g) => g.trim())
    .filter((g) => g !== "");
}
