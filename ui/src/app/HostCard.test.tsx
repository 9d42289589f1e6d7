import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import type { HostState, Platform } from "../lib/console/platform";
import { HostCard } from "./Home";
import { AppStore } from "./store";

function card(host: HostState): string {
  const store = new AppStore();
  store.setHost(host);
  return renderToStaticMarkup(<HostCard store={store} platform={{ kind: "desktop" } as Platform} />);
}

const running: HostState = { available: true, runtime: "running", server: { state: "connected" }, code: "123456", controllers: [], pairing: "654321" };

describe("the host card", () => {
  it("lists controllers with their kind of session, address and safety code", () => {
    const html = card({
      ...running,
      controllers: [
        { id: 9, name: "ana", ip: "10.0.0.8", safety: "112233", terminal: true, application: false, viewOnly: false },
        { id: 10, name: null, ip: "::1", safety: null, terminal: false, application: true, viewOnly: true },
      ],
    });
    expect(html).toContain("2 devices are controlling this computer");
    expect(html.match(/data-testid="controller"/g)?.length).toBe(2);
    expect(html).toContain(">Terminal<");
    expect(html).toMatch(/10\.0\.0\.8<span title="[^"]*"> · Safety code 112233/);
    expect(html).toContain("Unknown device");
    expect(html).toContain("Remote app");
    expect(html).toContain("View only");
    expect(html).not.toContain("Only share these codes");
  });

  it.each<[string, HostState, string[], string[]]>([
    ["a stopped service", { ...running, runtime: "stopped" }, ["The host service isn&#x27;t running", "Start the service"], ["123 456"]],
    ["a host for another user", { ...running, runtime: "elsewhere" }, ["The host runs for the other user at the screen"], ["123 456"]],
    [
      "missing Mac permissions",
      { ...running, permissions: { screen: false, input: true } },
      ["Allow these two permissions", "Screen &amp; System Audio Recording", "123 456"],
      ["Accessibility:"],
    ],
    ["Windows To Go", { ...running, windowsToGo: true }, ["Windows To Go"], []],
    ["locked pairing", { ...running, pairingLocked: true }, ["Pairing is paused after too many wrong pairing codes"], ["••• •••"]],
    ["a code with leading zeros", { ...running, code: "000007" }, ["000 007"], []],
    ["a code that is not six digits", { ...running, code: "12345" }, ["––– –––"], ["12 345"]],
    ["no code while the relay is down", { ...running, code: null, server: { state: "disconnected", reason: { kind: "serverLost", detail: "timeout" } } }, ["––– –––", "Lost connection to the server: timeout"], []],
  ])("with %s", (_name, host, present, absent) => {
    const html = card(host);
    for (const text of present) expect(html).toContain(text);
    for (const text of absent) expect(html).not.toContain(text);
  });
});
