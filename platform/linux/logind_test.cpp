#include "platform/linux/logind.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/graphics.h"
#include "platform/linux/dbus_fixture.h"

namespace corvane::platform::logind {
namespace {

// logind's Manager as far as the program uses it, on a private bus: it
// records LockSession and hands out inhibitor locks as pipes whose read end
// it keeps, so a test sees a lock end when the program closes its side.
class FakeLogind {
 public:
  struct Inhibitor {
    std::string what, who, why, mode;
    UniqueFd watch;  // the read end; hang-up once every write end is closed
  };

  explicit FakeLogind(const std::string& address) {
    stop_.reset(::eventfd(0, EFD_CLOEXEC));
    int r = sd_bus_new(&bus_);
    if (r >= 0) r = sd_bus_set_address(bus_, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
    if (r >= 0) r = sd_bus_start(bus_);
    if (r >= 0) {
      r = sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                   kVtable, this);
    }
    if (r >= 0) r = sd_bus_request_name(bus_, "org.freedesktop.login1", 0);
    ok_ = r >= 0 && stop_;
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  ~FakeLogind() {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      (void)!::write(stop_.get(), &one, sizeof one);
      thread_.join();
    }
    sd_bus_flush_close_unref(bus_);
  }

  bool ok() const { return ok_; }
  void refuse_lock() {
    std::lock_guard lock(mutex_);
    refuse_lock_ = true;
  }
  std::vector<std::string> locked_sessions() const {
    std::lock_guard lock(mutex_);
    return locked_;
  }
  // The inhibitor locks handed out, in order: what, who, why and mode.
  std::vector<std::vector<std::string>> inhibitors() const {
    std::lock_guard lock(mutex_);
    std::vector<std::vector<std::string>> out;
    for (const auto& i : inhibitors_) out.push_back({i.what, i.who, i.why, i.mode});
    return out;
  }
  // Whether the program still holds the n-th lock; waits up to 10 s for
  // its release when `wait_for_release`.
  bool held(std::size_t n, bool wait_for_release = false) const {
    int fd = -1;
    {
      std::lock_guard lock(mutex_);
      if (n >= inhibitors_.size()) return false;
      fd = inhibitors_[n].watch.get();
    }
    pollfd p{fd, 0, 0};
    return ::poll(&p, 1, wait_for_release ? 10000 : 0) == 0;
  }

 private:
  static int on_lock(sd_bus_message* m, void* self_ptr, sd_bus_error* error) {
    auto* self = static_cast<FakeLogind*>(self_ptr);
    const char* id = nullptr;
    if (int r = sd_bus_message_read(m, "s", &id); r < 0) return r;
    std::lock_guard lock(self->mutex_);
    if (self->refuse_lock_) {
      return sd_bus_error_set(error, "org.freedesktop.login1.NoSessionForPID",
                              "Caller does not belong to any known session");
    }
    self->locked_.emplace_back(id);
    return sd_bus_reply_method_return(m, "");
  }
  static int on_inhibit(sd_bus_message* m, void* self_ptr, sd_bus_error*) {
    auto* self = static_cast<FakeLogind*>(self_ptr);
    const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
    if (int r = sd_bus_message_read(m, "ssss", &what, &who, &why, &mode); r < 0) return r;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -errno;
    UniqueFd write_end(fds[1]);
    {
      std::lock_guard lock(self->mutex_);
      self->inhibitors_.push_back(Inhibitor{what, who, why, mode, UniqueFd(fds[0])});
    }
    // The reply carries a copy of the write end.
    return sd_bus_reply_method_return(m, "h", write_end.get());
  }

  void serve() {
    for (;;) {
      while (sd_bus_process(bus_, nullptr) > 0) {
      }
      pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0},
                       {stop_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
    }
  }

  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("LockSession", "s", "", &FakeLogind::on_lock, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("Inhibit", "ssss", "h", &FakeLogind::on_inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };

  sd_bus* bus_ = nullptr;
  UniqueFd stop_;
  bool ok_ = false;
  mutable std::mutex mutex_;
  bool refuse_lock_ = false;
  std::vector<std::string> locked_;
  std::vector<Inhibitor> inhibitors_;
  std::thread thread_;
};

class LogindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::DbusDaemon::installed()) GTEST_SKIP() << "dbus-daemon is not installed";
    ASSERT_TRUE(bus_.running());
  }
  testing::DbusDaemon bus_;
};

