// Services as systemd units: a unit file per service in /etc/systemd/system,
// systemctl for starting, stopping, enabling and querying it, a polkit rule
// for what the access list grants interactive users, and sd_notify and
// SIGTERM on the service's side.
#include <signal.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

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
fs::path unit_path(std::string_view name) { return fs::path("/etc/systemd/system") / unit_name(name); }
fs::path polkit_path(std::string_view name) {
  return fs::path("/etc/polkit-1/rules.d") / ("50-" + unit_name(name) + ".rules");
}

// systemctl's exit code and standard output.
Result<std::pair<int, std::string>> systemctl(std::vector<std::string> args) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) < 0) return fail(errno_error(errno).context("can't run systemctl"));
  UniqueFd read_end(out[0]), write_end(out[1]);
  SpawnRequest request;
  request.argv = {"systemctl"};
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  request.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  request.stdout_fd = write_end.get();
  auto child = spawn_process(request);
  if (!child) return fail(child.error().context("can't run systemctl"));
  write_end.reset();
  std::string text;
  char chunk[1024];
  for (ssize_t n; (n = ::read(read_end.get(), chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
  auto code = (*child)->wait();
  if (!code) return fail("can't run systemctl: its status is unknown");
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return std::pair{*code, text};
}

Result<void> systemctl_ok(std::vector<std::string> args, std::uint32_t code_on_failure) {
  auto r = systemctl(std::move(args));
  if (!r) return std::unexpected(r.error());
  if (r->first != 0) return fail(scm_error(code_on_failure));
  return {};
}

struct Unit {
  ServiceConfig config;
  std::string description;
  FailureActions failure_actions;
};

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

Result<void> write_unit(std::string_view name, const Unit& u) {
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
  const auto path = unit_path(name);
  const auto tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text.str();
    if (!out) return fail(errno_error(errno).context("can't write " + tmp));
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) return fail(Error::from_code(ec).context("can't write " + path.string()));
  return systemctl_ok({"daemon-reload"}, kErrorAccessDenied);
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
      return {};
    }
    std::string allowed;
    for (const auto& v : verbs) allowed += (allowed.empty() ? "" : " || ") + fmt::format("verb == \"{}\"", v);
    std::ofstream out(path, std::ios::trunc);
    out << "polkit.addRule(function(action, subject) {\n"
        << "  var verb = action.lookup(\"verb\");\n"
        << "  if (action.id == \"org.freedesktop.systemd1.manage-units\" && action.lookup(\"unit\") == \""
        << unit_name(name_) << "\" &&\n      (" << allowed << ") && subject.local && subject.active) {\n"
        << "    return polkit.Result.YES;\n  }\n});\n";
    if (!out) return fail(errno_error(errno).context("can't write " + path.string()));
    return {};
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
    return systemctl_ok({"start", "--no-block", unit_name(name_)}, kErrorAccessDenied);
  }
  Result<ServiceStatus> control_stop() override {
    auto state = query_status();
    if (!state) return std::unexpected(state.error());
    if (state->state == State::Stopped) return fail(scm_error(kErrorServiceNotActive));
    if (auto ok = systemctl_ok({"stop", "--no-block", unit_name(name_)}, kErrorAccessDenied); !ok) {
      return std::unexpected(ok.error());
    }
    return query_status();
  }
  Result<ServiceStatus> query_status() override {
    auto r = systemctl({"show", "-p", "ActiveState", "--value", unit_name(name_)});
    if (!r) return std::unexpected(r.error());
    ServiceStatus s;
    const auto& v = r->second;
    if (v == "active" || v == "reloading") {
      s.state = State::Running;
    } else if (v == "activating") {
      s.state = State::StartPending;
    } else if (v == "deactivating") {
      s.state = State::StopPending;
    }
    return s;
  }
  Result<void> remove() override {
    (void)systemctl({"disable", unit_name(name_)});
    std::error_code ec;
    fs::remove(unit_path(name_), ec);
    if (ec) return fail(Error::from_code(ec).context("can't remove the unit"));
    fs::remove(polkit_path(name_), ec);
    return systemctl_ok({"daemon-reload"}, kErrorAccessDenied);
  }

 private:
  template <class F>
  Result<void> edit(F change, bool start_type_changed) {
    auto u = read_unit(name_);
    if (!u) return std::unexpected(u.error());
    change(*u);
    if (auto ok = write_unit(name_, *u); !ok) return ok;
    if (!start_type_changed) return {};
    return systemctl_ok({u->config.start_type == StartType::Automatic ? "enable" : "disable", unit_name(name_)},
                        kErrorAccessDenied);
  }
  std::string name_;
};

class SystemdManager final : public ServiceManager {
 public:
  Result<std::unique_ptr<Service>> open(std::string_view name) override {
    if (!fs::exists(unit_path(name))) return fail(scm_error(kErrorServiceDoesNotExist));
    return std::unique_ptr<Service>(new SystemdService(std::string(name)));
  }
  Result<std::unique_ptr<Service>> create(std::string_view name, const ServiceConfig& config) override {
    if (fs::exists(unit_path(name))) return fail(scm_error(kErrorServiceExists));
    if (auto ok = write_unit(name, Unit{config, {}, {}}); !ok) return std::unexpected(ok.error());
    auto service = std::make_unique<SystemdService>(std::string(name));
    if (auto ok = service->change_start_type(config.start_type); !ok) return std::unexpected(ok.error());
    return std::unique_ptr<Service>(std::move(service));
  }
};

class SystemdDispatcher final : public ServiceDispatcher {
 public:
  ~SystemdDispatcher() override {
    if (thread_.joinable()) {
      ::pthread_kill(thread_.native_handle(), SIGUSR2);
      thread_.join();
    }
  }
  Result<void> run(const std::function<void()>& service_main) override {
    // systemd starts a service with INVOCATION_ID set, as a child of itself.
    const char* id = std::getenv("INVOCATION_ID");
    if (id == nullptr || *id == '\0' || ::getppid() != 1) return fail(scm_error(kErrorFailedServiceControllerConnect));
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
  std::thread thread_;
  ControlHandlerSlot handler_;
};

}  // namespace

std::unique_ptr<ServiceManager> make_systemd_service_manager() { return std::make_unique<SystemdManager>(); }
std::unique_ptr<ServiceDispatcher> make_systemd_service_dispatcher(std::string_view) {
  return std::make_unique<SystemdDispatcher>();
}

}  // namespace corvane::platform::scm
