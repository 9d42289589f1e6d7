// The device dock: the one object per process through which the host
// presents its virtual USB devices to Windows. It owns an attach mechanism
// (a DockBackend), the loopback USB/IP server that serves the devices'
// traffic, and 16 device slots. Plugging gives a device a bus and device
// number, registers it with the server and has the back end import it;
// unplugging reverses that. Plug and unplug block the calling device thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dock/error.h"
#include "dock/usbip/link.h"
#include "dock/usbip/server.h"
#include "dock/usbip/socket.h"

namespace corvane::dock {

enum class BackendKind : std::uint8_t { Auto = 0, UsbipWin2 = 1, VhciHcd = 2, Uinput = 3, Export = 4 };
std::string_view backend_kind_text(BackendKind kind);

struct Attached {
  std::optional<std::uint32_t> port;  // the virtual host controller's port, at least 1
  SocketAddress address;              // the dock's USB/IP server
  std::string debug() const;
};

// "AnyDevice(045e:028e)".
std::string any_device_debug(const DockDevice& device);

class DockBackend {
 public:
  virtual ~DockBackend() = default;
  virtual BackendKind kind() const = 0;
  virtual DockResult<Attached> attach(std::uint16_t bus, std::uint16_t dev, const std::shared_ptr<DockDevice>& device) = 0;
  // Logs its own failures.
  virtual void detach(std::uint16_t bus, std::uint16_t dev, const std::shared_ptr<DockDevice>& device,
                      const Attached& attached) = 0;
};

// The server's own ports, tried in order before one the system chooses.
inline constexpr std::uint16_t kDockFirstPort = 47240;
inline constexpr std::size_t kDockPorts = 16;

struct DockOptions {
  // Only connections the kernel owns may list or import.
  bool restrict_importers = true;
  // Who counts as the kernel: none means a connection root made that no task
  // of any process holds (the Linux kernel's own USB/IP client); tests name
  // the fake driver's process.
  std::optional<int> kernel_owner_pid;
};

class Dock;

// One plugged device; unplugs once, on unplug() or when destroyed.
class Plugged {
 public:
  Plugged(Plugged&& other) noexcept
      : attached_(std::move(other.attached_)), dock_(std::move(other.dock_)), device_(std::move(other.device_)),
        slot_(other.slot_), bus_(other.bus_), dev_(other.dev_), unplugged_(std::exchange(other.unplugged_, true)) {}
  Plugged& operator=(Plugged&&) = delete;
  ~Plugged() { unplug(); }

  void unplug();
  std::string busid() const;
  const Attached& attached() const { return attached_; }
  bool connected() const;
  std::uint16_t device_number() const { return dev_; }
  std::string debug() const;

 private:
  friend class Dock;
  Plugged(Attached attached, std::shared_ptr<Dock> dock, std::shared_ptr<DockDevice> device, std::size_t slot,
          std::uint16_t bus, std::uint16_t dev)
      : attached_(std::move(attached)), dock_(std::move(dock)), device_(std::move(device)), slot_(slot), bus_(bus), dev_(dev) {}

  Attached attached_;
  std::shared_ptr<Dock> dock_;
  std::shared_ptr<DockDevice> device_;
  std::size_t slot_ = 0;
  std::uint16_t bus_ = 0, dev_ = 0;
  bool unplugged_ = false;
};

class Dock : public std::enable_shared_from_this<Dock> {
 public:
  static constexpr std::size_t kSlots = 16;
  static constexpr auto kUnplugWait = std::chrono::seconds(2);

  Dock(std::unique_ptr<DockBackend> backend, std::uint16_t bus) : backend_(std::move(backend)), bus_(bus) {}

  DockResult<Plugged> plug(std::shared_ptr<DockDevice> device);
  std::uint16_t bus() const { return bus_; }
  BackendKind kind() const { return backend_->kind(); }

 private:
  friend class Plugged;
  void release_slot(std::size_t slot, const DockDevice* identity);

  std::unique_ptr<DockBackend> backend_;
  std::mutex lock_;
  std::array<std::uint8_t, kSlots> slots_{};
  std::set<const DockDevice*> plugged_;
  std::uint16_t bus_;
};

// The process's dock, opened by the first successful call and kept for the
// rest of the process. Safe from any thread; a failure leaves nothing behind.
DockResult<std::shared_ptr<Dock>> open_device_dock();

// How the dock opens: its attach mechanism and importer rule. The program
// uses the defaults; tests hand in their own.
struct DockSetup {
  DockOptions options;
  // Opens the attach mechanism over the server once it runs (the driver
  // path, falling back to the tool).
  std::function<DockResult<std::unique_ptr<DockBackend>>(std::shared_ptr<UsbipServer> server,
                                                          std::shared_ptr<std::atomic<std::uint64_t>> refused)>
      open_backend;
  // The ports tried first, in order; then a port the system chooses.
  std::vector<std::uint16_t> ports;
};
// The driver path on the dock's own ports, or the loopback microphone
// system when its setting is on (dock/backend/loopback_mic.h).
DockSetup default_dock_setup();
// kDockPorts ports from kDockFirstPort.
std::vector<std::uint16_t> default_dock_setup_ports();
// Replaces what the process-wide dock opens with (for tests); none restores the default.
void set_device_dock_setup(std::optional<DockSetup> setup);
// Opens a dock of its own (not the process's).
DockResult<std::shared_ptr<Dock>> open_dock(const DockSetup& setup);

// The kernel-only accept filter: allows a connection whose client end the
// kernel owns; counts every refusal in `refused`. One check reads at most a
// bounded number of tasks and descriptors within a bounded time, and refuses
// (logging why) when they don't tell.
AcceptFilter kernel_import_filter(std::optional<int> kernel_owner_pid, std::shared_ptr<std::atomic<std::uint64_t>> refused);

// The bus number of this process: 1000 + SipHash-1-3(pid) mod 60000 under keys drawn per process.
std::uint16_t choose_bus_number();
// SipHash-c-d (the bus uses 1-3).
std::uint64_t siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data);

}  // namespace corvane::dock
