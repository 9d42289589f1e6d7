#include "platform/service_manager.h"

#include <cstdlib>

#include <fmt/format.h>

#include "platform/sim/service_manager_sim.h"

namespace corvane::platform::scm {
namespace {

struct ScmCode {
  std::uint32_t code = 0;
};

std::string_view text_of(std::uint32_t code) {
  switch (code) {
    case kErrorAccessDenied: return "Access is denied.";
    case kErrorCallNotImplemented: return "This function is not supported on this system.";
    case kErrorServiceAlreadyRunning: return "An instance of the service is already running.";
    case kErrorServiceDisabled: return "The service cannot be started, either because it is disabled or because it has no enabled devices associated with it.";
    case kErrorServiceDoesNotExist: return "The specified service does not exist as an installed service.";
    case kErrorServiceCannotAcceptCtrl: return "The service cannot accept control messages at this time.";
    case kErrorServiceNotActive: return "The service has not been started.";
    case kErrorFailedServiceControllerConnect: return "The service process could not connect to the service controller.";
    case kErrorServiceMarkedForDelete: return "The specified service has been marked for deletion.";
    case kErrorServiceExists: return "The specified service already exists.";
    default: return "";
  }
}

}  // namespace

Error scm_error(std::uint32_t code) {
  const auto text = text_of(code);
  std::string message = text.empty() ? fmt::format("0x{:08X}", code) : fmt::format("{} (0x{:08X})", text, code);
  return Error(std::move(message)).with_detail(ScmCode{code});
}

Error scm_error(std::uint32_t code, Error cause) {
  return Error(scm_error(code).message(), std::move(cause)).with_detail(ScmCode{code});
}

std::uint32_t scm_code(const Error& error) {
  const auto* c = error.find_detail<ScmCode>();
  return c != nullptr ? c->code : 0;
}

void ControlHandlerSlot::set(std::function<std::uint32_t(std::uint32_t)> handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::uint32_t ControlHandlerSlot::deliver(std::uint32_t control) {
  std::function<std::uint32_t(std::uint32_t)> handler;
  {
    std::lock_guard lock(mutex_);
    handler = handler_;
  }
  return handler ? handler(control) : kErrorCallNotImplemented;
}

std::vector<std::string> split_command_line(std::string_view line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  if (i < line.size() && line[i] == '"') {
    const auto close = line.find('"', i + 1);
    words.emplace_back(line.substr(i + 1, close == std::string_view::npos ? std::string_view::npos : close - i - 1));
    i = close == std::string_view::npos ? line.size() : close + 1;
  }
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) break;
    const auto end = line.find(' ', i);
    words.emplace_back(line.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
    i = end == std::string_view::npos ? line.size() : end;
  }
  return words;
}

namespace {
const char* sim_socket() {
  const char* v = std::getenv("CORVANE_SIM_SCM");
  return v != nullptr && *v == '/' ? v : nullptr;
}
}  // namespace

ServiceManager& service_manager() {
  static ServiceManager* manager = [] {
    if (const char* s = sim_socket()) return sim::make_client(s).release();
    return make_systemd_service_manager().release();
  }();
  return *manager;
}

std::unique_ptr<ServiceDispatcher> make_service_dispatcher(std::string_view name) {
  if (const char* s = sim_socket()) return sim::make_dispatcher(s, std::string(name));
  return make_systemd_service_dispatcher(name);
}

}  // namespace corvane::platform::scm
