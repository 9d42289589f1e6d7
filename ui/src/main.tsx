import { createRoot } from "react-dom/client";
import { App } from "./app/App";
import { Connector } from "./app/connect";
import { AppStore } from "./app/store";
import { createPlatform } from "./lib/console/platform";
import { applyTheme } from "./lib/theme";
import "./app/styles.css";

applyTheme();
const platform = createPlatform();
const store = new AppStore();
const connector = new Connector(store, platform);

createRoot(document.getElementById("root")!).render(<App store={store} platform={platform} connector={connector} />);
