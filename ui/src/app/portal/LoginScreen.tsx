// Sign-in of the portal: user name and password, then a second factor when the account has one.

import { useState } from "react";
import { failureText, type PortalApi } from "../../lib/portal/api";
import type { PortalUser } from "../../lib/portal/model";

export function LoginScreen({ api, onSignedIn }: { api: PortalApi; onSignedIn(user: PortalUser): void }) {
  const [username, setUsername] = useState("admin");
  const [password, setPassword] = useState("");
  const [challenge, setChallenge] = useState<{ token: string; name: string } | null>(null);
  const [code, setCode] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const signIn = async () => {
    if (username.trim() === "" || password === "") {
      setError("Informe usuário e senha para entrar.");
      return;
    }
    setBusy(true);
    setError(null);
    try {
      const r = await api.login(username.trim(), password);
      if (r.requires2fa && r.challengeToken) setChallenge({ token: r.challengeToken, name: r.displayName || r.username || username.trim() });
      else if (r.authenticated && r.user) onSignedIn(r.user);
      else setError("Não foi possível concluir a autenticação.");
    } catch (e) {
      setError(failureText(e, "Falha ao autenticar."));
    } finally {
      setBusy(false);
    }
  };

  const verify = async () => {
    if (!challenge) return;
    if (code.trim() === "") {
      setError("Digite o código de 6 dígitos do aplicativo autenticador ou um código de recuperação.");
      return;
    }
    setBusy(true);
    setError(null);
    try {
      const r = await api.login2fa(challenge.token, code.trim());
      if (r.authenticated && r.user) onSignedIn(r.user);
      else setError("Código 2FA inválido.");
    } catch (e) {
      setError(failureText(e, "Falha ao validar código 2FA."));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="portal-login" data-testid="portal-login">
      <form
        className="portal-card"
        onSubmit={(e) => {
          e.preventDefault();
          void (challenge ? verify() : signIn());
        }}
      >
        <img className="logo" src="./vantorel-icon.png" alt="Vantorel" width={56} height={56} draggable={false} />
        <h1>Vantorel Central</h1>
        <p className="hint">Painel de Acesso Remoto Profissional</p>
        {!challenge ? (
          <>
            <label>
              Usuário
              <input value={username} placeholder="admin ou seu usuário pessoal" autoComplete="username" onChange={(e) => setUsername(e.target.value)} />
            </label>
            <label>
              Senha
              <input type="password" value={password} placeholder="Digite sua senha" autoComplete="current-password" onChange={(e) => setPassword(e.target.value)} />
            </label>
            <button className="primary" type="submit" disabled={busy}>
              {busy ? "Autenticando..." : "Entrar no Vantorel Central"}
            </button>
          </>
        ) : (
          <>
            <p className="portal-note">Verificação em 2 Fatores (2FA)</p>
            <p>
              {"Olá, " +
                challenge.name +
                ". Digite o código de 6 dígitos do seu aplicativo autenticador (Google Authenticator, Microsoft Authenticator ou Authy) ou um código de recuperação."}
            </p>
            <label>
              Código 2FA ou Código de Recuperação
              <input value={code} placeholder="000 000 ou XXXX-XXXX" autoComplete="one-time-code" autoFocus onChange={(e) => setCode(e.target.value)} />
            </label>
            <button className="primary" type="submit" disabled={busy}>
              {busy ? "Verificando..." : "Verificar e Entrar"}
            </button>
            <button
              type="button"
              className="ghost"
              onClick={() => {
                setChallenge(null);
                setCode("");
                setError(null);
              }}
            >
              Voltar para Usuário e Senha
            </button>
          </>
        )}
        {error && (
          <p className="error" role="alert">
            {error}
          </p>
        )}
        <p className="hint small">Criptografia E2E + 2FA TOTP (RFC 6238) · QUIC UDP 4433 + Fallback WSS 443</p>
      </form>
    </div>
  );
}
