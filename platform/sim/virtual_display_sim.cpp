/*
 * Simulates in memory the Windows device installation, registry and display configuration calls
 * used to manage a virtual monitor. One State object behind one mutex holds the device flags, the
 * registry, the open device info sets and the map of active displays. A simulated call typically
 * consults the fault plan, checks its preconditions, then changes that state or answers with a
 * Windows error code. Calls that change the active displays finish with sync_world, which passes
 * the differences on to an attached SimDisplayWorld. Setters arrange a scenario, while the
 * journal, the recorded calls and the getters show what a caller did to it.
 */
#include "platform/sim/virtual_display_sim.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "platform/sim/display_world.h"

namespace corvane::platform::sim {

using namespace vdd;

namespace {

// Callers' instance ids go through upper() before they are compared with this one and with the
// virtual monitor's, so both must stay in upper case or no lookup would match.
constexpr std::u16string_view kDeviceInstance = u"ROOT\\CORVANEVIRTUALDISPLAY\\0000";
// Node handles handed out by locate_devnode and told apart by value alone. A local monitor gets
// the base plus its target id, so target 3 becomes 0x103, and get_parent treats everything from
// the base upward as a local monitor. The fixed nodes must therefore stay below the base.
constexpr DevInst kDeviceNode = 0x77;
constexpr DevInst kVirtualMonitorNode = 0x78;
constexpr DevInst kGpuNode = 0x10;
constexpr DevInst kLocalMonitorNodeBase = 0x100;
constexpr std::u16string_view kVirtualMonitorInstance = u"DISPLAY\\CVD0001\\1&1F2E3D&0&UID4352";
// The monitor device interface class, which closes a monitor's device path.
constexpr std::u16string_view kMonitorInterface = u"#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}";
constexpr std::u16string_view kVirtualGdiName = u"\\\\.\\DISPLAY7";
// Relative to the Control\Class registry key. The constructor stores InfPath under it, and
// get_device_registry_property hands it out in this mixed case, which works because registry
// lookups fold case.
constexpr std::u16string_view kDriverKey = u"{4d36e968-e325-11ce-bfc1-08002be10318}\\0003";
constexpr std::u16string_view kDriverHardwareId = u"Root\\ZelVDD";
// The name the driver store publishes the driver's package under.
constexpr std::u16string_view kPublishedInf = u"oem42.inf";
constexpr long kErrorInvalidData = 13;
// Where long has 32 bits this value has the top bit set and turns negative, with its bits
// unchanged.
constexpr long kErrorInfInUseByDevices = static_cast<long>(0xE000023D);
// The machine's own graphics adapter, present in the Display class.
constexpr std::u16string_view kGpuInstance = u"PCI\\VEN_8086&DEV_46A6&SUBSYS_0B1A1028&REV_0C\\3&11583659&0&10";
constexpr std::u16string_view kGpuHardwareId = u"PCI\\VEN_8086&DEV_46A6&SUBSYS_0B1A1028&REV_0C";

// Folds ASCII letters only and leaves other units as they are. Registry paths, value names and
// instance ids are compared in this form.
std::u16string upper(std::u16string_view s) {
  std::u16string out(s);
  for (auto& c : out) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return out;
}

// Widens each char to one unit, which is a true conversion for ASCII text only.
std::u16string u16(std::string_view s) { return std::u16string(s.begin(), s.end()); }

// Writes the target id twice, in hexadecimal and in decimal: target 26 gives
// DISPLAY\LOC001A\4&AA0&0&UID26. locate_devnode builds the same text again to find the monitor, so
// the format must stay in one place.
std::u16string local_monitor_instance(std::uint32_t target) {
  return u16(fmt::format("DISPLAY\\LOC{:04X}\\4&AA0&0&UID{}", target, target));
}

// Turns an instance id into a device path by replacing its backslashes:
// DISPLAY\LOC001A\4&AA0&0&UID26 becomes \\?\DISPLAY#LOC001A#4&AA0&0&UID26 followed by the
// interface class.
std::u16string monitor_path_of(std::u16string_view instance) {
  std::u16string path = u"\\\\?\\";
  for (char16_t c : instance) path += c == u'\\' ? u'#' : c;
  path += kMonitorInterface;
  return path;
}

// A multi-string: each text and its NUL, then one more NUL.
std::vector<std::uint8_t> multi_sz_bytes(const std::vector<std::u16string>& texts) {
  // An empty list still yields the closing NUL, so two bytes. The single text "AB" yields four
  // units, or eight bytes.
  std::u16string units;
  for (const auto& t : texts) units += t + u'\0';
  units += u'\0';
  std::vector<std::uint8_t> bytes(units.size() * 2);
  std::memcpy(bytes.data(), units.data(), bytes.size());
  return bytes;
}

// The reverse of multi_sz_bytes. It stops at the first empty text or at the end of the data, so a
// missing closing NUL is tolerated and an odd last byte is dropped.
std::vector<std::u16string> multi_sz_texts(std::span<const std::uint8_t> bytes) {
  // The bytes are copied rather than read in place because a byte span need not be aligned for
  // 16-bit units.
  std::u16string units(bytes.size() / 2, u'\0');
  std::memcpy(units.data(), bytes.data(), units.size() * 2);
  std::vector<std::u16string> out;
  std::size_t start = 0;
  while (start < units.size()) {
    // find gives npos when the last text has no NUL. Clamping it to the size keeps that text, and
    // the next start then lies past the end and stops the loop.
    const auto end = std::min(units.find(u'\0', start), units.size());
    if (end == start) break;
    out.push_back(units.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Recovers a Win32 code from an injected HRESULT. Codes of the Win32 facility look like 0x8007nnnn
// and carry the code in their low 16 bits, so 0x80070005 carries 5. Other failures become the
// general one.
long win32_of(gfx::HResult hr) {
  if ((hr >> 16) == 0x8007) return static_cast<long>(hr & 0xFFFF);
  return kErrorGenFailure;
}

}  // namespace

// Its methods take no lock: the driver's methods hold the mutex around them. The mutex is not
// recursive, so nothing in here may call back into a driver method that locks.
struct SimVirtualDisplayDriver::State {
  // One display that is part of the desktop, in desktop coordinates. The one at 0,0 counts as the
  // primary.
  struct Active {
    std::uint32_t source = 0;
    std::int32_t x = 0, y = 0;
    std::uint32_t w = 0, h = 0, hz = 60;
  };
  using Key = std::pair<bool, std::uint32_t>;  // (virtual, target id)
  // Serves two kinds of use: work on the program's own device, which goes by opened or created,
  // and enumeration, which goes by listing. A set from create_device_info_list has an empty
  // listing.
  struct InfoSet {
    // True once the set refers to the registered device. Property reads and installer calls are
    // refused before that, apart from registering a created device.
    bool opened = false;
    // Parked here by set_class_install_params until the installer call for a property change reads
    // them.
    std::optional<PropChangeParams> params;
    // SetupDiCreateDeviceInfoW's device, until it is registered.
    bool created = false;
    std::vector<std::u16string> created_hardware_ids;
    // What SetupDiGetClassDevsW found.
    std::vector<SimListedDevice> listing;
  };
  // What the world was last told about one output, so that sync_world sends only what has changed.
  struct WorldOutput {
    bool attached = true;
    gfx::Rect rect;
    std::optional<bool> primary;
  };

  // Mutable so that the const getters can lock it too.
  mutable std::mutex mutex;
  // The order matters: a monitor's index is the source number it gets when a layout is restored.
  std::vector<SimMonitor> locals;
  // Present, driver installed and enabled are separate facts. A freshly registered device is
  // present and enabled but has no driver, and virtual_available needs all of them.
  bool present = false;
  bool driver_installed = false;
  std::vector<std::u16string> hardware_ids;
  std::vector<SimListedDevice> others;
  std::map<std::u16string, std::u16string> driver_store;  // published name → package file name
  bool update_needs_restart = false;
  std::vector<std::string> journal;
  bool enabled = false;
  bool appears = true;
  bool restores_local = false;
  bool refuses_frequency = false;
  // Status and problem code, in that order, reported in place of the ones derived from enabled.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> status_override;
  Result<bool> elevated = true;
  // The virtual monitor's last mode. It outlives the active entry, so the monitor comes back with
  // the size and rate it had.
  std::uint32_t virtual_w = 1920, virtual_h = 1080, virtual_hz = 60;
  // Sorted by key, and false sorts before true, so local monitors come first by target id and the
  // virtual one last.
  std::map<Key, Active> active;
  // When filled, build reports these paths and modes instead of the active map, and set accepts
  // requests without applying them. Nothing in this class empties it again.
  std::optional<std::pair<std::vector<PathInfo>, std::vector<ModeInfo>>> fixed;
  std::vector<SetCall> set_calls;
  std::vector<std::pair<std::u16string, DevMode>> mode_changes;
  // A flat map from full key path to values, with paths and names in upper case. The tree exists
  // only through path prefixes, so callers must fold both before using it.
  std::map<std::u16string, std::map<std::u16string, RegValue>> registry;
  std::map<DevInfoSet, InfoSet> sets;
  // Only ever counts up, so the handle of a destroyed set is not handed out again.
  DevInfoSet next_set = 0x5000;
  // Borrowed, not owned. Null means that display changes are not mirrored, and otherwise the world
  // must outlive its use here.
  SimDisplayWorld* world = nullptr;
  std::size_t world_local = 0, world_virtual = 0;
  // Keyed by GDI name. Entries are marked detached but not removed, because the world keeps the
  // output as well.
  std::map<std::u16string, WorldOutput> world_outputs;

  // Returns null for an unknown target. The pointer leads into locals, so it must not be kept
  // across an add_local_monitor.
  const SimMonitor* local(std::uint32_t target) const {
    for (auto& m : locals) {
      if (m.target_id == target) return &m;
    }
    return nullptr;
  }
  // An unknown target gives 0, the same answer as the first monitor, so callers pass targets taken
  // from locals.
  std::uint32_t local_source(std::uint32_t target) const {
    for (std::size_t i = 0; i < locals.size(); ++i) {
      if (locals[i].target_id == target) return static_cast<std::uint32_t>(i);
    }
    return 0;
  }
  bool virtual_available() const { return present && driver_installed && enabled && appears; }

  // The key and every key above it, as RegCreateKeyExW makes them.
  void create_key_path(const std::u16string& key) {
    // For A\B\C this creates A, then A\B, and the full key follows below. Indexing the map adds a
    // missing key and leaves an existing one with its values.
    for (std::size_t at = key.find(u'\\'); at != std::u16string::npos; at = key.find(u'\\', at + 1)) {
      registry[key.substr(0, at)];
    }
    registry[key];
  }
  // Counts direct children only. With A\B, A\B\C and A\D stored, A has two, since A\B\C has a
  // further backslash after the prefix.
  std::uint32_t subkeys_of(const std::u16string& key) const {
    std::uint32_t n = 0;
    const std::u16string prefix = key + u'\\';
    // The map is ordered, so the keys that share the prefix stand together and the walk can end at
    // the first one without it.
    for (auto it = registry.upper_bound(prefix); it != registry.end() && it->first.starts_with(prefix); ++it) {
      if (it->first.find(u'\\', prefix.size()) == std::u16string::npos) ++n;
    }
    return n;
  }
  // Both sides are folded, so the case in which a hardware id was stored does not matter.
  bool matches_hardware_id(std::u16string_view id) const {
    return std::any_of(hardware_ids.begin(), hardware_ids.end(), [&](auto& h) { return upper(h) == upper(id); });
  }
  // The target id is not looked at for the virtual display, since there is only one.
  bool available(const Key& k) const {
    if (k.first) return virtual_available();
    auto* m = local(k.second);
    return m != nullptr && m->connected;
  }
  // Local source 0 is DISPLAY1, while the virtual display keeps one name whatever its source.
  // sync_world uses the name as its key, so a local source must not reach 6, which would also give
  // DISPLAY7.
  std::u16string gdi(const Key& k, std::uint32_t source) const {
    if (k.first) return std::u16string(kVirtualGdiName);
    return u16(fmt::format("\\\\.\\DISPLAY{}", source + 1));
  }
  // Starts from 0, so the result is never negative and an empty desktop gives 0.
  std::int32_t right_edge() const {
    std::int32_t r = 0;
    for (auto& [k, a] : active) r = std::max(r, a.x + static_cast<std::int32_t>(a.w));
    return r;
  }

  // Rebuilds the desktop from nothing: connected monitors at their stored positions and the
  // virtual display, if it can show, to their right. With nothing connected and no virtual display
  // the map stays empty.
  void apply_saved() {
    active.clear();
    for (auto& m : locals) {
      if (m.connected) active[{false, m.target_id}] = Active{local_source(m.target_id), m.x, m.y, m.width, m.height, m.hz};
    }
    if (virtual_available()) {
      // Measured after the local monitors are in place. A single monitor 1920 wide at x 0 puts the
      // virtual display at x 1920.
      const std::int32_t x = active.empty() ? 0 : right_edge();
      active[{true, kVirtualTarget}] = Active{0, x, 0, virtual_w, virtual_h, virtual_hz};
    }
  }

  // Models a system that brings connected monitors back by itself, and does nothing unless
  // restores_local is set. Their stored positions are not used.
  void put_local_back() {
    if (!restores_local) return;
    for (auto& m : locals) {
      const Key k{false, m.target_id};
      if (m.connected && !active.contains(k)) {
        // right_edge is evaluated anew for each monitor, so two returning ones stand side by side
        // instead of overlapping.
        active[k] = Active{local_source(m.target_id), right_edge(), 0, m.width, m.height, m.hz};
      }
    }
  }

  // Brings the world in line with the active map by comparing it with what was last sent. Any
  // change to active has to be followed by this call to become visible there.
  void sync_world() {
    if (world == nullptr) return;
    std::map<std::u16string, std::pair<Key, Active>> wanted;
    // Grouping by GDI name means a monitor that moves to another source appears in the world as a
    // different output.
    for (auto& [k, a] : active) wanted[gdi(k, a.source)] = {k, a};
    for (auto& [name, entry] : wanted) {
      const auto& [k, a] = entry;
      const gfx::Rect rect{a.x, a.y, a.x + static_cast<std::int32_t>(a.w), a.y + static_cast<std::int32_t>(a.h)};
      const bool primary = a.x == 0 && a.y == 0;
      auto it = world_outputs.find(name);
      // A name is added once only. Later changes go through the calls below, each made just when
      // its own value differs.
      if (it == world_outputs.end()) {
        SimOutputConfig c;
        c.name = name;
        c.desktop = rect;
        c.primary = primary;
        world->add_output(k.first ? world_virtual : world_local, c);
        world_outputs[name] = WorldOutput{true, rect, primary};
        continue;
      }
      if (!it->second.attached) {
        world->set_attached(name, true);
        it->second.attached = true;
      }
      if (!(it->second.rect == rect)) {
        world->reconfigure(name, rect, gfx::ModeRotation::Identity, gfx::Format::B8G8R8A8Unorm);
        it->second.rect = rect;
      }
      if (it->second.primary != primary) {
        world->set_primary(name, primary);
        it->second.primary = primary;
      }
    }
    // Outputs that left the desktop are detached and remembered, so their return is a set_attached
    // and not a second add_output.
    for (auto& [name, out] : world_outputs) {
      if (!wanted.contains(name) && out.attached) {
        world->set_attached(name, false);
        out.attached = false;
      }
    }
  }

  // The configuration Windows would report now.
  void build(std::uint32_t flags, std::vector<PathInfo>& paths, std::vector<ModeInfo>& modes) const {
    // Only the paths are filtered. The modes go out whole because paths refer to them by position,
    // and dropping one would shift the indexes.
    if (fixed) {
      for (auto& p : fixed->first) {
        if ((flags & kQdcOnlyActivePaths) == 0 || p.active()) paths.push_back(p);
      }
      modes = fixed->second;
      return;
    }
    // Appends two modes for each active path, the source mode and then the target mode. The first
    // path uses indexes 0 and 1, the second 2 and 3.
    auto add = [&](const Key& k, const Active& a) {
      const gfx::Luid adapter = k.first ? kVirtualAdapter : kLocalAdapter;
      PathInfo p;
      // The current size of modes is the index the next push will occupy, so it has to be read
      // before the push. The same holds for the target index below.
      p.source = {adapter, a.source, static_cast<std::uint32_t>(modes.size()), 0};
      modes.push_back(ModeInfo{ModeType::Source, a.source, adapter, {a.w, a.h, kPixelFormat32bpp, a.x, a.y}, {}});
      p.target.adapter = adapter;
      p.target.id = k.second;
      p.target.mode_index = static_cast<std::uint32_t>(modes.size());
      // The rate is a fraction: 60 Hz is written as 60000 over 1000.
      p.target.refresh_rate = {a.hz * 1000, 1000};
      // Can be false for an active path, as a monitor that was unplugged stays in the active map
      // until the layout changes.
      p.target.available = available(k);
      ModeInfo t;
      t.type = ModeType::Target;
      t.id = k.second;
      t.adapter = adapter;
      t.target = {a.w, a.h, {a.hz * 1000, 1000}};
      modes.push_back(t);
      p.flags = kPathActive;
      paths.push_back(p);
    };
    for (auto& [k, a] : active) {
      if (!k.first) add(k, a);
    }
    for (auto& [k, a] : active) {
      if (k.first) add(k, a);
    }
    // Active paths are reported whatever the flags are. Inactive ones follow only when all paths
    // are asked for.
    if ((flags & kQdcAllPaths) == 0) return;
    for (auto& m : locals) {
      if (active.contains({false, m.target_id})) continue;
      // An inactive monitor could be driven by any local source, so each pairing is listed. With
      // two monitors, one of them inactive, this adds two paths. They carry no modes.
      for (std::uint32_t s = 0; s < locals.size(); ++s) {
        PathInfo p;
        p.source = {kLocalAdapter, s, kModeIdxInvalid, 0};
        p.target.adapter = kLocalAdapter;
        p.target.id = m.target_id;
        p.target.available = m.connected;
        paths.push_back(p);
      }
    }
    // Asks less than virtual_available does, so the path is also listed for a device without a
    // driver or with a monitor that does not appear, and is then marked unavailable.
    if (present && enabled && !active.contains({true, kVirtualTarget})) {
      PathInfo p;
      p.source = {kVirtualAdapter, 0, kModeIdxInvalid, 0};
      p.target.adapter = kVirtualAdapter;
      p.target.id = kVirtualTarget;
      p.target.available = virtual_available();
      paths.push_back(p);
    }
  }

  // Maps a path's target to a key of the active map, or to nothing for an unknown adapter and id
  // pair, which callers answer with an invalid parameter error.
  std::optional<Key> key_of(const PathInfo::Target& t) const {
    if (t.adapter == kVirtualAdapter && t.id == kVirtualTarget) return Key{true, kVirtualTarget};
    if (t.adapter == kLocalAdapter && local(t.id) != nullptr) return Key{false, t.id};
    return std::nullopt;
  }

  // Applies paths that come with modes. The new layout is gathered in next and replaces active
  // only at the end, so a refused request leaves the active map alone.
  long apply_supplied(std::span<const PathInfo> paths, std::span<const ModeInfo> modes, std::uint32_t flags) {
    std::map<Key, Active> next;
    std::vector<std::pair<gfx::Luid, std::uint32_t>> sources;
    for (auto& p : paths) {
      if (!p.active()) continue;
      auto k = key_of(p.target);
      // The target must be known and able to show a picture, and may appear only once.
      if (!k || !available(*k) || next.contains(*k)) return kErrorInvalidParameter;
      // Compared by adapter and id together, since source ids repeat across adapters: the virtual
      // source 0 and the local source 0 are different sources.
      if (std::find(sources.begin(), sources.end(), std::pair{p.source.adapter, p.source.id}) != sources.end()) {
        return kErrorInvalidParameter;  // no clones here
      }
      sources.emplace_back(p.source.adapter, p.source.id);
      Active a;
      a.source = p.source.id;
      // Starting values for a path without a usable source mode. The rate comes from here in
      // either case, because a source mode has none.
      if (k->first) {
        a.w = virtual_w, a.h = virtual_h, a.hz = virtual_hz;
      } else {
        auto* m = local(k->second);
        a.w = m->width, a.h = m->height, a.hz = m->hz;
      }
      // The range test comes first, so an index past the list, or one marked invalid, is never
      // used to read.
      if (p.source.mode_index < modes.size() && modes[p.source.mode_index].type == ModeType::Source) {
        const auto& sm = modes[p.source.mode_index].source;
        a.x = sm.x, a.y = sm.y, a.w = sm.width, a.h = sm.height;
        // Remembered so that the virtual display returns at this size after being switched off.
        if (k->first) virtual_w = sm.width, virtual_h = sm.height;
      } else if ((flags & kSdcAllowChanges) == 0) {
        return kErrorInvalidParameter;
      } else {
        // With no position given, the display goes to the right of those already taken from this
        // request, at y 0.
        a.x = 0;
        for (auto& [nk, na] : next) a.x = std::max(a.x, na.x + static_cast<std::int32_t>(na.w));
      }
      next[*k] = a;
    }
    // A desktop without any display is refused.
    if (next.empty()) return kErrorInvalidParameter;
    const bool has_origin = std::any_of(next.begin(), next.end(), [](auto& e) { return e.second.x == 0 && e.second.y == 0; });
    // Some display must stand at 0,0. If changes are allowed the whole layout is moved there,
    // keeping the distances: x 100 and 2020 become 0 and 1920.
    if (!has_origin) {
      if ((flags & kSdcAllowChanges) == 0) return kErrorInvalidParameter;
      // A copy on purpose. The loop also shifts this first entry, and through a reference the
      // offset would be 0 for all the others.
      const auto first = next.begin()->second;
      for (auto& [k, a] : next) a.x -= first.x, a.y -= first.y;
    }
    active = std::move(next);
    return kErrorSuccess;
  }

  // Applies paths without modes: displays stand left to right in path order at y 0, each with its
  // own stored size. As in apply_supplied, active changes only once all paths have been accepted.
  long apply_topology(std::span<const PathInfo> paths) {
    std::map<Key, Active> next;
    std::int32_t x = 0;
    for (auto& p : paths) {
      if (!p.active()) continue;
      auto k = key_of(p.target);
      if (!k || !available(*k) || next.contains(*k)) return kErrorInvalidParameter;
      Active a;
      a.source = p.source.id;
      if (k->first) {
        a.w = virtual_w, a.h = virtual_h, a.hz = virtual_hz;
      } else {
        auto* m = local(k->second);
        a.w = m->width, a.h = m->height, a.hz = m->hz;
      }
      // The first display lands at 0, so the layout always has an origin. Widths of 1920 and 1280
      // give x 0 and x 1920.
      a.x = x;
      x += static_cast<std::int32_t>(a.w);
      next[*k] = a;
    }
    if (next.empty()) return kErrorInvalidParameter;
    active = std::move(next);
    return kErrorSuccess;
  }
};

// The InfPath value is written out as little-endian UTF-16 bytes with a final NUL and spells the
// same name as kPublishedInf. A caller follows it from the driver key to the package to uninstall,
// so the two must be changed together.
SimVirtualDisplayDriver::SimVirtualDisplayDriver()
    : state_(std::make_unique<State>()), faults_(std::make_shared<gfx::FaultPlan>()) {
  // The driver installation's record of the INF it installed.
  state_->registry[upper(u"SYSTEM\\CurrentControlSet\\Control\\Class\\" + std::u16string(kDriverKey))]
                  [upper(u"InfPath")] = RegValue{RegType::Sz, {'o', 0, 'e', 0, 'm', 0, '4', 0, '2', 0, '.', 0,
                                                               'i', 0, 'n', 0, 'f', 0, 0, 0}};
}

SimVirtualDisplayDriver::~SimVirtualDisplayDriver() = default;

// One object plays all four roles. The result points back to this object and must not outlive it.
vdd::System SimVirtualDisplayDriver::system() { return vdd::System{this, this, this, this}; }

// The monitor only becomes known here. It joins the desktop when a layout is restored or a
// configuration names it.
void SimVirtualDisplayDriver::add_local_monitor(SimMonitor monitor) {
  std::lock_guard lock(state_->mutex);
  state_->locals.push_back(std::move(monitor));
}

void SimVirtualDisplayDriver::restore_saved_layout() {
  std::lock_guard lock(state_->mutex);
  state_->apply_saved();
  state_->sync_world();
}

// Unplugging leaves the active entry in place, so the path stays active but unavailable until the
// layout is next changed. Plugging in brings the monitor back only if restores_local is set.
void SimVirtualDisplayDriver::set_connected(std::uint32_t target_id, bool connected) {
  std::lock_guard lock(state_->mutex);
  for (auto& m : state_->locals) {
    if (m.target_id == target_id) m.connected = connected;
  }
  if (connected) state_->put_local_back();
  state_->sync_world();
}

// Puts the device and its driver in place, or takes them away, without the installer calls. It
// leaves enabled and the active displays alone, so set_device_enabled is still needed before the
// virtual display shows.
void SimVirtualDisplayDriver::set_device_present(bool present) {
  std::lock_guard lock(state_->mutex);
  state_->present = present;
  state_->driver_installed = present;
  state_->hardware_ids = {std::u16string(kDriverHardwareId)};
  if (present) state_->driver_store[std::u16string(kPublishedInf)] = u"ZelVDD.inf";
}

void SimVirtualDisplayDriver::add_other_display_device(SimListedDevice device) {
  std::lock_guard lock(state_->mutex);
  state_->others.push_back(std::move(device));
}

void SimVirtualDisplayDriver::set_update_needs_restart(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->update_needs_restart = on;
}

bool SimVirtualDisplayDriver::driver_installed() const {
  std::lock_guard lock(state_->mutex);
  return state_->present && state_->driver_installed;
}

// The stored ids survive a removal, so presence decides whether they are reported.
std::vector<std::u16string> SimVirtualDisplayDriver::device_hardware_ids() const {
  std::lock_guard lock(state_->mutex);
  return state_->present ? state_->hardware_ids : std::vector<std::u16string>{};
}

std::vector<std::u16string> SimVirtualDisplayDriver::driver_store() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::u16string> names;
  for (auto& [name, file] : state_->driver_store) names.push_back(name);
  return names;
}

bool SimVirtualDisplayDriver::registry_key_exists(std::u16string_view path) const {
  std::lock_guard lock(state_->mutex);
  return state_->registry.contains(upper(path));
}

std::vector<std::string> SimVirtualDisplayDriver::journal() const {
  std::lock_guard lock(state_->mutex);
  return state_->journal;
}

// Shared by scenario setup and the property change installer call. It takes the lock itself, so it
// must not be called with the mutex held.
void SimVirtualDisplayDriver::set_device_enabled(bool enabled) {
  std::lock_guard lock(state_->mutex);
  state_->enabled = enabled;
  // A display that is already active keeps its position. Otherwise it is added to the right of the
  // present desktop.
  if (enabled && state_->virtual_available() && !state_->active.contains({true, kVirtualTarget})) {
    state_->active[{true, kVirtualTarget}] =
        State::Active{0, state_->right_edge(), 0, state_->virtual_w, state_->virtual_h, state_->virtual_hz};
  }
  if (!enabled) {
    state_->active.erase({true, kVirtualTarget});
    // If the virtual display was the only one, the local monitors return at their stored places.
    // enabled is already false here, so the virtual one cannot come back with them.
    if (state_->active.empty()) state_->apply_saved();
  }
  state_->sync_world();
}

// An empty value returns to the status derived from enabled.
void SimVirtualDisplayDriver::set_devnode_status(std::optional<std::pair<std::uint32_t, std::uint32_t>> s) {
  std::lock_guard lock(state_->mutex);
  state_->status_override = s;
}
// Changes no active entry by itself. It takes effect at the next enabling or layout change.
void SimVirtualDisplayDriver::set_virtual_appears(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->appears = on;
}
void SimVirtualDisplayDriver::set_restores_local(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->restores_local = on;
}
void SimVirtualDisplayDriver::set_refuses_frequency(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->refuses_frequency = on;
}
void SimVirtualDisplayDriver::set_elevated(Result<bool> elevated) {
  std::lock_guard lock(state_->mutex);
  state_->elevated = std::move(elevated);
}
void SimVirtualDisplayDriver::set_fixed_config(std::vector<PathInfo> paths, std::vector<ModeInfo> modes) {
  std::lock_guard lock(state_->mutex);
  state_->fixed = std::pair{std::move(paths), std::move(modes)};
}

// Adapters are registered before the sync because new outputs are added to them by index.
// world_outputs is not reset, so a driver belongs to one world.
void SimVirtualDisplayDriver::attach(SimDisplayWorld& world) {
  std::lock_guard lock(state_->mutex);
  state_->world = &world;
  state_->world_local = world.add_adapter(u"Local GPU");
  state_->world_virtual = world.add_adapter(u"Corvane Virtual Display Adapter");
  state_->sync_world();
}

bool SimVirtualDisplayDriver::device_present() const {
  std::lock_guard lock(state_->mutex);
  return state_->present;
}
bool SimVirtualDisplayDriver::device_enabled() const {
  std::lock_guard lock(state_->mutex);
  return state_->enabled;
}

// Listed in key order: local monitors by target id, then the virtual display.
std::vector<SimDesktopEntry> SimVirtualDisplayDriver::desktop() const {
  std::lock_guard lock(state_->mutex);
  std::vector<SimDesktopEntry> out;
  for (auto& [k, a] : state_->active) out.push_back({k.second, k.first, a.source, a.x, a.y, a.w, a.h, a.hz});
  return out;
}

std::vector<SimVirtualDisplayDriver::SetCall> SimVirtualDisplayDriver::set_calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->set_calls;
}

std::vector<std::pair<std::u16string, DevMode>> SimVirtualDisplayDriver::mode_changes() const {
  std::lock_guard lock(state_->mutex);
  return state_->mode_changes;
}

std::optional<RegValue> SimVirtualDisplayDriver::registry_value(std::u16string_view path,
                                                                std::u16string_view name) const {
  std::lock_guard lock(state_->mutex);
  auto key = state_->registry.find(upper(path));
  if (key == state_->registry.end()) return std::nullopt;
  auto v = key->second.find(upper(name));
  if (v == key->second.end()) return std::nullopt;
  return v->second;
}

// Empty when the target is not part of the desktop, since a name belongs to the source that drives
// it.
std::optional<std::u16string> SimVirtualDisplayDriver::gdi_name(std::uint32_t target_id, bool is_virtual) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->active.find({is_virtual, target_id});
  if (it == state_->active.end()) return std::nullopt;
  return state_->gdi(it->first, it->second.source);
}

// ---- DeviceManager ----------------------------------------------------------

Result<DevInfoSet> SimVirtualDisplayDriver::create_device_info_list(std::string_view class_guid) {
  if (auto r = faults_->check("SetupDiCreateDeviceInfoList"); !r) return std::unexpected(r.error());
  // Only the Display class is modelled, and its text is compared exactly, case and braces
  // included.
  if (class_guid != "{4D36E968-E325-11CE-BFC1-08002BE10318}") {
    return std::unexpected(win32_error("SetupDiCreateDeviceInfoList", kErrorInvalidParameter));
  }
  std::lock_guard lock(state_->mutex);
  const DevInfoSet id = state_->next_set++;
  state_->sets[id] = {};
  return id;
}

// Ties the set to the registered device. The later property and installer calls on the set rely on
// this having succeeded.
Result<void> SimVirtualDisplayDriver::open_device_info(DevInfoSet set, std::u16string_view instance_id) {
  if (auto r = faults_->check("SetupDiOpenDeviceInfoW"); !r) return r;
  std::lock_guard lock(state_->mutex);
  auto it = state_->sets.find(set);
  if (it == state_->sets.end()) return std::unexpected(win32_error("SetupDiOpenDeviceInfoW", 6));  // invalid handle
  if (!state_->present || upper(instance_id) != kDeviceInstance) {
    return std::unexpected(win32_error("SetupDiOpenDeviceInfoW", kErrorNoSuchDevinst));
  }
  it->second.opened = true;
  return {};
}

// Nothing changes on the device yet. call_class_installer must follow on the same set.
Result<void> SimVirtualDisplayDriver::set_class_install_params(DevInfoSet set, const PropChangeParams& params) {
  if (auto r = faults_->check("SetupDiSetClassInstallParamsW"); !r) return r;
  std::lock_guard lock(state_->mutex);
  auto it = state_->sets.find(set);
  if (it == state_->sets.end() || !it->second.opened) {
    return std::unexpected(win32_error("SetupDiSetClassInstallParamsW", kErrorInvalidParameter));
  }
  it->second.params = params;
  return {};
}

Result<void> SimVirtualDisplayDriver::call_class_installer(Dif function, DevInfoSet set) {
  // The function is part of the name, so a fault can be planned for one installer function alone.
  // The journal records the same text.
  const std::string call = function == Dif::Remove           ? "SetupDiCallClassInstaller(DIF_REMOVE)"
                           : function == Dif::RegisterDevice ? "SetupDiCallClassInstaller(DIF_REGISTERDEVICE)"
                                                             : "SetupDiCallClassInstaller(DIF_PROPERTYCHANGE)";
  if (auto r = faults_->check(call); !r) return r;
  // A unique_lock because the property change path has to let go of the mutex before it ends.
  std::unique_lock lock(state_->mutex);
  auto it = state_->sets.find(set);
  if (function == Dif::RegisterDevice) {
    // Registering needs a device made by create_device_info in the same set.
    if (it == state_->sets.end() || !it->second.created) return std::unexpected(win32_error(call, kErrorInvalidParameter));
    if (state_->present) return std::unexpected(win32_error(call, kErrorDevinstAlreadyExists));
    // A registered device without a driver: present, enabled, showing nothing.
    state_->present = true;
    // The driver comes later through update_driver_for_plug_and_play_devices, and until then the
    // virtual display is not available.
    state_->driver_installed = false;
    state_->enabled = true;
    // The ids gathered on the set become the device's own. The set then counts as opened instead
    // of created, so it can be used on the device at once but cannot register it twice.
    state_->hardware_ids = it->second.created_hardware_ids;
    it->second.created = false;
    it->second.opened = true;
    state_->journal.push_back(call);
    return {};
  }
  if (it == state_->sets.end() || !it->second.opened) return std::unexpected(win32_error(call, kErrorInvalidParameter));
  if (function == Dif::Remove) {
    state_->journal.push_back(call);
    // The flags are cleared before the layout is restored, so apply_saved cannot add the virtual
    // display again. The driver package stays in the store, and uninstall_oem_inf removes it.
    state_->present = false;
    state_->driver_installed = false;
    state_->enabled = false;
    state_->active.erase({true, kVirtualTarget});
    if (state_->active.empty()) state_->apply_saved();
    state_->sync_world();
    return {};
  }
  if (!it->second.params || it->second.params->install_function != Dif::PropertyChange) {
    return std::unexpected(win32_error(call, kErrorInvalidParameter));
  }
  // Any state change other than Enable is treated as a disable.
  const bool enable = it->second.params->state_change == StateChange::Enable;
  state_->journal.push_back(call + (enable ? " enable" : " disable"));
  // set_device_enabled locks the same mutex, so holding it here would deadlock.
  lock.unlock();
  set_device_enabled(enable);
  return {};
}

Result<std::size_t> SimVirtualDisplayDriver::get_device_registry_property(DevInfoSet set, DeviceProperty property,
                                                                          std::span<std::uint8_t> buffer) {
  if (auto r = faults_->check("SetupDiGetDeviceRegistryPropertyW"); !r) return std::unexpected(r.error());
  std::lock_guard lock(state_->mutex);
  auto it = state_->sets.find(set);
  if (it == state_->sets.end() || !it->second.opened) {
    return std::unexpected(win32_error("SetupDiGetDeviceRegistryPropertyW", kErrorInvalidParameter));
  }
  std::vector<std::uint8_t> value;
  if (property == DeviceProperty::Driver) {
    // Only a device with its driver installed has a driver key.
    if (!state_->driver_installed) return std::unexpected(win32_error("SetupDiGetDeviceRegistryPropertyW", kErrorInvalidData));
    // The returned size counts the closing NUL as well.
    const std::u16string text = std::u16string(kDriverKey) + u'\0';
    value.resize(text.size() * 2);
    std::memcpy(value.data(), text.data(), value.size());
  } else {
    value = multi_sz_bytes(state_->hardware_ids);
  }
  // A buffer that is too small is left untouched, and the error does not tell the size needed.
  if (value.size() > buffer.size()) return std::unexpected(win32_error("SetupDiGetDeviceRegistryPropertyW", kErrorInsufficientBuffer));
  std::memcpy(buffer.data(), value.data(), value.size());
  return value.size();
}

// Takes a snapshot: the graphics adapter at index 0, then the program's device if it is present,
// then the added ones. Later changes to the machine do not reach a listing already made.
Result<DevInfoSet> SimVirtualDisplayDriver::get_present_class_devs(std::string_view class_guid) {
  if (auto r = faults_->check("SetupDiGetClassDevsW"); !r) return std::unexpected(r.error());
  if (class_guid != "{4D36E968-E325-11CE-BFC1-08002BE10318}") {
    return std::unexpected(win32_error("SetupDiGetClassDevsW", kErrorInvalidParameter));
  }
  std::lock_guard lock(state_->mutex);
  State::InfoSet listing;
  listing.listing.push_back({{std::u16string(kGpuHardwareId)}, std::u16string(kGpuInstance)});
  if (state_->present) listing.listing.push_back({state_->hardware_ids, std::u16string(kDeviceInstance)});
  for (auto& other : state_->others) listing.listing.push_back(other);
  const DevInfoSet id = state_->next_set++;
  state_->sets[id] = std::move(listing);
  return id;
}

Result<std::optional<DevInfoData>> SimVirtualDisplayDriver::enum_device_info(DevInfoSet set, std::uint32_t index) {
  if (auto r = faults_->check("SetupDiEnumDeviceInfo"); !r) return std::unexpected(r.error());
  std::lock_guard lock(state_->mutex);
  auto it = state_->sets.find(set);
  if (it == state_->sets.end()) return std::unexpected(win32_error("SetupDiEnumDeviceInfo", 6));
  // Running past the end is the normal way for an enumeration to finish, so it gives an empty
  // value and not an error.
  if (index >= it->second.listing.size()) return std::nullopt;
  return DevInfoData{index};
}

Result<std::size_t> SimVirtualDisplayDriver::get_listed_device_registry_property(DevInfoSet set, DevInfoData device,
                                                                                 DeviceProperty property,
                                                                                 std::span<std::uint8_t> buffer) {
  if (auto r = faults_->check("SetupDiGetDeviceRegistryPropertyW"); !r) return std::unexpected(r.error());
  std::lock_guard lock(state_->mutex);
  auto it = state_->sets.find(set);
  if (it == state_->sets.end() || device.index >= it->second.listing.size()) {
    return std::unexpected(win32_error("SetupDiGetDeviceRegistryPropertyW", kErrorInvalidParameter));
  }
  // Listed devices carry hardware ids and an instance id only, so other properties are reported as
  // having no valid data.
  if (property != DeviceProperty::HardwareId) {
    return std::unexpected(win32_error("SetupDiGetDeviceRegistryPropertyW", kErrorInvalidData));
  }
  const auto value = multi_sz_bytes(it->second.listing[device.index].hardware_ids);
  if (value.size() > buffer.size()) return std::unexpected(win32_error("SetupDiGetDeviceRegistryPropertyW", kErrorInsufficientBuffer));
  std::memcpy(buffer.data(), value.data(), value.size());
  return value.size();
}

Result<std::u16string> SimVirtualDisplayDriver::get_device_instance_id(DevInfoSet set, DevInfoData device,
                                                                       std::size_t max_units) {
  if (auto r = faults_->check("SetupDiGetDeviceInstanceIdW"); !r) return std::unexpected(r.error());
  std::lock_guard lock(state_->mutex);
  auto it = state_->sets.find(set);
  if (it == state_->sets.end() || device.index >= it->second.listing.size()) {
    return std::unexpected(win32_error("SetupDiGetDeviceInstanceIdW", kErrorInvalidParameter));
  }
  const auto& id = it->second.listing[device.index].instance_id;
  // The limit includes the closing NUL: an id of 30 units needs room for 31.
  if (id.size() + 1 > max_units) return std::unexpected(win32_error("SetupDiGetDeviceInstanceIdW", kErrorInsufficientBuffer));
  return id;
}

Result<void> SimVirtualDisplayDriver::create_device_info(DevInfoSet set, std::u16string_view instance_id,
                                                         std::string_view class_guid) {
  if (auto r = faults_->check("SetupDiCreateDeviceInfoW"); !r) return r;
  std::lock_guard lock(state_->mutex);
  auto it = state_->sets.find(set);
  if (it == state_->sets.end()) return std::unexpected(win32_error("SetupDiCreateDeviceInfoW", 6));
  // Tested before the id is checked against the modelled one, so a clash with another listed
  // device is reported as already existing and not as a bad parameter.
  const bool taken = (state_->present && upper(instance_id) == kDeviceInstance) ||
                     std::any_of(state_->others.begin(), state_->others.end(),
                                 [&](auto& o) { return upper(o.instance_id) == upper(instance_id); });
  if (taken) return std::unexpected(win32_error("SetupDiCreateDeviceInfoW", kErrorDevinstAlreadyExists));
  // Only the program's own device is modelled.
  if (upper(instance_id) != kDeviceInstance || class_guid != "{4D36E968-E325-11CE-BFC1-08002BE10318}") {
    return std::unexpected(win32_error("SetupDiCreateDeviceInfoW", kErrorInvalidParameter));
  }
  // The device exists only inside this set until it is registered through the class installer.
  it->second.created = true;
  state_->journal.push_back("SetupDiCreateDeviceInfoW");
  return {};
}

Result<void> SimVirtualDisplayDriver::set_device_registry_property(DevInfoSet set, DeviceProperty property,
                                                                   std::span<const std::uint8_t> value) {
  if (auto r = faults_->check("SetupDiSetDeviceRegistryPropertyW"); !r) return r;
  std::lock_guard lock(state_->mutex);
  auto it = state_->sets.find(set);
  // On a created device the ids wait in the set until registration. On an opened one they replace
  // the device's ids at once.
  if (it == state_->sets.end() || (!it->second.created && !it->second.opened) || property != DeviceProperty::HardwareId) {
    return std::unexpected(win32_error("SetupDiSetDeviceRegistryPropertyW", kErrorInvalidParameter));
  }
  (it->second.created ? it->second.created_hardware_ids : state_->hardware_ids) = multi_sz_texts(value);
  state_->journal.push_back("SetupDiSetDeviceRegistryPropertyW(SPDRP_HARDWAREID)");
  return {};
}

Result<bool> SimVirtualDisplayDriver::update_driver_for_plug_and_play_devices(std::u16string_view hardware_id,
                                                                              const std::filesystem::path& inf_path,
                                                                              std::uint32_t) {
  std::lock_guard lock(state_->mutex);
  // Written before the fault check, so failed attempts show up in the journal too.
  state_->journal.push_back("UpdateDriverForPlugAndPlayDevicesW");
  if (auto r = faults_->check("UpdateDriverForPlugAndPlayDevicesW"); !r) return std::unexpected(r.error());
  std::error_code ec;
  // The error_code form answers false for a path that cannot be examined, where the other form
  // would throw.
  if (!std::filesystem::is_regular_file(inf_path, ec)) {
    return std::unexpected(win32_error("UpdateDriverForPlugAndPlayDevicesW", kErrorFileNotFound));
  }
  // The device must already be registered with a matching id, so this call comes after the
  // registration.
  if (!state_->present || !state_->matches_hardware_id(hardware_id)) {
    return std::unexpected(win32_error("UpdateDriverForPlugAndPlayDevicesW", kErrorNoSuchDevinst));
  }
  // The same package again is no better driver.
  if (state_->driver_installed) return std::unexpected(win32_error("UpdateDriverForPlugAndPlayDevicesW", kErrorNoMoreItems));
  // The display does not join the desktop here. That takes a later enabling or configuration call.
  state_->driver_installed = true;
  state_->driver_store[std::u16string(kPublishedInf)] = u16(inf_path.filename().string());
  return state_->update_needs_restart;
}

// The published name is compared exactly, unlike registry paths.
Result<void> SimVirtualDisplayDriver::uninstall_oem_inf(std::u16string_view inf_name, std::uint32_t flags) {
  if (auto r = faults_->check("SetupUninstallOEMInfW"); !r) return r;
  std::lock_guard lock(state_->mutex);
  auto it = state_->driver_store.find(std::u16string(inf_name));
  if (it == state_->driver_store.end()) return std::unexpected(win32_error("SetupUninstallOEMInfW", kErrorFileNotFound));
  // A package in use by the present device is refused unless the caller forces it. Forcing removes
  // the package from the store and leaves the device's driver installed.
  if (state_->present && state_->driver_installed && (flags & kSuoiForceDelete) == 0) {
    return std::unexpected(win32_error("SetupUninstallOEMInfW", kErrorInfInUseByDevices));
  }
  state_->driver_store.erase(it);
  state_->journal.push_back("SetupUninstallOEMInfW");
  return {};
}

void SimVirtualDisplayDriver::destroy_device_info_list(DevInfoSet set) {
  std::lock_guard lock(state_->mutex);
  state_->sets.erase(set);
}

// Counts the sets not yet destroyed, which shows whether a caller released each one it obtained.
int SimVirtualDisplayDriver::open_device_info_sets() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<int>(state_->sets.size());
}

