// A dock port for tests (test code only): plugging serves the device on a
// USB/IP server of the dock's own, and a USB/IP test host imports it as the
// system would, enumerates it, selects its streaming setting and keeps
// isochronous IN requests standing on a thread of its own, keeping every
// sample it reads. The simulated endpoints hear of the device's arrival
// and departure. Plug and probe failures can be scripted; `drop()` ends the
// imported connection as when the system removes the device.
#pragma once

#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/thread.h"
#include "dock/usbip/server.h"
#include "dock/usbip/test_host.h"
#include "platform/sim/audio_endpoints_sim.h"
#include "src/host/mic/control.h"
#include "src/host/mic/dock_port.h"

namespace corvane::host::mic::testing {

// The test host's side of an imported microphone: every sample it read.
class MicCapture {
 public:
  // Selects the streaming setting, then keeps isochronous requests standing,
  // as an audio driver does, until the connection ends.
  explicit MicCapture(std::shared_ptr<dock::testing::TestHostConnection> host) : host_(std::move(host)) {
    auto reader = dock::testing::MicReader::start(host_, [this](std::span<const std::int16_t> samples) {
      std::lock_guard lock(mutex_);
      samples_.insert(samples_.end(), samples.begin(), samples.end());
    });
    if (reader) reader_ = std::move(*reader);
  }
  ~MicCapture() {
    end();
    reader_.reset();
  }
  bool streaming() const { return reader_ != nullptr; }
  void end() {
    std::call_once(ended_, [&] { host_->close(); });
  }
  std::vector<std::int16_t> samples() {
    std::lock_guard lock(mutex_);
    return samples_;
  }

 private:
  std::shared_ptr<dock::testing::TestHostConnection> host_;
  std::once_flag ended_;
  std::mutex mutex_;
  std::vector<std::int16_t> samples_;
  std::unique_ptr<dock::testing::MicReader> reader_;
};

class TestMicDock final : public MicDock {
 public:
  explicit TestMicDock(platform::sim::SimAudioDevices& devices) : devices_(devices) {
    auto started = dock::UsbipServer::start({dock::SocketAddress::loopback_v4(0)});
    if (started) server_ = started->server;
  }
  ~TestMicDock() override {
    std::unique_ptr<MicCapture> last;
    {
      std::lock_guard lock(mutex_);
      last = std::move(import_);
    }
    last.reset();
    if (server_) server_->stop();
    // The server's connection threads end once their links are closed.
    wait_detached_threads_ended(std::chrono::seconds(10));
  }

  // The next plugs fail with `error` (none: they work again).
  void fail_plugs(std::optional<dock::DockError> error) {
    std::lock_guard lock(mutex_);
    plug_error_ = std::move(error);
  }
  void set_probe(std::optional<dock::DockError> error) {
    std::lock_guard lock(mutex_);
    probe_error_ = std::move(error);
  }
  std::size_t plugs() {
    std::lock_guard lock(mutex_);
    return plugs_;
  }
  std::size_t unplugs() {
    std::lock_guard lock(mutex_);
    return unplugs_;
  }
  bool plugged() {
    std::lock_guard lock(mutex_);
    return import_ != nullptr;
  }
  // Every sample the test host read so far.
  std::vector<std::int16_t> samples() {
    std::lock_guard lock(mutex_);
    return import_ ? import_->samples() : std::vector<std::int16_t>{};
  }
  // The system drops the device: the imported connection ends.
  void drop() {
    std::lock_guard lock(mutex_);
    if (import_) import_->end();
    devices_.depart(virtual_mic_instance_id());
  }

  dock::DockResult<std::unique_ptr<MicPlugged>> plug(std::shared_ptr<dock::devices::MicrophoneDevice> device) override {
    std::lock_guard lock(mutex_);
    ++plugs_;
    if (plug_error_) return std::unexpected(*plug_error_);
    if (!server_) return dock::dock_fail(dock::DockErrorKind::Io, "the test server didn't start");
    server_->add_device(1, 1, device);
    auto imported = dock::testing::import_device(server_->address(), "1-1");
    if (!imported || imported->status != 0)
      return dock::dock_fail(dock::DockErrorKind::AttachFailed, "the test host couldn't import the device");
    std::shared_ptr<dock::testing::TestHostConnection> host = std::move(imported->connection);
    if (!host->enumerate()) return dock::dock_fail(dock::DockErrorKind::AttachFailed, "enumeration failed");
    auto capture = std::make_unique<MicCapture>(std::move(host));
    if (!capture->streaming()) return dock::dock_fail(dock::DockErrorKind::AttachFailed, "no streaming");
    import_ = std::move(capture);
    devices_.arrive(virtual_mic_instance_id());
    return std::make_unique<Plugged>(*this, std::move(device));
  }

  dock::DockResult<void> probe() override {
    std::lock_guard lock(mutex_);
    if (probe_error_) return std::unexpected(*probe_error_);
    return {};
  }

 private:
  class Plugged final : public MicPlugged {
   public:
    Plugged(TestMicDock& dock, std::shared_ptr<dock::devices::MicrophoneDevice> device)
        : dock_(dock), device_(std::move(device)) {}
    bool connected() const override { return device_->link().attached(); }
    void unplug() override {
      std::unique_ptr<MicCapture> gone;
      {
        std::lock_guard lock(dock_.mutex_);
        ++dock_.unplugs_;
        gone = std::move(dock_.import_);
        dock_.server_->remove_device(1, 1, *device_);
      }
      gone.reset();
      dock_.devices_.depart(virtual_mic_instance_id());
    }
    std::string describe() const override { return "Plugged { busid: \"1-1\" }"; }

   private:
    TestMicDock& dock_;
    std::shared_ptr<dock::devices::MicrophoneDevice> device_;
  };

  platform::sim::SimAudioDevices& devices_;
  std::shared_ptr<dock::UsbipServer> server_;
  std::mutex mutex_;
  std::unique_ptr<MicCapture> import_;
  std::optional<dock::DockError> plug_error_;
  std::optional<dock::DockError> probe_error_;
  std::size_t plugs_ = 0;
  std::size_t unplugs_ = 0;
};

}  // namespace corvane::host::mic::testing