TEST_F(LogindTest, LockWorkStationLocksTheSessionThroughLogind) {
  FakeLogind logind(bus_.address());
  ASSERT_TRUE(logind.ok());
  auto desktops = make_desktops(Logind(bus_.address()));
  auto locked = desktops->lock_workstation();
  ASSERT_TRUE(locked) << locked.error().chain();
  const char* id = std::getenv("XDG_SESSION_ID");
  EXPECT_EQ(logind.locked_sessions(), std::vector<std::string>{id != nullptr && *id != '\0' ? id : "auto"});
}

// Without logind the lock fails with the reason, never silently.
TEST_F(LogindTest, LockWorkStationFailsWithTheReasonWhereLogindCantLock) {
  FakeLogind refusing(bus_.address());
  ASSERT_TRUE(refusing.ok());
  refusing.refuse_lock();
  testing::DbusDaemon empty_bus;
  ASSERT_TRUE(empty_bus.running());
  struct Case {
    std::string address;
    std::string chain;
  };
  const std::vector<Case> cases = {
      {bus_.missing_address(), "LockWorkStation: can't reach logind's bus: No such file or directory"},
      {empty_bus.address(),
       "LockWorkStation: logind can't lock the session: The name org.freedesktop.login1 was not provided by any "
       ".service files (org.freedesktop.DBus.Error.ServiceUnknown)"},
      {bus_.address(),
       "LockWorkStation: logind can't lock the session: Caller does not belong to any known session "
       "(org.freedesktop.login1.NoSessionForPID)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto locked = make_desktops(Logind(c.address))->lock_workstation();
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().chain(), c.chain);
  }
}

TEST_F(LogindTest, PowerRequestsHoldInhibitorLocksUntilClearedOrClosed) {
  FakeLogind logind(bus_.address());
  ASSERT_TRUE(logind.ok());
  auto requests = make_power_requests(Logind(bus_.address()));
  auto handle = requests->create_request(power::ReasonContext{0, 1, u"Corvane: a remote session is active"});
  ASSERT_TRUE(handle);
  ASSERT_TRUE(requests->set_request(*handle, power::RequestType::SystemRequired));
  ASSERT_TRUE(requests->set_request(*handle, power::RequestType::DisplayRequired));
  // A second set of a type already set holds no second lock.
  ASSERT_TRUE(requests->set_request(*handle, power::RequestType::DisplayRequired));
  const std::string why = "Corvane: a remote session is active";
  EXPECT_EQ(logind.inhibitors(), (std::vector<std::vector<std::string>>{{"sleep", "Vantorel", why, "block"},
                                                                        {"idle", "Vantorel", why, "block"}}));
  EXPECT_TRUE(logind.held(0));
  EXPECT_TRUE(logind.held(1));

  ASSERT_TRUE(requests->clear_request(*handle, power::RequestType::SystemRequired));
  EXPECT_FALSE(logind.held(0, true));
  EXPECT_TRUE(logind.held(1));
  ASSERT_TRUE(requests->close_handle(*handle));
  EXPECT_FALSE(logind.held(1, true));

  // A closed handle is no request any more.
  auto again = requests->set_request(*handle, power::RequestType::SystemRequired);
  ASSERT_FALSE(again);
  EXPECT_EQ(gfx::hresult_of(again.error()), 0x80070006u);  // ERROR_INVALID_HANDLE
}

TEST_F(LogindTest, PowerRequestsFailWithTheReasonWithoutLogind) {
  auto requests = make_power_requests(Logind(bus_.address()));
  auto handle = requests->create_request(power::ReasonContext{0, 1, u"Corvane: a remote terminal is open"});
  ASSERT_TRUE(handle);
  auto set = requests->set_request(*handle, power::RequestType::SystemRequired);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().chain(),
            "PowerSetRequest: logind can't hold a sleep lock: The name org.freedesktop.login1 was not provided by "
            "any .service files (org.freedesktop.DBus.Error.ServiceUnknown)");
  // The request stays, without the type, until it is closed.
  EXPECT_TRUE(requests->clear_request(*handle, power::RequestType::SystemRequired));
  EXPECT_TRUE(requests->close_handle(*handle));
}

}  // namespace
}  // namespace corvane::platform::logind
