// The usbip-win2 driver path of the back end: opening the virtual host
// controller through the VhciDriver layer, learning its request layout, and
// attaching, detaching and listing through its control codes.
#pragma once

#include <memory>
#include <string>

#include "dock/backend/usbip_win2/imp.h"
#include "dock/backend/usbip_win2/vhci.h"

namespace corvane::dock::backend {

class DriverMechanism final : public AttachMechanism {
 public:
  explicit DriverMechanism(std::shared_ptr<Vhci> vhci) : vhci_(std::move(vhci)) {}
  DockResult<std::uint32_t> attach(const ImportTexts& texts) override;
  void detach(const ImportTexts& texts, const Attached& attached) override;
  bool iso_start_frame() const override { return vhci_->speaks_0981(); }
  // cancel_stale_reattach: ends the driver's retries of an import the
  // server refused because it does not serve that busid.
  UnknownImportHook unknown_import_hook() override;
  const std::shared_ptr<Vhci>& vhci() const { return vhci_; }

 private:
  std::shared_ptr<Vhci> vhci_;
};

struct OpenedDriver {
  std::unique_ptr<AttachMechanism> mechanism;
  std::string detail;  // "usbip-win2 ({} request layout)"
};

// BackendUnavailable when the driver is missing, DriverIncompatible when it
// speaks no known layout. With a server (opening the dock rather than
// probing), also plugs out what earlier runs left attached.
DockResult<OpenedDriver> open_driver_mechanism(const std::shared_ptr<UsbipServer>& server,
                                               platform::vhci::VhciDriver& driver = platform::vhci::vhci_driver(),
                                               Clock& clock = Clock::system());

// Detaches the driver's imports that belong to docks no longer running
// (their port in the dock range, nothing listening there).
void plug_out_stale_attachments(Vhci& vhci, std::uint16_t own_port);

}  // namespace corvane::dock::backend
