// The all-users road on a machine with logind: the test lays out logind's
// state (/run/systemd/seats, sessions, users) and the control groups of a
// systemd machine (the service's unit, each session's scope below its user's
// slice) and runs every process of the program in a private mount and cgroup
// namespace that sees them as a Debian desktop's. It plays systemd itself:
// its systemctl records what the installer asks, and it starts the unit's
// ExecStart in the unit's control group with INVOCATION_ID and NOTIFY_SOCKET.
// The service then starts its agent in the console's session, the trays of
// that session's user connect (from the session's scope and from a desktop's
// app scope, while another user's client is turned away), a change of the
// console's session moves it, and a controller reaches the moved agent's
// host through the test relay: the display of the session it moved to, and
// the console user's files and terminal.
#include <signal.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <linux/magic.h>
#include <poll.h>
#include <unistd.h>

#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/encoding.h"
#include "link/lanes.h"
#include "link/relay/quic_transport.h"
#include "link/transport.h"
#include "link/secure/seal.h"
#include "link/trust.h"
#include "platform/fd.h"
#include "platform/linux/pulse_fixture.h"
#include "platform/linux/xvfb_fixture.h"
#include "src/config/test_support.h"
#include "src/host/test_controller.h"
#include "src/shell/program_runs_test_support.h"
#include "tests/support/eventually.h"
#include "tests/support/source_paths.h"
#include "tests/support/test_user.h"
#include "tools/relay/relay_process.h"

namespace corvane::winsvc {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using corvane::testing::eventually;
using namespace std::chrono_literals;

std::string read(const fs::path& p) { return config::testing::read_file(p); }

// A whole file replaced at once, as logind writes its state.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  config::testing::write_file(p.string() + ".new", text);
  fs::rename(p.string() + ".new", p);
}

// Where this machine mounts cgroup2, if anywhere.
std::optional<fs::path> cgroup2_mount() {
  for (const char* p : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
    struct statfs st {};
    if (::statfs(p, &st) == 0 && st.f_type == CGROUP2_SUPER_MAGIC) return fs::path(p);
  }
  return std::nullopt;
}

// The processes whose image is `program`, with their command lines.
std::vector<std::pair<int, std::string>> processes_of(const fs::path& program) {
  std::vector<std::pair<int, std::string>> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code ec;
    auto exe = fs::read_symlink(entry.path() / "exe", ec);
    if (ec || exe != program) continue;
    auto cmdline = read(entry.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    found.emplace_back(std::stoi(entry.path().filename().string()), cmdline);
  }
  return found;
}

// The agent's process, if one runs.
std::optional<int> agent_of(const fs::path& program) {
  for (const auto& [pid, cmdline] : processes_of(program)) {
    if (cmdline.find(" --agent ") != std::string::npos) return pid;
  }
  return std::nullopt;
}

bool holds(const fs::path& cgroup, int pid) {
  std::istringstream procs(read(cgroup / "cgroup.procs"));
  for (int p = 0; procs >> p;) {
    if (p == pid) return true;
  }
  return false;
}

// The environment a process started with, one entry a line.
std::string environment_of(int pid) {
  auto text = read("/proc/" + std::to_string(pid) + "/environ");
  std::replace(text.begin(), text.end(), '\0', '\n');
  return "\n" + text;
}

// How many ends the pipe's Unix socket at `path` has (the listener and each
// connection), listed under the name it was bound to before it took `path`.
std::size_t socket_ends(const fs::path& path) {
  const auto all = read("/proc/net/unix");
  const auto bound = path.string() + ".new\n";
  std::size_t n = 0;
  for (auto at = all.find(bound); at != std::string::npos; at = all.find(bound, at + 1)) ++n;
  return n;
}

// The text after the last `key` in `log`, up to the end of its word.
std::optional<std::string> last_value(const std::string& log, std::string_view key) {
  const auto at = log.rfind(key);
  if (at == std::string::npos) return std::nullopt;
  const auto begin = at + key.size();
  return log.substr(begin, log.find_first_of(" \n", begin) - begin);
}

// What a controller does once the host admitted it: its outcome and the
// host's messages in, what it saw out.
using ControllerStep = std::function<boost::asio::awaitable<std::string>(
    host::testing::TestController&, link::secure::ControllerHandshakeOutcome&, link::Merge& from_host, Clock& clock)>;

// A controller built from the program's own relay client and handshake
// dials `code` at `relay` in `mode`, is admitted by the host whose identity
// is `host_key`, and does `step`; what it saw, or what went wrong.
// With `audio` it asks for the host's sound; a run that `stop` ends early
// says "stopped".
std::string controller_run(const tools::relay::ReadyLine& relay, std::uint32_t code,
                           const link::secure::Bytes32& host_key, const link::secure::StaticKeypair& key,
                           proto::SessionMode mode, const ControllerStep& step, bool audio = false,
                           const std::atomic<bool>* stop = nullptr) {
  namespace asio = boost::asio;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  link::relay::ConnectEnv env;
  env.quic = link::relay::quic_relay_connector(Clock::system());
  auto settings = std::make_shared<const link::relay::RelaySettings>(
      link::relay::RelaySettings{fmt::format("127.0.0.1:{}", *relay.quic_port), "laptop", "linux", std::nullopt,
                                 link::PinnedSha256{**link::parse_server_fingerprint(relay.fingerprint)}});
  // The controller lives in the session's frame, which a session that
  // never finishes leaves with the runtime.
  auto session = [&]() -> asio::awaitable<std::string> {
    host::testing::TestController controller(io.get_executor(), settings, env, Clock::system(), key);
    host::testing::TestControllerOptions options;
    options.host_key = host_key;
    options.intro.mode = mode;
    options.intro.audio = audio;
    auto outcome = co_await controller.connect(code, options);
    if (!outcome) co_return "not admitted: " + outcome.error().chain();
    auto from_host = controller.host_messages(*outcome);
    co_return co_await step(controller, *outcome, *from_host, Clock::system());
  };
  auto done = asio::co_spawn(io, session, asio::use_future);
  std::string seen = stop != nullptr ? "no answer within 180 s" : "no answer within 60 s";
  for (const auto limit = std::chrono::steady_clock::now() + (stop != nullptr ? 180s : 60s); std::chrono::steady_clock::now() < limit;) {
    if (done.wait_for(50ms) == std::future_status::ready) {
      seen = done.get();
      break;
    }
    if (stop != nullptr && *stop) {
      seen = "stopped";
      break;
    }
  }
  work.reset();
  io.stop();
  runner.join();
  return seen;
}

