/*
 * Switches one fixed display device on and off, removes it, and keeps two registry values: whether
 * the device is the program's and whether privacy mode took the local displays away. Device
 * operations open a DeviceInfoSet, act on it and let its destructor release the handle. The
 * settings text is built from a mode list and written only after its folder has passed a
 * protection check. The start-up repair combines these parts: it checks record, node and rights
 * first, then disables the device, restores the saved topology and clears the privacy flag. The
 * host agent flag is the one piece of state shared between calls in memory.
 */
#include "src/host/virtual_display/device.h"

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstring>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/log.h"
#include "src/host/desktop.h"
#include "src/host/virtual_display/topology.h"

namespace corvane::host::virtual_display {

namespace vdd = platform::vdd;

namespace {

constexpr std::string_view kDeviceTarget = "corvane_lib::host::virtual_display::device";
constexpr std::string_view kManagerTarget = "corvane_lib::host::virtual_display::manager";
constexpr std::u16string_view kInstanceValue = u"Instance";
constexpr std::u16string_view kIsolatedValue = u"Isolated";

std::atomic<bool> g_host_agent{false};

// Copies the bytes instead of casting the pointer, since a byte span promises no alignment for
// char16_t. An odd last byte is dropped (5 bytes give 2 units), and NULs are kept for the caller
// to trim or split on.
std::u16string utf16_units(std::span<const std::uint8_t> bytes) {
  std::u16string s(bytes.size() / 2, u'\0');
  std::memcpy(s.data(), bytes.data(), s.size() * 2);
  return s;
}

// lstat judges a symbolic link as itself, so a link to a folder gives false, as does a path that
// doesn't exist. stat would follow the link and accept it.
bool is_real_folder(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string debug_text(const Mode& mode) {
  return fmt::format("Mode {{ width: {}, height: {}, hz: {} }}", mode.width, mode.height, mode.hz);
}

std::string_view debug_name(TargetKind kind) {
  switch (kind) {
    case TargetKind::Corvane: return "Corvane";
    case TargetKind::Other: return "Other";
    case TargetKind::Missing: return "Missing";
    case TargetKind::Unknown: return "Unknown";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "Unknown";
}

// The high part is widened as unsigned before the shift, so no bits are lost and no negative
// number is shifted. High 1 and low 2 give 4294967298; high -1 and low 0 give -4294967296.
std::int64_t luid_value(platform::gfx::Luid luid) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(static_cast<std::uint32_t>(luid.high)) << 32) |
                                   luid.low);
}

// Zero marks an object that was moved from, so a handle passed on by a move is destroyed once, by
// its last owner.
DeviceInfoSet::~DeviceInfoSet() {
  if (handle_ != 0) vdd::system().devices->destroy_device_info_list(handle_);
}

Result<DeviceInfoSet> open_virtual_display_device() {
  auto& devices = *vdd::system().devices;
  auto handle = devices.create_device_info_list(kDisplayClassGuid);
  if (!handle) return std::unexpected(std::move(handle.error()));
  // The list is owned from here on, before the device is opened, so the error return below
  // releases it too.
  DeviceInfoSet set(*handle);
  if (auto r = devices.open_device_info(set.handle(), kInstanceId); !r) {
    return std::unexpected(std::move(r.error()).context("opening the virtual display device"));
  }
  return set;
}

// Runs in two steps on the same set: the parameters are stored on it, then the installer is called
// with only the function and the set. Without the first step the installer would have no word of
// whether to enable or disable.
Result<void> set_virtual_display_enabled(bool enable) {
  auto set = open_virtual_display_device();
  if (!set) return std::unexpected(std::move(set.error()));
  auto& devices = *vdd::system().devices;
  vdd::PropChangeParams params;
  params.install_function = vdd::Dif::PropertyChange;
  params.state_change = enable ? vdd::StateChange::Enable : vdd::StateChange::Disable;
  // Global scope means the change holds in every hardware profile, so no particular profile is
  // named.
  params.scope = vdd::kDicsFlagGlobal;
  params.hw_profile = 0;
  if (auto r = devices.set_class_install_params(set->handle(), params); !r) return r;
  if (auto r = devices.call_class_installer(vdd::Dif::PropertyChange, set->handle()); !r) {
    return std::unexpected(std::move(r.error()).context(enable ? "enabling the virtual display"
                                                               : "disabling the virtual display"));
  }
  return {};
}

// Asks the device node directly and opens no information set. A missing node and a failed status
// read give different errors, so callers can tell them apart from a disabled device.
Result<bool> query_virtual_display_enabled() {
  auto& devices = *vdd::system().devices;
  vdd::DevInst node = 0;
  if (devices.locate_devnode(kInstanceId, node) != vdd::kCrSuccess) return fail("the virtual display device is gone");
  std::uint32_t status = 0, problem = 0;
  if (const auto cr = devices.get_devnode_status(node, status, problem); cr != vdd::kCrSuccess) {
    return fail("CM_Get_DevNode_Status failed ({})", cr);
  }
  // Both conditions are needed: the problem number counts only while the has-problem flag is set,
  // and a device with some other problem still counts as enabled.
  const bool disabled = (status & vdd::kDnHasProblem) != 0 && problem == vdd::kProblemDisabled;
  return !disabled;
}

// Any failure to find the node reads as absent, and the node is then forced to 0 whatever the call
// left in it. Both memo tables start empty.
VirtualDisplayLookup locate_virtual_display() {
  VirtualDisplayLookup lookup;
  vdd::DevInst node = 0;
  lookup.present = vdd::system().devices->locate_devnode(kInstanceId, node) == vdd::kCrSuccess;
  lookup.device_node = lookup.present ? node : 0;
  return lookup;
}

// Only the device goes. The `Instance` value stays in the registry, so a record alone doesn't
// prove that the device exists.
Result<void> remove_virtual_display_device() {
  auto set = open_virtual_display_device();
  if (!set) return std::unexpected(std::move(set.error()));
  if (auto r = vdd::system().devices->call_class_installer(vdd::Dif::Remove, set->handle()); !r) {
    return std::unexpected(std::move(r.error()).context("removing the virtual display device"));
  }
  return {};
}

// The NUL is counted in the stored size: "ab" becomes 3 units, 6 bytes.
vdd::RegValue string_reg_value(std::u16string_view text) {
  std::u16string units(text);
  units.push_back(u'\0');
  vdd::RegValue value{vdd::RegType::Sz, std::vector<std::uint8_t>(units.size() * 2)};
  std::memcpy(value.data.data(), units.data(), value.data.size());
  return value;
}

// The caller chooses the key, but is_virtual_display_recorded looks only under kRecordsKey; a
// value written elsewhere is not seen there.
Result<void> record_virtual_display_instance(std::u16string_view key_path) {
  return vdd::system().registry->set_value(key_path, kInstanceValue, string_reg_value(kInstanceId));
}

bool is_virtual_display_recorded() {
  auto& registry = *vdd::system().registry;
  if (!registry.open_key(kRecordsKey, false)) return false;
  auto value = registry.query_value(kRecordsKey, kInstanceValue);
  if (!value) return false;
  // A value of another type is refused even when its bytes spell the right text.
  if (value->type != vdd::RegType::Sz && value->type != vdd::RegType::ExpandSz &&
      value->type != vdd::RegType::MultiSz) {
    return false;
  }
  // Registry strings can end in no NUL, one or several, so the trailing ones are trimmed before
  // comparing. Inner NULs stay and make the lengths differ.
  std::u16string text = utf16_units(value->data);
  while (!text.empty() && text.back() == u'\0') text.pop_back();
  return text.size() == kInstanceId.size() && equal_ignoring_ascii_case(text, kInstanceId);
}

// A failed token query counts as not elevated.
bool is_process_elevated() {
  auto elevated = vdd::system().token->elevated();
  return elevated && *elevated;
}

// A missing key, a missing value, a wrong size and a wrong type all read as "not isolated".
bool read_privacy_isolated() {
  auto& registry = *vdd::system().registry;
  if (!registry.open_key(kRecordsKey, false)) return false;
  auto value = registry.query_value(kRecordsKey, kIsolatedValue);
  // Exactly four bytes are required, which also keeps the indexing of d[0] to d[3] below in range.
  if (!value || value->data.size() != 4) return false;
  const auto& d = value->data;
  std::uint32_t v = 0;
  if (value->type == vdd::RegType::Dword) {
    // The top byte is widened to unsigned first: as a promoted int, a value of 128 or more shifted
    // by 24 would run into the sign bit. Bytes 0, 1, 0, 0 give 256 here, which counts as on.
    v = d[0] | d[1] << 8 | d[2] << 16 | std::uint32_t{d[3]} << 24;
  } else if (value->type == vdd::RegType::DwordBigEndian) {
    v = std::uint32_t{d[0]} << 24 | d[1] << 16 | d[2] << 8 | d[3];
  } else {
    return false;
  }
  return v != 0;
}

// Off is stored as the absence of the value, not as a zero. If the key can't be opened, neither
// branch runs and the open error is what gets logged.
void record_privacy_isolated(bool on) {
  auto& registry = *vdd::system().registry;
  Result<void> r = registry.open_key(kRecordsKey, true);
  if (r) {
    if (on) {
      r = registry.set_value(kRecordsKey, kIsolatedValue, vdd::RegValue{vdd::RegType::Dword, {1, 0, 0, 0}});
    } else {
      r = registry.delete_value(kRecordsKey, kIsolatedValue);
      // 0x80070002 is the HRESULT for "file not found"; taking it as success lets the state be
      // cleared repeatedly without a warning.
      if (!r && platform::gfx::hresult_of(r.error()) == 0x80070002) r = {};  // already gone
    }
  }
  if (!r) log::get(kDeviceTarget)->warn("can't record the privacy mode state: {:#}", r.error());
}

bool running_as_host_agent() { return g_host_agent.load(); }
void set_running_as_host_agent(bool on) { g_host_agent.store(on); }

bool virtual_displays_available() {
  // The checks stop at the first failure, and the token is asked only when the process isn't the
  // host agent.
  return is_virtual_display_recorded() && locate_virtual_display().present &&
         (running_as_host_agent() || is_process_elevated());
}

std::filesystem::path virtual_display_data_dir() {
  return vdd::program_data_dir() / "Vantorel" / "VirtualDisplay";
}

std::vector<ModeEntry> vdd_mode_list(const Mode& mode) {
  static constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, 10> kSizes{{{1920, 1080},
                                                                                 {2560, 1440},
                                                                                 {3840, 2160},
                                                                                 {1366, 768},
                                                                                 {1280, 720},
                                                                                 {1600, 900},
                                                                                 {1920, 1200},
                                                                                 {2560, 1600},
                                                                                 {1280, 800},
                                                                                 {3440, 1440}}};
  std::vector<ModeEntry> list;
  // A rate of 0 becomes 24 and 300 becomes 240.
  ModeEntry first{mode.width, mode.height, {std::clamp<std::uint32_t>(mode.hz, 24, 240)}};
  // Testing the unclamped rate is enough to avoid a double 60, because clamping yields 60 only for
  // a request of 60.
  if (mode.hz != 60) first.rates.push_back(60);
  list.push_back(std::move(first));
  for (auto [w, h] : kSizes) {
    // Skipping the requested size loses nothing, as its own entry already holds 60 Hz. A 2560 ×
    // 1440 request gives 10 entries, 1024 × 768 gives 11.
    if (w == mode.width && h == mode.height) continue;
    list.push_back(ModeEntry{w, h, {60}});
  }
  return list;
}

// Only integers are inserted into the fixed text, so no XML escaping is needed. A test compares
// the result character by character, so a change of spacing or order has to be made there too.
std::string vdd_settings_text(const Mode& mode) {
  std::string text =
      "<?xml version='1.0' encoding='utf-8'?>\n"
      "<!-- Written by Corvane before it enables its virtual display: edits are overwritten. -->\n"
      "<vdd_settings>\n"
      "    <monitors>\n"
      "        <count>1</count>\n"
      "    </monitors>\n"
      "    <gpu>\n"
      "        <friendlyname>default</friendlyname>\n"
      "    </gpu>\n"
      "    <resolutions>\n";
  for (const auto& entry : vdd_mode_list(mode)) {
    text += "        <resolution>\n";
    text += fmt::format("            <width>{}</width>\n", entry.width);
    text += fmt::format("            <height>{}</height>\n", entry.height);
    for (auto rate : entry.rates) text += fmt::format("            <refresh_rate>{}</refresh_rate>\n", rate);
    text += "        </resolution>\n";
  }
  text +=
      "    </resolutions>\n"
      "    <options>\n"
      "        <CustomEdid>false</CustomEdid>\n"
      "        <PreventSpoof>false</PreventSpoof>\n"
      "        <EdidCeaOverride>false</EdidCeaOverride>\n"
      "        <HardwareCursor>true</HardwareCursor>\n"
      "        <SDR10bit>false</SDR10bit>\n"
      "        <HDRPlus>false</HDRPlus>\n"
      "        <logging>false</logging>\n"
      "        <debuglogging>false</debuglogging>\n"
      "    </options>\n"
      "</vdd_settings>\n";
  return text;
}

// The order matters: make the folder if needed, check it even if it was already there, and only
// then write. Each failure returns at once, before the later steps.
Result<void> write_vdd_settings(const Mode& mode) {
  const auto dir = virtual_display_data_dir();
  if (!is_real_folder(dir)) {
    std::error_code ec;
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) {
      return std::unexpected(Error::from_code(ec).context(fmt::format("creating {}", dir.parent_path().string())));
    }
    // A folder that appeared after the first look makes the creation fail but is a real folder
    // now, so it goes on to the check below. A link in its place fails both tests and is refused
    // here.
    if (auto r = vdd::create_protected_directory(dir); !r && !is_real_folder(dir)) {
      return std::unexpected(std::move(r.error()).context(fmt::format("creating {}", dir.string())));
    }
  }
  // The folder may have been made by someone else: it must be ours alone.
  if (auto r = vdd::check_protected_directory(dir); !r) return r;
  const auto file = dir / kSettingsFile;
  // The folder check doesn't cover the file name itself, so the write must not follow a link there
  // either.
  if (auto r = vdd::write_file_no_follow(file, vdd_settings_text(mode)); !r) {
    return std::unexpected(std::move(r.error()).context(fmt::format("writing {}", file.string())));
  }
  return {};
}

