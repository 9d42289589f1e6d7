import { useSyncExternalStore } from "react";
import type { Session } from "./store";
import type { AppState, AppStore } from "./store";

export function useStore(store: AppStore): AppState {
  return useSyncExternalStore(store.subscribe, store.get, store.get);
}

/** Redraws when the session reports a change. */
export function useSession(session: Session): number {
  return useSyncExternalStore(
    (l) => session.subscribe(l),
    () => session.version,
    () => session.version,
  );
}
