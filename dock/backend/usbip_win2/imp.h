// The dock's usbip-win2 back end: imports the dock's devices into usbip-win2's
// virtual host controller, through the driver's control codes or, when the
// installed driver speaks an unknown request layout, through its usbip tool.
// The steps both mechanisms share are here: the device is registered with the
// server before the import is asked for, and taken out (its link closed)
// after a failed attach or a detach.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "dock/dock.h"

namespace corvane::dock::backend {

// The texts every request names: host "127.0.0.1", the server's port, the busid.
struct ImportTexts {
  std::string host;
  std::string service;
  std::string busid;
};

class AttachMechanism {
 public:
  virtual ~AttachMechanism() = default;
  // The controller port the device got.
  virtual DockResult<std::uint32_t> attach(const ImportTexts& texts) = 0;
  virtual void detach(const ImportTexts& texts, const Attached& attached) = 0;
  // Whether the server stamps isochronous replies with a start frame.
  virtual bool iso_start_frame() const = 0;
  virtual UnknownImportHook unknown_import_hook() { return {}; }
};

// Runs the usbip tool.
class ToolMechanism final : public AttachMechanism {
 public:
  explicit ToolMechanism(std::filesystem::path tool) : tool_(std::move(tool)) {}
  DockResult<std::uint32_t> attach(const ImportTexts& texts) override;
  void detach(const ImportTexts& texts, const Attached& attached) override;
  bool iso_start_frame() const override { return false; }
  const std::filesystem::path& tool() const { return tool_; }

 private:
  std::filesystem::path tool_;
};

class UsbipWin2Backend final : public DockBackend {
 public:
  UsbipWin2Backend(std::unique_ptr<AttachMechanism> mechanism, std::shared_ptr<UsbipServer> server,
                   std::shared_ptr<std::atomic<std::uint64_t>> refused)
      : mechanism_(std::move(mechanism)), server_(std::move(server)), refused_(std::move(refused)) {}
  ~UsbipWin2Backend() override;

  BackendKind kind() const override { return BackendKind::UsbipWin2; }
  DockResult<Attached> attach(std::uint16_t bus, std::uint16_t dev, const std::shared_ptr<DockDevice>& device) override;
  void detach(std::uint16_t bus, std::uint16_t dev, const std::shared_ptr<DockDevice>& device,
              const Attached& attached) override;
  UnknownImportHook unknown_import_hook() { return mechanism_->unknown_import_hook(); }
  ImportTexts texts(std::uint16_t bus, std::uint16_t dev) const;

 private:
  std::unique_ptr<AttachMechanism> mechanism_;
  std::shared_ptr<UsbipServer> server_;
  std::shared_ptr<std::atomic<std::uint64_t>> refused_;
};

// The driver path, and the tool when the driver's layout is unknown.
DockResult<std::unique_ptr<DockBackend>> open_usbip_win2_backend(std::shared_ptr<UsbipServer> server,
                                                                  std::shared_ptr<std::atomic<std::uint64_t>> refused);

// The same choice without opening anything for good: what the probe reports.
struct MechanismChoice {
  std::unique_ptr<AttachMechanism> mechanism;  // none with `error`
  std::string detail;
};
DockResult<MechanismChoice> choose_mechanism(const std::shared_ptr<UsbipServer>& server);

}  // namespace corvane::dock::backend
