#include "platform/sim/service_manager_sim.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/fd.h"
#include "platform/process.h"

extern char** environ;

namespace corvane::platform::scm::sim {
namespace {

using Json = nlohmann::json;

Result<UniqueFd> connect_to(const std::filesystem::path& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(errno_error(errno).context("can't reach the service manager"));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    return fail(errno_error(errno).context("can't reach the service manager"));
  }
  return fd;
}

bool write_line(int fd, const Json& j) {
  const std::string text = j.dump() + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const auto n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// One line at a time from a blocking descriptor.
class LineIn {
 public:
  explicit LineIn(int fd) : fd_(fd) {}
  std::optional<Json> next() {
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        auto j = Json::parse(buffer_.substr(0, nl), nullptr, false);
        buffer_.erase(0, nl + 1);
        if (j.is_discarded()) return std::nullopt;
        return j;
      }
      char chunk[4096];
      const auto n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

Json to_json(const ServiceConfig& c) {
  return {{"binary_path", c.binary_path}, {"display_name", c.display_name},
          {"automatic", c.start_type == StartType::Automatic}, {"account", c.account}};
}
ServiceConfig config_of(const Json& j) {
  ServiceConfig c;
  c.binary_path = j.value("binary_path", "");
  c.display_name = j.value("display_name", "");
  c.start_type = j.value("automatic", false) ? StartType::Automatic : StartType::OnDemand;
  c.account = j.value("account", "");
  return c;
}
Json to_json(const ServiceStatus& s) {
  return {{"state", static_cast<std::uint32_t>(s.state)}, {"accepted", s.controls_accepted}, {"exit", s.exit_code},
          {"check_point", s.check_point}, {"wait_hint", s.wait_hint}};
}
ServiceStatus status_of(const Json& j) {
  ServiceStatus s;
  s.state = static_cast<State>(j.value("state", 1u));
  s.controls_accepted = j.value("accepted", 0u);
  s.exit_code = j.value("exit", 0u);
  s.check_point = j.value("check_point", 0u);
  s.wait_hint = j.value("wait_hint", 0u);
  return s;
}

Json error_reply(std::uint32_t code) { return {{"error", code}}; }

}  // namespace

struct ScmSimulator::Impl {
  struct Entry {
    ServiceRecord record;
    std::shared_ptr<ChildProcess> child;
    std::shared_ptr<UniqueFd> dispatch;  // the control connection of the running process
    std::shared_ptr<std::mutex> control_lock = std::make_shared<std::mutex>();
  };

  std::filesystem::path path;
  std::vector<std::string> extra_env;
  UniqueFd listener;
  mutable std::mutex mutex;
  std::map<std::string, Entry> services;
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<UniqueFd>> connections;
  bool stopping = false;

  void serve(std::shared_ptr<UniqueFd> fd) {
    LineIn in(fd->get());
    while (auto request = in.next()) {
      const std::string op = request->value("op", "");
      if (op == "dispatch") {
        dispatch(fd, *request);
        return;
      }
      if (!write_line(fd->get(), handle(op, *request, fd->get()))) return;
    }
  }

  // The service's own process connects as its dispatcher; the connection then
  // carries controls to it.
  void dispatch(const std::shared_ptr<UniqueFd>& fd, const Json& request) {
    ucred cred{};
    socklen_t len = sizeof cred;
    ::getsockopt(fd->get(), SOL_SOCKET, SO_PEERCRED, &cred, &len);
    std::lock_guard lock(mutex);
    auto it = services.find(request.value("name", ""));
    if (it == services.end() || it->second.record.pid == 0 || it->second.record.pid != cred.pid) {
      write_line(fd->get(), error_reply(kErrorFailedServiceControllerConnect));
      return;
    }
    it->second.dispatch = fd;
    write_line(fd->get(), Json{{"ok", true}});
  }

  Json handle(const std::string& op, const Json& request, int) {
    const std::string name = request.value("name", "");
    std::unique_lock lock(mutex);
    auto it = services.find(name);
    if (op == "create") {
      if (it != services.end()) return error_reply(it->second.record.marked_for_delete ? kErrorServiceMarkedForDelete : kErrorServiceExists);
      services[name].record.config = config_of(request["config"]);
      return {{"ok", true}};
    }
    if (it == services.end()) return error_reply(kErrorServiceDoesNotExist);
    auto& e = it->second;
    if (e.record.marked_for_delete) return error_reply(kErrorServiceMarkedForDelete);
    if (op == "open") return {{"ok", true}};
    if (op == "change_config") {
      e.record.config = config_of(request["config"]);
    } else if (op == "start_type") {
      e.record.config.start_type = request.value("automatic", false) ? StartType::Automatic : StartType::OnDemand;
    } else if (op == "description") {
      e.record.description = request.value("text", "");
    } else if (op == "failure_actions") {
      e.record.failure_actions.reset_period_s = request.value("reset", 0u);
      e.record.failure_actions.restart_delays_ms = request.value("delays", std::vector<std::uint32_t>{});
    } else if (op == "security") {
      e.record.sddl = request.value("sddl", "");
    } else if (op == "query_config") {
      return {{"ok", true}, {"config", to_json(e.record.config)}};
    } else if (op == "status") {
      return {{"ok", true}, {"status", to_json(e.record.status)}};
    } else if (op == "set_status") {
      e.record.status = status_of(request["status"]);
    } else if (op == "start") {
      if (e.record.pid != 0) return error_reply(kErrorServiceAlreadyRunning);
      return start(name, e);
    } else if (op == "stop") {
      if (e.record.pid == 0 || e.record.status.state == State::Stopped) return error_reply(kErrorServiceNotActive);
      auto dispatch = e.dispatch;
      auto control_lock = e.control_lock;
      if (!dispatch || (e.record.status.controls_accepted & kAcceptStop) == 0) return error_reply(kErrorServiceCannotAcceptCtrl);
      lock.unlock();
      // The handler's answer comes back on the dispatcher's connection.
      std::lock_guard control(*control_lock);
      if (!write_line(dispatch->get(), Json{{"control", kControlStop}})) return error_reply(kErrorServiceNotActive);
      LineIn in(dispatch->get());
      auto reply = in.next();
      if (!reply) return error_reply(kErrorServiceNotActive);
      const auto result = reply->value("result", 0u);
      if (result != 0) return error_reply(result);
      lock.lock();
      auto again = services.find(name);
      ServiceStatus s = again != services.end() ? again->second.record.status : ServiceStatus{};
      return {{"ok", true}, {"status", to_json(s)}};
    } else if (op == "delete") {
      e.record.marked_for_delete = true;
      if (e.record.pid == 0) services.erase(it);
    } else {
      return error_reply(kErrorCallNotImplemented);
    }
    return {{"ok", true}};
  }

  // Runs the service's command line as a child; called under `mutex`.
  Json start(const std::string& name, Entry& e) {
    SpawnRequest request;
    request.argv = split_command_line(e.record.config.binary_path);
    if (request.argv.empty()) return error_reply(2);
    if (extra_env.empty()) {
      for (char** v = environ; *v != nullptr; ++v) request.env.emplace_back(*v);
    } else {
      request.env = extra_env;
    }
    request.env.push_back("CORVANE_SIM_SCM=" + path.string());
    request.stderr_fd = 2;
    auto child = spawn_process(request);
    if (!child) return error_reply(2);
    e.child = *child;
    e.record.pid = (*child)->pid();
    e.record.status = ServiceStatus{State::StartPending, 0, 0, 0, 2000};
    ++e.record.starts;
    threads.emplace_back([this, name, child = *child] { reap(name, child); });
    return {{"ok", true}};
  }

  void reap(const std::string& name, std::shared_ptr<ChildProcess> child) {
    (void)child->wait();
    std::lock_guard lock(mutex);
    auto it = services.find(name);
    if (it == services.end() || it->second.child != child) return;
    auto& e = it->second;
    e.record.pid = 0;
    e.record.status = ServiceStatus{};
    e.child.reset();
    if (e.dispatch) ::shutdown(e.dispatch->get(), SHUT_RDWR);
    e.dispatch.reset();
    if (e.record.marked_for_delete) services.erase(it);
  }
};

ScmSimulator::ScmSimulator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<ScmSimulator>> ScmSimulator::start(std::filesystem::path socket, std::vector<std::string> env) {
  auto impl = std::make_unique<Impl>();
  impl->path = std::move(socket);
  impl->extra_env = std::move(env);
  impl->listener = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, impl->path.c_str(), sizeof addr.sun_path - 1);
  if (!impl->listener || ::bind(impl->listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
      ::listen(impl->listener.get(), 64) < 0) {
    return fail(errno_error(errno).context("can't start the simulated service manager"));
  }
  Impl* raw = impl.get();
  raw->threads.emplace_back([raw] {
    for (;;) {
      const int fd = ::accept4(raw->listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      auto conn = std::make_shared<UniqueFd>(fd);
      std::lock_guard lock(raw->mutex);
      if (raw->stopping) return;
      raw->connections.push_back(conn);
      raw->threads.emplace_back([raw, conn] { raw->serve(conn); });
    }
  });
  return std::unique_ptr<ScmSimulator>(new ScmSimulator(std::move(impl)));
}

ScmSimulator::~ScmSimulator() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    for (auto& [name, e] : impl_->services) {
      if (e.child) e.child->signal(SIGKILL);
    }
    ::shutdown(impl_->listener.get(), SHUT_RDWR);
    for (auto& c : impl_->connections) ::shutdown(c->get(), SHUT_RDWR);
  }
  // Threads may start others until `stopping` is seen: join until none is left.
  for (;;) {
    {
      std::lock_guard lock(impl_->mutex);
      threads = std::move(impl_->threads);
      impl_->threads.clear();
      for (auto& c : impl_->connections) ::shutdown(c->get(), SHUT_RDWR);
    }
    if (threads.empty()) break;
    for (auto& t : threads) t.join();
  }
  ::unlink(impl_->path.c_str());
}

const std::filesystem::path& ScmSimulator::socket() const { return impl_->path; }

std::optional<ServiceRecord> ScmSimulator::service(const std::string& name) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->services.find(name);
  if (it == impl_->services.end()) return std::nullopt;
  return it->second.record;
}

