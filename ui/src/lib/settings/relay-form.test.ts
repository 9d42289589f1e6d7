import { describe, expect, it } from "vitest";
import { WEBPKI, canSave, normalizeFingerprint, offerRemembered, validAddress } from "./relay-form";

const HEX = "ab".repeat(32);

describe("relay address", () => {
  it.each([
    ["relay.example.com:4433", true],
    ["  relay.example.com:4433 ", true],
    ["[::1]:4433", true],
    ["::1:4433", false],
    [":4433", false],
    ["relay:0", false],
    ["relay:65536", false],
    ["relay:44a3", false],
    ["relay", false],
    ["re lay:4433", false],
    ["relay\u0085:4433", false],
    ["[::1:4433", false],
  ])("%j is valid: %s", (text, ok) => {
    expect(validAddress(text)).toBe(ok);
  });
});

describe("certificate fingerprint", () => {
  it.each([
    [HEX.toUpperCase().match(/../g)!.join(":"), HEX],
    [`  ${HEX.slice(0, 32)} ${HEX.slice(32)} `, HEX],
    ["", ""],
    ["ab".repeat(31) + "a", null],
    [HEX.slice(0, 63) + "g", null],
    ["webpki", WEBPKI],
    [" WebPKI ", WEBPKI],
  ])("%j becomes %j", (text, out) => {
    expect(normalizeFingerprint(text)).toBe(out);
  });

  it("allows saving only a valid change", () => {
    const saved = { server: "relay.example.com:4433", fingerprint: WEBPKI };
    expect(canSave(saved, "relay.example.com:4433", "webpki")).toBe(false);
    expect(canSave(saved, "relay.example.com:4433 ", "WEBPKI")).toBe(false);
    expect(canSave(saved, "relay.example.com:4433", HEX)).toBe(true);
    expect(canSave(saved, "relay.example.com:4433", "")).toBe(true);
    expect(canSave(saved, "other:4433", "webpki")).toBe(true);
    expect(canSave(saved, "other", "webpki")).toBe(false);
    expect(canSave({ server: "a:1", fingerprint: HEX }, "a:1", HEX.toUpperCase())).toBe(false);
  });

  it("offers the remembered certificate only for the saved server without a typed pin", () => {
    const cfg = { server: "a:1", fingerprint: "", remembered: HEX, defaultServer: "d:1", defaultFingerprint: WEBPKI };
    expect(offerRemembered(cfg, "a:1", "")).toBe(true);
    expect(offerRemembered(cfg, "a:1", "zz")).toBe(true);
    expect(offerRemembered(cfg, "a:1", HEX)).toBe(false);
    expect(offerRemembered(cfg, "b:1", "")).toBe(false);
    expect(offerRemembered({ ...cfg, remembered: null }, "a:1", "")).toBe(false);
  });
});
