/*
 * Takes a snapshot of the Windows display paths and modes, tells virtual paths from local ones,
 * and from that reports the layout or computes a new one. The two plan builders change nothing on
 * the desktop; the extend and privacy apply functions query, build and then hand the plan to the
 * system. A VirtualDisplayLookup is located per operation and passed on by reference, because it
 * also caches the answers about adapters and targets. A mode index means something only with the
 * array it came with, so both builders renumber the indexes into an array of their own.
 */
#include "src/host/virtual_display/topology.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "base/encoding.h"

namespace corvane::host::virtual_display {

namespace vdd = platform::vdd;
using vdd::kModeIdxInvalid;
using vdd::ModeInfo;
using vdd::ModeType;
using vdd::PathInfo;

namespace {

// Cuts at the first NUL and returns a string without one whole. A name made of nothing but NULs
// becomes empty, which target_kind needs for its Missing answer.
std::u16string until_nul(std::u16string s) {
  if (auto n = s.find(u'\0'); n != std::u16string::npos) s.resize(n);
  return s;
}

// Changes ASCII letters only, whatever the locale, which is enough because the text it is compared
// with is ASCII.
std::u16string upper(std::u16string s) {
  for (auto& c : s) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return s;
}

// Returns null for the invalid index, an index past the array and an index that names a target
// mode, so callers can read ->source after one null check. The pointer goes into config.modes and
// dies with it.
const ModeInfo* source_mode(const Configuration& config, const PathInfo& path) {
  const auto i = path.source.mode_index;
  if (i == kModeIdxInvalid || i >= config.modes.size() || config.modes[i].type != ModeType::Source) return nullptr;
  return &config.modes[i];
}

// Source ids are numbered per adapter, so both parts must match. Two active paths with one source
// show the same picture, which is a clone and not an extension.
bool same_source(const PathInfo& a, const PathInfo& b) {
  return a.source.adapter == b.source.adapter && a.source.id == b.source.id;
}

// Windows puts the primary display at (0, 0), so this is the test for "primary".
bool at_origin(const ModeInfo& m) { return m.source.x == 0 && m.source.y == 0; }

}  // namespace

// The sizes can be out of date by the time of the query. An insufficient-buffer answer starts over
// with fresh sizes, and other errors end the loop.
Result<Configuration> query_display_config(std::uint32_t flags) {
  auto& display = *vdd::system().display;
  for (;;) {
    std::uint32_t path_count = 0, mode_count = 0;
    if (const long e = display.get_buffer_sizes(flags, path_count, mode_count); e != vdd::kErrorSuccess) {
      return std::unexpected(vdd::win32_error("GetDisplayConfigBufferSizes", e));
    }
    Configuration config;
    config.paths.resize(path_count);
    config.modes.resize(mode_count);
    const long e = display.query(flags, config.paths, path_count, config.modes, mode_count);
    if (e == vdd::kErrorInsufficientBuffer) continue;  // the configuration changed in between
    if (e != vdd::kErrorSuccess) return std::unexpected(vdd::win32_error("QueryDisplayConfig", e));
    // The query reports how many entries it filled, which may be fewer than were reserved. Without
    // the trim, the empty tail would pass for real paths and modes; min keeps resize from growing
    // the arrays.
    config.paths.resize(std::min<std::size_t>(path_count, config.paths.size()));
    config.modes.resize(std::min<std::size_t>(mode_count, config.modes.size()));
    return config;
  }
}

// Finds whose monitor sits on the target by following its device path to a device node and that
// node's parent. The answer, Unknown included, is kept in the lookup under adapter and target id,
// so a later failure can't change it within one operation. Use a new lookup to ask again.
TargetKind target_kind(const PathInfo& path, VirtualDisplayLookup& lookup) {
  const auto key = std::pair{luid_value(path.target.adapter), path.target.id};
  if (auto it = lookup.target_kinds.find(key); it != lookup.target_kinds.end()) return it->second;
  auto& system = vdd::system();
  const TargetKind kind = [&] {
    auto name = system.display->target_monitor_path(path.target.adapter, path.target.id);
    if (!name) return TargetKind::Unknown;
    std::u16string monitor = until_nul(std::move(*name));
    if (monitor.empty()) return TargetKind::Missing;
    if (!monitor.starts_with(u"\\\\?\\")) return TargetKind::Unknown;
    // Turns an interface path into a device instance id: "\\?\DISPLAY#ABC#1&2#{guid}" loses its
    // four-character prefix and the part from "#{", then becomes "DISPLAY\ABC\1&2". The cut has to
    // come before the replacement, which would remove the '#' it looks for.
    monitor.erase(0, 4);
    if (auto cut = monitor.find(u"#{"); cut != std::u16string::npos) monitor.resize(cut);
    std::replace(monitor.begin(), monitor.end(), u'#', u'\\');
    vdd::DevInst node = 0;
    const auto cr = system.devices->locate_devnode(monitor, node);
    if (cr == vdd::kCrNoSuchDevnode) return TargetKind::Missing;
    if (cr != vdd::kCrSuccess) return TargetKind::Unknown;
    // device_node is worth comparing only when the device is present; without it, a monitor that
    // has a node belongs to something else.
    if (!lookup.present) return TargetKind::Other;
    vdd::DevInst parent = 0;
    // Only the direct parent counts. If it can't be read, the monitor is taken as somebody else's.
    if (system.devices->get_parent(node, parent) == vdd::kCrSuccess && parent == lookup.device_node) {
      return TargetKind::Corvane;
    }
    return TargetKind::Other;
  }();
  lookup.target_kinds[key] = kind;
  return kind;
}

// Two signs make a path virtual: the adapter's device path, or a monitor whose parent is the
// virtual display's node. The first also works for a target without a monitor, and when it holds,
// target_kind isn't asked. The adapter's answer is cached, and a failed name query is cached as
// "no".
bool is_virtual(const PathInfo& path, VirtualDisplayLookup& lookup) {
  const auto adapter = luid_value(path.target.adapter);
  auto it = lookup.virtual_adapters.find(adapter);
  if (it == lookup.virtual_adapters.end()) {
    auto name = vdd::system().display->adapter_name(path.target.adapter);
    std::u16string text = name ? until_nul(std::move(*name)) : std::u16string();
    if (text.size() > 128) text.resize(128);
    // The path is upper-cased first, so the text searched for must stay in upper case. It has to
    // lie within the first 128 characters.
    const bool found = name && upper(text).find(u"ROOT#CORVANEVIRTUALDISPLAY#0000") != std::u16string::npos;
    it = lookup.virtual_adapters.emplace(adapter, found).first;
  }
  return it->second || target_kind(path, lookup) == TargetKind::Corvane;
}

// Looks at the first active, available virtual path. It must have a source mode away from (0, 0),
// and no active local path may share its source or position or lack a source mode. At least one
// available local must be at (0, 0). A local at (0, 0) with the virtual display at (1920, 0)
// passes; the virtual display at (0, 0) doesn't. Sizes aren't compared.
bool extended_in_place(const Configuration& config, VirtualDisplayLookup& lookup) {
  const PathInfo* virt = nullptr;
  for (const auto& p : config.paths) {
    if (p.active() && p.target.available && is_virtual(p, lookup)) {
      virt = &p;
      break;
    }
  }
  if (virt == nullptr) return false;
  const ModeInfo* vmode = source_mode(config, *virt);
  if (vmode == nullptr || at_origin(*vmode)) return false;
  bool primary_local = false;
  for (const auto& p : config.paths) {
    if (!p.active() || is_virtual(p, lookup)) continue;
    const ModeInfo* m = source_mode(config, p);
    if (m == nullptr || same_source(p, *virt)) return false;
    if (m->source.x == vmode->source.x && m->source.y == vmode->source.y) return false;
    if (at_origin(*m) && p.target.available) primary_local = true;
  }
  return primary_local;
}

// The device state comes first, so a missing device ends the scan with that error before any path
// is read. One lookup serves all paths, so repeated targets are answered from its cache.
Result<TopologyScan> scan_topology() {
  auto enabled = query_virtual_display_enabled();
  if (!enabled) return std::unexpected(std::move(enabled.error()));
  auto lookup = locate_virtual_display();
  auto config = query_display_config(vdd::kQdcAllPaths);
  if (!config) return std::unexpected(std::move(config.error()));
  TopologyScan scan;
  scan.device_enabled = *enabled;
  for (const auto& p : config->paths) {
    const bool virt = is_virtual(p, lookup);
    if (p.target.available && virt) {
      scan.virtual_available = true;
      if (p.active()) scan.virtual_active = true;
    } else if (!p.target.available) {
      // A target can be unavailable while its path is still active, as when a monitor was
      // unplugged but is still on the desktop. For the virtual display that counts as active, for
      // a local one as stale.
      if (p.active()) (virt ? scan.virtual_active : scan.stale) = true;
    } else {
      // An available target without a monitor node is no local display: it is left off the list,
      // and is stale if active. The other kinds count as local; Corvane can't get here, since
      // is_virtual would have caught it.
      const TargetKind kind = target_kind(p, lookup);
      if (kind == TargetKind::Missing) {
        if (p.active()) scan.stale = true;
      } else {
        scan.local_targets.push_back({luid_value(p.target.adapter), p.target.id});
        if (p.active()) scan.local_active = true;
      }
    }
  }
  // A query of all paths names a target once per source it could use, so duplicates are normal.
  // unique drops only neighbours and therefore needs the sort.
  std::sort(scan.local_targets.begin(), scan.local_targets.end());
  scan.local_targets.erase(std::unique(scan.local_targets.begin(), scan.local_targets.end()),
                           scan.local_targets.end());
  // The guard matters: extended_in_place checks availability but not the monitor, so an active
  // path whose monitor is Missing could pass there as the primary.
  if (scan.local_active) scan.extended = extended_in_place(*config, lookup);
  return scan;
}

std::optional<Mode> primary_local_mode() {
  auto config = query_display_config(vdd::kQdcOnlyActivePaths);
  if (!config) return std::nullopt;
  auto lookup = locate_virtual_display();
  for (const auto& p : config->paths) {
    if (!p.active() || is_virtual(p, lookup)) continue;
    const ModeInfo* m = source_mode(*config, p);
    if (m == nullptr || !at_origin(*m)) continue;
    std::uint32_t hz = 60;
    // A zero denominator keeps the default of 60. The division is done in double and rounded:
    // 60000 / 1001 is 59.94 and gives 60, where integer division would give 59.
    if (p.target.refresh_rate.denominator != 0) {
      const double r = std::round(static_cast<double>(p.target.refresh_rate.numerator) /
                                  p.target.refresh_rate.denominator);
      hz = static_cast<std::uint32_t>(std::clamp(r, 0.0, 4294967295.0));
    }
    return Mode{m->source.width, m->source.height, hz};
  }
  return std::nullopt;
}

// Keeps the active local paths in their order and adds one virtual path at the end. An empty
// optional means the layout is already in place; an error means there is nothing to build on.
Result<std::optional<DisplayPlan>> build_extend_plan(const Configuration& config, VirtualDisplayLookup& lookup,
                                                     const Mode& target) {
  if (extended_in_place(config, lookup)) return std::optional<DisplayPlan>();
  std::vector<PathInfo> locals;
  for (const auto& p : config.paths) {
    if (p.active() && !is_virtual(p, lookup)) locals.push_back(p);
  }
  const PathInfo* virt = nullptr;
  for (const auto& p : config.paths) {
    if (!p.target.available || !is_virtual(p, lookup)) continue;
    // The source must not be in use by a local path, or the result would be a clone. With no
    // locals every source is free, so that case gets the second error below.
    if (std::none_of(locals.begin(), locals.end(), [&](const PathInfo& l) { return same_source(l, p); })) {
      virt = &p;
      break;
    }
  }
  if (virt == nullptr) return fail("no free source for the virtual display");
  if (locals.empty()) return fail("no local display to extend");
  // The loops below dereference source_mode without a check and rely on this one.
  for (const auto& l : locals) {
    if (source_mode(config, l) == nullptr) return fail("missing local display mode");
  }

  // (ox, oy) is subtracted from all positions. It is zero if a local is already at the origin;
  // otherwise the first local moves there, because a desktop needs a display at (0, 0). Locals at
  // x 1920 and 3840 then move to 0 and 1920.
  const ModeInfo& first = *source_mode(config, locals.front());
  std::int32_t ox = first.source.x, oy = first.source.y;
  std::int64_t anchor_x = std::numeric_limits<std::int64_t>::min();
  std::int32_t anchor_y = 0;
  for (const auto& l : locals) {
    const ModeInfo& m = *source_mode(config, l);
    if (at_origin(m)) ox = oy = 0;
    // Added in 64 bits: with a 32-bit unsigned width, a negative sum such as -2560 + 1920 would
    // wrap and look like the rightmost edge. On equal edges the first path keeps the anchor.
    const std::int64_t right = std::int64_t{m.source.x} + m.source.width;
    if (right > anchor_x) {
      anchor_x = right;
      anchor_y = m.source.y;
    }
  }

  DisplayPlan plan;
  std::map<std::uint32_t, std::uint32_t> moved;  // old mode index → new
  // Copies a mode into the plan and rewrites the caller's index. A mode shared by two paths is
  // copied and shifted once, and both get the same new index.
  auto copy_mode = [&](std::uint32_t& index) -> Result<void> {
    if (index == kModeIdxInvalid) return {};
    if (index >= config.modes.size()) return fail("missing display mode");
    if (auto it = moved.find(index); it != moved.end()) {
      index = it->second;
      return {};
    }
    ModeInfo m = config.modes[index];
    if (m.type == ModeType::Source) {
      m.source.x -= ox;
      m.source.y -= oy;
    }
    const auto next = static_cast<std::uint32_t>(plan.modes.size());
    plan.modes.push_back(m);
    moved[index] = next;
    index = next;
    return {};
  };
  // Taken by value, since copy_mode rewrites the indexes and the configuration must stay as it
  // was.
  for (auto l : locals) {
    if (auto r = copy_mode(l.source.mode_index); !r) return std::unexpected(r.error());
    if (auto r = copy_mode(l.target.mode_index); !r) return std::unexpected(r.error());
    plan.paths.push_back(l);
  }
  ModeInfo vmode;
  vmode.type = ModeType::Source;
  vmode.id = virt->source.id;
  vmode.adapter = virt->source.adapter;
  // For locals 1920 wide at (0, 0) and 2560 wide at (1920, -200), this gives (4480, -200).
  vmode.source = {target.width, target.height, vdd::kPixelFormat32bpp, static_cast<std::int32_t>(anchor_x - ox),
                  anchor_y - oy};
  PathInfo vpath = *virt;
  vpath.source.mode_index = static_cast<std::uint32_t>(plan.modes.size());
  plan.modes.push_back(vmode);
  // No target mode and a 0/0 rate leave the timing to Windows; target.hz isn't used in this plan.
  vpath.target.mode_index = kModeIdxInvalid;
  vpath.target.rotation = vdd::kRotationIdentity;
  vpath.target.scaling = vdd::kScalingPreferred;
  vpath.target.refresh_rate = {0, 0};
  vpath.target.scan_line_ordering = vdd::kScanLineOrderingUnspecified;
  vpath.flags |= vdd::kPathActive;
  plan.paths.push_back(vpath);
  plan.flags = vdd::kSdcApply | vdd::kSdcUseSuppliedDisplayConfig;
  return std::optional<DisplayPlan>(std::move(plan));
}

// Takes the active virtual paths first and then fills up with inactive ones, so that an active
// path keeps its source and target wherever it stands in the list.
Result<DisplayPlan> build_privacy_plan(const Configuration& config, VirtualDisplayLookup& lookup) {
  DisplayPlan plan;
  std::vector<std::pair<std::int64_t, std::uint32_t>> sources, targets;
  auto take = [&](const PathInfo& p) {
    sources.emplace_back(luid_value(p.source.adapter), p.source.id);
    targets.emplace_back(luid_value(p.target.adapter), p.target.id);
  };
  for (const auto& p : config.paths) {
    if (p.active() && is_virtual(p, lookup)) {
      plan.paths.push_back(p);
      take(p);
    }
  }
  for (const auto& p : config.paths) {
    if (p.active() || !p.target.available || !is_virtual(p, lookup)) continue;
    const auto s = std::pair{luid_value(p.source.adapter), p.source.id};
    const auto t = std::pair{luid_value(p.target.adapter), p.target.id};
    // A source or target may be used once. If source 1 already drives one target, an inactive path
    // from source 1 to another target is passed over.
    if (std::find(sources.begin(), sources.end(), s) != sources.end() ||
        std::find(targets.begin(), targets.end(), t) != targets.end()) {
      continue;
    }
    PathInfo added = p;
    added.source.mode_index = kModeIdxInvalid;
    added.target.mode_index = kModeIdxInvalid;
    added.flags |= vdd::kPathActive;
    plan.paths.push_back(added);
    take(p);
  }
  if (plan.paths.empty()) return fail("the virtual display isn't connected");
  std::int64_t x = 0;
  for (auto& p : plan.paths) {
    // Source modes are set side by side from (0, 0), each starting where the last one ended. A
    // path without a source mode takes no room, and an index past the array is dropped instead of
    // failing the plan.
    for (std::uint32_t* index : {&p.source.mode_index, &p.target.mode_index}) {
      if (*index == kModeIdxInvalid) continue;
      if (*index >= config.modes.size()) {
        *index = kModeIdxInvalid;
        continue;
      }
      ModeInfo m = config.modes[*index];
      if (m.type == ModeType::Source) {
        m.source.x = static_cast<std::int32_t>(x);
        m.source.y = 0;
        x += m.source.width;
      }
      *index = static_cast<std::uint32_t>(plan.modes.size());
      plan.modes.push_back(m);
    }
  }
  // Unlike the extend plan, Windows may adjust this one, as added paths come without modes.
  plan.flags = vdd::kSdcAllowChanges | vdd::kSdcApply | vdd::kSdcUseSuppliedDisplayConfig;
  return plan;
}

// Queries all paths, because the virtual path to switch on may still be inactive. When the layout
// is in place, the system isn't called at all.
Result<void> apply_extend_plan(const Mode& target) {
  auto config = query_display_config(vdd::kQdcAllPaths);
  if (!config) return std::unexpected(std::move(config.error()));
  auto lookup = locate_virtual_display();
  auto plan = build_extend_plan(*config, lookup, target);
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (!*plan) return {};
  const long e = vdd::system().display->set((*plan)->paths, (*plan)->modes, (*plan)->flags);
  if (e != vdd::kErrorSuccess) return fail("SetDisplayConfig(extend) failed ({})", e);
  return {};
}

Result<void> apply_privacy_topology() {
  auto config = query_display_config(vdd::kQdcAllPaths);
  if (!config) return std::unexpected(std::move(config.error()));
  auto lookup = locate_virtual_display();
  auto plan = build_privacy_plan(*config, lookup);
  if (!plan) return std::unexpected(std::move(plan.error()));
  auto& display = *vdd::system().display;
  const long first = display.set(plan->paths, plan->modes, plan->flags);
  if (first == vdd::kErrorSuccess) return {};
  // The second try names only the paths and lets Windows find the modes. A supplied topology takes
  // no mode array, so the indexes must be invalid too.
  for (auto& p : plan->paths) p.source.mode_index = p.target.mode_index = kModeIdxInvalid;
  const long second = display.set(plan->paths, {},
                                  vdd::kSdcAllowPathOrderChanges | vdd::kSdcApply | vdd::kSdcTopologySupplied);
  if (second == vdd::kErrorSuccess) return {};
  return fail("SetDisplayConfig failed ({}, then {})", first, second);
}

Result<void> restore_saved_topology() {
  const long e = vdd::system().display->set({}, {}, vdd::kSdcApply | vdd::kSdcUseDatabaseCurrent);
  if (e != vdd::kErrorSuccess) return fail("SetDisplayConfig(SDC_USE_DATABASE_CURRENT) failed ({})", e);
  return {};
}

Result<void> set_virtual_mode(const Mode& target) {
  auto config = query_display_config(vdd::kQdcOnlyActivePaths);
  if (!config) return std::unexpected(std::move(config.error()));
  auto lookup = locate_virtual_display();
  for (const auto& p : config->paths) {
    if (!p.active() || !is_virtual(p, lookup)) continue;
    const ModeInfo* m = source_mode(*config, p);
    if (m == nullptr) continue;
    // A different rate alone changes nothing. Having no active virtual path is also a success.
    if (m->source.width == target.width && m->source.height == target.height) return {};
    auto& display = *vdd::system().display;
    auto name = display.source_gdi_name(p.source.adapter, p.source.id);
    if (!name) return std::unexpected(std::move(name.error()));
    const std::u16string device = until_nul(std::move(*name));
    vdd::DevMode mode{vdd::kDmPelsWidth | vdd::kDmPelsHeight | vdd::kDmDisplayFrequency, target.width, target.height,
                      target.hz};
    // Flags of 0 change the mode for now without storing it in the registry.
    long r = display.change_display_settings(device, mode, 0);
    if (r != vdd::kDispChangeSuccessful) {
      // The rate may be what was refused, so the size is tried alone; the frequency value stays in
      // the struct, but its field bit is gone.
      mode.fields = vdd::kDmPelsWidth | vdd::kDmPelsHeight;
      r = display.change_display_settings(device, mode, 0);
    }
    if (r != vdd::kDispChangeSuccessful) {
      return fail("can't set the virtual display to {}x{} ({})", target.width, target.height, r);
    }
    return {};
  }
  return {};
}

std::string describe_display_topology() {
  auto lookup = locate_virtual_display();
  std::string text = fmt::format("corvane device node: VirtualDisplayLookup {{ present: {}, device_node: {} }}",
                                 lookup.present, lookup.device_node);
  auto config = query_display_config(vdd::kQdcAllPaths);
  if (!config) return config.error().chain();
  auto& display = *vdd::system().display;
  std::vector<std::pair<std::int64_t, std::uint32_t>> seen;
  for (const auto& p : config->paths) {
    const auto key = std::pair{luid_value(p.target.adapter), p.target.id};
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    bool active = false;
    // The path at hand may be inactive while another path to the same target is active, so all are
    // searched.
    for (const auto& q : config->paths) {
      if (q.active() && luid_value(q.target.adapter) == key.first && q.target.id == key.second) active = true;
    }
    if (!p.target.available && !active) continue;
    seen.push_back(key);
    auto adapter = display.adapter_name(p.target.adapter);
    auto monitor = display.target_monitor_path(p.target.adapter, p.target.id);
    text += fmt::format("\n{}/{} {}: available {}, active {}, adapter {}, monitor {} ({})", key.first, key.second,
                        is_virtual(p, lookup) ? "virtual" : "local", p.target.available, active,
                        adapter ? utf16_to_utf8(until_nul(*adapter)) : std::string(),
                        monitor ? utf16_to_utf8(until_nul(*monitor)) : std::string(),
                        debug_name(target_kind(p, lookup)));
  }
  return text;
}

std::optional<std::u16string> virtual_source_name(bool extended_only) {
  auto config = query_display_config(vdd::kQdcOnlyActivePaths);
  if (!config) return std::nullopt;
  auto lookup = locate_virtual_display();
  // Checked on the same snapshot the name's path comes from, so both answers fit together.
  if (extended_only && !extended_in_place(*config, lookup)) return std::nullopt;
  for (const auto& p : config->paths) {
    if (!p.active() || !is_virtual(p, lookup)) continue;
    auto name = vdd::system().display->source_gdi_name(p.source.adapter, p.source.id);
    if (!name) return std::nullopt;
    return until_nul(std::move(*name));
  }
  return std::nullopt;
}

}  // namespace corvane::host::virtual_display