ConfigRet SimVirtualDisplayDriver::locate_devnode(std::u16string_view instance_id, DevInst& out) {
  // A planned outcome of success, or none at all, lets the call go on. Any planned failure becomes
  // the same general code.
  if (auto hr = faults_->take("CM_Locate_DevNodeW"); hr && *hr != gfx::kOk) return kCrFailure;
  std::lock_guard lock(state_->mutex);
  const auto id = upper(instance_id);
  if (id == kDeviceInstance) {
    if (!state_->present) return kCrNoSuchDevnode;
    out = kDeviceNode;
    return kCrSuccess;
  }
  if (id == kVirtualMonitorInstance) {
    if (!state_->virtual_available()) return kCrNoSuchDevnode;
    out = kVirtualMonitorNode;
    return kCrSuccess;
  }
  for (auto& m : state_->locals) {
    // With a fixed configuration, monitors count as found even when unplugged, since the fixed
    // paths may name them.
    if (id == upper(local_monitor_instance(m.target_id)) && (m.connected || state_->fixed)) {
      out = kLocalMonitorNodeBase + m.target_id;
      return kCrSuccess;
    }
  }
  // A fixed configuration can also name targets that were never added. They share the base node,
  // which is enough for get_parent to place them under the graphics adapter.
  if (state_->fixed && id.starts_with(u"DISPLAY\\LOC")) {
    out = kLocalMonitorNodeBase;
    return kCrSuccess;
  }
  return kCrNoSuchDevnode;
}

