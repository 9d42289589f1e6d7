// The administration portal around the web console: sign-in, the header with
// its panels, and the security dialog. The console app stays mounted and is
// only hidden while another panel shows.

import { useEffect, useState, type ReactNode } from "react";
import { PortalApi } from "../../lib/portal/api";
import { ROLE_NAMES, can, type Me, type PortalUser } from "../../lib/portal/model";
import { chooseCodec, presetSettings } from "../../lib/quality";
import type { Connector } from "../connect";
import { useStore } from "../hooks";
import type { AppStore } from "../store";
import { AuditPanel } from "./AuditPanel";
import { ConnectionsPanel, type PortalConnect } from "./ConnectionsPanel";
import { LoginScreen } from "./LoginScreen";
import { SecurityDialog } from "./SecurityDialog";
import { UsersPanel } from "./UsersPanel";

type Panel = "connections" | "console" | "users" | "audit";
const SIGNED_OUT: Me = { authenticated: false, authEnabled: true, user: null };

export function AdminPortal({ api: given, store, connector, children }: { api?: PortalApi; store: AppStore; connector: Connector; children: ReactNode }) {
  // One api for the portal's life: a new one per render would restart the
  // sign-in check below on every render, which itself renders again.
  const [own] = useState(() => new PortalApi());
  const api = given ?? own;
  const [me, setMe] = useState<Me | null>(null);
  const [panel, setPanel] = useState<Panel>("connections");
  const [security, setSecurity] = useState(false);
  const st = useStore(store);
  useEffect(() => {
    let live = true;
    api.me().then(
      (m) => live && setMe(m),
      () => live && setMe(SIGNED_OUT),
    );
    return () => {
      live = false;
    };
  }, [api]);

  if (me === null) {
    return (
      <div className="portal-login">
        <div className="portal-card">Carregando Vantorel Central...</div>
      </div>
    );
  }
  if (me.authEnabled && !me.authenticated) {
    return (
      <LoginScreen
        api={api}
        onSignedIn={(user) => {
          setMe({ authenticated: true, authEnabled: true, user, activeWebSessions: (me.activeWebSessions ?? 0) + 1 });
          setPanel("connections");
        }}
      />
    );
  }
  if (!me.user) return <>{children}</>;

  const user = me.user;
  const setUser = (u: PortalUser) => setMe({ ...me, user: u });
  const mandatory = me.authEnabled && user.require2fa && !user.totpEnabled;
  const connect: PortalConnect = (code, mode) => {
    setPanel("console");
    if (mode === "terminal") {
      void connector.connectTerminal(code);
      return;
    }
    const s = store.get();
    void connector.connectDesktop(code, presetSettings(s.draft.preset, chooseCodec(s.decoders)), { mode });
  };
  const tabs = st.sessions.length;
  const nav: Array<[Panel, string, boolean]> = [
    ["connections", "Painel de Conexões", true],
    ["console", "Console Remoto", true],
    ["users", "Usuários & Acessos", can(user, "canManageUsers")],
    ["audit", "Histórico & Auditoria", true],
  ];
  return (
    <div className="portal" data-testid="portal">
      <header className="portal-header">
        <img className="logo" src="./vantorel-icon.png" alt="QB" width={28} height={28} draggable={false} />
        <strong>Vantorel Central</strong>
        <nav>
          {nav
            .filter(([, , shown]) => shown)
            .map(([id, label]) => (
              <button key={id} className={`ghost ${panel === id ? "active" : ""}`} aria-current={panel === id} onClick={() => setPanel(id)}>
                {label}
                {id === "console" && tabs > 0 && <span className="badge">{tabs}</span>}
              </button>
            ))}
        </nav>
        <span className="spacer" />
        <span className="user-chip" data-testid="user-chip">
          {user.displayName} · {ROLE_NAMES[user.role] ?? user.role}
          {me.authEnabled && <span className="badge">{user.totpEnabled ? "2FA" : "Sem 2FA"}</span>}
        </span>
        {me.authEnabled && (
          <>
            <button className="ghost" onClick={() => setSecurity(true)}>
              Segurança / 2FA
            </button>
            <button
              className="ghost"
              onClick={() =>
                void api
                  .logout()
                  .catch(() => {})
                  .finally(() => location.reload())
              }
            >
              Sair
            </button>
          </>
        )}
      </header>
      <div className="portal-body">
        {panel === "connections" && <ConnectionsPanel api={api} user={user} connect={connect} />}
        {panel === "users" && can(user, "canManageUsers") && <UsersPanel api={api} me={user} />}
        {panel === "audit" && <AuditPanel api={api} />}
        <div className="portal-console" hidden={panel !== "console"}>
          {children}
        </div>
      </div>
      {(security || mandatory) && (
        <SecurityDialog
          api={api}
          user={user}
          mandatory={mandatory}
          activeSessions={me.activeWebSessions ?? 1}
          setUser={setUser}
          close={() => setSecurity(false)}
        />
      )}
    </div>
  );
}
