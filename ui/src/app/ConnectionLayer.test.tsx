import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import type { Session } from "./store";
import { ConnectionLayer } from "./SessionView";

function layer(fields: Partial<Session>): string {
  const session = { state: "closed", closedReason: null, retries: 0, ...fields } as Session;
  return renderToStaticMarkup(<ConnectionLayer session={session} close={() => {}} />);
}

describe("the connection layer", () => {
  it.each<[string, Partial<Session>, string[], string[]]>([
    ["a host asking for pairing", { closedReason: { kind: "pairingRequired" } }, ["Pairing code", "000 000", "Pair and reconnect", "Close"], ["Reconnect<"]],
    ["a loss without retries", { closedReason: { kind: "kicked" } }, ["Connection lost", "The remote user disconnected you", "Reconnect<", "Close"], ["000 000"]],
    ["failed retries", { closedReason: null, retries: 3 }, ["Couldn&#x27;t reconnect", "The connection has ended"], ["Connection lost"]],
    ["a retry on its way", { state: "reconnecting", closedReason: { kind: "serverLost", detail: "timeout" }, retries: 2 }, ["Reconnecting", "Lost connection to the server: timeout", "Attempt 2"], ["Reconnect<"]],
    ["waiting for the host", { state: "waiting", closedReason: { kind: "serverLost" } }, ["Waiting"], ["Lost connection"]],
  ])("for %s", (_name, fields, present, absent) => {
    const html = layer(fields);
    for (const text of present) expect(html).toContain(text);
    for (const text of absent) expect(html).not.toContain(text);
  });
});
