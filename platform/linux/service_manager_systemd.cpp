// Services as systemd units: a unit file per service in /etc/systemd/system,
// systemctl for starting, stopping, enabling and querying it, a polkit rule
// for what the access list grants interactive users, and sd_notify and
// SIGTERM on the service's side. systemctl's failures become the errors they
// stand for (the manager isn't running, no such unit, access denied), a call
// that fails puts the unit file back as it was, and a state is only ever
// what the manager answered.
#include <signal.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <filesystem>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "platform/atomic_file.h"
#include "platform/machine_paths.h"
#include "platform/process.h"
#include "platform/service_manager.h"

namespace corvane::platform::scm {
namespace {

namespace fs = std::filesystem;

std::string unit_name(std::string_view name) {
  std::string u(name);
  std::transform(u.begin(), u.end(), u.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return u + ".service";
}
fs::path unit_path(std::string_view name) { return machine_path(MachinePath::Units) / unit_name(name); }
fs::path polkit_path(std::string_view name) {
  return machine_path(MachinePath::PolkitRules) / ("50-" + unit_name(name) + ".rules");
}

// What systemctl answered: its exit code and its two outputs.
struct Answer {
  int code = 0;
  std::string out, err;
};

// Runs systemctl from this process's PATH; an error only when it can't be run.
Result<Answer> run_systemctl(const std::vector<std::string>& args) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) < 0) return fail(errno_error(errno).context("can't run systemctl"));
  UniqueFd out_read(out[0]), out_write(out[1]);
  if (::pipe2(err, O_CLOEXEC) < 0) return fail(errno_error(errno).context("can't run systemctl"));
  UniqueFd err_read(err[0]), err_write(err[1]);
  SpawnRequest request;
  request.argv = {"systemctl"};
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  const char* path = std::getenv("PATH");
  request.env = {std::string("PATH=") + (path != nullptr && *path != '\0' ? path : "/usr/sbin:/usr/bin:/sbin:/bin"),
                 "LC_ALL=C", "SYSTEMD_PAGER=", "SYSTEMD_COLORS=0"};
  request.stdout_fd = out_write.get();
  request.stderr_fd = err_write.get();
  auto child = spawn_process(request);
  if (!child) return fail(child.error().context("can't run systemctl"));
  out_write.reset();
  err_write.reset();
  Answer answer;
  pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
  std::string* texts[2] = {&answer.out, &answer.err};
  for (int open = 2; open > 0;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char chunk[1024];
      const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        texts[i]->append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  auto code = (*child)->wait();
  if (!code) return fail("can't run systemctl: its status is unknown");
  answer.code = *code;
  return answer;
}

std::string_view first_line(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  text = text.substr(0, text.find('\n'));
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

struct ManagerNotRunning {};

// The error a failed systemctl stands for, told by its words (and the LSB
// exit codes systemctl uses: 4 no permission, 5 not installed), with its own
// first line as the cause.
Error systemctl_failure(const std::vector<std::string>& args, const Answer& answer) {
  const auto said = first_line(answer.err.empty() ? answer.out : answer.err);
  Error words(said.empty() ? fmt::format("systemctl {} ended with {}", args.front(), answer.code) : std::string(said));
  auto says = [&](std::string_view text) { return answer.err.find(text) != std::string::npos; };
  if (says("not been booted with systemd") || says("Failed to connect to bus") || says("Failed to get D-Bus connection")) {
    return Error("the service manager isn't running", std::move(words)).with_detail(ManagerNotRunning{});
  }
  if (says("Access denied") || says("authentication required") || says("Permission denied") || answer.code == 4) {
    return scm_error(kErrorAccessDenied, std::move(words));
  }
  if (says("not found") || says("not loaded") || says("does not exist") || answer.code == 5) {
    return scm_error(kErrorServiceDoesNotExist, std::move(words));
  }
  return Error(fmt::format("systemctl {} failed", args.front()), std::move(words));
}

bool manager_not_running(const Error& e) { return e.find_detail<ManagerNotRunning>() != nullptr; }

Result<std::string> systemctl_ok(std::vector<std::string> args) {
  auto answer = run_systemctl(args);
  if (!answer) return std::unexpected(answer.error());
  if (answer->code != 0) return fail(systemctl_failure(args, *answer));
  return std::move(answer->out);
}

struct Unit {
  ServiceConfig config;
  std::string description;
  FailureActions failure_actions;
};

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces `path` whole (a new file renamed over it), making its folder when missing.
Result<void> write_text(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  return replace_file(path, text, {.temporary = path.string() + ".tmp"});
}

// The unit's own settings, kept in comment lines beside what systemd reads.
Result<Unit> read_unit(std::string_view name) {
  std::ifstream in(unit_path(name));
  if (!in) return fail(scm_error(kErrorServiceDoesNotExist));
  Unit u;
  for (std::string line; std::getline(in, line);) {
    auto value = [&](std::string_view key) -> std::optional<std::string> {
      if (line.rfind(key, 0) != 0) return std::nullopt;
      return line.substr(key.size());
    };
    if (auto v = value("# corvane-command=")) u.config.binary_path = *v;
    if (auto v = value("# corvane-display-name=")) u.config.display_name = *v;
    if (auto v = value("# corvane-account=")) u.config.account = *v;
    if (auto v = value("# corvane-automatic=")) u.config.start_type = *v == "1" ? StartType::Automatic : StartType::OnDemand;
    if (auto v = value("Description=")) u.description = *v;
  }
  return u;
}

std::string unit_text(const Unit& u) {
  auto words = split_command_line(u.config.binary_path);
  std::string exec;
  for (const auto& w : words) exec += (exec.empty() ? "" : " ") + fmt::format("\"{}\"", w);
  std::ostringstream text;
  text << "# corvane-command=" << u.config.binary_path << "\n"
       << "# corvane-display-name=" << u.config.display_name << "\n"
       << "# corvane-account=" << u.config.account << "\n"
       << "# corvane-automatic=" << (u.config.start_type == StartType::Automatic ? 1 : 0) << "\n"
       << "[Unit]\nDescription=" << u.description << "\n";
  if (u.failure_actions.reset_period_s > 0) {
    text << "StartLimitIntervalSec=" << u.failure_actions.reset_period_s << "\n"
         << "StartLimitBurst=" << u.failure_actions.restart_delays_ms.size() + 1 << "\n";
  }
  text << "\n[Service]\nType=notify\nNotifyAccess=main\nExecStart=" << exec << "\nKillMode=mixed\n";
  if (u.config.account != "LocalSystem" && !u.config.account.empty()) text << "User=" << u.config.account << "\n";
  if (!u.failure_actions.restart_delays_ms.empty()) {
    text << "Restart=on-failure\nRestartSec=" << u.failure_actions.restart_delays_ms.front() << "ms\n";
  }
  text << "\n[Install]\nWantedBy=multi-user.target\n";
  return text.str();
}

Result<void> enable(std::string_view name, StartType type) {
  if (auto ok = systemctl_ok({type == StartType::Automatic ? "enable" : "disable", unit_name(name)}); !ok) {
    return std::unexpected(ok.error());
  }
  return {};
}

// Writes the unit and has the manager load it. On any failure the unit
// file is put back as it was (or removed when there was none), so that a
// call that failed leaves the service as it found it.
Result<void> replace_unit(std::string_view name, const Unit& u, std::optional<StartType> start_type) {
  const auto path = unit_path(name);
  const auto before = read_text(path);
  auto put_back = [&] {
    std::error_code ec;
    if (before) {
      (void)write_text(path, *before);
    } else {
      fs::remove(path, ec);
    }
  };
  if (auto ok = write_text(path, unit_text(u)); !ok) return ok;
  if (auto ok = systemctl_ok({"daemon-reload"}); !ok) {
    put_back();
    return std::unexpected(ok.error());
  }
  if (start_type) {
    if (auto ok = enable(name, *start_type); !ok) {
      put_back();
      (void)systemctl_ok({"daemon-reload"});
      return ok;
    }
  }
  return {};
}

class SystemdService final : public Service {
 public:
  explicit SystemdService(std::string name) : name_(std::move(name)) {}

  Result<void> change_config(const ServiceConfig& config) override {
    return edit([&](Unit& u) { u.config = config; }, true);
  }
  Result<void> change_start_type(StartType type) override {
    return edit([&](Unit& u) { u.config.start_type = type; }, true);
  }
  Result<void> set_description(const std::string& text) override {
    return edit([&](Unit& u) { u.description = text; }, false);
  }
  Result<void> set_failure_actions(const FailureActions& actions) override {
    return edit([&](Unit& u) { u.failure_actions = actions; }, false);
  }
  Result<void> set_security(const std::string& sddl) override {
    // Interactive users (IU) with start (RP) and stop (WP) rights may start
    // and stop the unit from their active local session.
    const auto iu = sddl.find(";;;IU)");
    const auto open = iu == std::string::npos ? std::string::npos : sddl.rfind('(', iu);
    const std::string rights = open == std::string::npos ? "" : sddl.substr(open, iu - open);
    std::vector<std::string> verbs;
    if (rights.find("RP") != std::string::npos) verbs.emplace_back("start");
    if (rights.find("WP") != std::string::npos) verbs.emplace_back("stop");
    const auto path = polkit_path(name_);
    std::error_code ec;
    if (verbs.empty()) {
      fs::remove(path, ec);
      if (ec) return fail(Error::from_code(ec).context("can't remove " + path.string()));
      return {};
    }
    std::string allowed;
    for (const auto& v : verbs) allowed += (allowed.empty() ? "" : " || ") + fmt::format("verb == \"{}\"", v);
    std::ostringstream rule;
    rule << "polkit.addRule(function(action, subject) {\n"
         << "  var verb = action.lookup(\"verb\");\n"
         << "  if (action.id == \"org.freedesktop.systemd1.manage-units\" && action.lookup(\"unit\") == \""
         << unit_name(name_) << "\" &&\n      (" << allowed << ") && subject.local && subject.active) {\n"
         << "    return polkit.Result.YES;\n  }\n});\n";
    return write_text(path, rule.str());
  }
  Result<ServiceConfig> query_config() override {
    auto u = read_unit(name_);
    if (!u) return std::unexpected(u.error());
    return u->config;
  }
  Result<void> start() override {
    auto state = query_status();
    if (!state) return std::unexpected(state.error());
    if (state->state != State::Stopped) return fail(scm_error(kErrorServiceAlreadyRunning));
    if (auto ok = systemctl_ok({"start", "--no-block", unit_name(name_)}); !ok) return std::unexpected(ok.error());
    return {};
  }
  Result<ServiceStatus> control_stop() override {
    auto state = query_status();
    if (!state) return std::unexpected(state.error());
    if (state->state == State::Stopped) return fail(scm_error(kErrorServiceNotActive));
    if (auto ok = systemctl_ok({"stop", "--no-block", unit_name(name_)}); !ok) return std::unexpected(ok.error());
    return query_status();
  }
  // Only an answer of the manager is a state: a failed query is an error.
  Result<ServiceStatus> query_status() override {
    auto out = systemctl_ok({"show", "-p", "LoadState", "-p", "ActiveState", unit_name(name_)});
    if (!out) return std::unexpected(out.error());
    std::optional<std::string> load, active;
    std::istringstream lines(*out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("LoadState=", 0) == 0) load = line.substr(10);
      if (line.rfind("ActiveState=", 0) == 0) active = line.substr(12);
    }
    if (load == "not-found") return fail(scm_error(kErrorServiceDoesNotExist, Error("systemd hasn't loaded " + unit_name(name_))));
    ServiceStatus s;
    if (active == "active" || active == "reloading") {
      s.state = State::Running;
    } else if (active == "activating") {
      s.state = State::StartPending;
    } else if (active == "deactivating") {
      s.state = State::StopPending;
    } else if (active == "inactive" || active == "failed") {
      s.state = State::Stopped;
    } else {
      return fail("systemctl show gave no state of {}: {}", unit_name(name_), active ? "\"" + *active + "\"" : std::string("none"));
    }
    return s;
  }
  // Where the manager doesn't run, nothing of the unit can run either: its
  // files go, and the manager finds it gone when it starts.
  Result<void> remove() override {
    if (auto ok = systemctl_ok({"disable", unit_name(name_)}); !ok && !manager_not_running(ok.error())) {
      return std::unexpected(ok.error());
    }
    std::error_code ec;
    fs::remove(unit_path(name_), ec);
    if (ec) return fail(Error::from_code(ec).context("can't remove " + unit_path(name_).string()));
    fs::remove(polkit_path(name_), ec);
    if (auto ok = systemctl_ok({"daemon-reload"}); !ok && !manager_not_running(ok.error())) {
      return std::unexpected(ok.error());
    }
    return {};
  }

 private:
  template <class F>
  Result<void> edit(F change, bool start_type_changed) {
    auto u = read_unit(name_);
    if (!u) return std::unexpected(u.error());
    change(*u);
    return replace_unit(name_, *u, start_type_changed ? std::optional(u->config.start_type) : std::nullopt);
  }
  std::string name_;
};

class SystemdManager final : public ServiceManager {
 public:
  Result<std::unique_ptr<Service>> open(std::string_view name) override {
    std::error_code ec;
    if (!fs::exists(unit_path(name), ec)) return fail(scm_error(kErrorServiceDoesNotExist));
    return std::unique_ptr<Service>(new SystemdService(std::string(name)));
  }
  Result<std::unique_ptr<Service>> create(std::string_view name, const ServiceConfig& config) override {
    std::error_code ec;
    if (fs::exists(unit_path(name), ec)) return fail(scm_error(kErrorServiceExists));
    if (auto ok = replace_unit(name, Unit{config, {}, {}}, config.start_type); !ok) return std::unexpected(ok.error());
    return std::unique_ptr<Service>(new SystemdService(std::string(name)));
  }
};

class SystemdDispatcher final : public ServiceDispatcher {
 public:
  explicit SystemdDispatcher(std::string_view name) : unit_(unit_name(name)) {}
  ~SystemdDispatcher() override {
    if (thread_.joinable()) {
      ::pthread_kill(thread_.native_handle(), SIGUSR2);
      thread_.join();
    }
  }
  Result<void> run(const std::function<void()>& service_main) override {
    // systemd starts a service with INVOCATION_ID set, in the control group
    // of its unit, which a process started by hand isn't in and can't move to.
    const char* id = std::getenv("INVOCATION_ID");
    char* unit = nullptr;
    const bool in_unit = sd_pid_get_unit(0, &unit) >= 0 && unit != nullptr && unit_ == unit;
    std::free(unit);
    if (id == nullptr || *id == '\0' || !in_unit) return fail(scm_error(kErrorFailedServiceControllerConnect));
    // SIGTERM is systemd's stop control; it's taken by one thread's wait.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    thread_ = std::thread([this, set] {
      for (;;) {
        int sig = 0;
        if (::sigwait(&set, &sig) != 0 || sig != SIGTERM) return;
        (void)handler_.deliver(kControlStop);
      }
    });
    service_main();
    return {};
  }
  Result<void> register_handler(std::function<std::uint32_t(std::uint32_t)> handler) override {
    handler_.set(std::move(handler));
    return {};
  }
  void set_status(const ServiceStatus& status) override {
    if (status.state == State::Running) (void)sd_notify(0, "READY=1");
    if (status.state == State::StopPending) (void)sd_notify(0, "STOPPING=1");
  }

 private:
  const std::string unit_;
  std::thread thread_;
  ControlHandlerSlot handler_;
};

}  // namespace

std::unique_ptr<ServiceManager> make_systemd_service_manager() { return std::make_unique<SystemdManager>(); }
std::unique_ptr<ServiceDispatcher> make_systemd_service_dispatcher(std::string_view name) {
  return std::make_unique<SystemdDispatcher>(name);
}

}  // namespace corvane::platform::scm
