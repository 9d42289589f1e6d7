import { describe, expect, it } from "vitest";
import { gamepadStateText, noticeText, problemText } from "./texts";

describe("session texts", () => {
  it.each([
    ["failed", null, undefined, "The remote computer couldn't plug in a virtual gamepad (—). It tries again when you use the gamepad"],
    ["noDriver", "linux", undefined, "The remote computer has neither uinput nor vhci-hcd: run sudo modprobe uinput there"],
    ["unsupported", "mac", undefined, "The remote is a Mac: macOS doesn't allow virtual gamepads"],
  ])("gamepad state %s from a %s host", (state, platform, detail, want) => {
    expect(gamepadStateText(state, platform, detail)).toBe(want);
  });

  it("words notices with their own fields and nested texts", () => {
    expect(noticeText({ kind: "fileError", name: "a.txt", error: "changed" }, "windows")).toBe(
      "Couldn't transfer “a.txt”: it changed after it was copied, copy it again",
    );
    expect(noticeText({ kind: "missingPermissions", screen: true, input: true }, "linux")).toBe(
      "Waiting for someone at the remote computer to select a screen and allow sharing in the system dialog",
    );
    expect(noticeText({ kind: "captureFailed", detail: "DXGI lost" }, "windows")).toBe(
      "Screen capture failed on the remote computer, retrying: DXGI lost",
    );
  });

  it("words problems from their kind and fields", () => {
    expect(problemText({ kind: "serverLost", detail: "timeout" })).toBe("Lost connection to the server: timeout");
    expect(problemText({ kind: "incompatible", server: 5, client: 4 })).toBe("Incompatible with the server: the server is newer, please update Corvane");
  });
});
