import { createRoot } from "react-dom/client";
import { App } from "./app/App";
import { Connector } from "./app/connect";
import { AppStore } from "./app/store";
import { AdminPortal } from "./app/portal/AdminPortal";
import { WebNotice } from "./app/portal/WebNotice";
import { createPlatform, type ShellBridge } from "./lib/console/platform";
import { applyTheme } from "./lib/theme";
import { GamepadHub } from "./lib/gamepad/hub";
import "./app/styles.css";

applyTheme();
const root = createRoot(document.getElementById("root")!);
const desktop = Boolean((globalThis as { __CORVANE_SHELL__?: ShellBridge }).__CORVANE_SHELL__);
if (desktop) {
  const mac = navigator.platform.includes("Mac");
  document.documentElement.classList.add(mac ? "os-mac" : navigator.platform.includes("Win") ? "os-win" : "os-linux");
} else document.documentElement.classList.add("os-web");

if (!desktop && !window.isSecureContext) root.render(<WebNotice kind="insecure" />);
else if (!desktop && (!("VideoDecoder" in window) || !("OffscreenCanvas" in window))) root.render(<WebNotice kind="unsupported" />);
else start();

function start(): void {
  const platform = createPlatform();
  const store = new AppStore();
  const gamepads = new GamepadHub({
    getGamepads: () => navigator.getGamepads?.() ?? [],
    hidden: () => document.hidden,
    now: () => performance.now(),
  });
  window.addEventListener("gamepadconnected", () => gamepads.scan());
  window.addEventListener("gamepaddisconnected", () => gamepads.scan());
  const connector = new Connector(store, platform, gamepads);
  const app = <App store={store} platform={platform} connector={connector} />;
  root.render(
    platform.kind === "web" ? (
      <AdminPortal store={store} connector={connector}>
        {app}
      </AdminPortal>
    ) : (
      app
    ),
  );
}
