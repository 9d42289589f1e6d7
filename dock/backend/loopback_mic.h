// The loopback microphone system: a test and demo facility, off unless the
// environment variable CORVANE_DOCK_LOOPBACK_MIC names a file. It plays the
// operating system for the dock where no driver can import its devices
// (this Linux host has neither usbip-win2 nor vhci-hcd): the process's dock
// then attaches through the loopback importer, which imports each device
// over the dock's own USB/IP server with the USB/IP test host and
// enumerates it. A microphone (a device with an audio streaming interface)
// is streamed as an audio driver would, with isochronous IN requests
// standing at the 1 ms pace, and every 16-bit 48 kHz sample read is
// appended to that file (raw little-endian); while it streams, the
// system's capture endpoints list it under its product string. Any other
// device is refused (AttachFailed), so keyboard, mouse and pads stay on
// their fallbacks. Only connections of this process may import (the dock's
// importer rule with this process in the kernel's place).
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "dock/backend/loopback_importer.h"
#include "dock/dock.h"
#include "dock/probe.h"
#include "platform/fd.h"
#include "platform/sim/audio_endpoints_sim.h"

namespace corvane::dock::backend {

inline constexpr const char* kLoopbackMicVariable = "CORVANE_DOCK_LOOPBACK_MIC";

class LoopbackMicSystem {
 public:
  // The process's, made at the first call when the variable names a file
  // and kept for the rest of the process; null when it doesn't. Safe from
  // any thread.
  static LoopbackMicSystem* from_environment();

  // Writes the samples into `samples` (created when missing, appended to).
  LoopbackMicSystem(std::filesystem::path samples, Clock& clock);
  // Stops the streams still running.
  ~LoopbackMicSystem();
  LoopbackMicSystem(const LoopbackMicSystem&) = delete;
  LoopbackMicSystem& operator=(const LoopbackMicSystem&) = delete;

  // How a dock opens over this system: the loopback importer on the dock's
  // usual ports.
  DockSetup dock_setup();
  // The system's capture endpoints: one per streaming microphone.
  platform::audio::AudioDevices& audio_devices() { return devices_; }
  // What the back-end probe reports while the system stands in.
  BackendProbe probe() const;

 private:
  DockResult<void> imported(const std::string& busid, const testing::ListedDevice& device,
                            std::span<const std::uint8_t> configuration,
                            const std::shared_ptr<testing::TestHostConnection>& connection);
  void detached(const std::string& busid);
  void append(std::span<const std::int16_t> samples);

  std::filesystem::path samples_path_;
  platform::sim::SimAudioDevices devices_;
  std::shared_ptr<LoopbackImporter::Shared> importer_ = std::make_shared<LoopbackImporter::Shared>();
  std::mutex file_mutex_;
  platform::UniqueFd file_;
  bool write_failed_ = false;
  std::mutex streams_mutex_;
  std::map<std::string, std::unique_ptr<testing::MicReader>> streams_;  // by busid
};

}  // namespace corvane::dock::backend
