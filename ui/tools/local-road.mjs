// The local road on one machine, as the browser tests and the local run
// start it: the test relay, the demo's host on the synthetic display world,
// Xvfb, and the real `corvane` program installed per user in a sandbox of
// its own (home, runtime and temporary folders), its relay set to the test
// relay. Every child is stopped and the sandbox removed by `road.close()`.
import { spawn, spawnSync } from "node:child_process";
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";

export async function waitFor(what, probe, limitMs = 60_000) {
  const end = Date.now() + limitMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

// The main window's page, through Playwright attached to the program's
// Chromium at its debugging port. The window opens on a launch page that sends
// it on to the shell's address, and an attachment made during that navigation
// may never hear of it: a page not found within a few seconds is looked for
// again over a new attachment. Answers { browser, page }.
export async function attachMainWindow(chromium, port, limitMs = 60_000) {
  const end = Date.now() + limitMs;
  for (;;) {
    const browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`);
    const page = await waitFor(
      "the main window's page",
      () => browser.contexts().flatMap((c) => c.pages()).find((p) => p.url().startsWith("http://corvane.localhost/")),
      5_000,
    ).catch(() => null);
    if (page) return { browser, page };
    await browser.close().catch(() => {});
    if (Date.now() > end) throw new Error("timed out waiting for the main window's page");
  }
}

// The page's console worker: through `attached` ({ browser, page } of
// attachMainWindow) when that attachment hears of it within `waitMs`, else
// over a debugging session of its own on the worker's target, which the
// browser lists even when an attachment made while the page was starting
// never heard of it. Answers { browser, page, worker }, where the worker
// has `evaluate(fn, arg)` (a function run in the worker with a JSON value,
// answering a JSON value) and `close()`.
export async function attachConsoleWorker(port, attached, { waitMs = 10_000 } = {}) {
  const seen = () => attached.page.workers().find((w) => w.url().includes("console-worker"));
  const worker = await waitFor("the console worker", seen, waitMs).catch(() => null);
  if (worker) return { ...attached, worker: { evaluate: (fn, arg) => worker.evaluate(fn, arg), close() {} } };
  return { ...attached, worker: await CdpWorker.attach(port) };
}

// A worker target reached over the browser's own debugging socket.
class CdpWorker {
  static async attach(port) {
    const { webSocketDebuggerUrl } = await (await fetch(`http://127.0.0.1:${port}/json/version`)).json();
    const { WebSocket } = await import("ws");
    const socket = new WebSocket(webSocketDebuggerUrl, { perMessageDeflate: false });
    await new Promise((r, j) => {
      socket.once("open", r);
      socket.once("error", j);
    });
    const cdp = new CdpWorker(socket);
    const target = await waitFor("the console worker's target", async () => {
      const { targetInfos } = await cdp.send("Target.getTargets");
      return targetInfos.find((t) => t.type === "worker" && t.url.includes("console-worker"));
    });
    cdp.session = (await cdp.send("Target.attachToTarget", { targetId: target.targetId, flatten: true })).sessionId;
    return cdp;
  }

  constructor(socket) {
    this.socket = socket;
    this.next = 1;
    this.waiting = new Map();
    this.session = undefined;
    socket.on("message", (data) => {
      const m = JSON.parse(String(data));
      const w = this.waiting.get(m.id);
      if (!w) return;
      this.waiting.delete(m.id);
      if (m.error) w.j(new Error(`${m.error.message} (${m.error.code})`));
      else w.r(m.result);
    });
    socket.on("close", () => {
      for (const w of this.waiting.values()) w.j(new Error("the browser's debugging socket closed"));
      this.waiting.clear();
    });
  }

  send(method, params = {}, sessionId = undefined) {
    const id = this.next++;
    return new Promise((r, j) => {
      this.waiting.set(id, { r, j });
      this.socket.send(JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) }));
    });
  }

  async evaluate(fn, arg) {
    const expression = `(${fn})(${arg === undefined ? "" : JSON.stringify(arg)})`;
    const r = await this.send("Runtime.evaluate", { expression, awaitPromise: true, returnByValue: true }, this.session);
    if (r.exceptionDetails) throw new Error(`in the worker: ${r.exceptionDetails.exception?.description ?? r.exceptionDetails.text}`);
    return r.result.value;
  }

  close() {
    this.socket.close();
  }
}

// A child that never started (its binary missing, say) has no pid and may
// never emit "exit": it counts as ended, with no exit code.
export function exited(child) {
  return new Promise((r) => {
    if (child.exitCode !== null || child.signalCode !== null || child.pid === undefined) r(child.exitCode);
    else {
      child.once("exit", (code) => r(code));
      child.once("error", () => r(child.exitCode));
    }
  });
}

