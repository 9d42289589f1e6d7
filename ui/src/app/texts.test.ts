import { describe, expect, it } from "vitest";
import type { DesktopSession } from "../lib/session/desktop-session";
import { gamepadStateText, micLine, noticeText, problemText, remoteFileNames, soundLine, syncLine } from "./texts";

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
      "Couldn't transfer “\u2068a.txt\u2069”: it changed after it was copied, copy it again",
    );
    expect(noticeText({ kind: "missingPermissions", screen: true, input: true }, "linux")).toBe(
      "Waiting for someone at the remote computer to select a screen and allow sharing in the system dialog",
    );
    expect(noticeText({ kind: "captureFailed", detail: "DXGI lost" }, "windows")).toBe(
      "Screen capture failed on the remote computer, retrying: \u2068DXGI lost\u2069",
    );
  });

  it("keeps the host's texts in notices in their own direction", () => {
    // A right-to-left override from the host can't turn the page's words around it.
    const hostile = "\u202Eno device";
    for (const text of [
      noticeText({ kind: "audioFailed", detail: hostile }, "windows"),
      noticeText({ kind: "captureFailed", detail: hostile }, "windows"),
      noticeText({ kind: "fileError", name: hostile, error: "changed" }, "windows"),
      noticeText({ kind: "gamepadUnavailable", state: "failed", detail: hostile }, "windows"),
      soundLine({ audioEnabled: true, notice: { kind: "audioFailed", detail: hostile }, audioStats: null } as unknown as DesktopSession),
      micLine({ micError: null, micState: "failed", micDetail: hostile, micCapturing: false, hostPlatform: "windows" } as unknown as DesktopSession),
    ]) {
      expect(text).toContain("\u2068\u202Eno device\u2069");
      expect(text.replace("\u2068\u202Eno device\u2069", "")).not.toMatch(/[\u202A-\u202E\u2066-\u2069]/);
    }
  });

  it("words problems from their kind and fields", () => {
    expect(problemText({ kind: "serverLost", detail: "timeout" })).toBe("Lost connection to the server: timeout");
    expect(problemText({ kind: "incompatible", server: 5, client: 4 })).toBe("Incompatible with the server: the server is newer, please update Corvane");
  });

  it.each<[string, Partial<DesktopSession>, string]>([
    ["sound off", { audioEnabled: false, notice: { kind: "audioFailed", detail: "x" } }, "Muted. The remote computer stopped capturing sound"],
    ["a sound error", { audioEnabled: true, notice: { kind: "audioFailed", detail: "no device" }, audioStats: null }, "The remote computer can't capture sound, retrying: \u2068no device\u2069"],
    ["figures", { audioEnabled: true, notice: null, audioStats: { bufferedMs: 50, targetMs: 42.6, extraMs: 0, underruns: 0, skips: 0 } }, "Jitter buffer 43 ms"],
    ["no figures yet", { audioEnabled: true, notice: null, audioStats: null }, "Remote sound"],
  ])("the sound line with %s", (_name, s, want) => {
    expect(soundLine(s as DesktopSession)).toBe(want);
  });

  it.each<[string, Partial<DesktopSession>, string]>([
    ["no sound", { audioEnabled: false, avSync: true, sync: { skewMs: 40, videoDelayMs: 0, extraMs: 0 } }, "Turn on sound to sync the video with it"],
    ["no skew yet", { audioEnabled: true, avSync: false, sync: { skewMs: null, videoDelayMs: 0, extraMs: 0 } }, "Measuring starts once the remote computer plays sound"],
    ["late sound, sync off", { audioEnabled: true, avSync: false, sync: { skewMs: 0, videoDelayMs: 0, extraMs: 0 } }, "Not synced: sound is ~0 ms behind the video"],
    ["late video, sync off", { audioEnabled: true, avSync: false, sync: { skewMs: -37.4, videoDelayMs: 0, extraMs: 0 } }, "Not synced: video is ~37 ms behind the sound"],
    ["sound held back", { audioEnabled: true, avSync: true, sync: { skewMs: -80, videoDelayMs: 3, extraMs: 85 } }, "Synced: sound held back 85 ms (video was 80 ms behind)"],
    ["video held back", { audioEnabled: true, avSync: true, sync: { skewMs: 61.6, videoDelayMs: 59.5, extraMs: 0 } }, "Synced: video held back 60 ms (sound was 62 ms behind)"],
  ])("the sync line with %s", (_name, s, want) => {
    expect(syncLine(s as DesktopSession)).toBe(want);
  });

  it.each<[string, Partial<DesktopSession>, string]>([
    ["a local error first", { micError: "denied", micState: "busy" }, "Microphone access isn't allowed: allow it in your browser's site settings or your system's privacy settings"],
    ["the host failing without detail", { micState: "failed", micDetail: null }, "The remote computer can’t open Corvane Microphone and is retrying (—)"],
    ["capturing", { micState: "ready", micCapturing: true }, "Sending. Choose Corvane Microphone as the input in the remote app."],
    ["a Mac host", { micState: "ready", micCapturing: true, hostPlatform: "mac" }, "Sending. Choose Corvane Microphone as the input in the remote app. macOS may ask you to allow the app using this device to record system audio."],
  ])("the microphone line with %s", (_name, s, want) => {
    expect(micLine({ micError: null, micDetail: null, micCapturing: false, hostPlatform: "windows", ...s } as DesktopSession)).toBe(want);
  });

  it("names the host's files by their first path element, three at most", () => {
    const item = (...path: string[]) => ({ path });
    expect(remoteFileNames([item("photos", "a.jpg"), item("b.txt")])).toBe("photos、b.txt");
    expect(remoteFileNames([item("a"), item("b"), item("c"), item("d")])).toBe("a、b、c…");
  });
});
