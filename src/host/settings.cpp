#include "src/host/settings.h"
#include "src/host/terminal/terminal.h"

#include <atomic>
#include <string_view>

#include "base/log.h"
#include "src/config/settings.h"
#include "src/config/store.h"

namespace corvane::host {

namespace {

constexpr std::string_view kLogTarget = "corvane_lib::host";

// A boolean of the loaded configuration, read once and then changed only by
// its setter. -1 until loaded; a load racing a setter never overwrites it.
class ProcessSetting {
 public:
  explicit ProcessSetting(bool config::Config::*member) : member_(member) {}

  bool get() {
    int v = state_.load();
    if (v >= 0) return v == 1;
    const int loaded = (*config::current_config()).*member_ ? 1 : 0;
    if (state_.compare_exchange_strong(v, loaded)) return loaded == 1;
    return v == 1;
  }
  void set(bool on) {
    get();  // loaded first, so that a first read later can't undo the change
    state_.store(on ? 1 : 0);
  }
  void reset() { state_.store(-1); }

 private:
  bool config::Config::*member_;
  std::atomic<int> state_{-1};
};

ProcessSetting& lock_on_end_value() {
  static ProcessSetting value(&config::Config::lock_on_end);
  return value;
}
ProcessSetting& prevent_sleep_value() {
  static ProcessSetting value(&config::Config::prevent_sleep);
  return value;
}
struct SettingTexts {
  std::string_view changed;
  std::string_view failed;  // "{:#}" takes the error
};

constexpr SettingTexts kLockOnEndTexts{"locking the screen when the remote control ends: changed",
                                       "can't change locking the screen when the remote control ends: {:#}"};
constexpr SettingTexts kPreventSleepTexts{"preventing automatic sleep: changed",
                                          "can't change preventing automatic sleep: {:#}"};

Result<void> save_setting(Result<void> (*save)(bool), bool on) {
  // Without a configuration file the change would be gone at the next start:
  // not saved is not changed.
  if (!config::config_file_path()) return fail("this program has no configuration file to save it in");
  // A copy that steps aside for an all-users installation keeps its hands
  // off the file, quietly.
  if (config::config_writes_stopped()) return {};
  return save(on);
}

void set_setting(link::host::HostStatusCell& status, ProcessSetting& value, Result<void> (*save)(bool),
                 std::optional<bool> link::host::HostStatus::*member, const SettingTexts& texts, bool on) {
  auto log = log::get(kLogTarget);
  if (auto saved = save_setting(save, on); !saved) {
    log->warn(fmt::runtime(texts.failed), saved.error());
  } else {
    value.set(on);
    log->info("{} on={}", texts.changed, on);
  }
  const bool now = value.get();
  link::host::publish_host_status(status, [&](link::host::HostStatus& s) { s.*member = now; });
}

}  // namespace

bool lock_on_end() { return lock_on_end_value().get(); }
bool prevent_sleep() { return prevent_sleep_value().get(); }
// The terminal switch is the one record of it, as its setter keeps it.
bool remote_terminal_allowed() { return *terminal::remote_terminal_switch().get(); }

void set_lock_on_end(link::host::HostStatusCell& status, bool on) {
  set_setting(status, lock_on_end_value(), config::save_lock_on_end, &link::host::HostStatus::lock_on_end,
              kLockOnEndTexts, on);
}

void set_prevent_sleep(link::host::HostStatusCell& status, bool on) {
  set_setting(status, prevent_sleep_value(), config::save_prevent_sleep, &link::host::HostStatus::prevent_sleep,
              kPreventSleepTexts, on);
}

namespace testing {
void reset_host_settings() {
  lock_on_end_value().reset();
  prevent_sleep_value().reset();
}
}  // namespace testing

}  // namespace corvane::host
