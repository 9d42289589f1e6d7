// Problems, notices and session states in the user's language.

import { translate } from "../lib/i18n";
import type { Problem } from "../lib/console/protocol";
import type { DesktopSession, Notice } from "../lib/session/desktop-session";
import type { Session } from "./store";
import { toProblem } from "../lib/quality";
import { isolated, shownName, spacedCode } from "../lib/devices";
import type { Device } from "../lib/session/desktop-session";

export { spacedCode };

/** A session's name in tabs, bars and tiles: the saved alias, else the host's name, else the spaced code; as shown (`shownName`). */
export function tabName(devices: readonly Device[], s: Pick<Session, "code" | "hostName">): string {
  const alias = devices.find((d) => d.code === s.code)?.alias?.trim();
  return shownName(alias || s.hostName?.trim() || spacedCode(s.code));
}

export function problemText(p: Problem): string {
  const { kind, ...rest } = p;
  return translate(`problem.${kind}`, rest);
}

export function updateProblemText(p: Problem): string {
  const { kind, ...rest } = p;
  return translate(`update.problem.${kind}`, rest);
}

export function errorText(e: unknown): string {
  return problemText(toProblem(e));
}

export function gamepadStateText(state: string, hostPlatform: string | null, detail?: string | null): string {
  switch (state) {
    case "ready":
      return translate("gamepad.ready");
    case "noDriver":
      return translate(hostPlatform === "linux" ? "gamepad.noDriverLinux" : "gamepad.noDriverWindows");
    case "noPermission":
      return translate("gamepad.noPermission");
    case "failed":
      return translate("gamepad.failed", { detail: detail ? isolated(detail) : "—" });
    case "unsupported":
      return translate(hostPlatform === "mac" ? "gamepad.unsupportedMac" : "gamepad.unsupported");
    default:
      return state;
  }
}

export function noticeText(n: Notice, hostPlatform: string | null): string {
  const { kind, ...rest } = n;
  if (kind === "missingPermissions" && hostPlatform === "linux") {
    return translate(n.screen ? "notice.waylandWaiting" : "notice.waylandInput");
  }
  if (kind === "fileError") return translate("notice.fileError", { name: isolated(String(n.name)), reason: translate(`fileError.${n.error}`) });
  if (kind === "gamepadUnavailable") {
    return translate("notice.gamepadUnavailable", {
      reason: gamepadStateText(String(n.state), (n.platform as string) ?? hostPlatform, n.detail as string),
    });
  }
  // The host's texts (a failure's detail) stay in their own direction.
  const fields = Object.fromEntries(Object.entries(rest).map(([k, v]) => [k, typeof v === "string" ? isolated(v) : v]));
  return translate(`notice.${kind}`, fields);
}

export function sessionStatusText(s: Session): string {
  switch (s.state) {
    case "live": {
      const rttMs = s.mode === "terminal" ? s.rttMs : s.stats.rttMs;
      const rtt = rttMs === null ? "—" : String(Math.round(rttMs));
      if (s.mode === "terminal") return `${translate("terminal.label")} · ${rtt} ms`;
      return `${Math.round(s.stats.fps)} fps · ${rtt} ms`;
    }
    case "reconnecting":
      return translate("common.reconnecting");
    case "waiting":
      return translate("common.waiting");
    case "connecting":
      return translate("common.connecting");
    case "closed":
      return s.closedReason ? problemText(s.closedReason) : translate("common.disconnected");
  }
}

/** The sound menu's line under "Play sound". */
export function soundLine(s: Pick<DesktopSession, "audioEnabled" | "notice" | "audioStats">): string {
  if (!s.audioEnabled) return translate("audio.muted");
  if (s.notice?.kind === "audioFailed") return translate("notice.audioFailed", { detail: s.notice.detail ? isolated(String(s.notice.detail)) : "—" });
  if (s.audioStats) return translate("audio.jitter", { ms: Math.round(s.audioStats.targetMs) });
  return translate("audio.remote");
}

/** The sound menu's line under the A/V sync switch: how far apart sound and video are, and what sync does about it. */
export function syncLine(s: Pick<DesktopSession, "audioEnabled" | "avSync" | "sync">): string {
  if (!s.audioEnabled) return translate("sync.needSound");
  const skew = s.sync?.skewMs ?? null;
  if (skew === null || !s.sync) return translate("sync.waiting");
  const audioLate = skew >= 0;
  const ms = Math.round(audioLate ? skew : -skew);
  if (!s.avSync) return translate(audioLate ? "sync.audioLate" : "sync.videoLate", { ms });
  const before = translate(audioLate ? "sync.wasAudioLate" : "sync.wasVideoLate", { ms });
  if (s.sync.extraMs > 0) return translate("sync.audioDelayed", { ms: Math.round(s.sync.extraMs), before });
  return translate("sync.videoDelayed", { ms: Math.round(s.sync.videoDelayMs), before });
}

/** The virtual microphone's name on the host. */
export const MIC_DEVICE = "Corvane Microphone";

const MIC_STATES: Record<string, string> = {
  noDriver: "mic.noDriver",
  preparing: "mic.preparing",
  noDevice: "mic.noDevice",
  steamMissing: "mic.steamMissing",
  setupFailed: "mic.setupFailed",
  busy: "mic.busy",
  failed: "mic.failed",
};

/** The microphone menu's line: this computer's capture error, else the host's side of it. */
export function micLine(s: Pick<DesktopSession, "micError" | "micState" | "micDetail" | "micCapturing" | "hostPlatform">): string {
  if (s.micError) return translate(`mic.local.${s.micError}`);
  const params = { device: MIC_DEVICE, detail: s.micDetail ? isolated(s.micDetail) : "—" };
  const key = (s.micState && MIC_STATES[s.micState]) ?? (s.micCapturing ? "mic.live" : "mic.ready");
  const line = translate(key, params);
  return s.hostPlatform === "mac" ? `${line} ${translate("mic.macPermission")}` : line;
}

/** Problems after which the host wants a pairing code before it lets this computer in again. */
const PAIRING_KINDS = new Set(["pairingRequired", "pairingFailed", "pairingUnavailable", "hostKeyChanged"]);

export function asksPairing(p: Problem): boolean {
  return PAIRING_KINDS.has(p.kind);
}

/** The host's offered files as the bar names them: the first path element of the first three, then "…" when there are more. */
export function remoteFileNames(items: ReadonlyArray<{ path: readonly string[] }>): string {
  const names = items.slice(0, 3).map((i) => i.path[0] ?? "").join("、");
  return items.length > 3 ? `${names}…` : names;
}
