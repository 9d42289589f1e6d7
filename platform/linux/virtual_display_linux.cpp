// The virtual display's surroundings on Linux: no such device exists, the
// display configuration has no paths, the registry is a tree of files under
// /var/lib/corvane/registry (a key is a folder, a value a file holding its
// type and bytes), and elevation means running as root.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "base/encoding.h"
#include "platform/atomic_file.h"
#include "platform/machine_paths.h"
#include "platform/virtual_display.h"

namespace corvane::platform::vdd {

namespace {

Error path_errno_error(std::string_view what, const std::filesystem::path& path, int err) {
  return errno_error(fmt::format("{} {}", what, path.string()), err);
}

class NoDevices final : public DeviceManager {
 public:
  Result<DevInfoSet> create_device_info_list(std::string_view) override { return DevInfoSet{1}; }
  Result<void> open_device_info(DevInfoSet, std::u16string_view) override {
    return std::unexpected(win32_error("SetupDiOpenDeviceInfoW", kErrorNoSuchDevinst));
  }
  Result<void> set_class_install_params(DevInfoSet, const PropChangeParams&) override {
    return std::unexpected(win32_error("SetupDiSetClassInstallParamsW", kErrorNoSuchDevinst));
  }
  Result<void> call_class_installer(Dif, DevInfoSet) override {
    return std::unexpected(win32_error("SetupDiCallClassInstaller", kErrorNoSuchDevinst));
  }
  Result<std::size_t> get_device_registry_property(DevInfoSet, DeviceProperty, std::span<std::uint8_t>) override {
    return std::unexpected(win32_error("SetupDiGetDeviceRegistryPropertyW", kErrorNoSuchDevinst));
  }
  void destroy_device_info_list(DevInfoSet) override {}
  // No device of any class is present; nothing can be created or installed.
  Result<DevInfoSet> get_present_class_devs(std::string_view) override { return DevInfoSet{1}; }
  Result<std::optional<DevInfoData>> enum_device_info(DevInfoSet, std::uint32_t) override { return std::nullopt; }
  Result<std::size_t> get_listed_device_registry_property(DevInfoSet, DevInfoData, DeviceProperty,
                                                          std::span<std::uint8_t>) override {
    return std::unexpected(win32_error("SetupDiGetDeviceRegistryPropertyW", kErrorNoSuchDevinst));
  }
  Result<std::u16string> get_device_instance_id(DevInfoSet, DevInfoData, std::size_t) override {
    return std::unexpected(win32_error("SetupDiGetDeviceInstanceIdW", kErrorNoSuchDevinst));
  }
  Result<void> create_device_info(DevInfoSet, std::u16string_view, std::string_view) override {
    return std::unexpected(win32_error("SetupDiCreateDeviceInfoW", kErrorNotSupported));
  }
  Result<void> set_device_registry_property(DevInfoSet, DeviceProperty, std::span<const std::uint8_t>) override {
    return std::unexpected(win32_error("SetupDiSetDeviceRegistryPropertyW", kErrorNotSupported));
  }
  Result<bool> update_driver_for_plug_and_play_devices(std::u16string_view, const std::filesystem::path&,
                                                       std::uint32_t) override {
    return std::unexpected(win32_error("UpdateDriverForPlugAndPlayDevicesW", kErrorNotSupported));
  }
  Result<void> uninstall_oem_inf(std::u16string_view, std::uint32_t) override {
    return std::unexpected(win32_error("SetupUninstallOEMInfW", kErrorFileNotFound));
  }
  ConfigRet locate_devnode(std::u16string_view, DevInst&) override { return kCrNoSuchDevnode; }
  ConfigRet get_devnode_status(DevInst, std::uint32_t&, std::uint32_t&) override { return kCrNoSuchDevnode; }
  ConfigRet get_parent(DevInst, DevInst&) override { return kCrNoSuchDevnode; }
};

class NoPaths final : public DisplayConfig {
 public:
  long get_buffer_sizes(std::uint32_t, std::uint32_t& paths, std::uint32_t& modes) override {
    paths = modes = 0;
    return kErrorSuccess;
  }
  long query(std::uint32_t, std::span<PathInfo>, std::uint32_t& path_count, std::span<ModeInfo>,
             std::uint32_t& mode_count) override {
    path_count = mode_count = 0;
    return kErrorSuccess;
  }
  Result<std::u16string> adapter_name(Luid) override {
    return std::unexpected(win32_error("DisplayConfigGetDeviceInfo", kErrorInvalidParameter));
  }
  Result<std::u16string> target_monitor_path(Luid, std::uint32_t) override {
    return std::unexpected(win32_error("DisplayConfigGetDeviceInfo", kErrorInvalidParameter));
  }
  Result<std::u16string> source_gdi_name(Luid, std::uint32_t) override {
    return std::unexpected(win32_error("DisplayConfigGetDeviceInfo", kErrorInvalidParameter));
  }
  long set(std::span<const PathInfo>, std::span<const ModeInfo>, std::uint32_t) override {
    return kErrorNotSupported;
  }
  long change_display_settings(std::u16string_view, const DevMode&, std::uint32_t) override {
    return kDispChangeFailed;
  }
};

// Value files: 4 bytes of type (little-endian), then the data.
class FileRegistry final : public Registry {
 public:
  explicit FileRegistry(std::filesystem::path root) : root_(std::move(root)) {}

