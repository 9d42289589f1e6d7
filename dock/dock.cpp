#include "dock/dock.h"

#include <unistd.h>

#include <algorithm>
#include <random>

#include "base/log.h"
#include "base/log_limit.h"
#include "dock/backend/loopback_mic.h"
#include "dock/backend/usbip_win2/imp.h"
#include "dock/usbip/proto.h"
#include "platform/tcp_table.h"

namespace corvane::dock {

namespace {

auto dock_log() { return log::get("corvane_dock::dock"); }

constexpr int kFilterPasses = 3;
// What one connection's check may read and take, over all its passes. Any
// user can make the walk through every descriptor table as long as they
// like, so a check that runs out refuses. A machine's own tables come to
// some thousands of descriptors, read in a fraction of that time.
constexpr std::size_t kCheckEntries = 1'000'000;
constexpr auto kCheckTime = std::chrono::seconds(2);

struct Cell {
  std::mutex mutex;
  std::shared_ptr<Dock> dock;
  std::optional<DockSetup> setup;
};
Cell& cell() {
  static auto* c = new Cell;  // kept past static destruction: device threads may still plug
  return *c;
}

// Whether the kernel owns the client end of a connection. The kernel's
// USB/IP client is handed a socket that root made (the uid the kernel keeps
// for it) and keeps it where no task holds it. A user can't make a socket
// of root's, so whatever a user does with one (a thread that outlives its
// main thread, a message in flight) is refused. Tests name a process of
// their own instead.
bool kernel_owns(const platform::TcpRow& row, std::optional<int> kernel_owner_pid) {
  if (kernel_owner_pid) return row.owning_pid == kernel_owner_pid;
  return !row.owning_pid && row.owner_uid == 0u;
}

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

}  // namespace

std::string_view backend_kind_text(BackendKind kind) {
  switch (kind) {
    case BackendKind::Auto: return "auto";
    case BackendKind::UsbipWin2: return "usbip-win2";
    case BackendKind::VhciHcd: return "vhci-hcd";
    case BackendKind::Uinput: return "uinput";
    case BackendKind::Export: return "export";
  }
  return "auto";
}

std::string Attached::debug() const {
  return fmt::format("Attached {{ port: {}, address: {} }}", port ? fmt::format("Some({})", *port) : std::string("None"),
                     address.text());
}

std::string any_device_debug(const DockDevice& device) {
  return fmt::format("AnyDevice({:04x}:{:04x})", device.descriptors().vendor_id(), device.descriptors().product_id());
}

std::uint64_t siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data) {
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0, v1 = 0x646f72616e646f6dULL ^ k1;
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0, v3 = 0x7465646279746573ULL ^ k1;
  const auto round = [&] {
    v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
    v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
  };
  const std::size_t whole = data.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = 0;
    for (int b = 0; b < 8; ++b) m |= std::uint64_t{data[i + b]} << (8 * b);
    v3 ^= m;
    for (int r = 0; r < c_rounds; ++r) round();
    v0 ^= m;
  }
  std::uint64_t last = std::uint64_t{data.size() & 0xFF} << 56;
  for (std::size_t i = whole; i < data.size(); ++i) last |= std::uint64_t{data[i]} << (8 * (i - whole));
  v3 ^= last;
  for (int r = 0; r < c_rounds; ++r) round();
  v0 ^= last;
  v2 ^= 0xFF;
  for (int r = 0; r < d_rounds; ++r) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

std::uint16_t choose_bus_number() {
  std::random_device random;
  const std::uint64_t k0 = (std::uint64_t{random()} << 32) | random(), k1 = (std::uint64_t{random()} << 32) | random();
  const auto pid = static_cast<std::uint32_t>(::getpid());
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(pid), static_cast<std::uint8_t>(pid >> 8),
                                 static_cast<std::uint8_t>(pid >> 16), static_cast<std::uint8_t>(pid >> 24)};
  return static_cast<std::uint16_t>(1000 + siphash(1, 3, k0, k1, bytes) % 60000);
}

AcceptFilter kernel_import_filter(std::optional<int> kernel_owner_pid, std::shared_ptr<std::atomic<std::uint64_t>> refused) {
  auto out_of_budget = std::make_shared<log::RateLimit>(Clock::system());
  return [kernel_owner_pid, refused, out_of_budget](int fd) {
    const auto allowed = [&] {
      const auto peer = peer_address(fd);
      const auto local = local_address(fd);
      if (!peer || !local || peer->is_v6() || local->is_v6()) return false;
      // The other end: its local side is our peer, its remote side us.
      const auto other_end = [&](const platform::TcpRow& row) {
        return row.state == platform::kTcpStateEstablished && row.local_address == peer->v4_address() &&
               row.local_port == peer->port() && row.remote_address == local->v4_address() &&
               row.remote_port == local->port();
      };
      // Its holder matters only for a socket root made: any other is refused
      // without reading every task's descriptors.
      const auto holder_matters = [&](const platform::TcpRow& row) {
        return other_end(row) && (kernel_owner_pid || row.owner_uid == 0u);
      };
      platform::TcpOwnerBudget budget{kCheckEntries, Clock::system().now() + kCheckTime};
      for (int pass = 0; pass < kFilterPasses; ++pass) {
        auto table = platform::tcp_table_owner_pid(holder_matters, &budget);
        if (!table) {
          if (table.error().find_detail<platform::TcpOwnersUnknown>() == nullptr) continue;
          log::limited(*out_of_budget, *dock_log(), log::Level::warn, "refused the USB/IP connection from {}: {:#}",
                       peer->text(), table.error());
          return false;
        }
        if (auto row = std::ranges::find_if(*table, other_end); row != table->end()) {
          return kernel_owns(*row, kernel_owner_pid);
        }
      }
      return false;
    }();
    if (!allowed) refused->fetch_add(1);
    return allowed;
  };
}