// The agent has to set its flag before calling this; otherwise an unelevated process returns at
// the rights check. Past the checks, each failure is only logged and the later steps still run.
void repair_virtual_display_at_start() {
  if (!is_virtual_display_recorded()) return;
  if (!locate_virtual_display().present) return;
  if (!running_as_host_agent() && !is_process_elevated()) return;
  // The display configuration is the input desktop's.
  (void)switch_to_input_desktop();
  auto log = log::get(kManagerTarget);
  auto enabled = query_virtual_display_enabled();
  if (!enabled) {
    log->warn("{:#}", enabled.error());
  } else if (*enabled) {
    log->info("the virtual display was left enabled, disabling it");
    if (auto r = set_virtual_display_enabled(false); !r) log->warn("{:#}", r.error());
  }
  if (!read_privacy_isolated()) return;
  log->info("the local displays were left off by privacy mode, restoring them");
  // The flag is cleared whether or not the restore worked, so one recorded isolation leads to one
  // attempt and not to one at each start.
  if (auto r = restore_saved_topology(); !r) log->warn("{}", r.error().message());
  record_privacy_isolated(false);
}

namespace {

// The strings of a multi-string property read into `buffer`.
std::vector<std::string> multi_sz_strings(std::span<const std::uint8_t> buffer, const Result<std::size_t>& size) {
  if (!size) return {};
  // The reported size is capped at the buffer, so a larger one can't read past its end.
  const std::u16string units = utf16_units(buffer.first(std::min<std::size_t>(*size, buffer.size())));
  std::vector<std::string> out;
  std::size_t start = 0;
  // Empty pieces are skipped, not taken as the end. For "ab", NUL, "c", NUL, NUL the pieces start
  // at 0, 3, 5 and 6, and only "ab" and "c" are kept. Start may equal the length; the search then
  // finds nothing and the loop ends.
  while (start <= units.size()) {
    const auto end = units.find(u'\0', start);
    const auto piece = std::u16string_view(units).substr(start, end == std::u16string::npos ? std::u16string::npos
                                                                                             : end - start);
    if (!piece.empty()) out.push_back(utf16_to_utf8(piece));
    if (end == std::u16string::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

std::vector<std::string> read_device_property_multi_sz(const DeviceInfoSet& set, vdd::DeviceProperty property) {
  std::array<std::uint8_t, 1024> buffer{};
  auto size = vdd::system().devices->get_device_registry_property(set.handle(), property, buffer);
  return multi_sz_strings(buffer, size);
}

// Takes a bare handle, so the listing set stays the caller's to destroy.
std::vector<std::string> read_listed_device_property_multi_sz(vdd::DevInfoSet set, vdd::DevInfoData device,
                                                              vdd::DeviceProperty property) {
  std::array<std::uint8_t, 1024> buffer{};
  auto size = vdd::system().devices->get_listed_device_registry_property(set, device, property, buffer);
  return multi_sz_strings(buffer, size);
}

// Goes from the device's Driver property to the subkey it names under the Class key, and reads
// InfPath there. Any missing link in that chain gives nullopt, with no log entry.
std::optional<std::string> find_virtual_display_inf() {
  auto set = open_virtual_display_device();
  if (!set) return std::nullopt;
  auto driver = read_device_property_multi_sz(*set, vdd::DeviceProperty::Driver);
  if (driver.empty()) return std::nullopt;
  std::u16string key = u"SYSTEM\\CurrentControlSet\\Control\\Class\\";
  // Each byte becomes one UTF-16 unit, and unsigned char keeps bytes from 0x80 up from being
  // sign-extended.
  for (unsigned char c : driver.front()) key.push_back(static_cast<char16_t>(c));
  auto& registry = *vdd::system().registry;
  if (!registry.open_key(key, false)) return std::nullopt;
  auto value = registry.query_value(key, u"InfPath");
  if (!value || (value->type != vdd::RegType::Sz && value->type != vdd::RegType::ExpandSz)) return std::nullopt;
  std::u16string text = utf16_units(value->data);
  while (!text.empty() && text.back() == u'\0') text.pop_back();
  return utf16_to_utf8(text);
}

}  // namespace corvane::host::virtual_display