std::unique_ptr<ServiceManager> ScmSimulator::client() const { return make_client(impl_->path); }

// ---- the client side ----

namespace {

Result<Json> call(const std::filesystem::path& socket, const Json& request, std::string_view what) {
  auto fd = connect_to(socket);
  if (!fd) return std::unexpected(fd.error().context(std::string(what)));
  if (!write_line(fd->get(), request)) return fail(errno_error(EPIPE).context(std::string(what)));
  LineIn in(fd->get());
  auto reply = in.next();
  if (!reply) return fail(errno_error(ECONNRESET).context(std::string(what)));
  if (reply->contains("error")) return fail(scm_error((*reply)["error"].get<std::uint32_t>()).context(std::string(what)));
  return std::move(*reply);
}

class SimService final : public Service {
 public:
  SimService(std::filesystem::path socket, std::string name) : socket_(std::move(socket)), name_(std::move(name)) {}
  Result<void> change_config(const ServiceConfig& c) override {
    return done(op("change_config", {{"config", to_json(c)}}, "ChangeServiceConfig"));
  }
  Result<void> change_start_type(StartType t) override {
    return done(op("start_type", {{"automatic", t == StartType::Automatic}}, "ChangeServiceConfig"));
  }
  Result<void> set_description(const std::string& text) override {
    return done(op("description", {{"text", text}}, "ChangeServiceConfig2(DESCRIPTION)"));
  }
  Result<void> set_failure_actions(const FailureActions& a) override {
    return done(op("failure_actions", {{"reset", a.reset_period_s}, {"delays", a.restart_delays_ms}},
                   "ChangeServiceConfig2(FAILURE_ACTIONS)"));
  }
  Result<void> set_security(const std::string& sddl) override {
    return done(op("security", {{"sddl", sddl}}, "SetServiceObjectSecurity"));
  }
  Result<ServiceConfig> query_config() override {
    auto r = op("query_config", {}, "QueryServiceConfig");
    if (!r) return std::unexpected(r.error());
    return config_of((*r)["config"]);
  }
  Result<void> start() override { return done(op("start", {}, "StartService")); }
  Result<ServiceStatus> control_stop() override {
    auto r = op("stop", {}, "ControlService(STOP)");
    if (!r) return std::unexpected(r.error());
    return status_of((*r)["status"]);
  }
  Result<ServiceStatus> query_status() override {
    auto r = op("status", {}, "QueryServiceStatus");
    if (!r) return std::unexpected(r.error());
    return status_of((*r)["status"]);
  }
  Result<void> remove() override { return done(op("delete", {}, "DeleteService")); }

