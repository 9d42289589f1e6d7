// The fleet panel of the portal: live figures, live sessions, the catalogue
// of machines with its search, and machines online but not catalogued.

import { useCallback, useEffect, useState } from "react";
import { ErrorLine, CardTitle } from "./parts";
import { failureText, type PortalApi } from "../../lib/portal/api";
import {
  MACHINE_ROLES,
  can,
  deviceMatches,
  formatDate,
  formatDuration,
  newDeviceForm,
  quickCode,
  type CatalogDevice,
  type DeviceForm,
  type FleetSnapshot,
  type PortalUser,
} from "../../lib/portal/model";

export type PortalConnect = (code: string, mode: "desktop" | "viewOnly" | "terminal") => void;

const FLEET_POLL_MS = 5_000;

function initialQuery(): string {
  const p = new URLSearchParams(location.search);
  return (p.get("crm") ?? p.get("cnpj") ?? p.get("q") ?? "").trim();
}

function CrmCnpj({ crm, cnpj }: { crm: string; cnpj: string }) {
  return (
    <>
      {crm && <span className="badge">{"CRM " + crm}</span>} <span>{cnpj || "—"}</span>
    </>
  );
}

export function ConnectionsPanel({ api, user, connect }: { api: PortalApi; user: PortalUser | null; connect: PortalConnect }) {
  const [fleet, setFleet] = useState<FleetSnapshot | null>(null);
  const [loadedAt, setLoadedAt] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [quick, setQuick] = useState("");
  const [quickError, setQuickError] = useState<string | null>(null);
  const [query, setQuery] = useState(initialQuery);
  const [group, setGroup] = useState("");
  const [online, setOnline] = useState<"all" | "online" | "offline">("all");
  const [form, setForm] = useState<{ id: number | null; fields: DeviceForm } | null>(null);
  const [copied, setCopied] = useState<number | null>(null);

  const load = useCallback(async () => {
    try {
      const f = await api.fleet();
      setFleet(f);
      setError(null);
      setLoadedAt(new Date().toLocaleTimeString("pt-BR", { hour: "2-digit", minute: "2-digit", second: "2-digit" }));
    } catch (e) {
      setError(failureText(e, "Erro ao carregar painel de conexões."));
    }
  }, [api]);
  useEffect(() => {
    void load();
    const t = setInterval(() => void load(), FLEET_POLL_MS);
    return () => clearInterval(t);
  }, [load]);
  useEffect(() => {
    if (copied === null) return;
    const t = setTimeout(() => setCopied(null), 1500);
    return () => clearTimeout(t);
  }, [copied]);

  const control = can(user, "canControl");
  const terminal = can(user, "canTerminal");
  const manage = can(user, "canManageDevices");
  const terminate = can(user, "canTerminateSessions");
  const k = fleet?.kpis;
  const devices = (fleet?.devices ?? []).filter(
    (d) => deviceMatches(d, query) && (group === "" || d.groupName === group) && (online === "all" || (online === "online") === d.online),
  );

  const quickConnect = (mode: "desktop" | "viewOnly" | "terminal") => {
    const code = quickCode(quick);
    if (!code) {
      if (mode !== "terminal") setQuickError("Informe um código QB válido de 6 dígitos para conexão rápida.");
      return;
    }
    setQuickError(null);
    setQuick("");
    connect(code, mode);
  };
  const removeDevice = async (d: CatalogDevice) => {
    if (!window.confirm(`Remover "${d.name}" (${d.codeFormatted}) do catálogo de academias?`)) return;
    try {
      await api.deleteDevice(d.id);
      await load();
    } catch (e) {
      setError(failureText(e, "Falha ao excluir máquina."));
    }
  };
  const endSession = async (id: number, label: string) => {
    if (!window.confirm(`Encerrar imediatamente a sessão ativa #${id} (${label})?`)) return;
    try {
      await api.terminateSession(id);
      await load();
    } catch (e) {
      setError(failureText(e, "Falha ao encerrar sessão."));
    }
  };
  const connectButtons = (code: string) => (
    <>
      <button className="primary small" onClick={() => connect(code, control ? "desktop" : "viewOnly")}>
        {control ? "Conectar" : "Visualizar"}
      </button>
      {control && (
        <button className="ghost small" title="Abrir em modo Somente Visualizar" onClick={() => connect(code, "viewOnly")}>
          Ver
        </button>
      )}
      {terminal && (
        <button className="ghost small" onClick={() => connect(code, "terminal")}>
          Terminal
        </button>
      )}
    </>
  );

  return (
    <section className="portal-panel" data-testid="connections-panel">
      <header className="panel-head">
        <div>
          <h2>Painel de Gerenciamento de Conexões</h2>
          <p className="hint">Monitoramento em tempo real das academias conectadas, catálogo centralizado (CNPJ + CRM) e controle de sessões ativas.</p>
        </div>
        <span className={`badge ${fleet?.relayConnected ? "good" : ""}`}>
          <span className="dot" /> {fleet?.relayConnected ? `Relay ao vivo${loadedAt ? ` · ${loadedAt}` : ""}` : "Aguardando telemetria"}
        </span>
        <button className="ghost" onClick={() => void load()}>
          Atualizar
        </button>
        <a className="ghost button" href="/api/devices.csv">
          Exportar Catálogo CSV
        </a>
        {manage && (
          <button className="primary" onClick={() => setForm({ id: null, fields: newDeviceForm() })}>
            + Cadastrar Máquina
          </button>
        )}
      </header>
      <ErrorLine error={error} />
      <div className="portal-card quick">
        <h3>Conexão Rápida por Código Vantorel</h3>
        <form
          onSubmit={(e) => {
            e.preventDefault();
            quickConnect(control ? "desktop" : "viewOnly");
          }}
        >
          <input value={quick} placeholder="Digite o código de 6 dígitos (ex.: 899 153)" onChange={(e) => setQuick(e.target.value)} aria-label="Código" />
          <button className="primary" type="submit">
            {control ? "Conectar Agora" : "Visualizar Agora"}
          </button>
          {terminal && (
            <button className="ghost" type="button" onClick={() => quickConnect("terminal")}>
              Abrir Terminal
            </button>
          )}
        </form>
        {quickError && <p className="error">{quickError}</p>}
      </div>
      <div className="kpis">
        <div className="kpi">
          <span>Máquinas Online</span>
          <strong>{k ? k.totalOnlineHosts : "—"}</strong>
          <small>{k ? `${k.onlineCatalogDevices} de ${k.totalCatalogDevices} catalogadas` : "Carregando..."}</small>
        </div>
        <div className="kpi">
          <span>Sessões Ativas Agora</span>
          <strong>{k ? k.activeSessions : "—"}</strong>
          <small>{can(user, "canViewAllSessions") ? "Visão global da equipe" : "Suas sessões ativas"}</small>
        </div>
        <div className="kpi">
          <span>Transporte QUIC (UDP 4433)</span>
          <strong>{k ? k.quicHosts : "—"}</strong>
          <small>Baixa latência direta</small>
        </div>
        <div className="kpi">
          <span>Fallback WSS (TCP 443)</span>
          <strong>{k ? k.wssHosts : "—"}</strong>
          <small>Redes com UDP bloqueado</small>
        </div>
      </div>
      <div className="portal-card">
        <CardTitle title="Sessões Ativas em Tempo Real" count={fleet?.sessions.length ?? 0} />
        {!fleet ? (
          <p className="hint">Carregando sessões em tempo real...</p>
        ) : fleet.sessions.length === 0 ? (
          <p className="hint">Nenhuma sessão remota ativa neste momento.</p>
        ) : (
          <table>
            <thead>
              <tr>
                <th>Academia / Máquina</th>
                <th>Código</th>
                <th>CNPJ / CRM</th>
                <th>Técnico Conectado</th>
                <th>Transporte</th>
                <th>Duração</th>
                {terminate && <th>Ação</th>}
              </tr>
            </thead>
            <tbody>
              {fleet.sessions.map((s) => (
                <tr key={s.sessionId}>
                  <td>
                    {s.academyName || s.deviceLabel}
                    <div className="hint">{`${s.deviceLabel} · ${s.groupName} (${s.hostOs})`}</div>
                  </td>
                  <td className="mono">{s.codeFormatted}</td>
                  <td>
                    <CrmCnpj crm={s.crmCode} cnpj={s.cnpj} />
                  </td>
                  <td>
                    {s.controllerName}
                    <div className="hint">{s.controllerIp}</div>
                  </td>
                  <td>
                    <span className="badge">{"Host " + String(s.hostTransport).toUpperCase()}</span>{" "}
                    <span className="badge">{"Téc " + String(s.controllerTransport).toUpperCase()}</span>
                  </td>
                  <td>{formatDuration(s.durationSecs)}</td>
                  {terminate && (
                    <td>
                      <button className="danger small" onClick={() => void endSession(s.sessionId, s.academyName || s.deviceLabel)}>
                        Encerrar
                      </button>
                    </td>
                  )}
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </div>
      <div className="portal-card" data-testid="catalogue">
        <CardTitle title="Catálogo de Academias & Estações" count={devices.length} />
        <div className="filters">
          <input value={query} placeholder="Buscar por academia, CNPJ, código CRM, estação ou código..." onChange={(e) => setQuery(e.target.value)} aria-label="Buscar" />
          <select value={group} onChange={(e) => setGroup(e.target.value)} aria-label="Grupo">
            <option value="">Todos os grupos</option>
            {(fleet?.groups ?? []).map((g) => (
              <option key={g} value={g}>
                {g}
              </option>
            ))}
          </select>
          <select value={online} onChange={(e) => setOnline(e.target.value as typeof online)} aria-label="Estado">
            <option value="all">Online e Offline</option>
            <option value="online">Somente Online</option>
            <option value="offline">Somente Offline</option>
          </select>
        </div>
        {devices.length === 0 ? (
          <p className="hint">
            {!fleet
              ? "Carregando catálogo..."
              : "Nenhuma máquina encontrada para os filtros atuais." + (manage ? " Clique em '+ Cadastrar Máquina' ou cadastre uma máquina online abaixo." : "")}
          </p>
        ) : (
          <table>
            <tbody>
              {devices.map((d) => (
                <tr key={d.id} data-testid="catalogue-row">
                  <td>
                    <span className={`dot ${d.online ? "live" : "closed"}`} /> {d.online ? "Online" : "Offline"}{" "}
                    {(d.liveTransport ?? d.lastTransport) && <span className="badge">{String(d.liveTransport ?? d.lastTransport).toUpperCase()}</span>}
                  </td>
                  <td>
                    {d.academyName || d.name}
                    <div className="hint">
                      {d.name}
                      {(d.liveOs ?? d.lastOs) && ` · ${d.liveOs ?? d.lastOs}`}
                    </div>
                    {d.notes && <div className="hint">{d.notes}</div>}
                  </td>
                  <td>
                    <CrmCnpj crm={d.crmCode} cnpj={d.cnpj} />
                  </td>
                  <td>
                    <button
                      className="ghost mono"
                      title="Clique para copiar o código"
                      onClick={() => void navigator.clipboard?.writeText(d.codeFormatted).then(() => setCopied(d.id), () => {})}
                    >
                      {d.codeFormatted}
                    </button>
                    {copied === d.id && <span className="badge good">Copiado</span>}
                  </td>
                  <td>
                    {d.groupName}
                    <div className="hint">{d.machineRole}</div>
                  </td>
                  <td>{d.online ? `Há ${formatDuration(d.onlineSecs)}${d.liveIp ? ` · ${d.liveIp}` : ""}` : formatDate(d.lastSeenAt)}</td>
                  <td className="actions">
                    {connectButtons(d.code)}
                    {manage && (
                      <>
                        <button className="ghost small" onClick={() => setForm({ id: d.id, fields: newDeviceForm({ ...pickForm(d) }) })}>
                          Editar
                        </button>
                        <button className="ghost small" onClick={() => void removeDevice(d)}>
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
      {fleet && fleet.unregisteredHosts.length > 0 && (
        <div className="portal-card">
          <CardTitle title="Máquinas Online Ainda Não Catalogadas" count={fleet.unregisteredHosts.length} />
          <table>
            <thead>
              <tr>
                <th>Código</th>
                <th>Hostname / SO</th>
                <th>IP / Transporte</th>
                <th>Online há</th>
                <th>Ações</th>
              </tr>
            </thead>
            <tbody>
              {fleet.unregisteredHosts.map((h) => {
                const code = String(h.code).padStart(6, "0");
                return (
                  <tr key={h.code}>
                    <td className="mono">{h.codeFormatted}</td>
                    <td>
                      {h.name || "Sem nome"}
                      <div className="hint">{h.os}</div>
                    </td>
                    <td>
                      {h.ip} <span className="badge">{String(h.transport).toUpperCase()}</span>
                    </td>
                    <td>{formatDuration(h.onlineSecs)}</td>
                    <td className="actions">
                      <button className="primary small" onClick={() => connect(code, control ? "desktop" : "viewOnly")}>
                        {control ? "Conectar" : "Visualizar"}
                      </button>
                      {manage && (
                        <button
                          className="ghost small"
                          onClick={() => setForm({ id: null, fields: newDeviceForm({ code: h.codeFormatted, name: h.name || `Estação ${h.codeFormatted}` }) })}
                        >
                          + Catalogar
                        </button>
                      )}
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        </div>
      )}
      {form && (
        <DeviceFormDialog
          api={api}
          id={form.id}
          initial={form.fields}
          close={() => setForm(null)}
          saved={() => {
            setForm(null);
            void load();
          }}
        />
      )}
    </section>
  );
}

function pickForm(d: CatalogDevice): DeviceForm {
  const { code, name, academyName, groupName, cnpj, crmCode, machineRole, notes } = d;
  return { code, name, academyName, groupName, cnpj, crmCode, machineRole, notes };
}

function DeviceFormDialog(props: { api: PortalApi; id: number | null; initial: DeviceForm; close(): void; saved(): void }) {
  const [f, setF] = useState(props.initial);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const field = (key: keyof DeviceForm, label: string, placeholder?: string, required = false) => (
    <label>
      {label}
      <input value={f[key]} required={required} placeholder={placeholder} onChange={(e) => setF({ ...f, [key]: e.target.value })} />
    </label>
  );
  const save = async () => {
    setSaving(true);
    setError(null);
    try {
      if (props.id === null) await props.api.createDevice(f);
      else await props.api.updateDevice(props.id, f);
      props.saved();
    } catch (e) {
      setError(failureText(e, "Falha ao salvar máquina."));
      setSaving(false);
    }
  };
  return (
    <div className="backdrop" onMouseDown={(e) => e.target === e.currentTarget && !saving && props.close()}>
      <form
        className="dialog wide portal-form"
        role="dialog"
        aria-modal="true"
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        <h3>{props.id === null ? "Cadastrar Máquina no Catálogo" : "Editar Máquina / Academia"}</h3>
        {field("code", "Código Vantorel (6 dígitos) *", "ex.: 742 918", true)}
        {field("name", "Nome da Estação *", "ex.: Recepção 01 / Servidor Catraca", true)}
        {field("academyName", "Nome da Academia", "ex.: Academia Centro")}
        {field("groupName", "Grupo / Rede", "ex.: Rede Sul")}
        {field("cnpj", "CNPJ da Academia", "00.000.000/0001-00")}
        {field("crmCode", "Código do Cliente (CRM)", "ex.: CRM-450 ou 1024")}
        <label>
          Função da Estação
          <select value={f.machineRole} onChange={(e) => setF({ ...f, machineRole: e.target.value })}>
            {MACHINE_ROLES.map((r) => (
              <option key={r}>{r}</option>
            ))}
          </select>
        </label>
        <label>
          Observações técnicas
          <textarea rows={2} value={f.notes} placeholder="ex.: acesso pelo ramal 204" onChange={(e) => setF({ ...f, notes: e.target.value })} />
        </label>
        {error && <p className="error">{error}</p>}
        <div className="buttons">
          <button type="button" className="ghost" disabled={saving} onClick={props.close}>
            Cancelar
          </button>
          <button type="submit" className="primary" disabled={saving}>
            {saving ? "Salvando..." : "Salvar no Catálogo"}
          </button>
        </div>
      </form>
    </div>
  );
}
