// The account's security: the second factor (set-up with the server's QR code
// shown as an image, recovery codes, turning it off), the password and the
// web sessions signed in elsewhere.

import { useEffect, useState } from "react";
import { failureText, type PortalApi } from "../../lib/portal/api";
import type { PortalUser } from "../../lib/portal/model";

function useFlag(ms: number): [boolean, () => void] {
  const [on, setOn] = useState(false);
  useEffect(() => {
    if (!on) return;
    const t = setTimeout(() => setOn(false), ms);
    return () => clearTimeout(t);
  }, [on, ms]);
  return [on, () => setOn(true)];
}

/** The server's SVG markup as an image address: shown as a picture, never put into the page. */
export function svgImage(svg: string): string {
  return `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`;
}

export function SecurityDialog(props: {
  api: PortalApi;
  user: PortalUser;
  mandatory: boolean;
  activeSessions: number;
  setUser(u: PortalUser): void;
  close(): void;
}) {
  const { api, user, mandatory } = props;
  const [message, setMessage] = useState<string | null>(null);
  const [setup, setSetup] = useState<{ qrSvg: string; secret: string } | null>(null);
  const [starting, setStarting] = useState(false);
  const [code, setCode] = useState("");
  const [verifying, setVerifying] = useState(false);
  const [backup, setBackup] = useState<string[] | null>(null);
  const [disabling, setDisabling] = useState(false);
  const [disablePassword, setDisablePassword] = useState("");
  const [disableCode, setDisableCode] = useState("");
  const [current, setCurrent] = useState("");
  const [next, setNext] = useState("");
  const [changing, setChanging] = useState(false);
  const [secretCopied, copiedSecret] = useFlag(1800);
  const [codesCopied, copiedCodes] = useFlag(1800);

  const startSetup = async () => {
    setStarting(true);
    setMessage(null);
    try {
      setSetup(await api.setup2fa());
      setCode("");
    } catch (e) {
      setMessage(failureText(e, "Erro ao iniciar 2FA."));
    } finally {
      setStarting(false);
    }
  };
  const verify = async () => {
    setVerifying(true);
    try {
      const r = await api.verify2fa(code.trim());
      setSetup(null);
      props.setUser(r.user);
      setBackup(r.backupCodes ?? []);
      setMessage("2FA ativado com sucesso! Salve os 8 códigos de recuperação abaixo em local seguro.");
    } catch (e) {
      setMessage(failureText(e, "Código inválido."));
    } finally {
      setVerifying(false);
    }
  };
  const disable = async () => {
    try {
      const r = await api.disable2fa(disablePassword, disableCode.trim());
      props.setUser(r.user);
      setDisabling(false);
      setMessage("2FA desativado nesta conta.");
    } catch (e) {
      setMessage(failureText(e, "Não foi possível desativar o 2FA."));
    }
  };
  const changePassword = async () => {
    if (next.length < 6) return;
    setChanging(true);
    try {
      await api.changePassword(current, next);
      setCurrent("");
      setNext("");
      setMessage("Senha atualizada com sucesso!");
    } catch (e) {
      setMessage(failureText(e, "Erro ao alterar senha."));
    } finally {
      setChanging(false);
    }
  };
  const forced = user.require2fa && user.role !== "admin";
  return (
    <div className="backdrop">
      <div className="dialog wide" role="dialog" aria-modal="true" aria-label="Segurança da Conta & 2FA" data-testid="security-dialog">
        <div className="dialog-head">
          <h3>Segurança da Conta & 2FA</h3>
          {!mandatory && (
            <button className="ghost" onClick={props.close}>
              Fechar
            </button>
          )}
        </div>
        {mandatory && !user.totpEnabled && (
          <p className="portal-note">
            <strong>Configuração Obrigatória de 2FA:</strong>
            {" o Administrador ativou a exigência de autenticação em dois fatores para sua conta. Configure abaixo para liberar o Vantorel Central."}
          </p>
        )}
        <section>
          <h4>
            Autenticação em Dois Fatores (2FA · TOTP) <span className="badge">{user.totpEnabled ? "2FA Ativo" : "Desativado"}</span>
          </h4>
          <p className="hint">Compatível com Google Authenticator, Microsoft Authenticator, Authy e 1Password.</p>
          {message && <p role="status">{message}</p>}
          {!user.totpEnabled && !setup && (
            <button className="primary" disabled={starting} onClick={() => void startSetup()}>
              {starting ? "Gerando QR Code..." : "Configurar 2FA Agora"}
            </button>
          )}
          {setup && (
            <div className="totp-setup">
              <img className="qr" src={svgImage(setup.qrSvg)} alt="QR Code" width={180} height={180} data-testid="qr" />
              <ol>
                <li>{" Abra seu aplicativo autenticador (Google / Microsoft / Authy) e escaneie o QR Code ao lado."}</li>
                <li>
                  {" Se preferir digitar manualmente, use esta chave secreta:"} <code className="mono">{setup.secret}</code>{" "}
                  <button className="ghost small" onClick={() => void navigator.clipboard?.writeText(setup.secret).then(copiedSecret, () => {})}>
                    {secretCopied ? "Copiado!" : "Copiar"}
                  </button>
                </li>
                <li>
                  {" Digite o código de 6 dígitos exibido no app:"}
                  <input value={code} required maxLength={8} placeholder="000 000" onChange={(e) => setCode(e.target.value)} aria-label="Código 2FA" />
                </li>
              </ol>
              <div className="buttons">
                <button className="ghost" onClick={() => setSetup(null)}>
                  Cancelar
                </button>
                <button className="primary" disabled={verifying || code.trim() === ""} onClick={() => void verify()}>
                  {verifying ? "Validando..." : "Confirmar e Ativar 2FA"}
                </button>
              </div>
            </div>
          )}
          {backup && (
            <div className="backup-codes">
              <h4>Códigos de Recuperação (uso único · guarde agora!)</h4>
              <ul className="mono">
                {backup.map((c) => (
                  <li key={c}>{c}</li>
                ))}
              </ul>
              <button className="ghost" onClick={() => void navigator.clipboard?.writeText(backup.join("\n")).then(copiedCodes, () => {})}>
                {codesCopied ? "Copiados!" : "Copiar Códigos"}
              </button>
            </div>
          )}
          {user.totpEnabled && (
            <>
              <p>
                {"Códigos de recuperação restantes: "}
                {user.backupCodesRemaining}
              </p>
              <button className="ghost" onClick={() => void startSetup()}>
                Reconfigurar / Novos Códigos
              </button>
              {!forced && !disabling && (
                <button className="ghost" onClick={() => setDisabling(true)}>
                  Desativar 2FA
                </button>
              )}
              {disabling && (
                <div className="portal-form">
                  <label>
                    Senha Atual
                    <input type="password" value={disablePassword} onChange={(e) => setDisablePassword(e.target.value)} />
                  </label>
                  <label>
                    Código 2FA (ou Recuperação)
                    <input value={disableCode} placeholder="000000" onChange={(e) => setDisableCode(e.target.value)} />
                  </label>
                  <div className="buttons">
                    <button className="ghost" onClick={() => setDisabling(false)}>
                      Cancelar
                    </button>
                    <button className="danger" onClick={() => void disable()}>
                      Confirmar Desativação
                    </button>
                  </div>
                </div>
              )}
            </>
          )}
        </section>
        {!mandatory && (
          <>
            <section className="portal-form">
              <h4>Alterar Minha Senha</h4>
              <label>
                Senha Atual
                <input type="password" value={current} onChange={(e) => setCurrent(e.target.value)} />
              </label>
              <label>
                Nova Senha (mín. 6 caracteres)
                <input type="password" value={next} minLength={6} onChange={(e) => setNext(e.target.value)} />
              </label>
              <button className="primary" disabled={changing || next.length < 6 || current === ""} onClick={() => void changePassword()}>
                {changing ? "Atualizando..." : "Atualizar Senha"}
              </button>
            </section>
            <section>
              <h4>Sessões Web Ativas</h4>
              <p>
                {"Você possui "}
                {props.activeSessions}
                {" sessão(ões) autenticada(s) neste momento."}
              </p>
              <button
                className="danger"
                onClick={() => {
                  if (!window.confirm("Encerrar todas as suas sessões web abertas em todos os navegadores/dispositivos?")) return;
                  void api
                    .revokeOwnSessions()
                    .catch(() => {})
                    .finally(() => location.reload());
                }}
              >
                Sair de Todos os Dispositivos
              </button>
            </section>
          </>
        )}
      </div>
    </div>
  );
}