ConfigRet SimVirtualDisplayDriver::get_devnode_status(DevInst node, std::uint32_t& status, std::uint32_t& problem) {
  if (auto hr = faults_->take("CM_Get_DevNode_Status"); hr && *hr != gfx::kOk) return kCrFailure;
  std::lock_guard lock(state_->mutex);
  // Only the program's device has a status, and monitor nodes are answered as unknown. The outputs
  // are written on success alone.
  if (node != kDeviceNode || !state_->present) return kCrNoSuchDevnode;
  if (state_->status_override) {
    status = state_->status_override->first;
    problem = state_->status_override->second;
  } else if (state_->enabled) {
    status = 0x0180200A;
    problem = 0;
  } else {
    status = 0x01802400;
    problem = kProblemDisabled;
  }
  return kCrSuccess;
}

// Works from the node's value only and reads no shared state, so it takes no lock.
ConfigRet SimVirtualDisplayDriver::get_parent(DevInst node, DevInst& parent) {
  if (auto hr = faults_->take("CM_Get_Parent"); hr && *hr != gfx::kOk) return kCrFailure;
  if (node == kVirtualMonitorNode) {
    parent = kDeviceNode;
  } else if (node >= kLocalMonitorNodeBase) {
    parent = kGpuNode;
  } else {
    return kCrNoSuchDevnode;
  }
  return kCrSuccess;
}

