import { describe, expect, it } from "vitest";
import { consoleUrlForPage } from "./platform";

describe("web mode console address", () => {
  it.each([
    ["https://central.example.com/console/?crm=12#top", "wss://central.example.com/console/ws"],
    ["http://10.0.0.5:8080/", "ws://10.0.0.5:8080/ws"],
    ["https://central.example.com/console/index.html?q=1", "wss://central.example.com/console/ws"],
  ])("%s gives %s", (page, url) => {
    expect(consoleUrlForPage(page)).toBe(url);
  });
});