// The displays of the host's hello: "1000x700 ...".
boost::asio::awaitable<std::string> hello_displays(host::testing::TestController&,
                                                   link::secure::ControllerHandshakeOutcome&, link::Merge& from_host,
                                                   Clock&) {
  auto first = co_await link::recv_host_message(from_host);
  if (!first || !*first) co_return "no hello";
  auto* hello = std::get_if<proto::host_msg::Hello>(&**first);
  if (hello == nullptr) co_return "no hello";
  std::string displays;
  for (const auto& d : hello->hello.displays) displays += fmt::format("{}x{} ", d.width, d.height);
  co_return displays;
}

// A remote terminal's answer to "id -un": the user its shell runs as, or the
// terminal's failure.
boost::asio::awaitable<std::string> terminal_user(host::testing::TestController&,
                                                  link::secure::ControllerHandshakeOutcome& outcome,
                                                  link::Merge& from_host, Clock& clock) {
  // Requests are named locals: GCC 12 destroys a temporary of a co_await
  // expression twice.
  auto send = [&](const proto::TermRequest& request) -> boost::asio::awaitable<bool> {
    auto frame = proto::encode_controller_msg_frame(proto::controller_msg::Terminal{request});
    if (!link::secure::seal_frame(outcome.keys.control.seal, frame)) co_return false;
    co_return (co_await link::write_session_frame(*outcome.control_out, clock, std::move(frame))).has_value();
  };
  const proto::TermRequest open = proto::term_request::Open{1, {80, 24}, std::nullopt};
  if (!co_await send(open)) co_return "can't send Open";
  std::string output;
  for (;;) {
    auto m = co_await link::recv_host_message(from_host);
    if (!m || !*m) co_return "the session ended; the terminal said: " + output;
    auto* t = std::get_if<proto::host_msg::Terminal>(&**m);
    if (t == nullptr || !t->event) continue;
    // The shell takes input once its terminal is open.
    if (std::holds_alternative<proto::term_event::Opened>(*t->event)) {
      const std::string line = "echo \"[$(id -un)]\"\n";
      const proto::TermRequest input = proto::term_request::Input{1, proto::cbor::Bytes(line.begin(), line.end())};
      if (!co_await send(input)) co_return "can't send Input";
    }
    if (auto* o = std::get_if<proto::term_event::Output>(&*t->event)) output.append(o->data.begin(), o->data.end());
    if (auto* f = std::get_if<proto::term_event::Failed>(&*t->event)) {
      co_return fmt::format("failed: {}", proto::term_error_name(f->error).value_or("?"));
    }
    if (std::holds_alternative<proto::term_event::Exited>(*t->event)) co_return "exited: " + output;
    // The shell's answer, "[name]" on a line of its own (the echoed command
    // holds "[$(" instead).
    static const std::regex answer(R"(\[([A-Za-z0-9_.-]+)\]\r?\n)");
    if (std::smatch found; std::regex_search(output, found, answer)) co_return found[1].str();
  }
}