// ---- Registry ----------------------------------------------------------------

Result<void> SimVirtualDisplayDriver::open_key(std::u16string_view path, bool) {
  if (auto r = faults_->check("RegOpenKeyExW"); !r) return r;
  std::lock_guard lock(state_->mutex);
  if (!state_->registry.contains(upper(path))) return std::unexpected(win32_error("RegOpenKeyExW", kErrorFileNotFound));
  return {};
}

Result<void> SimVirtualDisplayDriver::create_key(std::u16string_view path) {
  if (auto r = faults_->check("RegCreateKeyExW"); !r) return r;
  std::lock_guard lock(state_->mutex);
  // Creating a key that exists succeeds and keeps its values.
  state_->create_key_path(upper(path));
  return {};
}

Result<RegValue> SimVirtualDisplayDriver::query_value(std::u16string_view path, std::u16string_view name) {
  if (auto r = faults_->check("RegQueryValueExW"); !r) return std::unexpected(r.error());
  std::lock_guard lock(state_->mutex);
  auto key = state_->registry.find(upper(path));
  if (key == state_->registry.end()) return std::unexpected(win32_error("RegQueryValueExW", kErrorFileNotFound));
  auto v = key->second.find(upper(name));
  // A missing value and a missing key give the same error, so a caller cannot tell them apart
  // here.
  if (v == key->second.end()) return std::unexpected(win32_error("RegQueryValueExW", kErrorFileNotFound));
  return v->second;
}

