// The Windows interfaces around the virtual display, in the shape of the
// calls the program makes: the device installer and configuration manager
// (SetupDi*, CM_*) for the virtual display's device instance, the display
// configuration (QueryDisplayConfig, DisplayConfigGetDeviceInfo,
// SetDisplayConfig, ChangeDisplaySettingsExW), the registry values under
// HKEY_LOCAL_MACHINE, the process token's elevation, and the protected
// settings folder.
//
// Linux has no virtual display driver: the process's default system has no
// such device and a display configuration without paths, and keeps its
// registry in files. The simulated driver (platform/sim/virtual_display_sim.h)
// behaves like the real one at this level, failures included.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/graphics.h"

namespace corvane::platform::vdd {

using gfx::Luid;

// Win32 error codes as the calls return them.
inline constexpr long kErrorSuccess = 0;
inline constexpr long kErrorFileNotFound = 2;
inline constexpr long kErrorAccessDenied = 5;
inline constexpr long kErrorGenFailure = 31;
inline constexpr long kErrorInvalidParameter = 87;
inline constexpr long kErrorInsufficientBuffer = 122;
inline constexpr long kErrorNotSupported = 50;
inline constexpr long kErrorNoMoreItems = 259;
inline constexpr long kErrorCancelled = 1223;
inline constexpr long kErrorNoSuchDevinst = static_cast<long>(0xE000020B);
inline constexpr long kErrorDevinstAlreadyExists = static_cast<long>(0xE0000207);
// The two Authenticode refusals of a driver package's publisher.
inline constexpr long kErrorTrustNotEstablished = static_cast<long>(0xE0000242);
inline constexpr long kErrorPublisherNotTrusted = static_cast<long>(0xE0000243);

// An error for a failed Win32 call: "<call>: <message> (0x8007....)", its
// code the HRESULT form of `win32` (codes with the top bit set, as the
// device installer's 0xE000.... ones, stay as they are).
Error win32_error(std::string_view call, long win32);
// HRESULT_FROM_WIN32.
std::uint32_t hresult_from_win32(long win32);

// ---- device installer and configuration manager ----

using ConfigRet = std::uint32_t;
inline constexpr ConfigRet kCrSuccess = 0;
inline constexpr ConfigRet kCrFailure = 0x13;
inline constexpr ConfigRet kCrNoSuchDevnode = 0x0D;
inline constexpr ConfigRet kCrInvalidDevnode = 0x05;
inline constexpr ConfigRet kCrNoSuchValue = 0x25;
using DevInst = std::uint32_t;

inline constexpr std::uint32_t kDnHasProblem = 0x400;
inline constexpr std::uint32_t kProblemDisabled = 22;

// DIF_* install functions and DICS_* state changes.
enum class Dif : std::uint32_t { PropertyChange = 0x12, Remove = 0x05, RegisterDevice = 0x19 };
enum class StateChange : std::uint32_t { Enable = 1, Disable = 2 };
inline constexpr std::uint32_t kDicsFlagGlobal = 1;

struct PropChangeParams {
  Dif install_function = Dif::PropertyChange;
  StateChange state_change = StateChange::Enable;
  std::uint32_t scope = kDicsFlagGlobal;
  std::uint32_t hw_profile = 0;
};

// SPDRP_* registry properties.
enum class DeviceProperty : std::uint32_t { HardwareId = 0x01, Driver = 0x09 };

// A device information set (HDEVINFO); 0 is INVALID_HANDLE_VALUE's
// stand-in. A set made by create_device_info_list holds at most one device,
// the one opened or created in it, which the calls without a DevInfoData
// act on; a set from get_present_class_devs lists devices by DevInfoData.
using DevInfoSet = std::uint64_t;
// SP_DEVINFO_DATA: one device of a listing set.
struct DevInfoData {
  std::uint32_t index = 0;
};

// SetupUninstallOEMInfW's SUOI_FORCEDELETE: out of the driver store even
// while devices use the package.
inline constexpr std::uint32_t kSuoiForceDelete = 0x1;

class DeviceManager {
 public:
  virtual ~DeviceManager() = default;
  // SetupDiCreateDeviceInfoList for a setup class ("{4D36E968-...}").
  virtual Result<DevInfoSet> create_device_info_list(std::string_view class_guid) = 0;
  // SetupDiOpenDeviceInfoW(instance id, no flags).
  virtual Result<void> open_device_info(DevInfoSet set, std::u16string_view instance_id) = 0;
  virtual Result<void> set_class_install_params(DevInfoSet set, const PropChangeParams& params) = 0;
  virtual Result<void> call_class_installer(Dif function, DevInfoSet set) = 0;
  // SetupDiGetDeviceRegistryPropertyW into `buffer`; the bytes it wrote.
  virtual Result<std::size_t> get_device_registry_property(DevInfoSet set, DeviceProperty property,
                                                           std::span<std::uint8_t> buffer) = 0;
  virtual void destroy_device_info_list(DevInfoSet set) = 0;

