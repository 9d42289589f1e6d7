/*
 * Moves 16-bit PCM from a writer thread into isochronous USB packets through one sample queue.
 * MicrophoneWriter::write() appends whole frames, iso_in() pops the share of one USB frame and
 * applies the gain that control() derived from mute and volume, and drain_microphone_clock()
 * discards samples at the sample rate when no packets take them. The queue, the stream state and
 * the gain are guarded by mutex_, which callers of the drain and gain helpers already hold. The
 * ids written into the descriptors are the ones control() and event() later match.
 */
#include "dock/devices/microphone.h"

#include <algorithm>
#include <cmath>

#include "base/log.h"

namespace corvane::dock::devices {

namespace {

auto microphone_log() { return log::get("corvane_dock::devices::microphone"); }

constexpr std::uint8_t kEndpoint = 0x81;
constexpr std::uint8_t kSetCur = 0x01, kGetCur = 0x81, kGetMin = 0x82, kGetMax = 0x83, kGetRes = 0x84;
// USB audio reserves this code for silence. It is not a level, so it must be tested before any
// clamp or dB conversion.
constexpr std::int16_t kSilent = static_cast<std::int16_t>(0x8000);
// As 16 bits this is 0xD000, the answer control() gives to kGetMin, so the two change together.
constexpr std::int16_t kMinVolume = -0x3000;  // -48 dB
constexpr auto kStreamingRecently = std::chrono::milliseconds(100);

bool valid_serial(const std::string& s) {
  // 126 characters in UTF-16 plus a 2-byte header make 254 bytes, the longest that fits the
  // one-byte length of a USB string descriptor.
  return !s.empty() && s.size() <= 126 && std::ranges::all_of(s, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

// floor(rate * frame / 1000): the sample frames before USB frame `frame`.
std::uint64_t frames_before(std::uint32_t rate, std::uint64_t frame) {
  // The product is 128 bits wide so that a large frame number cannot overflow it. Differences of
  // this value add up without drift: at 44100 Hz frame 9 gets 441 - 396 = 45 sample frames and
  // frames 0 to 8 get 44 each.
  return static_cast<std::uint64_t>((static_cast<unsigned __int128>(rate) * frame) / 1000);
}

void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}

}  // namespace

std::vector<std::uint8_t> build_microphone_descriptors(std::uint32_t rate, std::uint8_t channels) {
  // Must equal the number of bytes pushed below; the one part that varies is the feature unit,
  // which has a byte per channel.
  const std::uint16_t total = static_cast<std::uint16_t>(108 + channels);
  // Rounds up to the largest packet iso_in() can produce: 44100 Hz mono gives 45 frames, 90 bytes.
  const auto max_packet = static_cast<std::uint16_t>(channels * ((rate + 999) / 1000) * 2);
  std::vector<std::uint8_t> b{9, 2};
  put16(b, total);
  b.insert(b.end(), {2, 1, 0, 0x80, 0x32});
  b.insert(b.end(), {9, 4, 0, 0, 0, 1, 1, 0, 0});
  b.insert(b.end(), {9, 0x24, 1, 0x00, 0x01});
  // Length of the audio control blocks alone: 9 for this header, 12, 8 + channels, and 9.
  put16(b, static_cast<std::uint16_t>(38 + channels));
  b.insert(b.end(), {1, 1});
  b.insert(b.end(), {0x0C, 0x24, 2, 1, 0x01, 0x02, 0, channels});
  put16(b, channels == 2 ? 0x0003 : 0x0000);
  b.insert(b.end(), {0, 0});
  // Feature unit 2 offers mute and volume on the master channel and nothing per channel, so
  // control() accepts only unit 2 with channel 0.
  b.insert(b.end(), {static_cast<std::uint8_t>(8 + channels), 0x24, 6, 2, 1, 1, 3});
  b.insert(b.end(), channels, 0);
  b.push_back(0);
  b.insert(b.end(), {9, 0x24, 3, 3, 0x01, 0x01, 0, 2, 0});
  // Interface 1 has no endpoint in alternate 0 and the isochronous one in alternate 1; event()
  // reads the choice as stop or start.
  b.insert(b.end(), {9, 4, 1, 0, 0, 1, 2, 0, 0});
  b.insert(b.end(), {9, 4, 1, 1, 1, 1, 2, 0, 0});
  b.insert(b.end(), {7, 0x24, 1, 3, 1, 1, 0});
  b.insert(b.end(), {0x0B, 0x24, 2, 1, channels, 2, 16, 1, static_cast<std::uint8_t>(rate),
                     static_cast<std::uint8_t>(rate >> 8), static_cast<std::uint8_t>(rate >> 16)});
  b.insert(b.end(), {9, 5, kEndpoint, 0x0D});
  put16(b, max_packet);
  b.insert(b.end(), {1, 0, 0});
  b.insert(b.end(), {7, 0x25, 1, 0, 0, 0, 0});
  return b;
}

DockResult<std::shared_ptr<MicrophoneDevice>> MicrophoneDevice::create(const MicrophoneOptions& options, Clock& clock) {
  if (options.serial && !valid_serial(*options.serial)) {
    return dock_fail(DockErrorKind::InvalidArgument, "microphone: the serial must be 1-126 ASCII letters and digits");
  }
  std::uint8_t device[18] = {18, 1, 0x00, 0x02, 0, 0, 0, 64,
                             static_cast<std::uint8_t>(options.vendor_id), static_cast<std::uint8_t>(options.vendor_id >> 8),
                             static_cast<std::uint8_t>(options.product_id), static_cast<std::uint8_t>(options.product_id >> 8),
                             0x00, 0x01, 1, 2, static_cast<std::uint8_t>(options.serial ? 3 : 0), 1};
  const auto configuration = build_microphone_descriptors(options.sample_rate, options.channels);
  auto built = UsbDescriptors::create(device, configuration, UsbSpeed::Full);
  if (!built) return dock_fail(DockErrorKind::InvalidArgument, fmt::format("invalid descriptor: {}", built.error()));
  auto descriptors = std::move(*built).with_string(1, options.manufacturer).with_string(2, options.product);
  if (options.serial) descriptors = std::move(descriptors).with_string(3, *options.serial);
  // The constructor is private, which rules out std::make_shared. The device keeps a reference to
  // the clock, so the clock must outlive it.
  return std::shared_ptr<MicrophoneDevice>(new MicrophoneDevice(std::move(descriptors), options, clock));
}

MicrophoneDevice::MicrophoneDevice(UsbDescriptors descriptors, const MicrophoneOptions& options, Clock& clock)
    : descriptors_(std::move(descriptors)), options_(options), clock_(clock) {
  const auto frames = static_cast<std::size_t>(
      std::chrono::duration<double>(options.buffer).count() * options.sample_rate);
  // Holds at least one frame and a whole number of frames, however short the buffer time: 200 ms
  // at 48000 Hz stereo is 9600 frames, 19200 samples.
  capacity_ = std::max<std::size_t>(1, frames) * std::max<std::uint8_t>(options.channels, 1);
  last_read_ = drain_clock_ = clock_.now();
}

void MicrophoneDevice::update_gain() {
  // Mute overrides the gain but leaves volume_ alone, so unmuting restores the old level. Volume 0
  // gives exactly 1.0, which lets iso_in() skip the scaling.
  gain_ = (mute_ || volume_ == kSilent) ? 0.0f : static_cast<float>(std::pow(10.0, volume_ / 256.0 / 20.0));
}

std::int16_t MicrophoneDevice::volume() const {
  std::lock_guard lock(mutex_);
  return volume_;
}
float MicrophoneDevice::gain() const {
  std::lock_guard lock(mutex_);
  return gain_;
}
bool MicrophoneDevice::muted() const {
  std::lock_guard lock(mutex_);
  return mute_;
}

void MicrophoneDevice::drain_microphone_clock() {
  const auto now = clock_.now();
  // Recent packets already took their samples; draining as well would remove the same time twice.
  if (streaming_ && now - last_read_ < kStreamingRecently) return;
  const auto elapsed_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - drain_clock_).count();
  if (elapsed_ns <= 0) return;
  const std::uint64_t rate = options_.sample_rate;
  const auto frames = static_cast<std::uint64_t>((static_cast<unsigned __int128>(elapsed_ns) * rate) / 1'000'000'000);
  if (frames == 0) return;
  // Advances only by the time of the whole frames dropped, so the remainder counts next time. At
  // 48000 Hz, 50000 ns is 2.4 frames: 2 are dropped, the clock moves 41666 ns and 8334 ns stay.
  drain_clock_ += std::chrono::nanoseconds(static_cast<std::int64_t>((static_cast<unsigned __int128>(frames) * 1'000'000'000) / rate));
  const std::size_t drop = static_cast<std::size_t>(std::min<std::uint64_t>(frames * options_.channels, samples_.size()));
  samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(drop));
}

std::size_t MicrophoneDevice::iso_in(std::uint8_t endpoint, std::uint64_t frame, std::span<std::uint8_t> buffer) {
  if (endpoint != kEndpoint) return 0;
  std::lock_guard lock(mutex_);
  const std::uint32_t rate = options_.sample_rate;
  const std::size_t channels = options_.channels;
  // Sound that belonged to skipped USB frames is dropped to keep the delay from growing. The test
  // also keeps the unsigned subtraction from wrapping, and a repeated or older frame number drops
  // nothing.
  if (started_ && frame > last_frame_ + 1) {
    const std::uint64_t skipped = frames_before(rate, frame) - frames_before(rate, last_frame_ + 1);
    const auto drop = static_cast<std::size_t>(std::min<std::uint64_t>(skipped * channels, samples_.size()));
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  started_ = true;
  last_frame_ = frame;
  // Time up to this packet counts as served, so if reads stop, draining resumes from here.
  last_read_ = drain_clock_ = clock_.now();
  // A small buffer gets fewer whole frames; what does not fit stays queued.
  const std::size_t frames = std::min<std::size_t>(frames_before(rate, frame + 1) - frames_before(rate, frame),
                                                   buffer.size() / (2 * channels));
  const std::size_t wanted = frames * channels;
  std::size_t missing = 0;
  for (std::size_t i = 0; i < wanted; ++i) {
    std::int16_t s = 0;
    if (!samples_.empty()) {
      s = samples_.front();
      samples_.pop_front();
      // Gain is applied on the way out, so a volume change also affects samples already queued.
      if (gain_ != 1.0f) s = static_cast<std::int16_t>(std::clamp(std::lround(s * gain_), -32768L, 32767L));
    } else {
      ++missing;
    }
    buffer[2 * i] = static_cast<std::uint8_t>(s);
    buffer[2 * i + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8);
  }
  if (missing > 0) microphone_log()->trace("microphone ran dry: {} of {} samples were silence", missing, wanted);
  return wanted * 2;
}

void MicrophoneDevice::event(const LinkEvent& event) {
  std::lock_guard lock(mutex_);
  bool streaming = false;
  if (event.kind == LinkEvent::Kind::SetInterface) {
    if (event.value != 1) return;
    streaming = event.alternate == 1;
  }
  // Runs before streaming_ changes, so the time just ended is judged by the old state.
  drain_microphone_clock();
  streaming_ = streaming;
  last_read_ = drain_clock_ = clock_.now();
  // The next packet starts a new count; its distance from the last stream's frame number is not a
  // gap.
  started_ = false;
}

ControlResult MicrophoneDevice::control(const SetupPacket& s, std::span<const std::uint8_t> out, std::span<std::uint8_t> in) {
  if ((s.request_type & 0x60) != 0x20) return ControlResult::not_handled();
  const std::uint8_t recipient = s.request_type & 0x1F;
  const std::uint8_t selector = s.value >> 8;
  const auto answer16 = [&](std::uint16_t v) {
    const std::uint8_t b[2] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
    return ControlResult::copy(b, in);
  };
  std::lock_guard lock(mutex_);
  if (recipient == 2 && (s.index & 0xFF) == kEndpoint && selector == 1) {  // sampling frequency
    const std::uint32_t rate = options_.sample_rate;
    if (s.request == kGetCur) {
      const std::uint8_t b[3] = {static_cast<std::uint8_t>(rate), static_cast<std::uint8_t>(rate >> 8),
                                 static_cast<std::uint8_t>(rate >> 16)};
      return ControlResult::copy(b, in);
    }
    // The rate is fixed: a set request is acknowledged without reading its data, and kGetCur keeps
    // returning the configured rate.
    if (s.request == kSetCur) return ControlResult::ack();
    return ControlResult::stall();
  }
  // The high index byte is the unit, the low one the interface; the low value byte is the channel.
  if (recipient != 1 || s.index != 0x0200 || (s.value & 0xFF) != 0) return ControlResult::stall();
  if (selector == 2) {  // volume
    switch (s.request) {
      case kSetCur: {
        if (out.size() < 2) return ControlResult::stall();
        const auto v = static_cast<std::int16_t>(out[0] | (out[1] << 8));
        // Out-of-range levels are clamped rather than refused, and levels between the 1 dB steps
        // of kGetRes are stored as sent.
        volume_ = v == kSilent ? kSilent : std::clamp<std::int16_t>(v, kMinVolume, 0);
        update_gain();
        return ControlResult::ack();
      }
      case kGetCur: return answer16(static_cast<std::uint16_t>(volume_));
      case kGetMin: return answer16(0xD000);
      case kGetMax: return answer16(0);
      case kGetRes: return answer16(0x0100);
      default: return ControlResult::stall();
    }
  }
  if (selector == 1) {  // mute
    if (s.request == kSetCur) {
      if (out.empty()) return ControlResult::stall();
      mute_ = out[0] != 0;
      update_gain();
      return ControlResult::ack();
    }
    if (s.request == kGetCur) {
      const std::uint8_t b[1] = {static_cast<std::uint8_t>(mute_ ? 1 : 0)};
      return ControlResult::copy(b, in);
    }
  }
  return ControlResult::stall();
}

Format MicrophoneWriter::format() const {
  const auto& o = device_->options();
  return Format{Format::Sample::I16, o.channels, o.sample_rate, static_cast<std::uint16_t>(2 * o.channels)};
}

DockResult<MicrophoneStatus> MicrophoneWriter::status() {
  if (!device_->link().attached()) {
    return dock_fail(DockErrorKind::Io, fmt::format("{} was unplugged", device_->options().product));
  }
  std::lock_guard lock(device_->mutex_);
  // Drains first, so the count leaves out samples whose time has passed.
  device_->drain_microphone_clock();
  const std::size_t channels = device_->options_.channels;
  return MicrophoneStatus{device_->samples_.size() / channels, device_->capacity_ / channels};
}

void MicrophoneWriter::write(std::size_t frames, const std::function<void(std::span<std::uint8_t>)>& source) {
  const std::size_t channels = device_->options().channels;
  buffer_.assign(frames * channels * 2, 0);
  // Runs without the lock, so a slow source does not hold up iso_in(). Bytes it leaves unwritten
  // are zero, which is silence.
  source(buffer_);
  std::lock_guard lock(device_->mutex_);
  device_->drain_microphone_clock();
  auto& q = device_->samples_;
  // Draining above comes first so that expired samples free their room. Dividing by channels keeps
  // partial frames out of the queue, which would swap left and right.
  const std::size_t room_frames = (device_->capacity_ - std::min(q.size(), device_->capacity_)) / channels;
  const std::size_t keep = std::min(frames, room_frames) * channels;
  for (std::size_t i = 0; i < keep; ++i) {
    q.push_back(static_cast<std::int16_t>(buffer_[2 * i] | (buffer_[2 * i + 1] << 8)));
  }
}

}  // namespace corvane::dock::devices
