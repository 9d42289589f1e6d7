// The relay editor's rules: which addresses and certificate fingerprints are
// valid, how a fingerprint is normalised, and when a form may be saved.

/** Certificates checked against the web PKI roots instead of a pinned fingerprint. */
export const WEBPKI = "webpki";

export type ServerConfig = {
  server: string;
  fingerprint: string;
  remembered: string | null;
  defaultServer: string;
  defaultFingerprint: string;
};

const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;

/** "host:port" with a port of 1 to 65535; an IPv6 host in brackets; no white space or control characters. */
export function validAddress(text: string): boolean {
  const t = text.trim();
  const colon = t.lastIndexOf(":");
  if (colon <= 0) return false;
  const host = t.slice(0, colon);
  const port = t.slice(colon + 1);
  if (!/^[0-9]+$/.test(port)) return false;
  const n = Number(port);
  if (n < 1 || n > 65535) return false;
  if (/\s/.test(host) || CONTROL.test(host)) return false;
  const open = host.startsWith("[");
  const close = host.endsWith("]");
  if (open !== close) return false;
  if (!open && host.includes(":")) return false;
  return !open || host.length > 2;
}

/**
 * The fingerprint as it is saved: 64 lower-case hex digits, "" for no pinning, or "webpki";
 * null when the text is none of these.
 */
export function normalizeFingerprint(text: string): string | null {
  const t = text.trim();
  if (t.toLowerCase() === WEBPKI) return WEBPKI;
  if (/[^0-9a-fA-F:\s]/.test(t)) return null;
  const hex = t.replace(/[:\s]/g, "").toLowerCase();
  return hex.length === 0 || hex.length === 64 ? hex : null;
}

/** Whether the form differs from what is saved and is valid, so that it may be saved. */
export function canSave(saved: Pick<ServerConfig, "server" | "fingerprint">, address: string, fingerprint: string): boolean {
  const fp = normalizeFingerprint(fingerprint);
  if (!validAddress(address) || fp === null) return false;
  return address.trim() !== saved.server || fp !== (normalizeFingerprint(saved.fingerprint) ?? saved.fingerprint);
}

/** The remembered certificate is offered when no valid pin is typed for the saved server. */
export function offerRemembered(cfg: ServerConfig, address: string, fingerprint: string): boolean {
  const fp = normalizeFingerprint(fingerprint);
  return (fp === null || fp === "") && address.trim() === cfg.server && cfg.remembered !== null && cfg.remembered !== "";
}