Result<void> SimVirtualDisplayDriver::set_value(std::u16string_view path, std::u16string_view name,
                                                const RegValue& value) {
  if (auto r = faults_->check("RegSetValueExW"); !r) return r;
  std::lock_guard lock(state_->mutex);
  auto key = state_->registry.find(upper(path));
  // Setting a value does not create its key, so create_key has to come first.
  if (key == state_->registry.end()) return std::unexpected(win32_error("RegSetValueExW", kErrorFileNotFound));
  key->second[upper(name)] = value;
  return {};
}

Result<void> SimVirtualDisplayDriver::delete_value(std::u16string_view path, std::u16string_view name) {
  if (auto r = faults_->check("RegDeleteValueW"); !r) return r;
  std::lock_guard lock(state_->mutex);
  auto key = state_->registry.find(upper(path));
  // The missing key is tested first, and erase then returns 0 when no value had that name.
  if (key == state_->registry.end() || key->second.erase(upper(name)) == 0) {
    return std::unexpected(win32_error("RegDeleteValueW", kErrorFileNotFound));
  }
  return {};
}

Result<Registry::KeyInfo> SimVirtualDisplayDriver::query_key_info(std::u16string_view path) {
  if (auto r = faults_->check("RegQueryInfoKeyW"); !r) return std::unexpected(r.error());
  std::lock_guard lock(state_->mutex);
  auto key = state_->registry.find(upper(path));
  if (key == state_->registry.end()) return std::unexpected(win32_error("RegQueryInfoKeyW", kErrorFileNotFound));
  return KeyInfo{state_->subkeys_of(key->first), static_cast<std::uint32_t>(key->second.size())};
}

