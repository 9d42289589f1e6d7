/*
 * Attaches and detaches dock devices through a mechanism chosen once, when the back end is opened:
 * the driver itself or, if its layout is unknown, the usbip tool. UsbipWin2Backend keeps the
 * server's device table in step with the mechanism, so a device is registered exactly while an
 * import may need it. The refusal counter shared with the opener explains failures that the
 * mechanism alone can't.
 */
#include "dock/backend/usbip_win2/imp.h"

#include "base/encoding.h"
#include "base/log.h"
#include "dock/backend/usbip_exe.h"
#include "dock/backend/usbip_win2/driver.h"
#include "dock/usbip/proto.h"

namespace corvane::dock::backend {

namespace {

auto imp_log() { return log::get("corvane_dock::backend::usbip_win2::imp"); }

constexpr std::string_view kRefusedNote =
    " (the import was refused because the connection did not come from the kernel; set "
    "DockOptions::restrict_importers to false to allow it)";

std::string trimmed(const std::string& s) { return std::string(trim_ascii(s)); }

}  // namespace

DockResult<std::uint32_t> ToolMechanism::attach(const ImportTexts& t) {
  std::vector<std::string> args{"--tcp-port", t.service, "attach", "-r", "127.0.0.1", "-b", t.busid, "--once"};
  auto run = run_usbip_exe(tool_, args);
  // A failed run that mentions the option is taken as a tool that rejects it. The second run can
  // simply drop the last argument, so "--once" must stay at the end of the list.
  if (run && !run->success && run->output.find("--once") != std::string::npos) {
    args.pop_back();  // a tool that doesn't know the option
    run = run_usbip_exe(tool_, args);
  }
  if (!run) return std::unexpected(std::move(run.error()));
  // Success without a readable port in the output counts as a failure too, since detach needs the
  // port.
  const auto port = run->success ? attach_port_of(run->output) : std::nullopt;
  if (!port) return dock_fail(DockErrorKind::AttachFailed, fmt::format("usbip.exe attach failed: {}", trimmed(run->output)));
  return *port;
}

void ToolMechanism::detach(const ImportTexts&, const Attached& attached) {
  // The tool detaches by port number, so without one there is nothing to ask for.
  if (!attached.port) return;
  auto run = run_usbip_exe(tool_, {"detach", "-p", std::to_string(*attached.port)});
  if (!run) {
    imp_log()->warn("{}", run.error().display());
  } else if (!run->success) {
    imp_log()->warn("{}", DockError{DockErrorKind::Io, fmt::format("usbip.exe detach failed: {}", trimmed(run->output)), std::nullopt}.display());
  }
}

// The server is shared, so dropping this pointer alone would not be sure to stop it.
UsbipWin2Backend::~UsbipWin2Backend() { server_->stop(); }

ImportTexts UsbipWin2Backend::texts(std::uint16_t bus, std::uint16_t dev) const {
  return ImportTexts{"127.0.0.1", std::to_string(server_->address().port()), usbip::format_busid(bus, dev)};
}

DockResult<Attached> UsbipWin2Backend::attach(std::uint16_t bus, std::uint16_t dev, const std::shared_ptr<DockDevice>& device) {
  const ImportTexts t = texts(bus, dev);
  server_->add_device(bus, dev, device);
  // Read before the attach, so that any change seen afterwards happened during it.
  const std::uint64_t refused_before = refused_->load();
  auto port = mechanism_->attach(t);
  if (port) {
    server_->iso_start_frame().store(mechanism_->iso_start_frame());
    return Attached{*port, server_->address()};
  }
  // Undoes add_device, so that the same device and slot can be plugged again.
  server_->remove_device(bus, dev, *device);
  close_link_writer(device->link());
  if (refused_->load() != refused_before) {
    return dock_fail(DockErrorKind::AttachFailed, port.error().display() + std::string(kRefusedNote));
  }
  return std::unexpected(std::move(port.error()));
}

void UsbipWin2Backend::detach(std::uint16_t bus, std::uint16_t dev, const std::shared_ptr<DockDevice>& device,
                              const Attached& attached) {
  // The driver lets go of the device while the server still knows it; the reverse of the order in
  // attach.
  mechanism_->detach(texts(bus, dev), attached);
  server_->remove_device(bus, dev, *device);
  close_link_writer(device->link());
}

DockResult<MechanismChoice> choose_mechanism(const std::shared_ptr<UsbipServer>& server) {
  auto driver = open_driver_mechanism(server);
  if (driver) return MechanismChoice{std::move(driver->mechanism), std::move(driver->detail)};
  // Only an unknown layout leads to the tool. A driver that is absent or can't be opened is
  // reported as it is.
  if (driver.error().kind != DockErrorKind::DriverIncompatible) return std::unexpected(std::move(driver.error()));
  auto tool = locate_usbip_exe();
  // Without a tool the caller gets the driver's error, not the failed search.
  if (!tool) return std::unexpected(std::move(driver.error()));
  imp_log()->warn("{}; falling back to {}", driver.error().display(), tool->string());
  return MechanismChoice{std::make_unique<ToolMechanism>(*tool), fmt::format("usbip-win2 through {}", tool->string())};
}

DockResult<std::unique_ptr<DockBackend>> open_usbip_win2_backend(std::shared_ptr<UsbipServer> server,
                                                                  std::shared_ptr<std::atomic<std::uint64_t>> refused) {
  auto choice = choose_mechanism(server);
  if (!choice) return std::unexpected(std::move(choice.error()));
  return std::make_unique<UsbipWin2Backend>(std::move(choice->mechanism), std::move(server), std::move(refused));
}

}  // namespace corvane::dock::backend
