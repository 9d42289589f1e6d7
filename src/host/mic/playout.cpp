/*
 * Turns microphone packets into device audio through a ring of mono samples. receive_mic_packet
 * fills the ring, concealing short gaps and cutting off old sound when too much waits;
 * fill_mic_usb_buffer drains it through take_mic_sample, interpolating to the device's rate. Both
 * sides share the MicPlayout without a lock, so they must run on one thread.
 */
#include "src/host/mic/playout.h"

#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "base/log.h"

namespace corvane::host::mic {

namespace {
auto mic_logger() { return log::get(kMicLogTarget); }
}  // namespace

void SampleQueue::push(std::span<const float> samples) {
  // Example: 9600 queued samples plus a 5760-sample decode make 15360, more than the initial
  // 13440, so the ring doubles to 26880.
  if (size_ + samples.size() > data_.size()) {
    // Grow in place of the ring: the queued samples move to the front.
    std::vector<float> grown(std::max(data_.size() * 2, size_ + samples.size()));
    for (std::size_t i = 0; i < size_; ++i) grown[i] = data_[(head_ + i) % data_.size()];
    data_ = std::move(grown);
    head_ = 0;
  }
  std::size_t tail = (head_ + size_) % data_.size();
  for (float s : samples) {
    data_[tail] = s;
    tail = tail + 1 == data_.size() ? 0 : tail + 1;
  }
  size_ += samples.size();
}

// The queue must not be empty, or the size would wrap around; take_mic_sample checks first.
float SampleQueue::pop() {
  const float s = data_[head_];
  head_ = head_ + 1 == data_.size() ? 0 : head_ + 1;
  --size_;
  return s;
}

void SampleQueue::drop_front(std::size_t n) {
  n = std::min(n, size_);
  head_ = (head_ + n) % data_.size();
  size_ -= n;
}

void MicPlayout::DecoderDeleter::operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }

Result<MicPlayout> MicPlayout::create() {
  MicPlayout p;
  int error = OPUS_OK;
  p.decoder_.reset(opus_decoder_create(48000, 1, &error));
  if (error != OPUS_OK || !p.decoder_) return fail("opus_decoder_create: {}", opus_strerror(error));
  return p;
}

void decode_mic_packet(MicPlayout& p, std::optional<std::span<const std::uint8_t>> payload) {
  // Without a payload Opus gets a null pointer, which makes it conceal a loss, here 960 samples.
  // The result counts samples per channel, which for mono is the number of floats written.
  const int n = payload ? opus_decode_float(p.decoder_.get(), payload->data(), static_cast<opus_int32>(payload->size()),
                                            p.decoded_.data(), static_cast<int>(kDecodeSamples / p.channels_), 0)
                        : opus_decode_float(p.decoder_.get(), nullptr, 0, p.decoded_.data(),
                                            static_cast<int>(kConcealSamples / p.channels_), 0);
  if (n < 0) {
    mic_logger()->debug("can't decode a microphone packet: {}", opus_strerror(n));
    return;
  }
  p.samples_.push(std::span<const float>(p.decoded_.data(), static_cast<std::size_t>(n)));
}

void receive_mic_packet(MicPlayout& p, std::span<const std::uint8_t> packet) {
  if (packet.size() < 4) return;
  const std::size_t header = packet[3];
  // A header of at least 24 bytes that fits in the packet also makes the sequence bytes 4 to 7
  // readable.
  if (header < kMicHeaderBytes || header > packet.size() || packet[0] != 3) return;
  const std::uint32_t seq = packet[4] | (packet[5] << 8) | (packet[6] << 16) | (std::uint32_t{packet[7]} << 24);
  if (p.have_last_ && (packet[1] & 1) == 0) {
    // Unsigned arithmetic carries over the wrap from 4294967295 to 0. After 10, packet 13 gives 2
    // lost; a repeated 10 gives a huge number, so nothing is concealed.
    const std::uint32_t lost = seq - p.last_seq_ - 1;
    if (lost >= 1 && lost <= 3)
      for (std::uint32_t i = 0; i < lost; ++i) decode_mic_packet(p, std::nullopt);
  }
  decode_mic_packet(p, packet.subspan(header));
  // Recorded even when the decode failed, so the next packet doesn't count this one as lost.
  p.have_last_ = true;
  p.last_seq_ = seq;
  if (p.samples_.size() > kTrimAbove) {
    // The oldest samples go: at 10560 queued, 7680 are dropped, logged as 160 ms at 48 samples per
    // millisecond.
    const std::size_t dropped = p.samples_.size() - kStartLevel;
    p.samples_.drop_front(dropped);
    mic_logger()->debug("the microphone fell behind, skipping ahead dropped_ms={}", dropped / 48);
  }
}

float take_mic_sample(MicPlayout& p) {
  // Playing starts at 2880 samples and then goes on below that level until the queue is empty, so
  // small dips cause no silence.
  if (p.buffering_) {
    if (p.samples_.size() < kStartLevel) return 0.0f;
    p.buffering_ = false;
    return p.samples_.pop();
  }
  if (p.samples_.empty()) {
    mic_logger()->debug("the microphone ran dry, buffering again");
    p.buffering_ = true;
    return 0.0f;
  }
  return p.samples_.pop();
}

void fill_mic_usb_buffer(const MicFormat& format, MicResampler& r, MicPlayout& playout, std::span<std::uint8_t> output) {
  const std::size_t block = format.block_align;
  // A zero block would never advance the loop below.
  if (block == 0) return;
  const std::size_t sample_bytes = format.sample == SampleFormat::I16 ? 2 : 4;
  for (std::size_t at = 0; at + block <= output.size(); at += block) {
    // The position starts at 1.0, so the first frame fetches a sample. At a 96 kHz device the step
    // is 0.5: every second frame fetches one, and the frame between gets the midpoint.
    while (r.position >= 1.0) {
      const float s = take_mic_sample(playout);
      r.previous = r.next;
      r.next = s;
      r.position -= 1.0;
    }
    const float value =
        std::clamp(r.previous + static_cast<float>(r.position) * (r.next - r.previous), -1.0f, 1.0f);
    r.position += r.step;
    std::uint8_t* frame = output.data() + at;
    // Bytes of the block that no channel fills stay zero.
    std::memset(frame, 0, block);
    for (std::size_t c = 0; c < format.channels && (c + 1) * sample_bytes <= block; ++c) {
      std::uint8_t* dst = frame + c * sample_bytes;
      if (format.sample == SampleFormat::I16) {
        // Truncates toward zero: 0.5 gives 16383.5 and is stored as 16383.
        const auto v = static_cast<std::int16_t>(std::clamp(std::trunc(value * 32767.0f), -32768.0f, 32767.0f));
        dst[0] = static_cast<std::uint8_t>(v & 0xFF);
        dst[1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
      } else {
        std::memcpy(dst, &value, 4);
      }
    }
  }
}

}  // namespace corvane::host::mic
