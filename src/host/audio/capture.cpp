/*
 * Captures what the default audio output device plays, converts it to 48 kHz stereo float and
 * passes it in fixed-size, timestamped frames to the Opus encoder. One loop calls step(), which
 * opens a device if there is none, drains its waiting packets through the converter into
 * converted_, then moves them to pending_, from which whole frames are encoded. The device owns
 * the converter, so resampling state starts afresh on each reopen. The encoder and pending_ belong
 * to the loop and outlive a device, which is why step() flushes before dropping one.
 */
#include "src/host/audio/capture.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/log.h"

namespace corvane::host::audio {

namespace pa = platform::audio;

namespace {

auto capture_logger() { return log::get(kAudioLogTarget); }
auto wasapi_logger() { return log::get(kWasapiLogTarget); }

// The duration of `samples` stereo samples at 48 kHz.
Clock::duration samples_time(std::size_t samples) {
  // Multiplies before dividing so that short runs keep their length: 480 samples give 10,000,000
  // ns, and 1 sample gives 20,833 ns, with the fraction cut off.
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::nanoseconds(static_cast<std::int64_t>(samples) * 1'000'000'000 / kSampleRate));
}

// Back-dating a sample soon after the clock's origin can give a negative time; callers use this to
// reject such a start.
bool before_origin(Clock::time_point t) { return t.time_since_epoch().count() < 0; }

// The size fields must agree with each other: 2 channels of 4-byte floats make a block of 8 bytes,
// and 48,000 blocks a second make 384,000 bytes. Pass-through conversion copies packets on the
// assumption that they have exactly this layout.
pa::WaveFormat requested_format() {
  pa::WaveFormat f;
  f.tag = pa::kWaveFormatExtensible;
  f.channels = 2;
  f.samples_per_sec = kSampleRate;
  f.avg_bytes_per_sec = 384000;
  f.block_align = 8;
  f.bits_per_sample = 32;
  f.extension_size = 22;
  f.valid_bits = 32;
  f.channel_mask = pa::kSpeakerFrontLeft | pa::kSpeakerFrontRight;
  f.sub_format = std::string(pa::kSubtypeIeeeFloat);
  return f;
}

constexpr float kC = 0.70710677f;

StereoPair down_mix(std::span<const std::uint8_t> frame, std::uint16_t channels, SampleKind kind) {
  auto s = [&](unsigned n) { return read_mix_sample(frame, n, kind); };
  if (channels == 1) return {s(0), s(0)};
  if (channels == 2) return {s(0), s(1)};
  // Each divisor is the sum of the weights used, so full-scale input on every channel stays at
  // full scale. With 6 channels all at 1.0, (1 + 0.7071 + 0.7071) / 2.4142 gives 1.0. Index 3 is
  // left out of these mixes, as are channels from index 8 up.
  if (channels <= 5) {
    constexpr float d = 1.7071068f;
    return {(s(0) + kC * s(2)) / d, (s(1) + kC * s(2)) / d};
  }
  if (channels <= 7) {
    constexpr float d = 2.4142137f;
    return {(s(0) + kC * s(2) + kC * s(4)) / d, (s(1) + kC * s(2) + kC * s(5)) / d};
  }
  constexpr float d = 3.1213205f;
  return {(s(0) + kC * s(2) + kC * s(4) + kC * s(6)) / d, (s(1) + kC * s(2) + kC * s(5) + kC * s(7)) / d};
}

}  // namespace

std::string_view sample_kind_name(SampleKind kind) {
  switch (kind) {
    case SampleKind::F32: return "F32";
    case SampleKind::I16: return "I16";
    case SampleKind::I24: return "I24";
    case SampleKind::I32: return "I32";
  }
  return "?";
}

// The frame must hold the bytes of the requested channel; from_mix_format() ensures this by
// checking the block size against the channel count. Integer kinds are scaled by their negative
// full scale, so they span -1.0 up to just under 1.0.
float read_mix_sample(std::span<const std::uint8_t> frame, unsigned channel, SampleKind kind) {
  switch (kind) {
    case SampleKind::I16: {
      const std::uint8_t* p = frame.data() + std::size_t{channel} * 2;
      const auto v = static_cast<std::int16_t>(p[0] | (p[1] << 8));
      return static_cast<float>(v) * (1.0f / 32768.0f);
    }
    case SampleKind::I24: {
      const std::uint8_t* p = frame.data() + std::size_t{channel} * 3;
      std::int32_t v = p[0] | (p[1] << 8) | (p[2] << 16);
      // Extends the sign of a 24-bit value by hand: bytes 00 00 80 read as 0x800000, which becomes
      // -8,388,608 and scales to -1.0.
      if ((v & 0x800000) != 0) v -= 0x1000000;
      return static_cast<float>(v) * (1.0f / 8388608.0f);
    }
    case SampleKind::I32: {
      std::int32_t v;
      // Copied bytewise because a sample inside a byte buffer need not be aligned for a 32-bit
      // read.
      std::memcpy(&v, frame.data() + std::size_t{channel} * 4, 4);
      return static_cast<float>(v) * (1.0f / 2147483648.0f);
    }
    case SampleKind::F32: {
      float v;
      std::memcpy(&v, frame.data() + std::size_t{channel} * 4, 4);
      return v;
    }
  }
  return 0.0f;
}

MixConverter MixConverter::pass_through() { return MixConverter{}; }

Result<MixConverter> MixConverter::from_mix_format(const pa::WaveFormat& f) {
  bool is_float = false;
  // A plain tag settles integer or float by itself; an extensible format settles it through its
  // subformat, which is present only if the extension has at least 22 bytes.
  if (f.tag == pa::kWaveFormatPcm) {
    is_float = false;
  } else if (f.tag == pa::kWaveFormatIeeeFloat) {
    is_float = true;
  } else if (f.tag == pa::kWaveFormatExtensible && f.extension_size >= 22) {
    if (f.sub_format == pa::kSubtypePcm) is_float = false;
    else if (f.sub_format == pa::kSubtypeIeeeFloat) is_float = true;
    else return fail("unsupported mix format {}", f.sub_format);
  } else {
    return fail("unsupported mix format 0x{:x}", f.tag);
  }
  SampleKind kind;
  if (is_float && f.bits_per_sample == 32) kind = SampleKind::F32;
  else if (!is_float && f.bits_per_sample == 16) kind = SampleKind::I16;
  else if (!is_float && f.bits_per_sample == 24) kind = SampleKind::I24;
  else if (!is_float && f.bits_per_sample == 32) kind = SampleKind::I32;
  else return fail("unsupported sample format ({} bits, float={})", f.bits_per_sample, is_float);
  // The block may be larger than the samples need, but not smaller: 6 channels at 24 bits need 18
  // bytes. This also keeps block_align above zero, which convert() divides by.
  if (f.channels == 0 || f.samples_per_sec == 0 ||
      std::uint32_t{f.block_align} < std::uint32_t{f.bits_per_sample} * f.channels / 8)
    return fail("invalid mix format");
  MixConverter c;
  c.channels = f.channels;
  c.block_align = f.block_align;
  c.rate = f.samples_per_sec;
  c.kind = kind;
  // Input frames to advance per output frame: 44,100 Hz gives 0.91875, 96,000 Hz gives 2.0.
  c.step = static_cast<double>(c.rate) / kSampleRate;
  return c;
}

// Appends to out without clearing it, so several packets can gather in one pass. When resampling,
// position and previous carry over between calls, so packets of one stream must come in order and
// through the same converter.
void MixConverter::convert(const pa::CapturePacket& packet, std::vector<float>& out) {
  const std::size_t n = packet.frames;
  const bool silent = (packet.flags & pa::kBufferFlagsSilent) != 0;
  if (is_pass_through()) {
    // The silent flag means the packet's bytes are to be ignored, yet its frames still take up
    // time, so zeros are written in their place.
    if (silent) {
      out.resize(out.size() + 2 * n, 0.0f);
      return;
    }
    const std::size_t floats = std::min(n * 2, packet.data.size() / sizeof(float));
    const std::size_t at = out.size();
    out.resize(at + floats);
    std::memcpy(out.data() + at, packet.data.data(), floats * sizeof(float));
    return;
  }
  scratch.clear();
  if (silent) {
    // Silence goes through the resampler like other input, which keeps the position right and lets
    // the signal slide from the last real frame to zero.
    scratch.assign(n, StereoPair{0.0f, 0.0f});
  } else {
    const std::size_t frames = std::min<std::size_t>(packet.data.size() / block_align, n);
    for (std::size_t i = 0; i < frames; ++i)
      scratch.push_back(down_mix(packet.data.subspan(i * block_align, block_align), channels, kind));
  }
  if (rate == kSampleRate) {
    for (const auto& p : scratch) out.insert(out.end(), p.begin(), p.end());
    return;
  }
  const std::size_t count = scratch.size();
  if (count == 0) return;
  // x counts input frames from the start of this packet. Output lies between frame i - 1 and frame
  // i, so it runs one input frame late but never needs a frame that has not arrived; previous
  // stands in for index -1.
  double x = position;
  while (static_cast<std::size_t>(x) < count) {
    const auto i = static_cast<std::size_t>(x);
    const StereoPair a = i == 0 ? previous : scratch[i - 1];
    const StereoPair b = scratch[i];
    const auto f = static_cast<float>(x - static_cast<double>(i));
    out.push_back(a[0] + (b[0] - a[0]) * f);
    out.push_back(a[1] + (b[1] - a[1]) * f);
    x += step;
  }
  // Keeps the overshoot for the next packet. With step 0.91875, position 0 and one input frame, x
  // takes 0 and 0.91875, stops at 1.8375 and leaves 0.8375.
  position = x - static_cast<double>(count);
  previous = scratch[count - 1];
}

LoopbackDevice::~LoopbackDevice() {
  // The client is still null when opening failed part way, since it is handed over only after a
  // successful start.
  if (client) (void)client->stop();
}

Result<std::unique_ptr<LoopbackDevice>> open_loopback_device(pa::AudioSystem& system) {
  auto device = std::make_unique<LoopbackDevice>();
  auto enumerator = system.create_enumerator();
  if (!enumerator) return std::unexpected(enumerator.error().context("can't create MMDeviceEnumerator"));
  auto endpoint = (*enumerator)->default_render_endpoint();
  if (!endpoint) return std::unexpected(endpoint.error().context("no default audio output device"));
  auto id = (*endpoint)->id();
  if (!id) return std::unexpected(std::move(id.error()));
  auto client = (*endpoint)->activate();
  if (!client) return std::unexpected(std::move(client.error()));
  // First asks the system to deliver our own format. If that is refused, a newly activated client
  // is initialized with the device's mix format, and the converter does the work instead.
  if (auto r = (*client)->initialize(kCaptureStreamFlags, kCaptureBufferDuration, requested_format()); r) {
    device->converter = MixConverter::pass_through();
  } else {
    wasapi_logger()->debug("system format conversion unavailable ({:#}), using the device mix format", r.error());
    auto second = (*endpoint)->activate();
    if (!second) return std::unexpected(std::move(second.error()));
    auto mix = (*second)->get_mix_format();
    if (!mix) return std::unexpected(std::move(mix.error()));
    auto converter = MixConverter::from_mix_format(*mix);
    if (!converter) return std::unexpected(std::move(converter.error()));
    if (auto r2 = (*second)->initialize(pa::kStreamFlagsLoopback, kCaptureBufferDuration, *mix); !r2)
      return std::unexpected(r2.error().context("can't initialize audio capture"));
    device->converter = std::move(*converter);
    *client = std::move(*second);  // the first attempt's client goes now
  }
  auto capture = (*client)->get_capture_client();
  if (!capture) return std::unexpected(std::move(capture.error()));
  // Starting is the last step that can return an error, so no earlier error leaves a running
  // stream behind.
  if (auto r = (*client)->start(); !r) return std::unexpected(std::move(r.error()));
  device->id = std::move(*id);
  device->enumerator = std::move(*enumerator);
  device->client = std::move(*client);
  device->capture = std::move(*capture);
  device->converter.scratch.reserve(2048);
  return device;
}

// The other initializers read shared_ because the parameter has been moved from; shared_ must
// therefore stay declared ahead of them in the class.
CaptureLoop::CaptureLoop(std::shared_ptr<AudioShared> shared, AudioEncodeState encoder)
    : shared_(std::move(shared)),
      clock_(*shared_->env().clock),
      system_(*shared_->env().system),
      encoder_(std::move(encoder)),
      last_samples_(clock_.now()),
      last_device_check_(clock_.now()) {
  pending_.reserve(7680);
  converted_.reserve(9600);
}

std::optional<CaptureLoop> CaptureLoop::start(std::shared_ptr<AudioShared> shared) {
  auto encoder = create_audio_encoder();
  if (!encoder) {
    capture_logger()->warn("can't create the Opus encoder: {:#}", encoder.error());
    publish_audio_failure(*shared, audio_failure_detail(encoder.error().context("can't create the Opus encoder")));
    return std::nullopt;
  }
  return std::optional<CaptureLoop>(std::in_place, std::move(shared), std::move(*encoder));
}

Result<void> CaptureLoop::open() {
  auto device = open_loopback_device(system_);
  if (!device) return std::unexpected(std::move(device.error()));
  device_ = std::move(*device);
  const auto& c = device_->converter;
  wasapi_logger()->info("audio capture opened rate={} channels={} kind={}", c.rate, c.channels, sample_kind_name(c.kind));
  publish_audio_failure(*shared_, std::nullopt);
  // Gives the new device a full period before the default endpoint is looked up again.
  last_device_check_ = now();
  failures_ = 0;
  return {};
}

CaptureLoop::Next CaptureLoop::step() {
  if (!device_) {
    if (auto r = open(); !r) {
      publish_audio_failure(*shared_, audio_failure_detail(r.error()));
      ++failures_;
      // Logs failures 1, 30, 60 and so on, so a machine without an output device doesn't fill the
      // log; each failure is still published.
      if (failures_ == 1 || failures_ % 30 == 0)
        capture_logger()->warn("can't open audio capture (no audio output device?): {:#}", r.error());
      return Next::Backoff;
    }
  }
  const Pass pass = capture_pass();
  const bool samples = !converted_.empty();
  // Handled before the reopen check, because a pass that was interrupted may already have
  // converted samples.
  if (samples) {
    last_samples_ = now();
    append(pass.start, converted_.size() / kChannels);
  }
  if (pass.reopen) {
    flush();
    device_.reset();
    idle_flushed_ = true;
    return Next::Pause;
  }
  // Once flushed, an idle stream stays untouched until samples arrive again. Silent packets count
  // as samples here, so idle means that no packets come at all.
  if (!samples && idle_flushed_) return Next::Poll;
  if (now() - last_samples_ > kIdleFlushAfter) {
    flush();
    idle_flushed_ = true;
  } else {
    idle_flushed_ = false;
  }
  return Next::Poll;
}

// Drains all waiting packets into converted_ and returns when the queue is empty or a call fails.
// pass.start is the time of the first sample in converted_, or empty if no packet gave a usable
// timestamp.
CaptureLoop::Pass CaptureLoop::capture_pass() {
  Pass pass;
  converted_.clear();
  auto& dev = *device_;
  auto interrupted = [&](const Error& e) {
    capture_logger()->info("audio capture interrupted, reopening: {:#}", e);
    pass.reopen = true;
    return pass;
  };
  for (;;) {
    auto size = dev.capture->get_next_packet_size();
    if (!size) return interrupted(size.error());
    if (*size == 0) {
      // The default device is looked up only when the queue is empty and the period has passed. A
      // failed lookup is treated like a changed id and also leads to a reopen.
      if (now() - last_device_check_ > kDeviceCheckPeriod) {
        last_device_check_ = now();
        auto endpoint = dev.enumerator->default_render_endpoint();
        auto id = endpoint ? (*endpoint)->id() : Result<std::string>(std::unexpected(endpoint.error()));
        if (!id || *id != dev.id) {
          capture_logger()->info("default audio output device changed, switching capture device");
          pass.reopen = true;
        }
      }
      return pass;
    }
    auto packet = dev.capture->get_buffer();
    if (!packet) return interrupted(packet.error());
    if (!pass.start && (packet->flags & pa::kBufferFlagsTimestampError) == 0) {
      const std::int64_t frequency = std::max<std::int64_t>(system_.performance_frequency(), 1);
      const std::int64_t counter = system_.performance_counter();
      // The packet position is in 100 ns units, so the counter is converted to match; the 128-bit
      // product keeps a large counter from overflowing.
      const auto now_100ns = static_cast<std::int64_t>(static_cast<__int128>(counter) * 10'000'000 / frequency);
      const std::int64_t delay = std::max<std::int64_t>(now_100ns - static_cast<std::int64_t>(packet->qpc_position), 0);
      if (delay <= std::chrono::duration_cast<std::chrono::nanoseconds>(kMaxPacketAge).count() / 100) {
        // Back-dates the clock by the packet's age, then by the samples converted earlier in this
        // pass. A delay of 100,000 units is 10 ms; with 480 samples already converted, the start
        // lies 20 ms before now.
        const auto start = now() - std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(delay * 100)) -
                           samples_time(converted_.size() / kChannels);
        if (!before_origin(start)) pass.start = start;
      }
    }
    const std::uint32_t frames = packet->frames;
    // Conversion must come before the release, since the packet's data belongs to the capture
    // buffer and may be overwritten afterwards.
    dev.converter.convert(*packet, converted_);
    if (auto r = dev.capture->release_buffer(frames); !r) return interrupted(r.error());
  }
}

void CaptureLoop::append(std::optional<Clock::time_point> pass_start, std::size_t samples) {
  const std::size_t pending = pending_.size() / kChannels;
  // pending_start_ is the time of the first sample in pending_. The pass time belongs to the first
  // new sample, so it is moved back by what is queued: 240 pending samples move it by 5 ms.
  // Without a pass time the running value carries on, or is counted back from now if there is
  // none.
  if (pass_start) {
    const auto start = *pass_start - samples_time(pending);
    pending_start_ = before_origin(start) ? *pass_start : start;
  } else if (!pending_start_) {
    const auto start = now() - samples_time(pending + samples);
    pending_start_ = before_origin(start) ? now() : start;
  }
  pending_.insert(pending_.end(), converted_.begin(), converted_.end());
  std::size_t consumed = 0;
  while (pending_.size() - consumed * kChannels >= kFrameFloats) {
    std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(consumed * kChannels), kFrameFloats,
                encoder_.frame.begin());
    const auto at = *pending_start_ + samples_time(consumed);
    // Advanced before encoding, so a frame that fails is dropped rather than tried again.
    consumed += kFrameSamples;
    if (auto r = encode_audio_frame(encoder_, at, *shared_); !r) {
      warn_encoding(r.error());
      break;
    }
  }
  // Removes all consumed frames at once and moves the start time by the same amount, so that the
  // two keep matching.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(consumed * kChannels));
  *pending_start_ += samples_time(consumed);
}