// Why `child` couldn't start, naming the binary.
function startFailure(child, e) {
  return new Error(e.code === "ENOENT" ? `can't start ${child.spawnfile}: there is no such file` : `can't start ${child.spawnfile}: ${e.message}`);
}

// The first line a child prints on standard output that `accept` takes.
function firstLine(child, accept, what) {
  const lines = createInterface({ input: child.stdout });
  return new Promise((r, j) => {
    lines.on("line", (line) => {
      const value = accept(line);
      if (value) r(value);
    });
    child.once("exit", (code) => j(new Error(`${what} ended with ${code}`)));
    child.once("error", (e) => j(startFailure(child, e)));
  });
}

// Linux: the /proc stat fields of a process (state onwards; the name in
// parentheses may hold spaces), or null when it is gone.
function statFields(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, "utf8");
    return text.slice(text.lastIndexOf(")") + 2).split(" ");
  } catch {
    return null;
  }
}

// Every process in the sessions that children of `parent` lead.
export function browserSessionMembers(parent) {
  const all = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    const f = statFields(name);
    // After the state: ppid, pgrp, session.
    if (f) all.push({ pid: Number(name), ppid: Number(f[1]), sid: Number(f[3]) });
  }
  const leaders = new Set(all.filter((p) => p.ppid === parent && p.sid === p.pid).map((p) => p.pid));
  return all.filter((p) => leaders.has(p.sid)).map((p) => p.pid);
}

// xterm's switches for its size: the columns and rows asked for, or the
// whole screen (xterm sizes itself to it; no window manager is needed).
function terminalArgs(geometry) {
  return geometry ? ["-geometry", geometry] : ["-maximized"];
}

// C.UTF-8 is on every Debian system, whatever locales are generated.
const utf8Locale = { LANG: "C.UTF-8", LC_ALL: "C.UTF-8" };

export class LocalRoad {
  constructor({ sanitizerEnv = true } = {}) {
    this.sandbox = mkdtempSync(join(tmpdir(), "corvane-road-"));
    this.dirs = Object.fromEntries(["bin", "home", "run", "tmp", "machine"].map((d) => [d, join(this.sandbox, d)]));
    for (const d of Object.values(this.dirs)) mkdirSync(d, { recursive: true, mode: 0o700 });
    this.env = {
      HOME: this.dirs.home,
      XDG_RUNTIME_DIR: this.dirs.run,
      TMPDIR: this.dirs.tmp,
      // A machine of its own (shared objects, the machine's registry, the
      // service manager's units), whatever this one has installed for all users.
      CORVANE_MACHINE_DIR: this.dirs.machine,
      PATH: "/usr/bin:/bin",
      CORVANE_LOG: "info",
      ...(sanitizerEnv
        ? { ASAN_OPTIONS: "detect_leaks=1:abort_on_error=1:strict_string_checks=1", UBSAN_OPTIONS: "print_stacktrace=1:halt_on_error=1" }
        : {}),
    };
    this.children = [];
    this.hosts = [];
    this.log = "";
  }

  // Each child leads a process group of its own (the program's browser is
  // in its group), so a Ctrl-C in a terminal reaches only this script, and
  // a child that has to be killed goes with what it started.
  // A child that can't start emits "error": whoever waits for it hears why
  // (firstLine, exited), and it never ends this script as an unhandled
  // error that leaves the sandbox behind.
  spawnChild(binary, args, options) {
    const child = spawn(binary, args, { ...options, detached: true });
    child.on("error", (e) => (this.log += `${startFailure(child, e).message}\n`));
    this.children.push(child);
    return child;
  }

  close() {
    // The program starts its browser in a session of its own, which the
    // program's group kill doesn't reach; found before the program goes, as
    // the browser is then no longer its child.
    const browsers = this.app ? browserSessionMembers(this.app.pid) : [];
    for (const c of this.children.reverse()) {
      // The demo's host ends when its standard input does.
      c.stdin?.end();
      if (c.pid === undefined) continue;  // never started
      try {
        process.kill(-c.pid, "SIGKILL");
      } catch {
        // already gone
      }
    }
    for (const pid of browsers) {
      try {
        process.kill(pid, "SIGKILL");
      } catch {
        // already gone
      }
    }
    rmSync(this.sandbox, { recursive: true, force: true, maxRetries: 5 });
  }

  // The relay prints one JSON line once it listens; `server` is the address
  // the settings name it by.
  // `args` adds the relay's fault switches.
  async startRelay(binary, args = []) {
    const relay = this.spawnChild(binary, ["--address", "127.0.0.1", ...args], { stdio: ["ignore", "pipe", "inherit"] });
    const line = await firstLine(relay, (l) => l, "the relay");
    this.relay = JSON.parse(line);
    this.relay.line = line;
    this.relay.server = this.relay.quic ? `127.0.0.1:${this.relay.quic}` : `wss://127.0.0.1:${this.relay.wss}`;
    return this.relay;
  }