// The names the host's file manager lists in `folder` ("<folder>: a b"; the
// home it offers when `folder` is empty), or what went wrong. The file
// manager talks on the session's bulk lanes.
boost::asio::awaitable<std::string> fs_listing(host::testing::TestController& controller,
                                               link::secure::ControllerHandshakeOutcome& outcome, Clock& clock,
                                               std::string folder) {
  auto up = co_await link::open_session_lane(*controller.conn(), clock, controller.session_id(), link::LaneKind::bulk());
  if (!up) co_return "can't open the bulk lane: " + up.error().chain();
  auto down = controller.host_bulk_messages(outcome);
  // Requests are named locals: GCC 12 destroys a temporary of a co_await
  // expression twice.
  auto send = [&](const proto::FsRequest& request) -> boost::asio::awaitable<bool> {
    auto frame = proto::encode_controller_msg_frame(proto::controller_msg::Fs{request});
    if (!link::secure::seal_frame(outcome.keys.bulk.seal, frame)) co_return false;
    co_return (co_await link::write_session_frame(**up, clock, std::move(frame))).has_value();
  };
  auto next = [&]() -> boost::asio::awaitable<std::optional<proto::FsResponse>> {
    for (;;) {
      auto m = co_await link::recv_host_message(*down);
      if (!m || !*m) co_return std::nullopt;
      if (auto* f = std::get_if<proto::host_msg::Fs>(&**m); f && f->response) co_return std::move(*f->response);
    }
  };
  const proto::FsRequest roots = proto::fs_request::Roots{1};
  if (!co_await send(roots)) co_return "can't send Roots";
  auto answer = co_await next();
  auto* offered = answer ? std::get_if<proto::fs_response::Roots>(&*answer) : nullptr;
  if (offered == nullptr || !offered->home) co_return "no home among the roots";
  const std::string home = folder.empty() ? *offered->home : folder;
  const proto::FsRequest list = proto::fs_request::List{2, home};
  if (!co_await send(list)) co_return "can't send List";
  answer = co_await next();
  if (auto* error = answer ? std::get_if<proto::fs_response::Error>(&*answer) : nullptr) {
    co_return "can't list " + home + ": " + error->message;
  }
  auto* listed = answer ? std::get_if<proto::fs_response::Listed>(&*answer) : nullptr;
  if (listed == nullptr) co_return "no listing";
  std::vector<std::string> names;
  for (const auto& e : listed->entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  std::string text = home + ":";
  for (const auto& n : names) text += " " + n;
  co_return text;
}

ControllerStep listing_of(std::string folder) {
  return [folder](host::testing::TestController& controller, link::secure::ControllerHandshakeOutcome& outcome,
                  link::Merge&, Clock& clock) { return fs_listing(controller, outcome, clock, folder); };
}

// systemd's notification socket: what the service tells it.
class NotifySocket {
 public:
  explicit NotifySocket(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    bound_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  bool bound() const { return bound_; }
  // The next message, none after `limit`.
  std::optional<std::string> next(std::chrono::milliseconds limit) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    char buffer[4096];
    const auto n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  platform::UniqueFd fd_;
  bool bound_ = false;
};

class LogindRoadSlow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "laying out logind's state and control groups needs root";
    auto mount = cgroup2_mount();
    if (!mount) GTEST_SKIP() << "this machine has no cgroup2 hierarchy";
    if (!fs::exists("/usr/bin/unshare")) GTEST_SKIP() << "needs unshare (util-linux)";
    auto user = corvane::testing::TestUser::make();
    if (!user) GTEST_SKIP() << user.error();
    user_ = std::move(*user);
    std::random_device random;
    cgroot_ = *mount / ("corvane-logind-" + std::to_string(::getpid()) + "-" + std::to_string(random() % 100000));
    if (unshare_probe() != 0) GTEST_SKIP() << "no private mount and cgroup namespaces here";
    std::error_code ec;
    if (!fs::create_directory(cgroot_, ec)) GTEST_SKIP() << "can't make a control group: " << ec.message();

    for (auto sub : {"bin", "home", "run", "tmp", "machine", "fake", "logind", "wrapped"}) {
      fs::create_directories(dir_.path / sub);
    }
    fs::permissions(dir_.path / "run", fs::perms::owner_all);
    // The program is where the console's user may run it (its terminals do).
    fs::permissions(dir_.path, fs::perms(0755));
    program_ = dir_.path / "bin" / "corvane";
    fs::copy_file(corvane::testing::binary_dir() / "src" / "corvane", program_);

    // systemd's side: the installer's systemctl, and the unit's state.
    put(dir_.path / "unit-state", "inactive\n");
    put(dir_.path / "fake" / "systemctl",
        fmt::format("#!/bin/sh\necho \"$*\" >> '{}'\ncase \"$1\" in\n"
                    "  show) printf 'LoadState=loaded\\nActiveState=%s\\n' \"$(cat '{}')\";;\nesac\nexit 0\n",
                    (dir_.path / "calls").string(), (dir_.path / "unit-state").string()));
    fs::permissions(dir_.path / "fake" / "systemctl", fs::perms(0755));
    // Runs a command in the machine the test lays out: logind's state at
    // /run/systemd, the test's control group as the root of the cgroup2
    // tree mounted at /sys/fs/cgroup, the command in the group named first.
    put(dir_.path / "in-machine",
        fmt::format("#!/bin/sh\nset -e\necho $$ > '{}/cgroup.procs'\n[ -d /run/systemd ] || mkdir /run/systemd\n"
                    "exec /usr/bin/unshare --mount --cgroup --propagation private /bin/sh -ec "
                    "'mount --bind \"{}\" /run/systemd; mount -t cgroup2 none /sys/fs/cgroup; "
                    "echo $$ > \"/sys/fs/cgroup/$0/cgroup.procs\"; exec \"$@\"' \"$@\"\n",
                    cgroot_.string(), (dir_.path / "logind").string()));
    fs::permissions(dir_.path / "in-machine", fs::perms(0755));

    // The user's sessions on seat0: 7 (logind's name for audit session 7)
    // at the console, and c2 (a session without an audit id).
    const std::string uid = std::to_string(user_->uid());
    slice_ = fs::path("user.slice") / ("user-" + uid + ".slice");
    for (auto s : {"7", "c2"}) fs::create_directories(cgroot_ / slice_ / fmt::format("session-{}.scope", s));
    fs::create_directories(cgroot_ / "system.slice" / "vantorelservice.service");
    runtime_ = dir_.path / ("user-runtime-" + uid);
    fs::create_directories(runtime_ / "gdm");
    fs::create_directories(runtime_ / "pulse");
    config::testing::write_file(runtime_ / "gdm" / "Xauthority", "cookie");
    config::testing::write_file(runtime_ / "pulse" / "native", "");
    put(dir_.path / "logind" / "users" / uid,
        fmt::format("NAME={}\nSTATE=active\nRUNTIME={}\nSLICE=user-{}.slice\nDISPLAY=7\nSESSIONS=7 c2\nSEATS=seat0\n",
                    user_->name(), runtime_.string(), uid));
    // Session c2's desktop is a display of a size of its own.
    display_.emplace(1000, 700);
    if (!display_->running()) GTEST_SKIP() << "needs Xvfb (" << platform::testing::Xvfb::kBinary << ")";
    for (auto [s, display, vt] : {std::tuple{"7", std::string(":7"), 7}, std::tuple{"c2", display_->display(), 8}}) {
      put(dir_.path / "logind" / "sessions" / s,
          fmt::format("UID={}\nUSER={}\nACTIVE={}\nSTATE=online\nREMOTE=0\nTYPE=x11\nCLASS=user\nSCOPE=session-{}.scope\n"
                      "DISPLAY={}\nSEAT=seat0\nVTNR={}\nLEADER=1\n",
                      uid, user_->name(), vt == 7 ? 1 : 0, s, display, vt));
    }
    console("7");

    // The relay the host registers at, and a controller paired with it.
    auto relay = tools::relay::RelayProcess::start({});
    ASSERT_TRUE(relay) << relay.error().chain();
    relay_ = std::move(*relay);
    ASSERT_TRUE(relay_->ready().quic_port);
    config::testing::write_file(
        dir_.path / "bin" / "config.toml",
        fmt::format("server = \"127.0.0.1:{}\"\nserver_fp = \"{}\"\n\n[[paired]]\nkey = \"{}\"\nname = \"laptop\"\n",
                    *relay_->ready().quic_port, relay_->ready().fingerprint,
                    encode_hex(link::secure::public_key_of(controller_key_))));

    env_ = {"HOME=" + (dir_.path / "home").string(),
            "XDG_RUNTIME_DIR=" + (dir_.path / "run").string(),
            "XDG_CONFIG_HOME=" + (dir_.path / "home").string(),
            "TMPDIR=" + (dir_.path / "tmp").string(),
            "PATH=" + (dir_.path / "fake").string() + ":/usr/bin:/bin",
            "CORVANE_LOG=info",
            "CORVANE_UI_DIR=" + (dir_.path / "no-ui").string(),
            "CORVANE_MACHINE_DIR=" + (dir_.path / "machine").string(),
            "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1",
            "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"};
    runs_.emplace(program_, dir_.path, env_);
    wrapped_.emplace(dir_.path / "in-machine", dir_.path / "wrapped", env_);
  }

  void TearDown() override {
    if (!program_.empty()) {
      for (const auto& [pid, cmdline] : processes_of(program_)) ::kill(pid, SIGKILL);
      eventually([&] { return processes_of(program_).empty(); }, 10s);
    }
    if (!cgroot_.empty()) {
      // Deepest first: a group goes once it has no processes and no children.
      std::vector<fs::path> groups;
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(cgroot_, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        if (it->is_directory(ec)) groups.push_back(it->path());
      }
      std::sort(groups.begin(), groups.end(), [](const fs::path& a, const fs::path& b) {
        return a.string().size() > b.string().size();
      });
      groups.push_back(cgroot_);
      for (const auto& g : groups) eventually([&] { return ::rmdir(g.c_str()) == 0 || errno == ENOENT; }, 10s);
    }
  }

  // Whether this machine lets a process mount what the machine needs in
  // namespaces of its own.
  static int unshare_probe() {
    return std::system(
        "/usr/bin/unshare --mount --cgroup --propagation private /bin/sh -c "
        "'mount -t tmpfs none /mnt && mount -t cgroup2 none /sys/fs/cgroup' >/dev/null 2>&1");
  }

  // seat0's active session is `session`.
  void console(std::string_view session) {
    put(dir_.path / "logind" / "seats" / "seat0",
        fmt::format("IS_SEAT0=1\nCAN_MULTI_SESSION=1\nCAN_TTY=1\nCAN_GRAPHICAL=1\nACTIVE={}\nACTIVE_UID={}\n"
                    "SESSIONS=7 c2\nUIDS={}\n",
                    session, user_->uid(), user_->uid()));
  }

  using Run = corvane::testing::ProgramRuns::Run;
  // The program with `args`, in control group `cgroup` of the machine.
  Run start_in(const std::string& cgroup, const std::vector<std::string>& args,
               const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> all{cgroup, program_.string()};
    all.insert(all.end(), args.begin(), args.end());
    return wrapped_->start(all, extra_env);
  }
  fs::path scope(std::string_view session) const { return cgroot_ / slice_ / fmt::format("session-{}.scope", session); }
  // The tray pipe of a session's number.
  fs::path pipe(std::uint32_t session) const { return dir_.path / "machine" / fmt::format("quorbent-host-{}", session); }

  // The session user's runtime folder and its gdm and pulse folders are
  // theirs, as logind makes them, with nothing in them; so is the folder of
  // their sound cookie.
  void runtime_of_the_users_own() {
    fs::remove(runtime_ / "pulse" / "native");
    fs::remove(runtime_ / "gdm" / "Xauthority");
    for (const auto& p : {runtime_, runtime_ / "gdm", runtime_ / "pulse"}) {
      own(p, *user_);
      fs::permissions(p, fs::perms::owner_all);
    }
    fs::create_directories(user_->home() / ".config" / "pulse");
    for (const auto& p : {user_->home() / ".config", user_->home() / ".config" / "pulse"}) own(p, *user_);
  }
  static void own(const fs::path& p, const corvane::testing::TestUser& u) {
    ASSERT_EQ(::chown(p.c_str(), u.uid(), u.gid()), 0) << p;
  }

  // The service, started as systemd would with session c2 at the console,
  // and its agent in that session once the agent's host is at the relay.
  struct Started {
    Run service;
    int agent = 0;
    std::uint32_t code = 0;
    link::secure::Bytes32 host_key{};
  };
  std::optional<Started> start_service_for_c2() {
    console("c2");
    NotifySocket notify(dir_.path / "notify");
    EXPECT_TRUE(notify.bound());
    Started started{start_in("system.slice/vantorelservice.service", {"--service"},
                             {"INVOCATION_ID=0123456789abcdef0123456789abcdef",
                              "NOTIFY_SOCKET=" + (dir_.path / "notify").string()})};
    std::optional<int> agent;
    std::optional<std::string> code, host_key;
    const bool up = eventually([&] {
      code = last_value(started.service.text(), "host connected to the server code=");
      host_key = last_value(started.service.text(), " identity key=");
      agent = agent_of(program_);
      return code && host_key && agent && holds(scope("c2"), *agent);
    }, 60s);
    if (!up) {
      ADD_FAILURE() << "no agent for session c2 at the relay: " << started.service.text();
      return std::nullopt;
    }
    const auto key = decode_hex(*host_key);
    if (!key || key->size() != 32) {
      ADD_FAILURE() << "the host's identity key isn't 32 bytes: " << *host_key;
      return std::nullopt;
    }
    started.agent = *agent;
    started.code = static_cast<std::uint32_t>(std::stoul(*code));
    std::copy(key->begin(), key->end(), started.host_key.begin());
    return started;
  }

  config::testing::TempDir dir_;
  std::unique_ptr<corvane::testing::TestUser> user_;
  std::unique_ptr<tools::relay::RelayProcess> relay_;
  std::optional<platform::testing::Xvfb> display_;
  link::secure::StaticKeypair controller_key_ = link::secure::generate_static_keypair();
  fs::path program_, cgroot_, slice_, runtime_;
  std::vector<std::string> env_;
  // The program's runs as a person or the installer starts them, and runs
  // inside the machine.
  std::optional<corvane::testing::ProgramRuns> runs_, wrapped_;
};