Result<void> SimVirtualDisplayDriver::delete_key(std::u16string_view path) {
  if (auto r = faults_->check("RegDeleteKeyW"); !r) return r;
  std::lock_guard lock(state_->mutex);
  auto key = state_->registry.find(upper(path));
  if (key == state_->registry.end()) return std::unexpected(win32_error("RegDeleteKeyW", kErrorFileNotFound));
  // A key with children is refused, as RegDeleteKeyW does. Values alone do not prevent the
  // deletion.
  if (state_->subkeys_of(key->first) > 0) return std::unexpected(win32_error("RegDeleteKeyW", kErrorAccessDenied));
  state_->registry.erase(key);
  return {};
}

Result<void> SimVirtualDisplayDriver::delete_tree(std::u16string_view path) {
  if (auto r = faults_->check("RegDeleteTreeW"); !r) return r;
  std::lock_guard lock(state_->mutex);
  const auto name = upper(path);
  if (!state_->registry.contains(name)) return std::unexpected(win32_error("RegDeleteTreeW", kErrorFileNotFound));
  // The trailing backslash keeps siblings out: deleting SOFTWARE\A must not take SOFTWARE\AB with
  // it.
  const std::u16string prefix = name + u'\\';
  std::erase_if(state_->registry, [&](auto& entry) { return entry.first == name || entry.first.starts_with(prefix); });
  return {};
}