  // A PulseAudio server of the host's own: one null sink at 48 kHz stereo as
  // its default sink, its socket and runtime folder in the sandbox's "pulse"
  // folder (not the sandbox's runtime folder, where the program's browser
  // would find it and play the host's sound back into what the host
  // captures). Resolves with the PULSE_SERVER text once it has started;
  // null where pulseaudio isn't installed. Stopped with the rest.
  async startPulse() {
    if (!existsSync("/usr/bin/pulseaudio")) return null;
    const dir = join(this.sandbox, "pulse");
    mkdirSync(join(dir, "run"), { recursive: true, mode: 0o700 });
    const log = join(dir, "log");
    const socket = join(dir, "native");
    const pulse = this.spawnChild(
      "/usr/bin/pulseaudio",
      ["-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disallow-exit", `--log-target=file:${log}`, "--log-level=info",
        "-L", "module-null-sink sink_name=corvane_host rate=48000 channels=2",
        "-L", `module-native-protocol-unix auth-anonymous=1 socket=${socket}`],
      { stdio: "ignore", env: { HOME: dir, XDG_RUNTIME_DIR: join(dir, "run"), PATH: "/usr/bin:/bin" } },
    );
    // It says so in its log; it has no readiness descriptor.
    await waitFor("PulseAudio to start", () => {
      if (pulse.exitCode !== null) throw new Error(`pulseaudio ended with ${pulse.exitCode}`);
      return existsSync(log) && readFileSync(log, "utf8").includes("Daemon startup complete");
    }, 20_000);
    this.pulseServer = `unix:${socket}`;
    return this.pulseServer;
  }

  // Plays `seconds` of a sine tone of `hz` at half scale into the host's
  // sink (pacat); the player is stopped with the rest, or by its `kill()`.
  playTone(hz, seconds) {
    const rate = 48_000;
    const samples = new Float32Array(rate * seconds * 2);
    for (let i = 0; i < rate * seconds; i++) samples[2 * i] = samples[2 * i + 1] = 0.5 * Math.sin((2 * Math.PI * hz * i) / rate);
    const file = join(this.dirs.tmp, `tone-${hz}.raw`);
    writeFileSync(file, Buffer.from(samples.buffer));
    return this.spawnChild("/usr/bin/pacat", ["--playback", "--raw", "--format=float32le", `--rate=${rate}`, "--channels=2", file], {
      stdio: "ignore",
      env: { PATH: "/usr/bin:/bin", PULSE_SERVER: this.pulseServer, PULSE_COOKIE: join(this.sandbox, "pulse", "cookie"), HOME: this.dirs.home },
    });
  }

  // The demo's host on the synthetic display world: resolves with its
  // control code and pairing code once the relay gave it a code, and with
  // `log`, what it has printed so far (growing as it prints). `env` adds to
  // or replaces the sandbox's environment for the host alone (a home folder
  // of its own, say). With `xDisplay` it shows that X display and injects
  // the input there. The host captures the sound of the road's PulseAudio
  // when one was started. A road may start several hosts, each asking the
  // relay for a `code` of its own (six digits; the demo's own by default).
  async startHost(demoBinary, { size, captureLog, xDisplay, code, env = {} } = {}) {
    const args = ["--host", this.relay.line];
    if (code) args.push("--code", code);
    if (size) args.push("--size", size);
    if (captureLog) args.push("--capture-log", captureLog);
    if (xDisplay) args.push("--x-display", xDisplay);
    const hostEnv = { ...this.env, ...env };
    // Never the desktop's sound server, which the program's browser plays into.
    if (this.pulseServer) {
      hostEnv.PULSE_SERVER = this.pulseServer;
      // The server lets anybody in: no cookie in the host's home folder.
      hostEnv.PULSE_COOKIE = join(this.sandbox, "pulse", "cookie");
    } else {
      delete hostEnv.PULSE_SERVER;
    }
    const child = this.spawnChild(demoBinary, args, { stdio: ["pipe", "pipe", "pipe"], env: hostEnv });
    const host = { log: "", process: child };
    child.stdout.on("data", (d) => (host.log += d));
    child.stderr.on("data", (d) => (host.log += d));
    Object.assign(host, await firstLine(child, (l) => (l.startsWith("{") ? JSON.parse(l) : null), "the demo's host"));
    this.hosts.push(host);
    return host;
  }

  // What every host printed, for a failure's report.
  hostLogs() {
    return this.hosts.map((h, i) => `--- host ${i + 1}'s log ---\n${h.log}`).join("\n");
  }

