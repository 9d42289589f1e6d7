#include "platform/linux/logind.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/encoding.h"
#include "platform/virtual_display.h"

namespace corvane::platform::logind {
namespace {

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageDeleter {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;

class BusError {
 public:
  BusError() = default;
  ~BusError() { sd_bus_error_free(&error_); }
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  sd_bus_error* get() { return &error_; }
  // logind's own text when it answered with an error, else the errno's.
  Error to_error(std::string what, int r) const {
    if (sd_bus_error_is_set(&error_)) {
      return Error(fmt::format("{} ({})", error_.message ? error_.message : "", error_.name)).context(std::move(what));
    }
    return errno_error(std::move(what), -r);
  }

 private:
  sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

Result<Bus> open_bus(const std::string& address) {
  sd_bus* raw = nullptr;
  int r = 0;
  if (address.empty()) {
    r = sd_bus_open_system(&raw);
  } else {
    r = sd_bus_new(&raw);
    if (r >= 0) r = sd_bus_set_address(raw, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(raw, 1);
    if (r >= 0) r = sd_bus_start(raw);
  }
  Bus bus(raw);
  if (r < 0) return fail(errno_error("can't reach logind's bus", -r));
  sd_bus_set_method_call_timeout(raw, std::chrono::microseconds(kCallTimeout).count());
  return bus;
}

}  // namespace

Result<void> Logind::lock_session() const {
  auto bus = open_bus(bus_address_);
  if (!bus) return std::unexpected(bus.error());
  // "auto" is the caller's own session to logind, else the caller's user's
  // graphical one (an agent started outside the session).
  const char* id = std::getenv("XDG_SESSION_ID");
  BusError error;
  const int r = sd_bus_call_method(bus->get(), kService, kPath, kManager, "LockSession", error.get(), nullptr, "s",
                                   id != nullptr && *id != '\0' ? id : "auto");
  if (r < 0) return std::unexpected(error.to_error("logind can't lock the session", r));
  return {};
}

Result<UniqueFd> Logind::inhibit(std::string_view what, std::string_view who, std::string_view why) const {
  auto bus = open_bus(bus_address_);
  if (!bus) return std::unexpected(bus.error());
  BusError error;
  sd_bus_message* raw = nullptr;
  const int r = sd_bus_call_method(bus->get(), kService, kPath, kManager, "Inhibit", error.get(), &raw, "ssss",
                                   std::string(what).c_str(), std::string(who).c_str(), std::string(why).c_str(),
                                   "block");
  Message reply(raw);
  if (r < 0) return std::unexpected(error.to_error(fmt::format("logind can't hold a {} lock", what), r));
  int fd = -1;
  if (const int rr = sd_bus_message_read(reply.get(), "h", &fd); rr < 0) {
    return fail(errno_error("logind's inhibitor answer has no descriptor", -rr));
  }
  // The reply owns its descriptor and closes it with the message.
  UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!own) return fail(errno_error("can't keep the inhibitor lock", errno));
  return own;
}

namespace {

constexpr long kErrorInvalidHandle = 6;
constexpr std::string_view kWho = "Vantorel";

std::string_view inhibit_what(power::RequestType type) {
  return type == power::RequestType::DisplayRequired ? "idle" : "sleep";
}

class LogindPowerRequests final : public power::PowerRequests {
 public:
  explicit LogindPowerRequests(Logind logind) : logind_(std::move(logind)) {}

  Result<power::Handle> create_request(const power::ReasonContext& reason) override {
    std::lock_guard lock(mutex_);
    const power::Handle handle = next_handle_++;
    requests_[handle].reason = utf16_to_utf8(reason.simple_reason);
    return handle;
  }

  Result<void> set_request(power::Handle handle, power::RequestType type) override {
    std::lock_guard lock(mutex_);
    auto it = requests_.find(handle);
    if (it == requests_.end()) return std::unexpected(vdd::win32_error("PowerSetRequest", kErrorInvalidHandle));
    if (it->second.locks.contains(type)) return {};
    auto fd = logind_.inhibit(inhibit_what(type), kWho, it->second.reason);
    if (!fd) return std::unexpected(fd.error().context("PowerSetRequest"));
    it->second.locks.emplace(type, std::move(*fd));
    return {};
  }

  Result<void> clear_request(power::Handle handle, power::RequestType type) override {
    std::lock_guard lock(mutex_);
    auto it = requests_.find(handle);
    if (it == requests_.end()) return std::unexpected(vdd::win32_error("PowerClearRequest", kErrorInvalidHandle));
    it->second.locks.erase(type);
    return {};
  }

  Result<void> close_handle(power::Handle handle) override {
    std::lock_guard lock(mutex_);
    if (requests_.erase(handle) == 0) return std::unexpected(vdd::win32_error("CloseHandle", kErrorInvalidHandle));
    return {};
  }

 private:
  struct Request {
    std::string reason;
    std::map<power::RequestType, UniqueFd> locks;  // closing one ends its lock
  };
  const Logind logind_;
  std::mutex mutex_;
  power::Handle next_handle_ = 0x100;
  std::map<power::Handle, Request> requests_;
};

constexpr desk::Desktop kTheDesktop = 1;

class LogindDesktops final : public desk::Desktops {
 public:
  explicit LogindDesktops(Logind logind) : logind_(std::move(logind)) {}

  Result<desk::Desktop> open_input_desktop() override { return kTheDesktop; }
  desk::Desktop thread_desktop() override { return kTheDesktop; }
  Result<std::u16string> object_name(desk::Desktop desktop, std::size_t buffer_bytes) override {
    if (desktop != kTheDesktop) return std::unexpected(vdd::win32_error("GetUserObjectInformationW", kErrorInvalidHandle));
    if ((desk::kDefaultDesktop.size() + 1) * 2 > buffer_bytes) {
      return std::unexpected(vdd::win32_error("GetUserObjectInformationW", vdd::kErrorInsufficientBuffer));
    }
    return std::u16string(desk::kDefaultDesktop);
  }
  Result<void> set_thread_desktop(desk::Desktop desktop) override {
    if (desktop != kTheDesktop) return std::unexpected(vdd::win32_error("SetThreadDesktop", kErrorInvalidHandle));
    return {};
  }
  Result<void> close_desktop(desk::Desktop) override { return {}; }
  Result<void> lock_workstation() override {
    if (auto r = logind_.lock_session(); !r) return std::unexpected(r.error().context("LockWorkStation"));
    return {};
  }

 private:
  const Logind logind_;
};

}  // namespace

std::unique_ptr<power::PowerRequests> make_power_requests(Logind logind) {
  return std::make_unique<LogindPowerRequests>(std::move(logind));
}

std::unique_ptr<desk::Desktops> make_desktops(Logind logind) {
  return std::make_unique<LogindDesktops>(std::move(logind));
}

}  // namespace corvane::platform::logind