DockResult<Plugged> Dock::plug(std::shared_ptr<DockDevice> device) {
  const DockDevice* identity = device.get();
  std::size_t slot = 0;
  {
    std::lock_guard lock(lock_);
    if (plugged_.contains(identity)) return dock_fail(DockErrorKind::InvalidArgument, "the device is already plugged");
    while (slot < kSlots && slots_[slot] == 1) ++slot;
    if (slot == kSlots) return dock_fail(DockErrorKind::NoFreeSlot, "every device slot of the dock is in use");
    slots_[slot] = 1;
    plugged_.insert(identity);
  }
  const auto dev = static_cast<std::uint16_t>(slot + 1);
  auto attached = backend_->attach(bus_, dev, device);
  if (!attached) {
    release_slot(slot, identity);
    return std::unexpected(std::move(attached.error()));
  }
  const std::string busid = usbip::format_busid(bus_, dev);
  dock_log()->info("plugged {} as {} ({})", any_device_debug(*device), busid, attached->debug());
  return Plugged(std::move(*attached), shared_from_this(), std::move(device), slot, bus_, dev);
}

void Dock::release_slot(std::size_t slot, const DockDevice* identity) {
  std::lock_guard lock(lock_);
  slots_[slot] = 0;
  plugged_.erase(identity);
}

void Plugged::unplug() {
  if (std::exchange(unplugged_, true)) return;
  dock_->backend_->detach(bus_, dev_, device_, attached_);
  (void)device_->link().wait_detached(Dock::kUnplugWait);
  std::lock_guard lock(dock_->lock_);
  dock_->slots_[slot_] = 0;
  dock_->plugged_.erase(device_.get());
  dock_log()->info("unplugged {}", busid());
}

std::string Plugged::busid() const { return usbip::format_busid(bus_, dev_); }
bool Plugged::connected() const { return device_ && device_->link().attached(); }
std::string Plugged::debug() const {
  return fmt::format("Plugged {{ busid: {:?}, attached: {}, connected: {} }}", busid(), attached_.debug(), connected());
}

DockResult<std::shared_ptr<Dock>> open_dock(const DockSetup& setup) {
  auto refused = std::make_shared<std::atomic<std::uint64_t>>(0);
  AcceptFilter filter;
  if (setup.options.restrict_importers) filter = kernel_import_filter(setup.options.kernel_owner_pid, refused);
  std::vector<SocketAddress> candidates;
  for (auto port : setup.ports) candidates.push_back(SocketAddress::loopback_v4(port));
  candidates.push_back(SocketAddress::loopback_v4(0));
  // The unknown-import hook needs the back end, which needs the server: the
  // back end installs it once it knows its path.
  auto hook = std::make_shared<UnknownImportHook>();
  auto started = UsbipServer::start(candidates, filter, [hook](const std::string& busid, const SocketAddress& local) {
    if (*hook) (*hook)(busid, local);
  });
  if (!started) {
    const auto code = started.error().code();
    return dock_fail(DockError::classify(code), "cannot start the loopback USB/IP server", code);
  }
  auto backend = setup.open_backend(started->server, refused);
  if (!backend) {
    started->server->stop();
    return std::unexpected(std::move(backend.error()));
  }
  if (auto* win2 = dynamic_cast<backend::UsbipWin2Backend*>(backend->get())) *hook = win2->unknown_import_hook();
  const std::uint16_t bus = choose_bus_number();
  const BackendKind kind = (*backend)->kind();
  dock_log()->debug("dock on bus {} with the {} backend", bus, backend_kind_text(kind));
  auto dock = std::make_shared<Dock>(std::move(*backend), bus);
  log::get("corvane_lib::host::dock")->info("opened the virtual device dock backend={}", backend_kind_text(kind));
  return dock;
}

std::vector<std::uint16_t> default_dock_setup_ports() {
  std::vector<std::uint16_t> ports;
  for (std::size_t i = 0; i < kDockPorts; ++i) ports.push_back(static_cast<std::uint16_t>(kDockFirstPort + i));
  return ports;
}

DockSetup default_dock_setup() {
  if (auto* loopback = backend::LoopbackMicSystem::from_environment()) return loopback->dock_setup();
  DockSetup setup;
  setup.ports = default_dock_setup_ports();
  setup.open_backend = backend::open_usbip_win2_backend;
  return setup;
}

void set_device_dock_setup(std::optional<DockSetup> setup) {
  std::lock_guard lock(cell().mutex);
  cell().setup = std::move(setup);
  cell().dock.reset();
}

DockResult<std::shared_ptr<Dock>> open_device_dock() {
  auto& c = cell();
  std::lock_guard lock(c.mutex);
  if (c.dock) return c.dock;
  auto dock = open_dock(c.setup ? *c.setup : default_dock_setup());
  if (!dock) return dock;
  c.dock = *dock;
  return dock;
}

}  // namespace corvane::dock