  // SetupDiGetClassDevsW(class, no enumerator, no window, DIGCF_PRESENT): a
  // set listing the class's present devices.
  virtual Result<DevInfoSet> get_present_class_devs(std::string_view class_guid) = 0;
  // SetupDiEnumDeviceInfo: the index-th device of a listing set; none
  // (ERROR_NO_MORE_ITEMS) past the last one.
  virtual Result<std::optional<DevInfoData>> enum_device_info(DevInfoSet set, std::uint32_t index) = 0;
  // SetupDiGetDeviceRegistryPropertyW for a listed device.
  virtual Result<std::size_t> get_listed_device_registry_property(DevInfoSet set, DevInfoData device,
                                                                  DeviceProperty property,
                                                                  std::span<std::uint8_t> buffer) = 0;
  // SetupDiGetDeviceInstanceIdW into a buffer of `max_units` UTF-16 units
  // (its NUL included); ERROR_INSUFFICIENT_BUFFER when the id doesn't fit.
  virtual Result<std::u16string> get_device_instance_id(DevInfoSet set, DevInfoData device,
                                                        std::size_t max_units) = 0;
  // SetupDiCreateDeviceInfoW(set, instance id, class, no description, no
  // window, no flags: the id is used as given): the set's device from now
  // on, not yet registered. ERROR_DEVINST_ALREADY_EXISTS when a device of
  // that id exists.
  virtual Result<void> create_device_info(DevInfoSet set, std::u16string_view instance_id,
                                          std::string_view class_guid) = 0;
  // SetupDiSetDeviceRegistryPropertyW on the set's device.
  virtual Result<void> set_device_registry_property(DevInfoSet set, DeviceProperty property,
                                                    std::span<const std::uint8_t> value) = 0;
  // UpdateDriverForPlugAndPlayDevicesW(no window, hardware id, INF path,
  // flags): installs the package's driver on every present device of that
  // hardware id; whether Windows needs a restart to finish. Fails with
  // ERROR_NO_MORE_ITEMS when no better driver than the current one was found.
  virtual Result<bool> update_driver_for_plug_and_play_devices(std::u16string_view hardware_id,
                                                               const std::filesystem::path& inf_path,
                                                               std::uint32_t flags) = 0;
  // SetupUninstallOEMInfW: takes a package ("oem42.inf") out of the driver store.
  virtual Result<void> uninstall_oem_inf(std::u16string_view inf_name, std::uint32_t flags) = 0;