// ---- DisplayConfig --------------------------------------------------------------

long SimVirtualDisplayDriver::get_buffer_sizes(std::uint32_t flags, std::uint32_t& paths, std::uint32_t& modes) {
  if (auto hr = faults_->take("GetDisplayConfigBufferSizes"); hr && *hr != gfx::kOk) return win32_of(*hr);
  std::lock_guard lock(state_->mutex);
  std::vector<PathInfo> p;
  std::vector<ModeInfo> m;
  // Builds the same lists as query, so the sizes fit a query with the same flags as long as the
  // state does not change in between.
  state_->build(flags, p, m);
  paths = static_cast<std::uint32_t>(p.size());
  modes = static_cast<std::uint32_t>(m.size());
  return kErrorSuccess;
}

long SimVirtualDisplayDriver::query(std::uint32_t flags, std::span<PathInfo> paths, std::uint32_t& path_count,
                                    std::span<ModeInfo> modes, std::uint32_t& mode_count) {
  if (auto hr = faults_->take("QueryDisplayConfig"); hr && *hr != gfx::kOk) return win32_of(*hr);
  std::lock_guard lock(state_->mutex);
  std::vector<PathInfo> p;
  std::vector<ModeInfo> m;
  state_->build(flags, p, m);
  // Room is judged by the spans, not by the counts passed in. If either is too small nothing is
  // written and both counts stay as they were.
  if (p.size() > paths.size() || m.size() > modes.size()) return kErrorInsufficientBuffer;
  std::copy(p.begin(), p.end(), paths.begin());
  std::copy(m.begin(), m.end(), modes.begin());
  path_count = static_cast<std::uint32_t>(p.size());
  mode_count = static_cast<std::uint32_t>(m.size());
  return kErrorSuccess;
}