void CaptureLoop::flush() {
  Clock::time_point t = pending_start_.value_or(now());
  pending_start_.reset();
  if (!pending_.empty()) {
    // Zeroes the frame first so that no samples from the previous frame remain behind the copied
    // ones.
    encoder_.frame.fill(0.0f);
    std::copy(pending_.begin(), pending_.end(), encoder_.frame.begin());
    pending_.clear();
    if (auto r = encode_audio_frame(encoder_, t, *shared_); !r) return warn_encoding(r.error());
    t += samples_time(kFrameSamples);
  }
  // While the encoder is marked as sending, one more frame of pure silence follows, stamped
  // directly after the padded frame if there was one.
  if (encoder_.sending) {
    encoder_.frame.fill(0.0f);
    if (auto r = encode_audio_frame(encoder_, t, *shared_); !r) return warn_encoding(r.error());
  }
  encoder_.sending = false;
  encoder_.silent_frames = 0;
}

void CaptureLoop::warn_encoding(const Error& e) { capture_logger()->warn("Opus encoding failed: {:#}", e); }

// Releases the device, whose destructor stops the client; samples still pending are not encoded.
void CaptureLoop::finish() { device_.reset(); }

// Runs until stopping() is set, or returns at once if no encoder can be created. The guard is
// declared before the loop object and so destroyed after it: running_ turns false on every return
// path, and only once the loop is gone.
void run_audio_capture(std::shared_ptr<AudioShared> shared) {
  // Marks the thread's end for whoever watches the capture (tests).
  struct Running {
    AudioShared& s;
    ~Running() { s.running_ = false; }
  } running{*shared};
  // The thread would run above normal priority; on this platform our
  // threads keep the default, as raising it needs a privilege (a failure
  // to raise it is ignored anyway).
  auto loop = CaptureLoop::start(shared);
  if (!loop) return;
  Clock& clock = *shared->env().clock;
  capture_logger()->info("audio capture started");
  while (!shared->stopping()) {
    switch (loop->step()) {
      case CaptureLoop::Next::Poll: clock.wait_for(kPollPeriod, {}); break;
      case CaptureLoop::Next::Pause: clock.wait_for(kReopenPause, {}); break;
      case CaptureLoop::Next::Backoff:
        // The long wait is split into short steps so that a stop request is noticed between them.
        for (int i = 0; i < kBackoffSteps && !shared->stopping(); ++i) clock.wait_for(kBackoffStep, {});
        break;
    }
  }
  capture_logger()->info("audio capture stopped");
  loop->finish();
}

}  // namespace corvane::host::audio
