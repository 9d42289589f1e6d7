#include "src/host/virtual_display/driver_install.h"

#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/log.h"
#include "base/utf16.h"
#include "platform/system.h"
#include "src/host/virtual_display/device.h"

namespace corvane::host::virtual_display {

namespace vdd = platform::vdd;
namespace fs = std::filesystem;

namespace {

constexpr std::u16string_view kDriverPathValue = u"VDDPATH";
// SetupDiGetDeviceInstanceIdW's buffer, in UTF-16 units.
constexpr std::size_t kInstanceIdUnits = 512;
constexpr Mode kFirstMode{1920, 1080, 60};

const auto& logger() {
  static const auto l = log::get("corvane_lib::host::virtual_display::device");
  return l;
}

bool carries(const Error& error, long win32) {
  return platform::gfx::hresult_of(error) == vdd::hresult_from_win32(win32);
}

// Whether a present display device of the driver is not the program's own
// (or its instance id can't be read); the listing's failure as the error.
Result<bool> other_driver_device_present() {
  auto& devices = *vdd::system().devices;
  auto listing = devices.get_present_class_devs(kDisplayClassGuid);
  if (!listing) return std::unexpected(std::move(listing.error()));
  const DeviceInfoSet set(*listing);
  for (std::uint32_t index = 0;; ++index) {
    auto device = devices.enum_device_info(set.handle(), index);
    if (!device) return std::unexpected(std::move(device.error()));
    if (!*device) return false;
    const auto ids = read_listed_device_property_multi_sz(set.handle(), **device, vdd::DeviceProperty::HardwareId);
    const bool of_driver = std::any_of(ids.begin(), ids.end(), [](const std::string& id) {
      return equal_ignoring_ascii_case(utf8_to_utf16(id), kDriverHardwareId);
    });
    if (!of_driver) continue;
    auto instance = devices.get_device_instance_id(set.handle(), **device, kInstanceIdUnits);
    if (instance && equal_ignoring_ascii_case(*instance, kInstanceId)) continue;  // the program's own
    return true;
  }
}

// Creates and registers the program's device, disabled. True when this run
// created it, false when it existed already.
Result<bool> create_device() {
  auto& devices = *vdd::system().devices;
  auto handle = devices.create_device_info_list(kDisplayClassGuid);
  if (!handle) return std::unexpected(std::move(handle.error()));
  {
    const DeviceInfoSet set(*handle);
    if (auto r = devices.create_device_info(set.handle(), kInstanceId, kDisplayClassGuid); !r) {
      if (carries(r.error(), vdd::kErrorDevinstAlreadyExists)) return false;
      return std::unexpected(std::move(r.error()).context("creating the virtual display device"));
    }
    // "Root\ZelVDD", then the two NULs that end a multi-string.
    std::u16string ids(kDriverHardwareId);
    ids.append(2, u'\0');
    std::vector<std::uint8_t> bytes(ids.size() * 2);
    std::memcpy(bytes.data(), ids.data(), bytes.size());
    if (auto r = devices.set_device_registry_property(set.handle(), vdd::DeviceProperty::HardwareId, bytes); !r) {
      return std::unexpected(std::move(r.error()));
    }
    if (auto r = devices.call_class_installer(vdd::Dif::RegisterDevice, set.handle()); !r) {
      return std::unexpected(std::move(r.error()).context("registering the virtual display device"));
    }
  }
  if (auto r = set_virtual_display_enabled(false); !r) {
    logger()->info("can't disable the virtual display before installing the driver: {:#}", r.error());
  }
  return true;
}

}  // namespace

Result<int> run_install_vdd_mode() {
  const auto program = platform::program_path();
  if (!program || !program->has_parent_path()) return fail("can't find the installation directory");
  const fs::path package = program->parent_path() / "vdd" / "ZelVDD.inf";
  if (!is_process_elevated()) return fail("administrator rights are needed");
  std::error_code ec;
  if (!fs::is_regular_file(package, ec)) return fail("{} is missing", package.string());

  auto other = other_driver_device_present();
  if (!other) return std::unexpected(std::move(other.error()));
  if (*other) {
    logger()->info("another Virtual Display Driver device is installed, leaving it alone");
    return kVddOtherDevicePresent;
  }

  if (auto r = write_vdd_settings(kFirstMode); !r) return std::unexpected(std::move(r.error()));
  auto& registry = *vdd::system().registry;
  const auto data_dir = virtual_display_data_dir();
  if (auto r = registry.create_key(kDriverKey); !r) {
    return std::unexpected(std::move(r.error()).context("writing the driver's settings path"));
  }
  const auto driver_path = string_reg_value(utf8_to_utf16(data_dir.string()));
  if (auto r = registry.set_value(kDriverKey, kDriverPathValue, driver_path); !r) {
    return std::unexpected(std::move(r.error()).context("writing the driver's settings path"));
  }

  auto created = create_device();
  if (!created) return std::unexpected(std::move(created.error()));

  bool restart = false;
  if (auto updated = vdd::system().devices->update_driver_for_plug_and_play_devices(kDriverHardwareId, package, 0)) {
    restart = *updated;
  } else if (!carries(updated.error(), vdd::kErrorNoMoreItems)) {
    // No driverless device of this run stays behind; one that was there before stays.
    if (*created) (void)remove_virtual_display_device();
    const auto& error = updated.error();
    if (carries(error, vdd::kErrorTrustNotEstablished) || carries(error, vdd::kErrorPublisherNotTrusted) ||
        carries(error, vdd::kErrorCancelled)) {
      logger()->info("the user declined the virtual display driver");
      return kVddDeclined;
    }
    return std::unexpected(error.context("installing the virtual display driver"));
  }

  // The virtual display stays off until a session asks for it.
  if (auto r = set_virtual_display_enabled(false); !r) return std::unexpected(std::move(r.error()));
  if (auto r = registry.create_key(kRecordsKey); !r) {
    return std::unexpected(std::move(r.error()).context("recording the virtual display"));
  }
  if (auto r = record_virtual_display_instance(kRecordsKey); !r) return std::unexpected(std::move(r.error()));
  if (restart) logger()->warn("Windows needs a restart to finish installing the virtual display driver");
  logger()->info("the virtual display driver is installed inf={}", find_virtual_display_inf().value_or(""));
  return 0;
}

namespace {

// The driver's settings path and the program's settings folder (steps an
// install takes before it makes the device). With `only_ours`, `VDDPATH`
// goes only when it names the program's folder: without the program's
// record another installation of the driver may have set it.
void remove_driver_settings(bool only_ours) {
  auto& registry = *vdd::system().registry;
  const auto data_dir = virtual_display_data_dir();
  if (registry.open_key(kDriverKey, true)) {
    bool ours = !only_ours;
    if (!ours) {
      const auto mine = string_reg_value(utf8_to_utf16(data_dir.string()));
      auto value = registry.query_value(kDriverKey, kDriverPathValue);
      ours = value && value->type == mine.type && value->data == mine.data;
    }
    if (ours) (void)registry.delete_value(kDriverKey, kDriverPathValue);
    auto info = registry.query_key_info(kDriverKey);
    if (info && info->values == 0 && info->subkeys == 0) {
      (void)registry.delete_key(kDriverKey);
      (void)registry.delete_key(kDriverParentKey);  // refused while other keys are under it
    }
  }

  std::error_code ec;
  if (fs::exists(fs::symlink_status(data_dir, ec))) {
    fs::remove_all(data_dir, ec);
    if (ec) logger()->warn("can't remove {}: {}", data_dir.string(), Error::from_code(ec).message());
    fs::remove(data_dir.parent_path(), ec);  // only when empty
  }
}

}  // namespace

Result<int> run_uninstall_vdd_mode() {
  if (!is_process_elevated()) return fail("administrator rights are needed");
  if (!is_virtual_display_recorded()) {
    // An install that ended before it made the device (refused, or where
    // no device can be made) still wrote the driver's settings.
    remove_driver_settings(true);
    logger()->info("Corvane didn't install a virtual display driver, nothing to remove");
    return 0;
  }
  repair_virtual_display_at_start();
  // The package's name is found through the device, so before it goes.
  const auto inf = find_virtual_display_inf();
  if (locate_virtual_display().present) {
    if (auto r = remove_virtual_display_device(); !r) return std::unexpected(std::move(r.error()));
  }
  if (inf) {
    if (auto r = vdd::system().devices->uninstall_oem_inf(utf8_to_utf16(*inf), vdd::kSuoiForceDelete); !r) {
      logger()->warn("can't remove the virtual display driver from the driver store inf={}", *inf);
    }
  }
  remove_driver_settings(false);

  auto& registry = *vdd::system().registry;
  if (auto r = registry.delete_tree(kRecordsKey); !r && !carries(r.error(), vdd::kErrorFileNotFound)) {
    return std::unexpected(std::move(r.error()).context(fmt::format("can't delete {}", utf16_to_utf8(kRecordsKey))));
  }
  logger()->info("the virtual display driver is removed");
  return 0;
}

}  // namespace corvane::host::virtual_display
