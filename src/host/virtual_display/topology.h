// The display topology around the virtual display: reads the display
// configuration, tells the virtual display's paths from the local ones, and
// builds and applies the layouts the manager asks for (extended, privacy,
// the saved layout) and the virtual display's mode. Blocking calls on the
// manager's thread (and, read-only, on the blocking pool).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/virtual_display.h"
#include "src/host/virtual_display/device.h"

namespace corvane::host::virtual_display {

// Paths and modes as QueryDisplayConfig gave them, trimmed to its counts.
struct Configuration {
  std::vector<platform::vdd::PathInfo> paths;
  std::vector<platform::vdd::ModeInfo> modes;
};

// What SetDisplayConfig is to be handed.
struct DisplayPlan {
  std::vector<platform::vdd::PathInfo> paths;
  std::vector<platform::vdd::ModeInfo> modes;
  std::uint32_t flags = 0;
};

struct LocalTarget {
  std::int64_t adapter = 0;
  std::uint32_t target = 0;
  auto operator<=>(const LocalTarget&) const = default;
};

struct TopologyScan {
  bool device_enabled = false;
  bool virtual_available = false;  // an available target of the virtual display exists
  bool virtual_active = false;     // a path to the virtual display is active
  bool local_active = false;       // an active path to a local display whose monitor is known
  bool stale = false;              // an active path to a target that is gone or unknown
  std::vector<LocalTarget> local_targets;  // sorted, no duplicates
  bool extended = false;           // with local_active: the virtual display beside a local primary
};

Result<Configuration> query_display_config(std::uint32_t flags);
bool is_virtual(const platform::vdd::PathInfo& path, VirtualDisplayLookup& lookup);
TargetKind target_kind(const platform::vdd::PathInfo& path, VirtualDisplayLookup& lookup);

// The device state, then every path of the whole configuration.
Result<TopologyScan> scan_topology();
// The mode of the local display at (0, 0); none when there is none.
std::optional<Mode> primary_local_mode();
bool extended_in_place(const Configuration& config, VirtualDisplayLookup& lookup);

// The plans, as pure functions of a configuration (none: already in place).
Result<std::optional<DisplayPlan>> build_extend_plan(const Configuration& config, VirtualDisplayLookup& lookup,
                                                     const Mode& target);
Result<DisplayPlan> build_privacy_plan(const Configuration& config, VirtualDisplayLookup& lookup);

// The virtual display to the right of the local displays, top-aligned with
// the rightmost one; not saved to the Windows database.
Result<void> apply_extend_plan(const Mode& target);
// Only the virtual display stays on the desktop.
Result<void> apply_privacy_topology();
// The layout Windows saved for the attached displays.
Result<void> restore_saved_topology();
// Sets the active virtual display's size (and rate) when its size differs.
Result<void> set_virtual_mode(const Mode& target);
// The device node and every target that is available or active, one a line.
std::string describe_display_topology();

// The GDI device name ("\\.\DISPLAY7") of the active virtual display's
// source; with `extended_only`, only while it sits beside a local primary.
std::optional<std::u16string> virtual_source_name(bool extended_only);

}  // namespace corvane::host::virtual_display
