// An attach mechanism for tests, benchmarks and the loopback microphone
// system that plays the virtual host controller in this process: it imports
// each device over the dock's loopback server with the USB/IP test host,
// optionally enumerates it, hands it to what plays the system (when set),
// and keeps the connection until the device is detached. Its ports count
// from 1.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <span>

#include "dock/backend/usbip_win2/imp.h"
#include "dock/usbip/test_host.h"

namespace corvane::dock::backend {

class LoopbackImporter final : public AttachMechanism {
 public:
  struct Shared {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<testing::TestHostConnection>> connections;  // by busid
    std::optional<DockError> fail_next;  // the next attach fails with it
    bool enumerate = true;
    int attaches = 0, detaches = 0;
    std::uint32_t next_port = 1;
    // What the system does with a device it imported and enumerated (its
    // configuration blob; empty when not enumerated); called without the
    // mutex. An error refuses the import: the connection is closed and the
    // attach fails with it.
    std::function<DockResult<void>(const std::string& busid, const testing::ListedDevice& device,
                                   std::span<const std::uint8_t> configuration,
                                   const std::shared_ptr<testing::TestHostConnection>& connection)>
        imported;
    // Called once a detach has closed the device's connection, without the mutex.
    std::function<void(const std::string& busid)> detached;

    std::shared_ptr<testing::TestHostConnection> connection(const std::string& busid);
  };
  explicit LoopbackImporter(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  DockResult<std::uint32_t> attach(const ImportTexts& texts) override;
  void detach(const ImportTexts& texts, const Attached& attached) override;
  bool iso_start_frame() const override { return false; }

 private:
  std::shared_ptr<Shared> shared_;
};

// A dock setup whose back end is a LoopbackImporter (ports chosen by the
// system, importers not restricted unless asked).
DockSetup loopback_dock_setup(std::shared_ptr<LoopbackImporter::Shared> shared, DockOptions options = {false, std::nullopt});

}  // namespace corvane::dock::backend