// A Unix socket listener at `path` whose peer credentials are `uid`'s (a
// process of that user binds and listens on it), as a user's sound server
// would be; it keeps what each connection sends and closes a connection at
// its end or once it sent libpulse's first request (a 20-byte frame header
// and, in its body, the 256-byte cookie).
class RecordingListener {
 public:
  RecordingListener(const fs::path& path, uid_t uid, gid_t gid)
      : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)), stop_(::eventfd(0, EFD_CLOEXEC)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    const pid_t child = ::fork();
    if (child == 0) {
      // System calls alone: the child of a process with threads.
      const bool ok = ::syscall(SYS_setgroups, 0, nullptr) == 0 && ::syscall(SYS_setresgid, gid, gid, gid) == 0 &&
                      ::syscall(SYS_setresuid, uid, uid, uid) == 0 &&
                      ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                      ::listen(fd_.get(), 16) == 0;
      ::_exit(ok ? 0 : 1);
    }
    int status = 1;
    listening_ = child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (listening_) thread_ = std::thread([this] { run(); });
  }
  ~RecordingListener() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_.get(), &one, sizeof one);
    if (thread_.joinable()) thread_.join();
  }
  bool listening() const { return listening_; }
  std::size_t ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  std::string received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void run() {
    struct Peer {
      platform::UniqueFd fd;
      std::size_t got = 0;
    };
    std::vector<Peer> peers;
    for (;;) {
      std::vector<pollfd> polls{{stop_.get(), POLLIN, 0}, {fd_.get(), POLLIN, 0}};
      for (const auto& p : peers) polls.push_back({p.fd.get(), POLLIN, 0});
      if (::poll(polls.data(), polls.size(), -1) < 0 && errno != EINTR) return;
      if (polls[0].revents != 0) return;
      const std::size_t polled = peers.size();
      if (polls[1].revents != 0) {
        if (platform::UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC)); c) peers.push_back({std::move(c)});
      }
      for (std::size_t i = 0; i < polled; ++i) {
        if (polls[i + 2].revents == 0) continue;
        char buffer[4096];
        const auto n = ::read(peers[i].fd.get(), buffer, sizeof buffer);
        std::lock_guard lock(mutex_);
        if (n > 0) {
          received_.append(buffer, static_cast<std::size_t>(n));
          peers[i].got += static_cast<std::size_t>(n);
        }
        if (n <= 0 || peers[i].got >= 20 + 256) {
          peers[i].fd = platform::UniqueFd();
          ++ended_;
        }
      }
      std::erase_if(peers, [](const Peer& p) { return !p.fd; });
    }
  }

  platform::UniqueFd fd_, stop_;
  bool listening_ = false;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::string received_;
  std::size_t ended_ = 0;
};

