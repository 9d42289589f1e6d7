// The access history of the portal, filtered on the server.

import { useEffect, useState } from "react";
import { ErrorLine, CardTitle } from "./parts";
import { auditPath, failureText, type PortalApi } from "../../lib/portal/api";
import { MODE_NAMES, STATUS_NAMES, formatDate, formatDuration, type AuditEntry } from "../../lib/portal/model";

const FILTER_DELAY_MS = 200;

export function AuditPanel({ api }: { api: PortalApi }) {
  const [filter, setFilter] = useState("");
  const [logs, setLogs] = useState<AuditEntry[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [reload, setReload] = useState(0);
  useEffect(() => {
    let live = true;
    const t = setTimeout(() => {
      api.listAudit(filter).then(
        (r) => {
          if (!live) return;
          setLogs(r.logs ?? []);
          setError(null);
        },
        (e) => live && setError(failureText(e, "Erro ao carregar histórico.")),
      );
    }, FILTER_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(t);
    };
  }, [api, filter, reload]);
  return (
    <section className="portal-panel" data-testid="audit-panel">
      <header className="panel-head">
        <div>
          <h2>Histórico & Auditoria de Conexões</h2>
          <p className="hint">Rastreabilidade completa de acessos remotos por técnico, academia, CNPJ e código CRM, pronta para exportação em Excel.</p>
        </div>
        <button className="ghost" onClick={() => setReload(reload + 1)}>
          Atualizar
        </button>
        <a className="ghost button" href={auditPath("/api/audit.csv", filter)}>
          Exportar CSV (Excel)
        </a>
      </header>
      <input value={filter} placeholder="Filtrar por técnico, academia, CNPJ, CRM ou código..." onChange={(e) => setFilter(e.target.value)} aria-label="Filtrar" />
      <ErrorLine error={error} />
      <div className="portal-card">
        <CardTitle title="Registros de Acesso" count={logs?.length ?? 0} />
        {!logs ? (
          <p className="hint">Carregando histórico de auditoria...</p>
        ) : logs.length === 0 ? (
          <p className="hint">Nenhum registro de acesso encontrado para o filtro informado.</p>
        ) : (
          <table>
            <thead>
              <tr>
                <th>Início</th>
                <th>Técnico</th>
                <th>Academia / Estação</th>
                <th>Código</th>
                <th>CNPJ / CRM</th>
                <th>Modo</th>
                <th>Duração</th>
                <th>Status</th>
              </tr>
            </thead>
            <tbody>
              {logs.map((l) => (
                <tr key={l.id} data-testid="audit-row">
                  <td>
                    {formatDate(l.startedAt)}
                    <div className="hint">{l.clientIp}</div>
                  </td>
                  <td>
                    {l.displayName}
                    <div className="hint">{l.username}</div>
                  </td>
                  <td>
                    {l.academyName || l.deviceName || "—"}
                    {l.academyName && l.deviceName && <div className="hint">{l.deviceName}</div>}
                    {l.detail && <div className="hint">{l.detail}</div>}
                  </td>
                  <td className="mono">{l.codeFormatted}</td>
                  <td>
                    {l.crmCode && <span className="badge">{"CRM " + l.crmCode}</span>} {l.cnpj || "—"}
                  </td>
                  <td>{MODE_NAMES[l.mode] ?? l.mode}</td>
                  <td>{formatDuration(l.durationSecs)}</td>
                  <td>
                    <span className={`badge status-${l.status}`}>{STATUS_NAMES[l.status] ?? l.status}</span>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </div>
    </section>
  );
}
