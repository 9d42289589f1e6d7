/*
 * Attaches and detaches devices through a driver's control codes. Attaching tries request layouts
 * in order and records in the shared Vhci state which layout and attach code the driver took, so
 * later attaches start from there. Detaching and the start-up clean-up both work from the driver's
 * own device list, send a detach by port and then stop attach attempts for the same busid, service
 * and host. Opening runs that clean-up before it hands out the mechanism.
 */
#include "dock/backend/usbip_win2/driver.h"

#include <charconv>

#include "base/log.h"
#include "dock/usbip/proto.h"
#include "dock/usbip/socket.h"

namespace corvane::dock::backend {

namespace vhci = platform::vhci;

namespace {

auto driver_log() { return log::get("corvane_dock::backend::usbip_win2::imp"); }

constexpr std::string_view kAttachFailed = "usbip-win2 could not attach the device";
constexpr std::string_view kDetachFailed = "usbip-win2 could not detach the device";
constexpr auto kDetachWait = std::chrono::seconds(2);
constexpr auto kDetachPoll = std::chrono::milliseconds(20);
constexpr auto kLiveDockProbe = std::chrono::milliseconds(200);


// Port is left out because the driver assigns it. The busid alone is not enough, since docks on
// different service ports may use the same one.
bool same_import(const ImportedDevice& d, const ImportTexts& t) {
  return d.host == t.host && d.service == t.service && d.busid == t.busid;
}

// Sends the detach request; answers whether it failed in a way worth a
// warning (ERROR_DEVICE_NOT_CONNECTED and ERROR_INVALID_PARAMETER mean the
// device is gone already).
void send_detach(Vhci& v, std::int32_t port) {
  // Two little-endian words: the request's own size, 8, then the port.
  std::array<std::uint8_t, 8> request{};
  write_u32_le(request, 0, 8);
  write_u32_le(request, 4, static_cast<std::uint32_t>(port));
  auto got = vhci_request(v, kIoctlDetach, request, request.size(), kRequestTimeout);
  if (got) return;
  const auto& e = got.error();
  if (e.os == vhci::kErrorDeviceNotConnected || e.os == vhci::kErrorInvalidParameter) return;
  driver_log()->warn("{}", e.to_dock_error(kDetachFailed).display());
}

std::optional<std::uint16_t> dock_port_of(std::string_view service) {
  // The whole text has to be a number: from_chars stops early on "47240x", overflows on "99999"
  // and fails on empty text, and each gives nullopt. The range check excludes its upper end.
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(service.data(), service.data() + service.size(), port);
  if (ec != std::errc() || end != service.data() + service.size()) return std::nullopt;
  if (port < kDockFirstPort || port >= kDockFirstPort + kDockPorts) return std::nullopt;
  return port;
}

}  // namespace

DockResult<std::uint32_t> DriverMechanism::attach(const ImportTexts& t) {
  Vhci& v = *vhci_;
  const auto& layouts = v.family->layouts;
  std::size_t i = v.attach_index.load(std::memory_order_relaxed);
  // Each round returns, moves to the next layout or gives up the newer attach code, so the loop
  // ends.
  while (i < layouts.size()) {
    const RequestLayout& l = layouts[i];
    // Built afresh each round, as layouts differ in size and the driver's reply comes back in this
    // same buffer.
    std::vector<std::uint8_t> request(l.attach_size, 0);
    write_u32_le(request, 0, static_cast<std::uint32_t>(l.attach_size));
    // The three text fields lie back to back, 32 + 32 + 1025 = 1089 bytes from the layout's text
    // offset.
    put_text_field(request, l.attach_text_offset, 32, t.busid);
    put_text_field(request, l.attach_text_offset + 32, 32, t.service);
    put_text_field(request, l.attach_text_offset + 64, 1025, t.host);
    if (l.option_offset) request[*l.option_offset] = 1;
    const bool newer = v.newer_attach_code.load(std::memory_order_relaxed);
    auto got = vhci_request(v, newer ? kIoctlAttachNewer : kIoctlAttachOlder, request, request.size(), kAttachTimeout);
    if (!got) {
      const auto& e = got.error();
      if (newer && e.os == vhci::kErrorInvalidFunction) {
        // A driver without the newer code: it knows neither that nor STOP_ATTACH_ATTEMPTS.
        v.newer_attach_code.store(false, std::memory_order_relaxed);
        v.stop_supported.store(false, std::memory_order_relaxed);
        // The index stays put, so the same layout is sent again with the older code.
        continue;
      }
      // A complaint about the buffer points to the wrong layout, so the next one is tried. On the
      // last layout the driver's error is returned instead.
      if ((e.os == vhci::kErrorInsufficientBuffer || e.os == vhci::kErrorInvalidUserBuffer) && i + 1 < layouts.size()) {
        ++i;
        continue;
      }
      return std::unexpected(e.to_dock_error(kAttachFailed));
    }
    // The port sits in bytes 4 to 7, so a shorter reply does not contain it.
    if (*got < 8) return dock_fail(DockErrorKind::AttachFailed, fmt::format("usbip-win2 returned {} bytes", *got));
    // Stored before the port is judged: the driver accepted this layout even if the port turns out
    // unusable.
    v.attach_index.store(i, std::memory_order_relaxed);
    // Read as signed, so 0xFFFFFFFF becomes -1 and is refused below.
    const std::int32_t port = static_cast<std::int32_t>(read_u32_le(request, 4));
    if (port < 1) return dock_fail(DockErrorKind::AttachFailed, fmt::format("usbip-win2 returned port {}", port));
    return static_cast<std::uint32_t>(port);
  }
  return dock_fail(DockErrorKind::AttachFailed, std::string(kAttachFailed));  // an attach index past the family
}

void DriverMechanism::detach(const ImportTexts& t, const Attached& attached) {
  Vhci& v = *vhci_;
  std::optional<std::int32_t> port;
  bool listed = false;
  // The driver's list is preferred over the port remembered from the attach, which serves only
  // when listing fails. If the list lacks the device, no detach is sent, but the attach attempts
  // are still stopped.
  if (auto devices = list_imported_devices(v)) {
    listed = true;
    for (const auto& d : *devices) {
      if (same_import(d, t)) {
        port = d.port;
        break;
      }
    }
  } else if (attached.port) {
    port = static_cast<std::int32_t>(*attached.port);
  }
  if (port) {
    send_detach(v, *port);
    if (listed) {
      // Waits for the driver to let go of the device, so a re-plug finds it gone.
      const auto deadline = v.clock->now() + kDetachWait;
      for (;;) {
        auto devices = list_imported_devices(v);
        // A failed listing ends the wait too, since it can no longer tell whether the device is
        // gone.
        if (!devices || std::none_of(devices->begin(), devices->end(), [&](const auto& d) { return same_import(d, t); })) break;
        if (v.clock->now() >= deadline) break;
        v.clock->wait_for(kDetachPoll, std::stop_token());
      }
    }
  }
  (void)stop_attach_attempts(v, t.busid, t.service, t.host);
}

UnknownImportHook DriverMechanism::unknown_import_hook() {
  // The hook captures its own shared_ptr, so the Vhci stays alive even if the mechanism is
  // destroyed first.
  return [vhci = vhci_](const std::string& busid, const SocketAddress& local) {
    // The port the refused connection arrived on, written as text, is the service name the attach
    // used.
    const std::int32_t count = stop_attach_attempts(*vhci, busid, std::to_string(local.port()), "127.0.0.1");
    driver_log()->debug("cancelled {} stale re-attach attempt(s) for {}", count, busid);
  };
}

void plug_out_stale_attachments(Vhci& v, std::uint16_t own_port) {
  auto devices = list_imported_devices(v);
  if (!devices) return;
  for (const auto& d : *devices) {
    // Imports from other hosts, or with a busid the dock's parser rejects, are left alone.
    if (d.host != "127.0.0.1" || !usbip::parse_busid(d.busid)) continue;
    const auto port = dock_port_of(d.service);
    if (!port || *port == own_port) continue;
    if (connect_with_timeout(SocketAddress::loopback_v4(*port), kLiveDockProbe)) continue;  // another dock serves it
    log::get("corvane_dock::dock")->info("plugging out stale device {}:{}/{} on port {}", d.host, d.service, d.busid, d.port);
    // Unlike detach(), this does not wait for the device to disappear.
    send_detach(v, d.port);
    (void)stop_attach_attempts(v, d.busid, d.service, d.host);
  }
}

DockResult<OpenedDriver> open_driver_mechanism(const std::shared_ptr<UsbipServer>& server, vhci::VhciDriver& driver,
                                               Clock& clock) {
  auto v = open_vhci(driver, clock);
  if (!v) return std::unexpected(std::move(v.error()));
  std::string detail = fmt::format("usbip-win2 ({} request layout)", (*v)->layout_names());
  // Without a server nothing already attached is touched.
  if (server) {
    server->iso_start_frame().store((*v)->speaks_0981());
    plug_out_stale_attachments(**v, server->address().port());
  }
  return OpenedDriver{std::make_unique<DriverMechanism>(std::move(*v)), std::move(detail)};
}

}  // namespace corvane::dock::backend
