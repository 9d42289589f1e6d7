// The terminal tab's module, loaded on first use.
import type { SessionPlatform, Device } from "../session/desktop-session";
import { TerminalSession } from "./session";
import { XtermWidget } from "./xterm-widget";

export { FONT_SIZES, TerminalSession, termErrorText } from "./session";
export { XtermWidget } from "./xterm-widget";

export function createTerminalSession(
  platform: SessionPlatform & { localClipboardText?(): Promise<string> },
  code: string,
  device: Device | null,
  pairing: string | null,
): TerminalSession {
  const widget = new XtermWidget();
  const session = new TerminalSession(platform, code, device, pairing, widget);
  widget.pasteFromPlatform = () => {
    platform
      .localClipboardText?.()
      .then((text) => session.paste(text))
      .catch(() => {});
  };
  return session;
}