std::string random_bytes(std::size_t n) {
  static std::mt19937 random(std::random_device{}());
  std::string bytes(n, '\0');
  for (auto& b : bytes) b = static_cast<char>(random());
  return bytes;
}

// An X authority entry for every display, with `cookie` as its MIT cookie.
std::string any_display_authority(const std::string& cookie) {
  return std::string("\xff\xff\x00\x00\x00\x00\x00\x12MIT-MAGIC-COOKIE-1\x00\x10", 30) + cookie.substr(0, 16);
}

// Whether `seen` holds any 16 bytes in a row of `secret`.
bool holds_part_of(const std::string& seen, const std::string& secret) {
  for (std::size_t at = 0; at + 16 <= secret.size(); ++at) {
    if (seen.find(secret.substr(at, 16)) != std::string::npos) return true;
  }
  return false;
}

// A controller that wants the host's sound, which keeps the agent's
// capture trying, and keeps the details of the AudioFailed notices it gets;
// it leaves the session when it goes.
class SoundController {
 public:
  SoundController(const tools::relay::ReadyLine& relay, std::uint32_t code, const link::secure::Bytes32& host_key,
                  const link::secure::StaticKeypair& key)
      : thread_([this, &relay, code, host_key, &key] {
          const ControllerStep listen = [this](host::testing::TestController&,
                                               link::secure::ControllerHandshakeOutcome&, link::Merge& from_host,
                                               Clock&) -> boost::asio::awaitable<std::string> {
            for (;;) {
              auto m = co_await link::recv_host_message(from_host);
              if (!m || !*m) co_return "the session ended";
              auto* notice = std::get_if<proto::host_msg::NoticeMsg>(&**m);
              if (notice == nullptr || !notice->notice) continue;
              if (auto* failed = std::get_if<proto::notice::AudioFailed>(&proto::cbor::variant_base(*notice->notice))) {
                std::lock_guard lock(lock_);
                failures_.push_back(failed->detail);
              }
            }
          };
          controller_run(relay, code, host_key, key, proto::SessionMode::Desktop, listen, true, &stop_);
        }) {}
  ~SoundController() {
    stop_ = true;
    thread_.join();
  }
  SoundController(const SoundController&) = delete;
  SoundController& operator=(const SoundController&) = delete;

  bool failed_with(std::string_view part) const {
    std::lock_guard lock(lock_);
    return std::any_of(failures_.begin(), failures_.end(),
                       [&](const std::string& f) { return f.find(part) != std::string::npos; });
  }
  std::vector<std::string> failures() const {
    std::lock_guard lock(lock_);
    return failures_;
  }

 private:
  std::atomic<bool> stop_{false};
  mutable std::mutex lock_;
  std::vector<std::string> failures_;
  std::thread thread_;
};