  // Xvfb picks a free display and writes its number on the given descriptor.
  async startXvfb(screen = "1280x800x24") {
    // -noreset: by default the server resets whenever its last client
    // leaves, and a client that connects meanwhile is dropped. A probe
    // (xwininfo) that comes and goes before a slow window's program connects
    // would do that to the window, which then never appears.
    const x = this.spawnChild("Xvfb", ["-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"], {
      stdio: ["ignore", "ignore", "ignore", "pipe"],
    });
    let text = "";
    for await (const chunk of x.stdio[3]) {
      text += chunk;
      if (text.includes("\n")) break;
    }
    return `:${text.trim()}`;
  }

  // A terminal window over the X display `display`, for a host that shows
  // it: `geometry` (columns x rows) or, by default, as large as the display,
  // so that its last line is never below the screen's edge. Its shell starts
  // in `cwd` (by default where this script runs), in a UTF-8 locale so that
  // what the host types beyond ASCII shows as itself. None when xterm isn't
  // installed.
  startTerminal(display, geometry = null, { cwd } = {}) {
    if (!existsSync("/usr/bin/xterm")) return null;
    return this.spawnChild("/usr/bin/xterm", [...terminalArgs(geometry), "-fa", "Monospace", "-fs", "12", "-T", "Terminal"], {
      stdio: ["ignore", "ignore", "ignore"], env: { ...this.env, ...utf8Locale, DISPLAY: display }, cwd,
    });
  }

  // Installs a copy of the program per user (it keeps config.toml beside
  // itself) and points its settings at the test relay, pinned.
  installProgram(program, uiDir) {
    if (!existsSync(program)) throw new Error(`can't install the program: there is no file ${program}`);
    this.program = join(this.dirs.bin, "corvane");
    copyFileSync(resolve(program), this.program);
    chmodSync(this.program, 0o755);
    this.env.CORVANE_UI_DIR = resolve(uiDir);
    const install = spawnSync(this.program, ["--install-user"], { env: this.env, encoding: "utf8" });
    if (install.status !== 0) throw new Error(`--install-user ended with ${install.status}: ${install.stderr}`);
    this.configPath = join(this.dirs.bin, "config.toml");
    let config = readFileSync(this.configPath, "utf8");
    const setKey = (key, value) => {
      const line = `${key} = "${value}"`;
      const re = new RegExp(`^${key} = .*$`, "m");
      config = re.test(config) ? config.replace(re, line) : `${line}\n${config}`;
    };
    setKey("server", this.relay.server);
    setKey("server_fp", this.relay.fingerprint);
    writeFileSync(this.configPath, config);
  }

  // Starts the program on `display`; its output goes into `log`.
  startProgram(display, chromiumFlags = "", { inherit = false } = {}) {
    const app = this.spawnChild(this.program, [], {
      env: { ...this.env, DISPLAY: display, CORVANE_CHROMIUM_FLAGS: chromiumFlags },
      stdio: inherit ? ["ignore", "inherit", "inherit"] : ["ignore", "pipe", "pipe"],
    });
    if (!inherit) {
      app.stdout.on("data", (d) => (this.log += d));
      app.stderr.on("data", (d) => (this.log += d));
    }
    this.app = app;
    return app;
  }

  // The main window's browser writes its debugging port into its profile folder.
  debuggingPort(limitMs = 60_000) {
    return waitFor("the main window's browser", () => {
      for (const name of readdirSync(this.dirs.tmp)) {
        const file = join(this.dirs.tmp, name, "DevToolsActivePort");
        if (name.startsWith("corvane-webview-") && existsSync(file)) {
          const first = readFileSync(file, "utf8").split("\n")[0];
          if (first) return first;
        }
      }
      return null;
    }, limitMs);
  }

  // Quits the program as its installer does; its exit code, or "timeout".
  async quitAndWait(limitMs = 60_000) {
    await this.quitProgram();
    return Promise.race([exited(this.app), new Promise((r) => setTimeout(() => r("timeout"), limitMs))]);
  }

  // Sends the program `signal` (a service manager's stop, say); its exit
  // code, or "timeout".
  async signalAndWait(signal, limitMs = 60_000) {
    this.app.kill(signal);
    return Promise.race([exited(this.app), new Promise((r) => setTimeout(() => r("timeout"), limitMs))]);
  }

  // Runs a test's `main` (which answers how many checks failed), prints the
  // logs on a failure, stops everything and exits with the outcome.
  async runTest(main, logs = () => `--- the program's log ---\n${this.log}`) {
    let failed = 1;
    try {
      failed = await main();
    } catch (e) {
      console.error(String(e?.stack ?? e));
    }
    if (failed) console.error(logs());
    this.close();
    console.log(failed ? `${failed || "some"} failed` : "passed");
    process.exit(failed ? 1 : 0);
  }

  // Asks the running program to quit, as its installer does.
  quitProgram() {
    return new Promise((r, j) => {
      const s = connect(join(this.dirs.run, "corvane", "instance.sock"), () => s.end("quit", r));
      s.on("error", j);
    });
  }
}
