// The confirmation dialog of the frame: closing the window, quitting, a new
// control code and forgetting paired devices.

import { useEffect, useRef } from "react";
import { useTranslate } from "../lib/i18n";
import type { Platform } from "../lib/console/platform";
import type { Connector } from "./connect";
import { useStore } from "./hooks";
import { runHostAction } from "./Settings";
import type { AppStore, ConfirmRequest } from "./store";

/** What confirming a request does. */
export async function confirmAction(req: ConfirmRequest, platform: Platform, connector: Pick<Connector, "flushSaves">): Promise<void> {
  switch (req.kind) {
    case "newCode":
      runHostAction(platform, { cmd: "newCode" });
      return;
    case "forgetPaired":
      runHostAction(platform, { cmd: "forgetPaired" });
      return;
    case "quit":
      await connector.flushSaves();
      runHostAction(platform, { cmd: "quit" });
      return;
    case "close":
      await connector.flushSaves();
      if (platform.kind === "desktop") await platform.frame.destroy().catch(() => {});
      else window.close();
      return;
  }
}

/**
 * The window's close request: with tabs open it asks first and refuses; with a device save under way
 * it waits for it (at most 1.5 s), destroys the window itself and refuses; else it allows.
 */
export async function requestWindowClose(store: AppStore, connector: Pick<Connector, "flushSaves" | "saving">, destroy: () => Promise<unknown>): Promise<boolean> {
  const open = store.get().sessions.filter((s) => s.state !== "closed").length;
  if (open > 0) {
    store.setConfirm({ kind: "close", sessions: open });
    return false;
  }
  if (!connector.saving) return true;
  await connector.flushSaves();
  await destroy().catch(() => {});
  return false;
}

export function ConfirmDialog({ store, platform, connector }: { store: AppStore; platform: Platform; connector: Connector }) {
  const t = useTranslate();
  const req = useStore(store).confirm;
  const cancelRef = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (!req) return;
    cancelRef.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      store.setConfirm(null);
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [req, store]);
  if (!req) return null;
  const n = req.kind === "close" ? req.sessions : req.kind === "forgetPaired" ? req.n : 0;
  const danger = req.kind !== "newCode";
  return (
    <div className="backdrop" onMouseDown={(e) => e.target === e.currentTarget && store.setConfirm(null)}>
      <div className="dialog" role="dialog" aria-modal="true" aria-labelledby="confirm-title" data-testid="confirm">
        <div className={`dialog-icon ${danger ? "danger" : ""}`} aria-hidden="true">
          !
        </div>
        <h3 id="confirm-title">{t(`confirm.${req.kind}.title`)}</h3>
        <p>{t(`confirm.${req.kind}.body`, { n })}</p>
        <div className="buttons">
          <button ref={cancelRef} className="ghost" onClick={() => store.setConfirm(null)}>
            {t("confirm.cancel")}
          </button>
          <button
            className={danger ? "danger" : "primary"}
            onClick={() => {
              store.setConfirm(null);
              void confirmAction(req, platform, connector);
            }}
          >
            {t(`confirm.${req.kind}.ok`)}
          </button>
        </div>
      </div>
    </div>
  );
}