Result<std::u16string> SimVirtualDisplayDriver::adapter_name(gfx::Luid adapter) {
  if (auto r = faults_->check("DisplayConfigGetDeviceInfo(GET_ADAPTER_NAME)"); !r) return std::unexpected(r.error());
  if (adapter == kVirtualAdapter) {
    return std::u16string(u"\\\\?\\root#corvanevirtualdisplay#0000#{5b45201d-f2f2-4f3b-85bb-30ff1f953599}");
  }
  if (adapter == kLocalAdapter) {
    return std::u16string(u"\\\\?\\PCI#VEN_10DE&DEV_2484#4&2a1b&0&0008#{5b45201d-f2f2-4f3b-85bb-30ff1f953599}");
  }
  return std::unexpected(win32_error("DisplayConfigGetDeviceInfo", kErrorInvalidParameter));
}

Result<std::u16string> SimVirtualDisplayDriver::target_monitor_path(gfx::Luid adapter, std::uint32_t target_id) {
  if (auto r = faults_->check("DisplayConfigGetDeviceInfo(GET_TARGET_NAME)"); !r) return std::unexpected(r.error());
  std::lock_guard lock(state_->mutex);
  // The virtual adapter has a single monitor, so the target id is not consulted.
  if (adapter == kVirtualAdapter) return monitor_path_of(kVirtualMonitorInstance);
  // A monitor can bring its own path. Otherwise, even for an unknown target, one is formed from
  // the id, which locate_devnode can trace back to the monitor.
  if (auto* m = state_->local(target_id); m != nullptr && m->monitor_path) return *m->monitor_path;
  return monitor_path_of(local_monitor_instance(target_id));
}

Result<std::u16string> SimVirtualDisplayDriver::source_gdi_name(gfx::Luid adapter, std::uint32_t source_id) {
  if (auto r = faults_->check("DisplayConfigGetDeviceInfo(GET_SOURCE_NAME)"); !r) return std::unexpected(r.error());
  std::lock_guard lock(state_->mutex);
  // The target id in this key is a filler, as gdi looks only at the virtual flag and the source.
  return state_->gdi({adapter == kVirtualAdapter, 0}, source_id);
}

// The branches go from the most general condition to the particular request, and exactly one
// decides the result.
long SimVirtualDisplayDriver::set(std::span<const PathInfo> paths, std::span<const ModeInfo> modes,
                                  std::uint32_t flags) {
  long result = kErrorSuccess;
  std::lock_guard lock(state_->mutex);
  if (auto hr = faults_->take("SetDisplayConfig"); hr && *hr != gfx::kOk) {
    result = win32_of(*hr);
  } else if (state_->fixed) {
    result = kErrorSuccess;
  } else if ((flags & kSdcApply) == 0) {
    result = kErrorInvalidParameter;
  } else if (paths.empty() && modes.empty() && (flags & kSdcUseDatabaseCurrent) == kSdcUseDatabaseCurrent) {
    state_->apply_saved();
  } else if ((flags & kSdcUseSuppliedDisplayConfig) != 0) {
    result = state_->apply_supplied(paths, modes, flags);
  } else if ((flags & kSdcTopologySupplied) != 0 && modes.empty()) {
    result = state_->apply_topology(paths);
  } else {
    result = kErrorInvalidParameter;
  }
  // Runs after each applied request, so with restores_local set a connected monitor that the
  // caller left out is back on the desktop at once.
  if (result == kErrorSuccess && !state_->fixed) {
    state_->put_local_back();
    state_->sync_world();
  }
  // Failed calls are recorded too, with their result. The arrays are copied because the spans
  // belong to the caller.
  state_->set_calls.push_back(SetCall{{paths.begin(), paths.end()}, {modes.begin(), modes.end()}, flags, result});
  return result;
}

long SimVirtualDisplayDriver::change_display_settings(std::u16string_view device, const DevMode& mode,
                                                      std::uint32_t) {
  std::lock_guard lock(state_->mutex);
  // Recorded before any check, so refused changes can be seen as well.
  state_->mode_changes.emplace_back(std::u16string(device), mode);
  if (auto hr = faults_->take("ChangeDisplaySettingsExW"); hr && *hr != gfx::kOk) return kDispChangeFailed;
  // Decided before the displays are touched, so a refused rate leaves the size unchanged too.
  if (state_->refuses_frequency && (mode.fields & kDmDisplayFrequency) != 0) return kDispChangeBadMode;
  for (auto& [k, a] : state_->active) {
    if (state_->gdi(k, a.source) != device) continue;
    // Only the fields named in the mask are taken over, and the others keep their present value.
    if ((mode.fields & kDmPelsWidth) != 0) a.w = mode.width;
    if ((mode.fields & kDmPelsHeight) != 0) a.h = mode.height;
    if ((mode.fields & kDmDisplayFrequency) != 0) a.hz = mode.frequency;
    // Keeps the remembered mode in step, so the change survives switching the virtual display off
    // and on.
    if (k.first) state_->virtual_w = a.w, state_->virtual_h = a.h, state_->virtual_hz = a.hz;
    state_->sync_world();
    return kDispChangeSuccessful;
  }
  // Reached when no active display has this name, which includes displays that are currently off.
  return kDispChangeBadMode;
}

// Answers with the preset result, an error included, without asking the fault plan.
Result<bool> SimVirtualDisplayDriver::elevated() {
  std::lock_guard lock(state_->mutex);
  return state_->elevated;
}

}  // namespace corvane::platform::sim
