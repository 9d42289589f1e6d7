// The demo road's terminal window as a person meets it in `scripts/run`: on
// the demo host's 1280 × 720 display, every line of it on the screen, and
// its shell in a UTF-8 locale (typed "é" shows as itself, not as \351).
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, readFileSync, readdirSync } from "node:fs";
import { test } from "node:test";
import { LocalRoad, waitFor } from "../../tools/local-road.mjs";

const haveX = existsSync("/usr/bin/Xvfb") && existsSync("/usr/bin/xterm") && existsSync("/usr/bin/xwininfo");

function windowGeometry(display, title) {
  const r = spawnSync("/usr/bin/xwininfo", ["-name", title], { env: { DISPLAY: display }, encoding: "utf8" });
  if (r.status !== 0) return null;
  const field = (name) => Number(r.stdout.match(new RegExp(`${name}:\\s+(-?\\d+)`))?.[1]);
  return { x: field("Absolute upper-left X"), y: field("Absolute upper-left Y"), width: field("Width"), height: field("Height") };
}

function environOf(pid) {
  return Object.fromEntries(
    readFileSync(`/proc/${pid}/environ`, "utf8").split("\0").filter(Boolean).map((kv) => [kv.slice(0, kv.indexOf("=")), kv.slice(kv.indexOf("=") + 1)]),
  );
}

function childrenOf(pid) {
  return readdirSync("/proc").filter((n) => /^\d+$/.test(n)).filter((n) => {
    try {
      const stat = readFileSync(`/proc/${n}/stat`, "utf8");
      return Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]) === pid;
    } catch {
      return false;
    }
  }).map(Number);
}

test("the demo host's terminal window fits its 1280 x 720 display and its shell speaks UTF-8", { skip: !haveX && "Xvfb, xterm or xwininfo isn't installed" }, async () => {
  const road = new LocalRoad({ sanitizerEnv: false });
  try {
    const display = await road.startXvfb("1280x720x24");
    const terminal = road.startTerminal(display);
    const geometry = await waitFor("the terminal window", () => windowGeometry(display, "Terminal"), 30_000);
    assert.ok(geometry.x >= 0 && geometry.y >= 0, `the window starts off the screen: ${JSON.stringify(geometry)}`);
    assert.ok(geometry.x + geometry.width <= 1280 && geometry.y + geometry.height <= 720, `the window reaches past the screen: ${JSON.stringify(geometry)}`);
    const shell = await waitFor("the terminal's shell", () => childrenOf(terminal.pid)[0], 30_000);
    for (const env of [environOf(terminal.pid), environOf(shell)]) {
      assert.match(env.LC_ALL ?? env.LC_CTYPE ?? env.LANG ?? "", /UTF-8$/i);
    }
  } finally {
    road.close();
  }
});
