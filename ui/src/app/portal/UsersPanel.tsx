// The portal's users: roles, permissions, allowed groups and account actions.

import { useCallback, useEffect, useState } from "react";
import { ErrorLine, CardTitle } from "./parts";
import { failureText, type PortalApi } from "../../lib/portal/api";
import {
  PERMISSION_FLAGS,
  ROLE_NAMES,
  formatDate,
  parseGroups,
  roleDefaults,
  type PortalPermissions,
  type PortalUser,
  type Role,
} from "../../lib/portal/model";

const ROLE_CHOICES: Array<[Role, string]> = [
  ["admin", "Administrador (Total)"],
  ["supervisor", "Supervisor (Coordenação + Encerrar Sessões)"],
  ["technician", "Técnico (Suporte Padrão)"],
  ["viewer", "Visualizador (Somente Leitura)"],
];

export function UsersPanel({ api, me }: { api: PortalApi; me: PortalUser | null }) {
  const [users, setUsers] = useState<PortalUser[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [editing, setEditing] = useState<PortalUser | "new" | null>(null);
  const load = useCallback(async () => {
    try {
      setUsers((await api.listUsers()).users ?? []);
      setError(null);
    } catch (e) {
      setError(failureText(e, "Erro ao carregar usuários."));
    }
  }, [api]);
  useEffect(() => {
    void load();
  }, [load]);
  const act = async (question: string, run: () => Promise<unknown>, failure: string) => {
    if (!window.confirm(question)) return;
    try {
      await run();
      await load();
    } catch (e) {
      setError(failureText(e, failure));
    }
  };
  return (
    <section className="portal-panel" data-testid="users-panel">
      <header className="panel-head">
        <div>
          <h2>Controle de Acesso & Usuários</h2>
          <p className="hint">Gerencie técnicos, supervisores e visualizadores com níveis de acesso configuráveis e restrição por grupos de academias.</p>
        </div>
        <button className="ghost" onClick={() => void load()}>
          Atualizar
        </button>
        <button className="primary" onClick={() => setEditing("new")}>
          + Novo Usuário
        </button>
      </header>
      <ErrorLine error={error} />
      <div className="portal-card">
        <CardTitle title="Equipe Cadastrada" count={users?.length ?? 0} />
        {!users ? (
          <p className="hint">Carregando usuários...</p>
        ) : (
          <table>
            <thead>
              <tr>
                <th>Usuário</th>
                <th>Nível de Acesso</th>
                <th>Status / 2FA</th>
                <th>Permissões Ativas</th>
                <th>Grupos Permitidos</th>
                <th>Último Login</th>
                <th>Ações</th>
              </tr>
            </thead>
            <tbody>
              {users.map((u) => (
                <tr key={u.id} data-testid="user-row">
                  <td>
                    {u.displayName}
                    <div className="hint">
                      {u.username}
                      {u.email && ` · ${u.email}`}
                    </div>
                  </td>
                  <td>{ROLE_NAMES[u.role] ?? u.role}</td>
                  <td>
                    {u.active ? "Ativo" : "Bloqueado"}
                    <div className="hint">{u.totpEnabled ? "2FA Ativo" : u.require2fa ? "2FA Obrigatório" : "Sem 2FA"}</div>
                  </td>
                  <td>
                    <span className="badge">{u.permissions?.canControl ? "Controle" : "Só Visualizar"}</span>
                    {PERMISSION_FLAGS.filter((p) => p.flag !== "canControl" && p.flag !== "canViewAllSessions" && u.permissions?.[p.flag]).map((p) => (
                      <span key={p.flag} className="badge">
                        {p.badge}
                      </span>
                    ))}
                  </td>
                  <td>{u.role === "admin" || u.allowedGroups.length === 0 ? "Todos os grupos" : u.allowedGroups.join(", ")}</td>
                  <td>{formatDate(u.lastLoginAt)}</td>
                  <td className="actions">
                    <button className="ghost small" onClick={() => setEditing(u)}>
                      Permissões / Editar
                    </button>
                    {u.totpEnabled && (
                      <button
                        className="ghost small"
                        title="Resetar autenticador caso o usuário troque/perca o celular"
                        onClick={() =>
                          void act(
                            `Resetar o 2FA de "${u.displayName}" (${u.username})? Isso encerrará sessões antigas e permitirá reconfigurar o autenticador.`,
                            () => api.adminResetUser2fa(u.id),
                            "Erro ao resetar 2FA.",
                          )
                        }
                      >
                        Resetar 2FA
                      </button>
                    )}
                    {u.id !== me?.id && (
                      <>
                        <button
                          className="ghost small"
                          title="Encerrar login web deste usuário em todos os navegadores"
                          onClick={() =>
                            void act(`Desconectar todas as sessões web ativas de "${u.displayName}"?`, () => api.adminRevokeUserSessions(u.id), "Erro ao revogar sessões.")
                          }
                        >
                          Deslogar
                        </button>
                        <button
                          className="ghost small"
                          onClick={() =>
                            void act(`Excluir permanentemente o usuário "${u.displayName}" (${u.username})?`, () => api.deleteUser(u.id), "Erro ao excluir usuário.")
                          }
                        >
                          Excluir
                        </button>
                      </>
                    )}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </div>
      {editing && (
        <UserFormDialog
          api={api}
          user={editing === "new" ? null : editing}
          close={() => setEditing(null)}
          saved={() => {
            setEditing(null);
            void load();
          }}
        />
      )}
    </section>
  );
}

function UserFormDialog({ api, user, close, saved }: { api: PortalApi; user: PortalUser | null; close(): void; saved(): void }) {
  const [username, setUsername] = useState("");
  const [displayName, setDisplayName] = useState(user?.displayName ?? "");
  const [email, setEmail] = useState(user?.email ?? "");
  const [password, setPassword] = useState("");
  const [role, setRole] = useState<Role>(user?.role ?? "technician");
  const [active, setActive] = useState(user?.active ?? true);
  const [require2fa, setRequire2fa] = useState(user?.require2fa ?? false);
  const [permissions, setPermissions] = useState<PortalPermissions>(user?.permissions ?? roleDefaults("technician"));
  const [groups, setGroups] = useState((user?.allowedGroups ?? []).join(", "));
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const save = async () => {
    if (password !== "" && password.length < 6) return;
    setSaving(true);
    setError(null);
    const body = { displayName, email, role, active, require2fa, permissions, allowedGroups: parseGroups(groups) };
    try {
      if (user) await api.updateUser(user.id, password ? { ...body, password } : body);
      else await api.createUser({ ...body, username, password });
      saved();
    } catch (e) {
      setError(failureText(e, "Erro ao salvar usuário."));
      setSaving(false);
    }
  };
  return (
    <div className="backdrop">
      <form
        className="dialog wide portal-form"
        role="dialog"
        aria-modal="true"
        data-testid="user-form"
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        <h3>{user ? `Editar Acesso · ${user.username}` : "Novo Usuário do Vantorel Central"}</h3>
        {!user && (
          <label>
            Login (usuário) *
            <input value={username} required placeholder="ex.: ana.souza" onChange={(e) => setUsername(e.target.value)} />
          </label>
        )}
        <label>
          Nome Completo / Exibição *
          <input value={displayName} required placeholder="ex.: Ana Souza" onChange={(e) => setDisplayName(e.target.value)} />
        </label>
        <label>
          E-mail
          <input type="email" value={email} placeholder="ex.: ana@empresa.com.br" onChange={(e) => setEmail(e.target.value)} />
        </label>
        <label>
          {user ? "Nova Senha (opcional)" : "Senha Inicial *"}
          <input
            type="password"
            value={password}
            required={!user}
            minLength={6}
            placeholder={user ? "Deixe vazio para manter" : "Mínimo 6 caracteres"}
            onChange={(e) => setPassword(e.target.value)}
          />
        </label>
        <label>
          Nível de Acesso (Perfil Base)
          <select
            value={role}
            onChange={(e) => {
              const r = e.target.value as Role;
              setRole(r);
              setPermissions(roleDefaults(r));
            }}
          >
            {ROLE_CHOICES.map(([r, label]) => (
              <option key={r} value={r}>
                {label}
              </option>
            ))}
          </select>
        </label>
        <label>
          Status da Conta
          <select value={active ? "1" : "0"} onChange={(e) => setActive(e.target.value === "1")}>
            <option value="1">Ativo (acesso liberado)</option>
            <option value="0">Bloqueado (encerra sessão na hora)</option>
          </select>
        </label>
        <fieldset>
          <legend>Política de Autenticação em Dois Fatores (2FA)</legend>
          <label className="check">
            <input type="checkbox" checked={require2fa} onChange={(e) => setRequire2fa(e.target.checked)} />
            Exigir 2FA obrigatório para este usuário
          </label>
          <p className="hint">Ao entrar sem 2FA ativo, o sistema guiará a configuração obrigatória via QR Code antes de liberar o painel.</p>
        </fieldset>
        <label>
          Grupos / Redes de Academias Permitidos (separados por vírgula; vazio = todos)
          <input value={groups} placeholder="ex.: Rede Sul, Rede Norte" onChange={(e) => setGroups(e.target.value)} />
        </label>
        <fieldset>
          <legend>Permissões Granulares (validadas no servidor)</legend>
          {PERMISSION_FLAGS.map((p) => (
            <label key={p.flag} className="check">
              <input type="checkbox" checked={permissions[p.flag]} onChange={(e) => setPermissions({ ...permissions, [p.flag]: e.target.checked })} />
              <span>
                {p.label}
                <span className="hint"> {p.hint}</span>
              </span>
            </label>
          ))}
        </fieldset>
        {error && <p className="error">{error}</p>}
        <div className="buttons">
          <button type="button" className="ghost" onClick={close}>
            Cancelar
          </button>
          <button type="submit" className="primary" disabled={saving}>
            {saving ? "Salvando..." : user ? "Salvar Alterações" : "Criar Usuário"}
          </button>
        </div>
      </form>
    </div>
  );
}
