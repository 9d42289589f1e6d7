// The virtual USB microphone: a USB Audio Class 1.0 device with one
// isochronous IN endpoint (0x81) of 16-bit PCM at a fixed rate and a feature
// unit for mute and volume. The host's microphone thread creates it, plugs
// it into the dock and feeds it through a MicrophoneWriter; between the two
// sits a sample queue of at most the configured buffer time. The USB side
// takes the samples of one USB frame (1 ms) per isochronous packet; while
// Windows is not reading, the queue is drained at the sample rate so queued
// sound never goes stale.
//
// Threads: the link's pacing thread (iso_in), its connection thread
// (control, events) and the writer's thread share the state under one mutex.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "dock/error.h"
#include "dock/usbip/link.h"

namespace corvane::dock::devices {

struct MicrophoneOptions {
  std::string manufacturer = "corvane-dock";
  std::string product = "Virtual Microphone";
  std::optional<std::string> serial;  // 1 to 126 ASCII letters and digits
  std::chrono::milliseconds buffer{200};
  std::uint32_t sample_rate = 48000;
  std::uint16_t vendor_id = 0x1D6B;
  std::uint16_t product_id = 0x0101;
  std::uint8_t channels = 1;  // 1 mono, 2 left and right
};

// A device audio format.
struct Format {
  enum class Sample : std::uint8_t { I16 };
  Sample sample = Sample::I16;
  std::uint16_t channels = 1;
  std::uint32_t rate = 48000;
  std::uint16_t block_align = 2;  // bytes per frame
};

// The configuration blob of a microphone (108 + channels bytes).
std::vector<std::uint8_t> build_microphone_descriptors(std::uint32_t sample_rate, std::uint8_t channels);

class MicrophoneDevice final : public DockDevice {
 public:
  // InvalidArgument "microphone: the serial must be 1-126 ASCII letters and
  // digits", or "invalid descriptor: {}".
  static DockResult<std::shared_ptr<MicrophoneDevice>> create(const MicrophoneOptions& options,
                                                              Clock& clock = Clock::system());

  const UsbDescriptors& descriptors() const override { return descriptors_; }
  ControlResult control(const SetupPacket& setup, std::span<const std::uint8_t> out, std::span<std::uint8_t> in) override;
  std::size_t iso_in(std::uint8_t endpoint, std::uint64_t frame, std::span<std::uint8_t> buffer) override;
  void event(const LinkEvent& event) override;

  const MicrophoneOptions& options() const { return options_; }
  // For tests: the stored volume (1/256 dB), the gain factor, whether muted.
  std::int16_t volume() const;
  float gain() const;
  bool muted() const;

 private:
  friend class MicrophoneWriter;
  MicrophoneDevice(UsbDescriptors descriptors, const MicrophoneOptions& options, Clock& clock);
  void drain_microphone_clock();  // under mutex_
  void update_gain();             // under mutex_

  UsbDescriptors descriptors_;
  MicrophoneOptions options_;
  Clock& clock_;
  mutable std::mutex mutex_;
  std::deque<std::int16_t> samples_;
  std::size_t capacity_ = 0;  // in samples
  bool started_ = false;
  std::uint64_t last_frame_ = 0;
  Clock::time_point last_read_;
  Clock::time_point drain_clock_;
  bool streaming_ = false;
  std::int16_t volume_ = 0;
  bool mute_ = false;
  float gain_ = 1.0f;
};

struct MicrophoneStatus {
  std::size_t buffered = 0;  // frames
  std::size_t capacity = 0;  // frames
};

// The handle that feeds a plugged microphone samples; used by one thread.
class MicrophoneWriter {
 public:
  explicit MicrophoneWriter(std::shared_ptr<MicrophoneDevice> device) : device_(std::move(device)) {}

  // The device's own format (for the microphone thread's device: I16, mono,
  // 48000 Hz, block align 2).
  Format format() const;
  // Fails with "{product} was unplugged" when no USB/IP connection is attached.
  DockResult<MicrophoneStatus> status();
  // `source` fills a buffer of `frames` frames in the device's format; as
  // many whole frames as the sample queue has room for are kept, the rest
  // dropped.
  void write(std::size_t frames, const std::function<void(std::span<std::uint8_t>)>& source);

 private:
  std::shared_ptr<MicrophoneDevice> device_;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace corvane::dock::devices
