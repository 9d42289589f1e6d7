import { createRoot } from "react-dom/client";
import { App } from "./app/App";
import { Connector } from "./app/connect";
import { AppStore } from "./app/store";
import { createPlatform } from "./lib/console/platform";
import { applyTheme } from "./lib/theme";
import { GamepadHub } from "./lib/gamepad/hub";
import "./app/styles.css";

applyTheme();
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

createRoot(document.getElementById("root")!).render(<App store={store} platform={platform} connector={connector} />);