TEST_F(LogindRoadSlow, InstallLeadsToAnAgentInTheConsoleSessionThatMovesWithIt) {
  // --install writes the unit and asks systemd to load, enable and start it.
  auto install = runs_->start({"--install"});
  ASSERT_EQ(corvane::testing::ProgramRuns::finish(install), 0) << install.text();
  EXPECT_THAT(install.text(), HasSubstr("the Corvane service is installed and running (" + program_.string()));
  EXPECT_THAT(read(dir_.path / "calls"), HasSubstr("daemon-reload\nenable vantorelservice.service\n"));
  EXPECT_THAT(read(dir_.path / "calls"), HasSubstr("start --no-block vantorelservice.service\n"));
  const auto unit = read(dir_.path / "machine" / "etc" / "systemd" / "system" / "vantorelservice.service");
  ASSERT_THAT(unit, HasSubstr("ExecStart=\"" + program_.string() + "\" \"--service\"\n"));
  ASSERT_THAT(unit, HasSubstr("Type=notify\n"));

  // Started by hand, even with systemd's variables, it isn't the service.
  auto by_hand = start_in((slice_ / "session-7.scope").string(), {"--service"}, {"INVOCATION_ID=0123456789abcdef0123456789abcdef"});
  EXPECT_EQ(corvane::testing::ProgramRuns::finish(by_hand), 1) << by_hand.text();
  EXPECT_THAT(by_hand.text(), HasSubstr("--service is only for the service manager"));

  // systemd starts ExecStart in the unit's group and waits for READY=1.
  NotifySocket notify(dir_.path / "notify");
  ASSERT_TRUE(notify.bound());
  auto service = start_in("system.slice/vantorelservice.service", {"--service"},
                          {"INVOCATION_ID=0123456789abcdef0123456789abcdef",
                           "NOTIFY_SOCKET=" + (dir_.path / "notify").string()});
  std::optional<std::string> said;
  ASSERT_TRUE(eventually([&] {
    said = notify.next(100ms);
    return said && said->find("READY=1") != std::string::npos;
  }, 60s)) << service.text();
  put(dir_.path / "unit-state", "active\n");

  // The agent runs in session 7's group with that session's desktop.
  std::optional<int> agent;
  ASSERT_TRUE(eventually([&] { return (agent = agent_of(program_)) && holds(scope("7"), *agent); }, 60s))
      << service.text();
  const auto environment = environment_of(*agent);
  EXPECT_THAT(environment, HasSubstr("\nDISPLAY=:7\n"));
  // Its user and runtime folder, whose files no library is given by name.
  EXPECT_THAT(environment, HasSubstr(fmt::format("\nCORVANE_SESSION_UID={}\n", user_->uid())));
  EXPECT_THAT(environment, HasSubstr("\nCORVANE_SESSION_RUNTIME=" + runtime_.string() + "\n"));
  EXPECT_THAT(environment, ::testing::Not(HasSubstr(runtime_.string() + "/")));
  EXPECT_THAT(environment, HasSubstr("\nXDG_SESSION_ID=7\n"));
  ASSERT_TRUE(eventually([&] { return fs::exists(pipe(7)); }, 60s)) << service.text();

  // The tray of session 7 connects to it.
  auto tray = start_in((slice_ / "session-7.scope").string(), {});
  ASSERT_TRUE(eventually([&] { return socket_ends(pipe(7)) >= 2; }, 60s)) << tray.text() << service.text();

  // A systemd desktop starts its programs in app scopes below the user's
  // manager, outside every session: the user's tray there is in the user's
  // display session, and reaches the agent beside the first.
  const auto app_scope = [](const fs::path& user_slice, uid_t uid) {
    return user_slice / fmt::format("user@{}.service", uid) / "app.slice" / "app-gnome-corvane-4242.scope";
  };
  fs::create_directories(cgroot_ / app_scope(slice_, user_->uid()));
  fs::create_directories(dir_.path / "run-app");
  fs::permissions(dir_.path / "run-app", fs::perms::owner_all);
  auto app_tray = start_in(app_scope(slice_, user_->uid()).string(), {},
                           {"XDG_RUNTIME_DIR=" + (dir_.path / "run-app").string()});
  ASSERT_TRUE(eventually([&] { return socket_ends(pipe(7)) >= 3; }, 60s)) << app_tray.text() << service.text();
  // Another user's program in that user's app scope is in no session of
  // the console's: the agent turns its connection away unserved.
  auto other = corvane::testing::TestUser::make();
  ASSERT_TRUE(other) << other.error();
  const auto other_scope = app_scope(fs::path("user.slice") / fmt::format("user-{}.slice", (*other)->uid()), (*other)->uid());
  fs::create_directories(cgroot_ / other_scope);
  auto other_tray = wrapped_->start(
      {other_scope.string(), "/usr/bin/setpriv", fmt::format("--reuid={}", (*other)->uid()),
       fmt::format("--regid={}", (*other)->gid()), "--clear-groups", "/usr/bin/python3", "-c",
       "import socket, sys\n"
       "s = socket.socket(socket.AF_UNIX)\n"
       "try:\n  s.connect(sys.argv[1])\nexcept OSError as e:\n  print('cannot connect:', e); sys.exit(0)\n"
       "print('served' if s.recv(65536) else 'turned away')\n",
       pipe(7).string()});
  EXPECT_EQ(corvane::testing::ProgramRuns::finish(other_tray), 0) << other_tray.text();
  EXPECT_THAT(other_tray.text(), HasSubstr("turned away"));
  EXPECT_THAT(service.text(), HasSubstr("rejected a tray from another session client_session=4294967295"));

  // The console goes to session c2, number 0x80000002: the agent moves
  // there, and that session's tray reaches it.
  console("c2");
  constexpr std::uint32_t kC2 = 0x80000002;
  std::optional<int> moved;
  ASSERT_TRUE(eventually([&] { return (moved = agent_of(program_)) && *moved != *agent && holds(scope("c2"), *moved); },
                         60s))
      << service.text();
  EXPECT_THAT(environment_of(*moved), HasSubstr("\nDISPLAY=" + display_->display() + "\n"));
  EXPECT_THAT(service.text(), HasSubstr("the console session changed, moving the host from=7 to=2147483650"));
  ASSERT_TRUE(eventually([&] { return fs::exists(pipe(kC2)); }, 60s)) << service.text();
  // (A runtime folder of its own: one tray runs per runtime folder.)
  fs::create_directories(dir_.path / "run-c2");
  fs::permissions(dir_.path / "run-c2", fs::perms::owner_all);
  auto tray_c2 = start_in((slice_ / "session-c2.scope").string(), {}, {"XDG_RUNTIME_DIR=" + (dir_.path / "run-c2").string()});
  ASSERT_TRUE(eventually([&] { return socket_ends(pipe(kC2)) >= 2; }, 60s)) << tray_c2.text() << service.text();

  // A controller reaches the host of the agent that moved, through the
  // relay, and sees the display of the session it moved to.
  std::optional<std::string> code, host_key;
  ASSERT_TRUE(eventually([&] {
    const auto log = service.text();
    const auto moved_at = log.find("moving the host");
    code = last_value(log.substr(moved_at), "host connected to the server code=");
    host_key = last_value(log, " identity key=");
    return code && host_key;
  }, 60s)) << service.text();
  auto key_bytes = decode_hex(*host_key);
  ASSERT_TRUE(key_bytes && key_bytes->size() == 32) << *host_key;
  link::secure::Bytes32 host_public{};
  std::copy(key_bytes->begin(), key_bytes->end(), host_public.begin());
  const auto code_number = static_cast<std::uint32_t>(std::stoul(*code));
  EXPECT_EQ(controller_run(relay_->ready(), code_number, host_public, controller_key_, proto::SessionMode::Desktop,
                           hello_displays),
            "1000x700 ")
      << service.text();
  // Its file manager offers the console user's home, with that user's rights.
  config::testing::write_file(user_->home() / "notes.txt", "the user's");
  ASSERT_EQ(::chown((user_->home() / "notes.txt").c_str(), user_->uid(), user_->gid()), 0);
  EXPECT_THAT(controller_run(relay_->ready(), code_number, host_public, controller_key_, proto::SessionMode::Desktop,
                             listing_of("")),
              ::testing::AllOf(::testing::StartsWith(user_->home().string() + ":"), HasSubstr(" notes.txt")))
      << service.text();
  const auto root_only = dir_.path / "root-only";
  fs::create_directories(root_only);
  fs::permissions(root_only, fs::perms::owner_all);
  EXPECT_THAT(controller_run(relay_->ready(), code_number, host_public, controller_key_, proto::SessionMode::Desktop,
                             listing_of(root_only.string())),
              ::testing::StartsWith("can't list " + root_only.string() + ": "))
      << service.text();
  // Its remote terminal is a shell of the user at the console.
  EXPECT_EQ(controller_run(relay_->ready(), code_number, host_public, controller_key_, proto::SessionMode::Terminal,
                           terminal_user),
            user_->name())
      << service.text();

  // systemd's stop: SIGTERM; the service stops its agent and ends.
  service.child->signal(SIGTERM);
  EXPECT_EQ(corvane::testing::ProgramRuns::finish(service), 0) << service.text();
  EXPECT_THAT(service.text(), HasSubstr("service stopped"));
  EXPECT_FALSE(agent_of(program_));
}


