// A simulated virtual display driver with the Windows machinery around it:
// the device instance ROOT\CORVANEVIRTUALDISPLAY\0000 in the device
// installer and the configuration manager, the display configuration of a
// machine with local monitors on one adapter and the virtual display on an
// adapter of its own, the registry and the process token.
//
// It behaves as Windows does at the level of the calls: enabling the device
// brings the virtual display's target up, and Windows extends the desktop
// onto it; disabling takes it away (and when nothing is left on the desktop,
// Windows puts the saved layout back); SetDisplayConfig applies supplied
// paths and modes, a supplied topology, or the saved layout; a monitor that
// is unplugged leaves its path active on a target that is no longer
// available. Knobs make the driver misbehave (the display never shows up,
// Windows keeps putting the local displays back, a mode is refused) and a
// fault plan makes any named call fail.
//
// attach() mirrors the desktop into a SimDisplayWorld: every active path is
// an output of that world (the virtual display's on an adapter of its own),
// so capture can open the virtual display once it is on the desktop.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/graphics.h"
#include "platform/virtual_display.h"

namespace corvane::platform::sim {

class SimDisplayWorld;

struct SimMonitor {
  std::uint32_t target_id = 0;
  std::uint32_t width = 1920, height = 1080, hz = 60;
  // Where the saved layout puts it; (0, 0) is the primary display.
  std::int32_t x = 0, y = 0;
  bool connected = true;
  // The monitor's device path as DisplayConfigGetDeviceInfo gives it; none:
  // a normal path whose device node exists.
  std::optional<std::u16string> monitor_path = std::nullopt;
};

// A present device of the Display class as SetupDiGetClassDevsW lists it.
struct SimListedDevice {
  std::vector<std::u16string> hardware_ids;
  std::u16string instance_id;
};

// One active path of the simulated desktop.
struct SimDesktopEntry {
  std::uint32_t target_id = 0;
  bool is_virtual = false;
  std::uint32_t source_id = 0;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0, hz = 0;
  bool operator==(const SimDesktopEntry&) const = default;
};

class SimVirtualDisplayDriver final : public vdd::DeviceManager,
                                      public vdd::Registry,
                                      public vdd::DisplayConfig,
                                      public vdd::ProcessToken {
 public:
  static constexpr gfx::Luid kLocalAdapter{0x1100, 0};
  static constexpr gfx::Luid kVirtualAdapter{0x2200, 0};
  static constexpr std::uint32_t kVirtualTarget = 0x1000;

  SimVirtualDisplayDriver();
  ~SimVirtualDisplayDriver() override;

  // The interfaces of platform/virtual_display.h, all served by this object.
  vdd::System system();

  // ---- the machine ----
  // A local monitor on the local adapter, on the desktop when the saved
  // layout is applied (the constructor's state has none: call
  // restore_saved_layout() after adding them).
  void add_local_monitor(SimMonitor monitor);
  void restore_saved_layout();
  // Unplugging leaves the path active on a target that is not available.
  void set_connected(std::uint32_t target_id, bool connected);
  // The device instance exists with its driver installed (its package in
  // the driver store as oem42.inf), or doesn't.
  void set_device_present(bool present);
  // Another present device of the Display class (the machine's own GPU is
  // always listed too).
  void add_other_display_device(SimListedDevice device);
  // Whether a driver update asks for a restart. Its other answers are
  // scripted through faults(): "UpdateDriverForPlugAndPlayDevicesW" failing
  // with a code (0xE0000243, 0x800704C7 ...); a second update from the same
  // package fails with ERROR_NO_MORE_ITEMS by itself.
  void set_update_needs_restart(bool on);
  void set_device_enabled(bool enabled);
  // CM_Get_DevNode_Status's answer instead of the device's own.
  void set_devnode_status(std::optional<std::pair<std::uint32_t, std::uint32_t>> status_and_problem);
  // Whether an enabled device brings its display up (true by default).
  void set_virtual_appears(bool on);
  // After every SetDisplayConfig, Windows puts connected local displays that
  // were left off back on the desktop.
  void set_restores_local(bool on);
  // ChangeDisplaySettingsExW refuses modes that name a refresh rate.
  void set_refuses_frequency(bool on);
  void set_elevated(Result<bool> elevated);
  // Replaces the whole configuration QueryDisplayConfig answers with (for
  // tests of plans over odd layouts); SetDisplayConfig then only records.
  void set_fixed_config(std::vector<vdd::PathInfo> paths, std::vector<vdd::ModeInfo> modes);
  void attach(SimDisplayWorld& world);

  // ---- what happened ----
  bool device_present() const;
  bool device_enabled() const;
  bool driver_installed() const;
  std::vector<std::u16string> device_hardware_ids() const;
  // The published names of the packages in the driver store.
  std::vector<std::u16string> driver_store() const;
  bool registry_key_exists(std::u16string_view path) const;
  // The device installer's changes in order ("SetupDiCreateDeviceInfoW",
  // "SetupDiCallClassInstaller(DIF_PROPERTYCHANGE) disable" ...); a driver
  // update is listed whether or not it succeeded.
  std::vector<std::string> journal() const;
  std::vector<SimDesktopEntry> desktop() const;
  struct SetCall {
    std::vector<vdd::PathInfo> paths;
    std::vector<vdd::ModeInfo> modes;
    std::uint32_t flags = 0;
    long result = 0;
  };
  std::vector<SetCall> set_calls() const;
  std::vector<std::pair<std::u16string, vdd::DevMode>> mode_changes() const;
  std::optional<vdd::RegValue> registry_value(std::u16string_view path, std::u16string_view name) const;
  // The GDI device name of a target's source while it is on the desktop.
  std::optional<std::u16string> gdi_name(std::uint32_t target_id, bool is_virtual) const;

  gfx::FaultPlan& faults() { return *faults_; }

  // DeviceManager
  Result<vdd::DevInfoSet> create_device_info_list(std::string_view class_guid) override;
  Result<void> open_device_info(vdd::DevInfoSet set, std::u16string_view instance_id) override;
  Result<void> set_class_install_params(vdd::DevInfoSet set, const vdd::PropChangeParams& params) override;
  Result<void> call_class_installer(vdd::Dif function, vdd::DevInfoSet set) override;
  Result<std::size_t> get_device_registry_property(vdd::DevInfoSet set, vdd::DeviceProperty property,
                                                   std::span<std::uint8_t> buffer) override;
  void destroy_device_info_list(vdd::DevInfoSet set) override;
  Result<vdd::DevInfoSet> get_present_class_devs(std::string_view class_guid) override;
  Result<std::optional<vdd::DevInfoData>> enum_device_info(vdd::DevInfoSet set, std::uint32_t index) override;
  Result<std::size_t> get_listed_device_registry_property(vdd::DevInfoSet set, vdd::DevInfoData device,
                                                          vdd::DeviceProperty property,
                                                          std::span<std::uint8_t> buffer) override;
  Result<std::u16string> get_device_instance_id(vdd::DevInfoSet set, vdd::DevInfoData device,
                                                std::size_t max_units) override;
  Result<void> create_device_info(vdd::DevInfoSet set, std::u16string_view instance_id,
                                  std::string_view class_guid) override;
  Result<void> set_device_registry_property(vdd::DevInfoSet set, vdd::DeviceProperty property,
                                            std::span<const std::uint8_t> value) override;
  Result<bool> update_driver_for_plug_and_play_devices(std::u16string_view hardware_id,
                                                       const std::filesystem::path& inf_path,
                                                       std::uint32_t flags) override;
  Result<void> uninstall_oem_inf(std::u16string_view inf_name, std::uint32_t flags) override;
  vdd::ConfigRet locate_devnode(std::u16string_view instance_id, vdd::DevInst& out) override;
  vdd::ConfigRet get_devnode_status(vdd::DevInst node, std::uint32_t& status, std::uint32_t& problem) override;
  vdd::ConfigRet get_parent(vdd::DevInst node, vdd::DevInst& parent) override;
  int open_device_info_sets() const;

  // Registry
  Result<void> open_key(std::u16string_view path, bool write) override;
  Result<void> create_key(std::u16string_view path) override;
  Result<vdd::RegValue> query_value(std::u16string_view path, std::u16string_view name) override;
  Result<void> set_value(std::u16string_view path, std::u16string_view name, const vdd::RegValue& value) override;
  Result<void> delete_value(std::u16string_view path, std::u16string_view name) override;
  Result<KeyInfo> query_key_info(std::u16string_view path) override;
  Result<void> delete_key(std::u16string_view path) override;
  Result<void> delete_tree(std::u16string_view path) override;

  // DisplayConfig
  long get_buffer_sizes(std::uint32_t flags, std::uint32_t& paths, std::uint32_t& modes) override;
  long query(std::uint32_t flags, std::span<vdd::PathInfo> paths, std::uint32_t& path_count,
             std::span<vdd::ModeInfo> modes, std::uint32_t& mode_count) override;
  Result<std::u16string> adapter_name(gfx::Luid adapter) override;
  Result<std::u16string> target_monitor_path(gfx::Luid adapter, std::uint32_t target_id) override;
  Result<std::u16string> source_gdi_name(gfx::Luid adapter, std::uint32_t source_id) override;
  long set(std::span<const vdd::PathInfo> paths, std::span<const vdd::ModeInfo> modes, std::uint32_t flags) override;
  long change_display_settings(std::u16string_view device, const vdd::DevMode& mode, std::uint32_t flags) override;

  // ProcessToken
  Result<bool> elevated() override;

  struct State;

 private:
  std::unique_ptr<State> state_;
  std::shared_ptr<gfx::FaultPlan> faults_;
};

}  // namespace corvane::platform::sim
