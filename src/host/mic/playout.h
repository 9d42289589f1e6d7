// The controller's microphone between the network and the virtual
// microphone: each packet is checked, one to three lost packets before it
// are concealed, it is decoded from Opus into a queue of 48 kHz mono samples
// that is cut back to 60 ms whenever it holds more than 200 ms, and the
// device's reads are served from that queue in the device's format by linear
// resampling, with silence while the queue refills to 60 ms after running
// dry. Used by the microphone thread alone: nothing here is shared or locked.
// Log target "corvane_lib::host::mic".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

struct OpusDecoder;

namespace corvane::host::mic {

inline constexpr std::string_view kMicLogTarget = "corvane_lib::host::mic";

inline constexpr std::size_t kPlayoutCapacity = 13440;  // 280 ms
inline constexpr std::size_t kDecodeSamples = 5760;      // 120 ms, the longest Opus frame
inline constexpr std::size_t kConcealSamples = 960;      // 20 ms
inline constexpr std::size_t kStartLevel = 2880;         // 60 ms
inline constexpr std::size_t kTrimAbove = 9600;          // 200 ms
inline constexpr std::size_t kMicHeaderBytes = 24;

// A device audio format: what the virtual microphone device asks to be fed
// (the device fills it in; it uses I16, 1 channel, 48000 Hz, block align 2).
enum class SampleFormat : std::uint8_t { F32, I16 };
struct MicFormat {
  SampleFormat sample = SampleFormat::I16;
  std::uint16_t channels = 1;
  std::uint32_t rate = 48000;
  std::uint16_t block_align = 2;
};

// A circular queue of mono samples; grows only when a decode doesn't fit.
class SampleQueue {
 public:
  explicit SampleQueue(std::size_t capacity) : data_(capacity) {}
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void push(std::span<const float> samples);
  float pop();
  void drop_front(std::size_t n);

 private:
  std::vector<float> data_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

class MicPlayout {
 public:
  // The Opus decoder (48 kHz mono); the library's error as
  // "opus_decoder_create: <description>".
  static Result<MicPlayout> create();

  std::size_t queued() const { return samples_.size(); }
  bool buffering() const { return buffering_; }
  std::optional<std::uint32_t> last_seq() const {
    return have_last_ ? std::optional<std::uint32_t>(last_seq_) : std::nullopt;
  }

 private:
  friend void receive_mic_packet(MicPlayout& playout, std::span<const std::uint8_t> packet);
  friend void decode_mic_packet(MicPlayout& playout, std::optional<std::span<const std::uint8_t>> payload);
  friend float take_mic_sample(MicPlayout& playout);

  struct DecoderDeleter {
    void operator()(OpusDecoder* d) const;
  };
  MicPlayout() = default;

  SampleQueue samples_{kPlayoutCapacity};
  std::vector<float> decoded_ = std::vector<float>(kDecodeSamples, 0.0f);
  bool have_last_ = false;
  std::uint32_t last_seq_ = 0;
  std::unique_ptr<OpusDecoder, DecoderDeleter> decoder_;
  std::uint8_t channels_ = 1;
  bool buffering_ = true;
};

// Reads the queue at the device's rate: input samples per output frame,
// the fractional position and the two samples around it.
struct MicResampler {
  double step = 1.0;
  double position = 1.0;
  float previous = 0.0f;
  float next = 0.0f;

  static MicResampler for_rate(std::uint32_t device_rate) {
    return MicResampler{device_rate == 0 ? 1.0 : 48000.0 / device_rate};
  }
  // When the device opens.
  void reset() {
    position = 1.0;
    previous = next = 0.0f;
  }
};

// Checks, conceals, decodes and appends one packet as it came from the
// controller (media header, Opus payload); trims the queue. A malformed
// packet is dropped without a word.
void receive_mic_packet(MicPlayout& playout, std::span<const std::uint8_t> packet);
// Decodes one Opus packet, or conceals 20 ms of one lost packet, and appends it.
void decode_mic_packet(MicPlayout& playout, std::optional<std::span<const std::uint8_t>> payload);
// One input sample for the device: silence while buffering.
float take_mic_sample(MicPlayout& playout);
// The device's read: fills as many whole frames of `format` as `output`
// holds (a trailing partial frame is left alone).
void fill_mic_usb_buffer(const MicFormat& format, MicResampler& resampler, MicPlayout& playout,
                         std::span<std::uint8_t> output);

}  // namespace corvane::host::mic