// The agent runs as root, and the console user owns the folders its desktop
// is named in: the user's sound cookie and X authority paths made links to
// files only root may read or to a path that isn't there, the sound server
// a link to another user's. The agent reads all of it with the user's
// rights and connects only to a server of the user's own.
TEST_F(LogindRoadSlow, TheAgentTakesTheConsoleUsersFilesWithThatUsersRightsAlone) {
  auto made_other = corvane::testing::TestUser::make();
  ASSERT_TRUE(made_other) << made_other.error();
  auto& other = **made_other;
  runtime_of_the_users_own();
  const auto cookie = user_->home() / ".config" / "pulse" / "cookie";

  // Root's own: a secret longer than a cookie, one shorter, and a path
  // that isn't there.
  const auto root_only = dir_.path / "root-only";
  fs::create_directories(root_only);
  fs::permissions(root_only, fs::perms::owner_all);
  const std::string secret = random_bytes(300);
  const std::string short_secret = random_bytes(100);
  config::testing::write_file(root_only / "secret", secret);
  config::testing::write_file(root_only / "short", short_secret);
  for (auto f : {"secret", "short"}) fs::permissions(root_only / f, fs::perms::owner_read | fs::perms::owner_write);
  const auto missing = root_only / "nologin";
  // An authority entry for every display whose cookie is the secret's start.
  config::testing::write_file(root_only / "authority", any_display_authority(secret));
  fs::permissions(root_only / "authority", fs::perms::owner_read | fs::perms::owner_write);

  fs::create_symlink(root_only / "authority", runtime_ / "gdm" / "Xauthority");
  fs::create_symlink(root_only / "secret", cookie);
  const auto sound_path = runtime_ / "pulse" / "native";
  RecordingListener sound(sound_path, user_->uid(), user_->gid());
  ASSERT_TRUE(sound.listening());
  // Another user's sound server and cookie, in that user's home.
  const auto other_cookie = other.home() / "cookie";
  config::testing::write_file(other_cookie, random_bytes(256));
  own(other_cookie, other);
  RecordingListener other_sound(other.home() / "native", other.uid(), other.gid());
  ASSERT_TRUE(other_sound.listening());

  // The console is session c2, whose desktop is a display of the test's.
  auto started = start_service_for_c2();
  ASSERT_TRUE(started);
  auto& service = started->service;
  // What the agent gives Xlib and libpulse holds none of root's bytes.
  const auto environment = environment_of(started->agent);
  for (auto name : {"\nXAUTHORITY=", "\nPULSE_COOKIE="}) {
    const auto at = environment.find(name);
    if (at == std::string::npos) continue;
    const auto begin = at + std::strlen(name);
    const fs::path given = environment.substr(begin, environment.find('\n', begin) - begin);
    std::error_code ec;
    EXPECT_FALSE(fs::exists(given, ec) && holds_part_of(read(given), secret)) << name << given;
  }
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path / "machine")) {
    if (entry.is_regular_file()) {
      EXPECT_FALSE(holds_part_of(read(entry.path()), secret)) << entry.path();
    }
  }

  // A controller that wants sound keeps the agent's capture trying.
  SoundController controller(relay_->ready(), started->code, started->host_key, controller_key_);
  // The next two tries of the capture at the session's server, the second
  // begun after what came before.
  const auto two_more_tries = [&] {
    const auto seen = sound.ended();
    return eventually([&] { return sound.ended() >= seen + 2; }, 60s);
  };

  // The cookie a link to root's secret: the server gets none of it.
  ASSERT_TRUE(eventually([&] {
    return sound.ended() >= 1 && (holds_part_of(sound.received(), secret) || controller.failed_with("cookie"));
  }, 60s))
      << service.text();
  EXPECT_FALSE(holds_part_of(sound.received(), secret));
  EXPECT_TRUE(controller.failed_with("is a link")) << service.text();

  // A link to a file of root's shorter than a cookie: left as it is.
  fs::remove(cookie);
  fs::create_symlink(root_only / "short", cookie);
  ASSERT_TRUE(two_more_tries()) << service.text();
  EXPECT_EQ(read(root_only / "short"), short_secret);

  // A link to a path that isn't there: not made.
  fs::remove(cookie);
  fs::create_symlink(missing, cookie);
  ASSERT_TRUE(two_more_tries()) << service.text();
  EXPECT_FALSE(fs::exists(missing));

  // The server a link to another user's, with that user's cookie: no
  // connection reaches it, so it records nothing.
  fs::rename(sound_path, runtime_ / "pulse" / "native.kept");
  fs::create_symlink(other.home() / "native", sound_path);
  fs::remove(cookie);
  fs::create_symlink(other_cookie, cookie);
  ASSERT_TRUE(eventually([&] { return other_sound.ended() > 0 || controller.failed_with("native is a link"); }, 60s))
      << service.text();
  EXPECT_EQ(other_sound.ended(), 0u);
  // Nor when the folder the server is in is a link to that user's.
  fs::rename(runtime_ / "pulse", runtime_ / "pulse.kept");
  fs::create_symlink(other.home(), runtime_ / "pulse");
  ASSERT_TRUE(eventually([&] { return other_sound.ended() > 0 || controller.failed_with("pulse is a link"); }, 60s))
      << service.text();
  EXPECT_EQ(other_sound.ended(), 0u);
  fs::remove(runtime_ / "pulse");
  fs::rename(runtime_ / "pulse.kept", runtime_ / "pulse");

  // An ordinary cookie reaches the server of the session's user.
  const std::string own_cookie = random_bytes(256);
  fs::remove(sound_path);
  fs::rename(runtime_ / "pulse" / "native.kept", sound_path);
  fs::remove(cookie);
  config::testing::write_file(cookie, own_cookie);
  own(cookie, *user_);
  EXPECT_TRUE(eventually([&] { return sound.received().find(own_cookie) != std::string::npos; }, 60s))
      << service.text();

  service.child->signal(SIGTERM);
  EXPECT_EQ(corvane::testing::ProgramRuns::finish(service), 0) << service.text();
  EXPECT_FALSE(agent_of(program_));
  // The agent's copies went with it.
  EXPECT_FALSE(fs::exists(dir_.path / "machine" / "session-user-files"));
}

