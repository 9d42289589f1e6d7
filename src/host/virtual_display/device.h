// The program's side of its virtual display device: the device instance
// ROOT\CORVANEVIRTUALDISPLAY\0000 of the outside virtual display driver
// (found, enabled, disabled, removed), the records under HKLM
// SOFTWARE\Vantorel\VirtualDisplay (`Instance`: the device is the
// program's; `Isolated`: privacy mode took the local displays off the
// desktop), the driver's settings file, and the repair at start that undoes
// what a crash left behind. Blocking calls; the manager thread and the
// blocking pool use them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/virtual_display.h"

namespace corvane::host::virtual_display {

inline constexpr std::u16string_view kInstanceId = u"ROOT\\CORVANEVIRTUALDISPLAY\\0000";
inline constexpr std::string_view kDisplayClassGuid = "{4D36E968-E325-11CE-BFC1-08002BE10318}";
inline constexpr std::u16string_view kRecordsKey = u"SOFTWARE\\Vantorel\\VirtualDisplay";
inline constexpr std::string_view kSettingsFile = "vdd_settings.xml";

// The mode the virtual display is to show.
struct Mode {
  std::uint32_t width = 0, height = 0, hz = 0;
  bool operator==(const Mode&) const = default;
};
// "Mode { width: 1920, height: 1080, hz: 60 }".
std::string debug_text(const Mode& mode);

// The kind of a display target's monitor.
enum class TargetKind : std::uint8_t { Corvane = 0, Other = 1, Missing = 2, Unknown = 3 };
std::string_view debug_name(TargetKind kind);

// A signed 64-bit adapter LUID: high part above low part.
std::int64_t luid_value(platform::gfx::Luid luid);

// The device node of the virtual display, with the memo tables that telling
// its paths from the others fills (one lookup per configuration read).
struct VirtualDisplayLookup {
  bool present = false;
  platform::vdd::DevInst device_node = 0;
  std::map<std::int64_t, bool> virtual_adapters;
  std::map<std::pair<std::int64_t, std::uint32_t>, TargetKind> target_kinds;
};

// A device information set of the display class holding the opened device;
// destroyed with the object.
class DeviceInfoSet {
 public:
  explicit DeviceInfoSet(platform::vdd::DevInfoSet handle) : handle_(handle) {}
  ~DeviceInfoSet();
  DeviceInfoSet(DeviceInfoSet&& other) noexcept : handle_(std::exchange(other.handle_, 0)) {}
  DeviceInfoSet& operator=(DeviceInfoSet&&) = delete;
  platform::vdd::DevInfoSet handle() const { return handle_; }

 private:
  platform::vdd::DevInfoSet handle_;
};

Result<DeviceInfoSet> open_virtual_display_device();
Result<void> set_virtual_display_enabled(bool enable);
// Whether the device is not disabled; "the virtual display device is gone"
// when it can't be found.
Result<bool> query_virtual_display_enabled();
VirtualDisplayLookup locate_virtual_display();
Result<void> remove_virtual_display_device();
// A REG_SZ value: the text's UTF-16 units and their NUL.
platform::vdd::RegValue string_reg_value(std::u16string_view text);
// Writes `Instance` under the key `key_path` of HKLM.
Result<void> record_virtual_display_instance(std::u16string_view key_path);
bool is_virtual_display_recorded();
bool is_process_elevated();
bool read_privacy_isolated();
// Failures are logged, nothing else.
void record_privacy_isolated(bool on);

// Whether this process is the host agent the service started (set once at
// the agent's start).
bool running_as_host_agent();
void set_running_as_host_agent(bool on);
// The device is recorded as the program's, its node is present, and the
// process is the host agent or elevated.
bool virtual_displays_available();

// %ProgramData%\Vantorel\VirtualDisplay.
std::filesystem::path virtual_display_data_dir();

// The sizes and refresh rates the settings file lists for `mode`: the
// requested size first (its rate clamped to 24 … 240, then 60 unless the
// request was 60), then the ten usual sizes at 60 Hz without the requested one.
struct ModeEntry {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint32_t> rates;
  bool operator==(const ModeEntry&) const = default;
};
std::vector<ModeEntry> vdd_mode_list(const Mode& mode);
// The whole text of vdd_settings.xml for `mode`.
std::string vdd_settings_text(const Mode& mode);
// Writes the settings file, creating its protected folder when missing. A
// folder that is a link or that others could write to is refused.
Result<void> write_vdd_settings(const Mode& mode);

// At host start: disables a virtual display left enabled and restores local
// displays left off by privacy mode. Logs, never fails.
void repair_virtual_display_at_start();

// A multi-string device property (at most 1024 bytes), empty on failure.
std::vector<std::string> read_device_property_multi_sz(const DeviceInfoSet& set,
                                                       platform::vdd::DeviceProperty property);
// The same for a device of a listing set.
std::vector<std::string> read_listed_device_property_multi_sz(platform::vdd::DevInfoSet set,
                                                              platform::vdd::DevInfoData device,
                                                              platform::vdd::DeviceProperty property);
// The INF name Windows installed the driver package under ("oem42.inf").
std::optional<std::string> find_virtual_display_inf();

}  // namespace corvane::host::virtual_display