 private:
  Result<Json> op(std::string_view name, Json fields, std::string_view what) {
    fields["op"] = name;
    fields["name"] = name_;
    return call(socket_, fields, what);
  }
  static Result<void> done(const Result<Json>& r) {
    if (!r) return std::unexpected(r.error());
    return {};
  }
  std::filesystem::path socket_;
  std::string name_;
};

class SimManager final : public ServiceManager {
 public:
  explicit SimManager(std::filesystem::path socket) : socket_(std::move(socket)) {}
  Result<std::unique_ptr<Service>> open(std::string_view name) override {
    auto r = call(socket_, {{"op", "open"}, {"name", name}}, "OpenService");
    if (!r) return std::unexpected(r.error());
    return std::unique_ptr<Service>(new SimService(socket_, std::string(name)));
  }
  Result<std::unique_ptr<Service>> create(std::string_view name, const ServiceConfig& config) override {
    auto r = call(socket_, {{"op", "create"}, {"name", name}, {"config", to_json(config)}}, "CreateService");
    if (!r) return std::unexpected(r.error());
    return std::unique_ptr<Service>(new SimService(socket_, std::string(name)));
  }

 private:
  std::filesystem::path socket_;
};

class SimDispatcher final : public ServiceDispatcher {
 public:
  SimDispatcher(std::filesystem::path socket, std::string name) : socket_(std::move(socket)), name_(std::move(name)) {}
  ~SimDispatcher() override {
    if (control_) ::shutdown(control_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }

  Result<void> run(const std::function<void()>& service_main) override {
    auto fd = connect_to(socket_);
    if (!fd) return fail(scm_error(kErrorFailedServiceControllerConnect));
    if (!write_line(fd->get(), Json{{"op", "dispatch"}, {"name", name_}})) {
      return fail(scm_error(kErrorFailedServiceControllerConnect));
    }
    auto in = std::make_shared<LineIn>(fd->get());
    auto reply = in->next();
    if (!reply || reply->contains("error")) return fail(scm_error(kErrorFailedServiceControllerConnect));
    control_ = std::move(*fd);
    // The dispatcher's thread: each control runs the registered handler.
    thread_ = std::thread([this, in] {
      while (auto control = in->next()) {
        const std::uint32_t result = handler_.deliver(control->value("control", 0u));
        if (!write_line(control_.get(), Json{{"result", result}})) return;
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
    (void)call(socket_, {{"op", "set_status"}, {"name", name_}, {"status", to_json(status)}}, "SetServiceStatus");
  }

 private:
  std::filesystem::path socket_;
  std::string name_;
  UniqueFd control_;
  std::thread thread_;
  ControlHandlerSlot handler_;
};

}  // namespace

std::unique_ptr<ServiceManager> make_client(std::filesystem::path socket) {
  return std::make_unique<SimManager>(std::move(socket));
}
std::unique_ptr<ServiceDispatcher> make_dispatcher(std::filesystem::path socket, std::string name) {
  return std::make_unique<SimDispatcher>(std::move(socket), std::move(name));
}

}  // namespace corvane::platform::scm::sim