// A home reached through a link that root made in root's folders, as on a
// desktop whose /home is a link to /var/home: the agent takes the user's X
// authority and sound cookie through it.
TEST_F(LogindRoadSlow, TheAgentTakesTheConsoleUsersFilesThroughRootsLinkToTheirHome) {
  runtime_of_the_users_own();
  const auto homes = dir_.path / "users";
  fs::create_directory_symlink(user_->home().parent_path(), homes);
  ASSERT_TRUE(user_->name_home(homes / user_->home().filename()));
  // No authority from the display manager: the user's own.
  const auto authority = any_display_authority(random_bytes(16));
  config::testing::write_file(user_->home() / ".Xauthority", authority);
  own(user_->home() / ".Xauthority", *user_);
  const auto cookie = random_bytes(256);
  config::testing::write_file(user_->home() / ".config" / "pulse" / "cookie", cookie);
  own(user_->home() / ".config" / "pulse" / "cookie", *user_);
  RecordingListener sound(runtime_ / "pulse" / "native", user_->uid(), user_->gid());
  ASSERT_TRUE(sound.listening());

  auto started = start_service_for_c2();
  ASSERT_TRUE(started);
  EXPECT_EQ(read(dir_.path / "machine" / "session-user-files" / "Xauthority"), authority) << started->service.text();
  SoundController controller(relay_->ready(), started->code, started->host_key, controller_key_);
  EXPECT_TRUE(eventually([&] { return sound.received().find(cookie) != std::string::npos; }, 60s))
      << ::testing::PrintToString(controller.failures()) << started->service.text();
}

// The user's sound server lets clients in without a cookie, and the user
// has none: the agent takes sound from it all the same.
TEST_F(LogindRoadSlow, ASoundServerThatWantsNoCookieGivesTheAgentSound) {
  runtime_of_the_users_own();
  platform::testing::PulseServer pulse(
      {.user = std::pair{user_->uid(), user_->gid()}, .socket = runtime_ / "pulse" / "native"});
  if (!pulse.running()) GTEST_SKIP() << "pulseaudio can't run here as another user";
  const auto cookie = user_->home() / ".config" / "pulse" / "cookie";
  ASSERT_FALSE(fs::exists(cookie));

  auto started = start_service_for_c2();
  ASSERT_TRUE(started);
  SoundController controller(relay_->ready(), started->code, started->host_key, controller_key_);
  EXPECT_TRUE(eventually([&] { return started->service.text().find("audio capture opened") != std::string::npos; },
                         60s))
      << ::testing::PrintToString(controller.failures()) << started->service.text();
  EXPECT_THAT(controller.failures(), ::testing::IsEmpty());
  // Nothing was left in the user's home.
  EXPECT_FALSE(fs::exists(cookie));
}

}  // namespace
}  // namespace corvane::winsvc
