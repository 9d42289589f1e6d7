// The system sound capture behind thread "corvane-audio": it records the
// default output device through the loopback layer, turns whatever format
// the device delivers into 48 kHz stereo float, cuts it into 20 ms frames
// dated with the moment their first sample was played, and hands each frame
// to the frame encoder (audio.h). It reopens the device after an
// interruption or a change of the default device, and reports a device it
// can't open through the failure watch, retrying about every 2 s.
//
// `CaptureLoop` is the thread's state and steps; the thread runs them with
// its sleeps (`run_audio_capture`), tests call them one at a time on a
// manual clock. Used by one thread at a time. Log targets
// "corvane_lib::host::audio" and "corvane_lib::host::audio::wasapi".
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "platform/loopback_capture.h"
#include "src/host/audio/audio.h"

namespace corvane::host::audio {

inline constexpr std::string_view kWasapiLogTarget = "corvane_lib::host::audio::wasapi";

inline constexpr std::uint32_t kCaptureStreamFlags = platform::audio::kStreamFlagsLoopback |
                                                     platform::audio::kStreamFlagsSrcDefaultQuality |
                                                     platform::audio::kStreamFlagsAutoConvertPcm;
inline constexpr std::int64_t kCaptureBufferDuration = 2'000'000;  // 200 ms in 100-ns units
inline constexpr auto kPollPeriod = std::chrono::milliseconds(5);
inline constexpr auto kIdleFlushAfter = std::chrono::milliseconds(60);
inline constexpr auto kDeviceCheckPeriod = std::chrono::seconds(1);
inline constexpr auto kReopenPause = std::chrono::milliseconds(200);
inline constexpr auto kBackoffStep = std::chrono::milliseconds(100);
inline constexpr int kBackoffSteps = 20;
inline constexpr auto kMaxPacketAge = std::chrono::seconds(5);

enum class SampleKind : std::uint8_t { F32, I16, I24, I32 };
std::string_view sample_kind_name(SampleKind kind);

// One sample of one device frame as a float: I16 × 2^-15, I24 (sign
// extended) × 2^-23, I32 × 2^-31, F32 as is.
float read_mix_sample(std::span<const std::uint8_t> frame, unsigned channel, SampleKind kind);

using StereoPair = std::array<float, 2>;

// How device frames become 48 kHz stereo pairs: the down-mix of the
// channels, then linear interpolation whose position and previous pair
// carry over from packet to packet while the device stays open.
struct MixConverter {
  std::uint16_t channels = 2;
  std::uint32_t block_align = 8;
  std::uint32_t rate = kSampleRate;
  SampleKind kind = SampleKind::F32;
  double step = 1.0;
  double position = 1.0;
  StereoPair previous{0.0f, 0.0f};
  std::vector<StereoPair> scratch;

  // 48000 Hz, 2 channels, F32: packets are copied as they are.
  static MixConverter pass_through();
  // From a device mix format; "invalid mix format", "unsupported mix
  // format ...", "unsupported sample format (...)".
  static Result<MixConverter> from_mix_format(const platform::audio::WaveFormat& format);
  bool is_pass_through() const { return rate == kSampleRate && channels == 2 && kind == SampleKind::F32; }

  // Appends the packet's sound as interleaved 48 kHz stereo floats.
  void convert(const platform::audio::CapturePacket& packet, std::vector<float>& out);
};

// The open capture device.
struct LoopbackDevice {
  std::string id;
  std::unique_ptr<platform::audio::DeviceEnumerator> enumerator;
  std::unique_ptr<platform::audio::AudioClient> client;
  std::unique_ptr<platform::audio::CaptureClient> capture;
  MixConverter converter;
  ~LoopbackDevice();  // stops the client (its failure ignored)
};

// Opens the default render endpoint in loopback: the requested 48 kHz
// stereo float format first, the device's mix format when that is refused.
Result<std::unique_ptr<LoopbackDevice>> open_loopback_device(platform::audio::AudioSystem& system);

class CaptureLoop {
 public:
  // What the thread does after a step.
  enum class Next { Poll, Pause, Backoff };

  CaptureLoop(std::shared_ptr<AudioShared> shared, AudioEncodeState encoder);

  // Creates the encoder; on failure the detail is published and none is made.
  static std::optional<CaptureLoop> start(std::shared_ptr<AudioShared> shared);

  // One pass of the main loop, without its sleep: opens the device when
  // none is open (Backoff when that fails), drains it, frames and encodes,
  // flushes after a reopen or 60 ms without samples. Answers the sleep
  // that follows: Poll 5 ms, Pause 200 ms before reopening, Backoff up to
  // 2 s in 100 ms steps.
  Next step();
  // Closes the device; the pending samples are discarded.
  void finish();

  const AudioEncodeState& encoder() const { return encoder_; }
  bool device_open() const { return device_ != nullptr; }
  // The open device's endpoint id; empty when none is open.
  std::string device_id() const { return device_ ? device_->id : std::string(); }
  int failures() const { return failures_; }
  std::size_t pending_samples() const { return pending_.size() / kChannels; }

 private:
  struct Pass {
    bool reopen = false;
    std::optional<Clock::time_point> start;
  };
  Result<void> open();
  Pass capture_pass();
  void append(std::optional<Clock::time_point> pass_start, std::size_t samples);
  void flush();
  void warn_encoding(const Error& e);
  Clock::time_point now() const { return clock_.now(); }

  std::shared_ptr<AudioShared> shared_;
  Clock& clock_;
  platform::audio::AudioSystem& system_;
  AudioEncodeState encoder_;
  std::unique_ptr<LoopbackDevice> device_;
  std::vector<float> pending_;
  std::vector<float> converted_;
  std::optional<Clock::time_point> pending_start_;
  Clock::time_point last_samples_;
  Clock::time_point last_device_check_;
  bool idle_flushed_ = true;
  int failures_ = 0;
  bool encoding_warned_ = false;
};

}  // namespace corvane::host::audio