  // CM_Locate_DevNodeW (normal: present devices only).
  virtual ConfigRet locate_devnode(std::u16string_view instance_id, DevInst& out) = 0;
  // CM_Get_DevNode_Status.
  virtual ConfigRet get_devnode_status(DevInst node, std::uint32_t& status, std::uint32_t& problem) = 0;
  // CM_Get_Parent.
  virtual ConfigRet get_parent(DevInst node, DevInst& parent) = 0;
};

// ---- registry (HKEY_LOCAL_MACHINE) ----

enum class RegType : std::uint32_t {
  Sz = 1,
  ExpandSz = 2,
  Binary = 3,
  Dword = 4,
  DwordBigEndian = 5,
  MultiSz = 7,
  Qword = 11,
};
struct RegValue {
  RegType type = RegType::Binary;
  std::vector<std::uint8_t> data;
};

class Registry {
 public:
  virtual ~Registry() = default;
  // RegOpenKeyExW for reading or with KEY_WRITE; ERROR_FILE_NOT_FOUND when
  // the key is missing (an open for writing does not create it).
  virtual Result<void> open_key(std::u16string_view path, bool write) = 0;
  // RegCreateKeyExW.
  virtual Result<void> create_key(std::u16string_view path) = 0;
  // RegQueryValueExW; ERROR_FILE_NOT_FOUND when the key or value is missing.
  virtual Result<RegValue> query_value(std::u16string_view path, std::u16string_view name) = 0;
  virtual Result<void> set_value(std::u16string_view path, std::u16string_view name, const RegValue& value) = 0;
  // RegDeleteValueW; ERROR_FILE_NOT_FOUND when the value is missing.
  virtual Result<void> delete_value(std::u16string_view path, std::u16string_view name) = 0;
  // RegQueryInfoKeyW: how many subkeys and values the key holds.
  struct KeyInfo {
    std::uint32_t subkeys = 0, values = 0;
  };
  virtual Result<KeyInfo> query_key_info(std::u16string_view path) = 0;
  // RegDeleteKeyW: a key without subkeys (ERROR_ACCESS_DENIED while it has
  // some), its values with it.
  virtual Result<void> delete_key(std::u16string_view path) = 0;
  // RegDeleteTreeW and RegDeleteKeyW: the key with everything under it;
  // ERROR_FILE_NOT_FOUND when it is missing.
  virtual Result<void> delete_tree(std::u16string_view path) = 0;
};

// The registry kept as files below `root`: a key is a folder (its path's
// parts, "." and ".." left out), a value a file holding its type and bytes.
// Names are compared as written.
std::unique_ptr<Registry> make_file_registry(std::filesystem::path root);

// ---- display configuration ----

inline constexpr std::uint32_t kQdcAllPaths = 0x1;
inline constexpr std::uint32_t kQdcOnlyActivePaths = 0x2;
inline constexpr std::uint32_t kSdcTopologySupplied = 0x10;
inline constexpr std::uint32_t kSdcUseDatabaseCurrent = 0x0F;
inline constexpr std::uint32_t kSdcUseSuppliedDisplayConfig = 0x20;
inline constexpr std::uint32_t kSdcApply = 0x80;
inline constexpr std::uint32_t kSdcSaveToDatabase = 0x200;
inline constexpr std::uint32_t kSdcAllowChanges = 0x400;
inline constexpr std::uint32_t kSdcAllowPathOrderChanges = 0x2000;

inline constexpr std::uint32_t kPathActive = 0x1;
inline constexpr std::uint32_t kModeIdxInvalid = 0xFFFFFFFF;
inline constexpr std::uint32_t kRotationIdentity = 1;
inline constexpr std::uint32_t kScalingPreferred = 128;
inline constexpr std::uint32_t kScanLineOrderingUnspecified = 0;
inline constexpr std::uint32_t kPixelFormat32bpp = 4;

struct Rational {
  std::uint32_t numerator = 0, denominator = 0;
  bool operator==(const Rational&) const = default;
};

// DISPLAYCONFIG_PATH_INFO.
struct PathInfo {
  struct Source {
    Luid adapter;
    std::uint32_t id = 0;
    std::uint32_t mode_index = kModeIdxInvalid;
    std::uint32_t status = 0;
  } source;
  struct Target {
    Luid adapter;
    std::uint32_t id = 0;
    std::uint32_t mode_index = kModeIdxInvalid;
    std::uint32_t output_technology = 0;
    std::uint32_t rotation = kRotationIdentity;
    std::uint32_t scaling = kScalingPreferred;
    Rational refresh_rate;
    std::uint32_t scan_line_ordering = kScanLineOrderingUnspecified;
    bool available = false;
    std::uint32_t status = 0;
  } target;
  std::uint32_t flags = 0;
  bool active() const { return (flags & kPathActive) != 0; }
};

enum class ModeType : std::uint32_t { Source = 1, Target = 2 };

// DISPLAYCONFIG_MODE_INFO: a source mode (the desktop area of a source) or a
// target mode (the signal to a monitor).
struct ModeInfo {
  ModeType type = ModeType::Source;
  std::uint32_t id = 0;
  Luid adapter;
  struct SourceMode {
    std::uint32_t width = 0, height = 0;
    std::uint32_t pixel_format = kPixelFormat32bpp;
    std::int32_t x = 0, y = 0;
  } source;
  struct TargetMode {
    std::uint32_t active_width = 0, active_height = 0;
    Rational vsync;
  } target;
};

// ChangeDisplaySettingsExW results and DEVMODEW fields.
inline constexpr long kDispChangeSuccessful = 0;
inline constexpr long kDispChangeFailed = -1;
inline constexpr long kDispChangeBadMode = -2;
inline constexpr std::uint32_t kDmPelsWidth = 0x80000;
inline constexpr std::uint32_t kDmPelsHeight = 0x100000;
inline constexpr std::uint32_t kDmDisplayFrequency = 0x400000;
struct DevMode {
  std::uint32_t fields = 0;
  std::uint32_t width = 0, height = 0, frequency = 0;
};

class DisplayConfig {
 public:
  virtual ~DisplayConfig() = default;
  // GetDisplayConfigBufferSizes; a Win32 error code.
  virtual long get_buffer_sizes(std::uint32_t flags, std::uint32_t& paths, std::uint32_t& modes) = 0;
  // QueryDisplayConfig into the given arrays; the counts come back trimmed.
  // ERROR_INSUFFICIENT_BUFFER when the configuration grew in between.
  virtual long query(std::uint32_t flags, std::span<PathInfo> paths, std::uint32_t& path_count,
                     std::span<ModeInfo> modes, std::uint32_t& mode_count) = 0;
  // DisplayConfigGetDeviceInfo: the adapter's device path, a target's
  // monitor device path, a source's GDI device name. A Win32 error code on
  // failure.
  virtual Result<std::u16string> adapter_name(Luid adapter) = 0;
  virtual Result<std::u16string> target_monitor_path(Luid adapter, std::uint32_t target_id) = 0;
  virtual Result<std::u16string> source_gdi_name(Luid adapter, std::uint32_t source_id) = 0;
  // SetDisplayConfig; a Win32 error code.
  virtual long set(std::span<const PathInfo> paths, std::span<const ModeInfo> modes, std::uint32_t flags) = 0;
  // ChangeDisplaySettingsExW(device, mode, no window, flags).
  virtual long change_display_settings(std::u16string_view device, const DevMode& mode, std::uint32_t flags) = 0;
};

// ---- the process ----

class ProcessToken {
 public:
  virtual ~ProcessToken() = default;
  // OpenProcessToken(TOKEN_QUERY) + GetTokenInformation(TokenElevation).
  virtual Result<bool> elevated() = 0;
};

// The folder under which programs keep machine-wide data (%ProgramData%,
// "C:\ProgramData" when unset; on Linux $ProgramData, else /var/lib, which
// CORVANE_MACHINE_DIR moves to <dir>/var/lib).
std::filesystem::path program_data_dir();

// Creates `path` (its parent must exist) readable by everyone and writable
// only by the system and administrators (the owner here), as the security
// descriptor "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;WD)" does.
// A folder that appeared meanwhile is reported as ERROR_ALREADY_EXISTS (183).
Result<void> create_protected_directory(const std::filesystem::path& path);
// Whether `path` is a real folder (not a link) that only this process's
// user or the system can write to.
Result<void> check_protected_directory(const std::filesystem::path& path);
// Creates or truncates `path` without following a link at its place and
// writes `text` whole.
Result<void> write_file_no_follow(const std::filesystem::path& path, std::string_view text);

// What the process uses; a test installs a simulation.
struct System {
  DeviceManager* devices = nullptr;
  Registry* registry = nullptr;
  DisplayConfig* display = nullptr;
  ProcessToken* token = nullptr;
};
System& system();

namespace testing {

// Makes system() return `replacement` while it lives. Not nestable.
class ScopedSystem {
 public:
  explicit ScopedSystem(System replacement);
  ~ScopedSystem();
  ScopedSystem(const ScopedSystem&) = delete;
  ScopedSystem& operator=(const ScopedSystem&) = delete;
};

}  // namespace testing
}  // namespace corvane::platform::vdd
