// The program as a person uses it, on this machine (scripts/run): the test
// relay, the demo's host showing a virtual X display (Xvfb) with a terminal
// window on it, into which it injects what the controller types and clicks
// (CORVANE_RUN_SYNTHETIC=1: the synthetic display world instead), and `corvane`
// installed per user in a sandbox of its own, showing its main window in
// Chromium on this desktop ($DISPLAY). Connect to the demo's host from that
// window with the codes printed here. Ctrl-C quits the program and stops
// everything. Usage:
//   node ui/tools/run-local.mjs <corvane> <corvane-test-relay> <corvane-demo> <dist folder>
import { existsSync } from "node:fs";
import { homedir } from "node:os";
import { join } from "node:path";
import { exited, LocalRoad } from "./local-road.mjs";

const [program, relayBinary, demoBinary, dist] = process.argv.slice(2);
if (!program || !relayBinary || !demoBinary || !dist) {
  console.error("usage: node ui/tools/run-local.mjs <corvane> <corvane-test-relay> <corvane-demo> <dist folder>");
  process.exit(2);
}
const display = process.env.DISPLAY;
if (!display) {
  console.error("run: can't show the program's window: $DISPLAY isn't set (run this in a desktop session, or try it on a virtual display: xvfb-run -a scripts/run)");
  process.exit(1);
}

const road = new LocalRoad({ sanitizerEnv: false });
road.env.CORVANE_LOG = process.env.CORVANE_LOG ?? "warn";
// The sandbox has a home of its own: the X server's cookie stays where it is.
const xauthority = process.env.XAUTHORITY ?? join(homedir(), ".Xauthority");
if (existsSync(xauthority)) road.env.XAUTHORITY = xauthority;
// ...and so does the desktop's sound server, where the program's browser
// plays the session's sound.
const desktopPulse = process.env.PULSE_SERVER ?? (process.env.XDG_RUNTIME_DIR ? `unix:${join(process.env.XDG_RUNTIME_DIR, "pulse", "native")}` : null);
if (desktopPulse && existsSync(desktopPulse.replace(/^unix:/, ""))) road.env.PULSE_SERVER = desktopPulse;

let stopping = false;
async function stop(code) {
  if (stopping) return;
  stopping = true;
  if (road.app && road.app.exitCode === null) {
    console.log("\nrun: quitting the program");
    await road.quitProgram().catch(() => {});
    await Promise.race([exited(road.app), new Promise((r) => setTimeout(r, 30_000))]);
  }
  road.close();
  process.exit(code);
}
process.on("SIGINT", () => void stop(0));
process.on("SIGTERM", () => void stop(0));

try {
  const relay = await road.startRelay(relayBinary);
  console.log(`run: the test relay listens on ${relay.server} (certificate SHA-256 ${relay.fingerprint})`);
  const pulse = await road.startPulse();
  if (pulse) console.log(`run: the demo host's sound is PulseAudio at ${pulse}: play into it (PULSE_SERVER=${pulse} paplay <file>) to hear it in the session`);
  else console.log("run: pulseaudio isn't installed: the demo host has no sound");
  let host;
  if (process.env.CORVANE_RUN_SYNTHETIC === "1") {
    host = await road.startHost(demoBinary, { size: "1280x720" });
    console.log("run: a demo host on a synthetic 1280 × 720 display is online");
  } else {
    const xDisplay = await road.startXvfb("1280x720x24");
    const terminal = road.startTerminal(xDisplay);
    host = await road.startHost(demoBinary, { xDisplay });
    console.log(`run: a demo host showing the virtual display ${xDisplay} (1280 × 720${terminal ? ", a terminal window on it" : ""}) is online; what you type and click reaches that display`);
  }
  road.installProgram(program, dist);
  const app = road.startProgram(display, process.env.CORVANE_CHROMIUM_FLAGS ?? "", { inherit: true });
  console.log(`run: Vantorel is starting in Chromium on ${display}, installed per user in ${road.sandbox}`);
  console.log(`run: connect to the demo host with control code ${host.code.slice(0, 3)} ${host.code.slice(3)} and pairing code ${host.pairing}`);
  console.log("run: Ctrl-C here quits the program and stops the relay and the host");
  const code = await exited(app);
  if (!stopping) {
    console.log(`run: the program ended (exit status ${code})`);
    await stop(code === 0 ? 0 : 1);
  }
} catch (e) {
  console.error(`run: ${e?.message ?? e}`);
  await stop(1);
}
