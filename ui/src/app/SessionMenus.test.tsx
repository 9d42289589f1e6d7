import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import type { DesktopSession } from "../lib/session/desktop-session";
import { GamepadMenu, MicMenu, SoundMenu } from "./SessionMenus";

const session = (fields: Partial<DesktopSession>) => fields as DesktopSession;

describe("session menus", () => {
  it("lists this computer's pads by slot, marking those that can't rumble", () => {
    const html = renderToStaticMarkup(
      <GamepadMenu
        session={session({
          gamepadEnabled: true,
          gamepadState: "ready",
          hostPlatform: "windows",
          gamepadDetail: null,
          pads: [
            { pad: 0, name: "Pad A", rumble: true },
            { pad: 2, name: "Pad <B>", rumble: false },
          ],
        })}
      />,
    );
    expect(html).toContain("Send my gamepads");
    expect(html).toContain("Gamepads on this computer");
    expect(html).toContain("1. Pad A<");
    expect(html).toContain("3. Pad &lt;B&gt;");
    expect(html.match(/no vibration/g)?.length).toBe(1);
  });

  it("disables the sync switch while the sound is off", () => {
    const html = renderToStaticMarkup(<SoundMenu session={session({ audioEnabled: false, avSync: true, notice: null, audioStats: null, sync: null })} />);
    expect(html).toMatch(/data-testid="sound-switch"/);
    expect(html).toMatch(/<input[^>]*disabled=""[^>]*data-testid="sync-switch"/);
    expect(html).toContain("Turn on sound to sync the video with it");
    const on = renderToStaticMarkup(<SoundMenu session={session({ audioEnabled: true, avSync: false, notice: null, audioStats: null, sync: null })} />);
    expect(on).not.toMatch(/<input[^>]*disabled=""[^>]*data-testid="sync-switch"/);
  });

  it("shows the microphone switch as the wish, with the host's side in its line", () => {
    const html = renderToStaticMarkup(
      <MicMenu session={session({ micEnabled: true, micError: null, micState: "busy", micDetail: null, micCapturing: false, hostPlatform: "linux" })} />,
    );
    expect(html).toMatch(/<input[^>]*data-testid="mic-switch"[^>]*checked=""/);
    expect(html).toContain("Another controller is using the remote microphone");
  });
});
