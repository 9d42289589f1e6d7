// Problems, notices and session states in the user's language.

import { translate } from "../lib/i18n";
import type { Problem } from "../lib/console/protocol";
import type { Notice } from "../lib/session/desktop-session";
import type { Session } from "./store";
import { toProblem } from "../lib/quality";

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
      return translate("gamepad.failed", { detail: detail || "—" });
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
  if (kind === "fileError") return translate("notice.fileError", { name: n.name, reason: translate(`fileError.${n.error}`) });
  if (kind === "gamepadUnavailable") {
    return translate("notice.gamepadUnavailable", {
      reason: gamepadStateText(String(n.state), (n.platform as string) ?? hostPlatform, n.detail as string),
    });
  }
  return translate(`notice.${kind}`, rest);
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