  Result<void> open_key(std::u16string_view path, bool) override {
    std::error_code ec;
    if (!std::filesystem::is_directory(key_dir(path), ec)) return std::unexpected(win32_error("RegOpenKeyExW", kErrorFileNotFound));
    return {};
  }
  Result<void> create_key(std::u16string_view path) override {
    std::error_code ec;
    std::filesystem::create_directories(key_dir(path), ec);
    if (ec) return std::unexpected(win32_error("RegCreateKeyExW", kErrorAccessDenied));
    return {};
  }
  Result<RegValue> query_value(std::u16string_view path, std::u16string_view name) override {
    std::ifstream in(key_dir(path) / utf16_to_utf8(name), std::ios::binary);
    if (!in) return std::unexpected(win32_error("RegQueryValueExW", kErrorFileNotFound));
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 4) return std::unexpected(win32_error("RegQueryValueExW", kErrorFileNotFound));
    RegValue v;
    v.type = static_cast<RegType>(bytes[0] | bytes[1] << 8 | bytes[2] << 16 | std::uint32_t{bytes[3]} << 24);
    v.data.assign(bytes.begin() + 4, bytes.end());
    return v;
  }
  Result<void> set_value(std::u16string_view path, std::u16string_view name, const RegValue& value) override {
    const auto dir = key_dir(path);
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return std::unexpected(win32_error("RegSetValueExW", kErrorFileNotFound));
    const auto file = dir / utf16_to_utf8(name);
    const auto t = static_cast<std::uint32_t>(value.type);
    std::string bytes{char(t), char(t >> 8), char(t >> 16), char(t >> 24)};
    bytes.append(value.data.begin(), value.data.end());
    if (!replace_file(file, bytes, {.temporary = dir / (utf16_to_utf8(name) + ".new")})) {
      return std::unexpected(win32_error("RegSetValueExW", kErrorAccessDenied));
    }
    return {};
  }
  Result<void> delete_value(std::u16string_view path, std::u16string_view name) override {
    std::error_code ec;
    if (!std::filesystem::remove(key_dir(path) / utf16_to_utf8(name), ec) || ec) {
      return std::unexpected(win32_error("RegDeleteValueW", kErrorFileNotFound));
    }
    return {};
  }
  Result<KeyInfo> query_key_info(std::u16string_view path) override {
    std::error_code ec;
    KeyInfo info;
    std::filesystem::directory_iterator it(key_dir(path), ec);
    if (ec) return std::unexpected(win32_error("RegQueryInfoKeyW", kErrorFileNotFound));
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec)) {
        ++info.subkeys;
      } else {
        ++info.values;
      }
    }
    return info;
  }
  Result<void> delete_key(std::u16string_view path) override {
    auto info = query_key_info(path);
    if (!info || key_dir(path) == root_) return std::unexpected(win32_error("RegDeleteKeyW", kErrorFileNotFound));
    if (info->subkeys > 0) return std::unexpected(win32_error("RegDeleteKeyW", kErrorAccessDenied));
    std::error_code ec;
    std::filesystem::remove_all(key_dir(path), ec);
    if (ec) return std::unexpected(win32_error("RegDeleteKeyW", kErrorAccessDenied));
    return {};
  }
  Result<void> delete_tree(std::u16string_view path) override {
    const auto dir = key_dir(path);
    std::error_code ec;
    if (dir == root_ || !std::filesystem::is_directory(dir, ec)) {
      return std::unexpected(win32_error("RegDeleteTreeW", kErrorFileNotFound));
    }
    std::filesystem::remove_all(dir, ec);
    if (ec) return std::unexpected(win32_error("RegDeleteTreeW", kErrorAccessDenied));
    return {};
  }

 private:
  std::filesystem::path key_dir(std::u16string_view path) const {
    std::filesystem::path dir = root_;
    std::string text = utf16_to_utf8(path);
    std::size_t start = 0;
    while (start <= text.size()) {
      const auto end = text.find('\\', start);
      const auto part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (!part.empty() && part != "." && part != "..") dir /= part;
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return dir;
  }
  std::filesystem::path root_;
};

}  // namespace

std::unique_ptr<Registry> make_file_registry(std::filesystem::path root) {
  return std::make_unique<FileRegistry>(std::move(root));
}

namespace {

class RootToken final : public ProcessToken {
 public:
  Result<bool> elevated() override { return ::geteuid() == 0; }
};

}  // namespace

std::filesystem::path program_data_dir() {
  if (const char* v = std::getenv("ProgramData"); v != nullptr && *v != '\0') return v;
  return machine_path(MachinePath::ProgramData);
}

Result<void> create_protected_directory(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0755) != 0) {
    const int err = errno;
    if (err == EEXIST) return std::unexpected(win32_error("CreateDirectoryW", 183));
    return std::unexpected(path_errno_error("mkdir", path, err));
  }
  // The umask may have taken bits away; the folder must read as 0755.
  if (::chmod(path.c_str(), 0755) != 0) return std::unexpected(path_errno_error("chmod", path, errno));
  return {};
}

Result<void> check_protected_directory(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(path_errno_error("lstat", path, errno));
  if (!S_ISDIR(st.st_mode)) return fail("{} is not a folder", path.string());
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return fail("{} belongs to another user", path.string());
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return fail("{} can be written by other users", path.string());
  return {};
}

Result<void> write_file_no_follow(const std::filesystem::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(path_errno_error("open", path, errno));
  std::size_t done = 0;
  while (done < text.size()) {
    const auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(path_errno_error("write", path, err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(path_errno_error("close", path, errno));
  return {};
}

namespace detail {

System& default_system() {
  static NoDevices devices;
  static FileRegistry registry(machine_path(MachinePath::Registry));
  static NoPaths display;
  static RootToken token;
  static System system{&devices, &registry, &display, &token};
  return system;
}

}  // namespace detail
}  // namespace corvane::platform::vdd
