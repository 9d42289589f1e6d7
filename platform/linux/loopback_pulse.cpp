// Loopback capture from the monitor source of PulseAudio's default sink.
//
// One threaded main loop and context per enumerator (the capture opens a new
// one on each attempt, as it creates a new device enumerator); every call
// takes the main loop's lock and waits for its operation on the loop's
// condition. The client never starts a server of its own (no autospawn).
// A record stream plays the part of the loopback client: its fragments are
// the packets, a hole in the stream is a silent packet, and the stream's
// latency dates a packet's first frame on the monotonic clock, which is the
// performance counter here (100-ns units).
#include <pulse/pulseaudio.h>

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "platform/dpapi.h"
#include "platform/loopback_capture.h"
#include "platform/session_user_files.h"

namespace corvane::platform::audio {
namespace {

constexpr std::int64_t kCounterFrequency = 10'000'000;
// The fragments the server sends, which with PA_STREAM_ADJUST_LATENCY is
// also the latency it asks of the monitor: at most one 5 ms polling pass
// between a sample's arrival and its capture.
constexpr pa_usec_t kFragmentUsec = 5'000;

std::int64_t monotonic_100ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * kCounterFrequency + ts.tv_nsec / 100;
}

// The main loop and the context, shared by everything an enumerator made.
class Pulse {
 public:
  Pulse() : loop_(pa_threaded_mainloop_new()) {}
  ~Pulse() {
    if (loop_ == nullptr) return;
    if (started_) pa_threaded_mainloop_lock(loop_);
    if (context_ != nullptr) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (started_) {
      pa_threaded_mainloop_unlock(loop_);
      pa_threaded_mainloop_stop(loop_);
    }
    pa_threaded_mainloop_free(loop_);
  }
  Pulse(const Pulse&) = delete;
  Pulse& operator=(const Pulse&) = delete;

  // Connects to the user's server and waits until the context is ready.
  Result<void> connect() {
    if (loop_ == nullptr) return std::unexpected(call_error("CoCreateInstance", kEOutOfMemory, "pa_threaded_mainloop_new"));
    if (pa_threaded_mainloop_start(loop_) < 0)
      return std::unexpected(call_error("CoCreateInstance", kEFail, "can't start the PulseAudio main loop"));
    started_ = true;
    Lock lock(loop_);
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Corvane");
    if (context_ == nullptr) return std::unexpected(call_error("CoCreateInstance", kEOutOfMemory, "pa_context_new"));
    pa_context_set_state_callback(context_, &Pulse::signal_context, loop_);
    // An agent serving a session's desktop connects to that session's own
    // server, checked, and to no other.
    if (auto files = platform::session_user_files()) {
      auto server = files->sound_server();
      if (!server) return std::unexpected(hresult_error(kAudclntEServiceNotRunning).context(server.error().chain()));
      session_server_ = std::move(*server);
    }
    const char* server = session_server_ ? session_server_->address.c_str() : nullptr;
    if (pa_context_connect(context_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return std::unexpected(context_error("CoCreateInstance"));
    for (;;) {
      const auto state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) return {};
      if (!PA_CONTEXT_IS_GOOD(state)) return std::unexpected(context_error("CoCreateInstance"));
      pa_threaded_mainloop_wait(loop_);
    }
  }

  struct Lock {
    explicit Lock(pa_threaded_mainloop* l) : loop(l) { pa_threaded_mainloop_lock(loop); }
    ~Lock() { pa_threaded_mainloop_unlock(loop); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    pa_threaded_mainloop* loop;
  };

  pa_threaded_mainloop* loop() { return loop_; }
  pa_context* context() { return context_; }

  // Waits for `op` to finish (the context failing cancels it); under the lock.
  void wait(pa_operation* op) {
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    pa_operation_unref(op);
  }

  Error context_error(std::string_view call) {
    const int code = context_ != nullptr ? pa_context_errno(context_) : PA_ERR_UNKNOWN;
    if (code == PA_ERR_CONNECTIONREFUSED || code == PA_ERR_INVALIDSERVER) {
      // What a person reads over the picture: where the sound server was
      // looked for, which is what they can act on.
      return hresult_error(kAudclntEServiceNotRunning)
          .context(fmt::format("no PulseAudio server at {} ({})", server_address(), pa_strerror(code)));
    }
    return call_error(call, kEFail, fmt::format("PulseAudio: {}", pa_strerror(code)));
  }

  // The server the client library tries: the session's, PULSE_SERVER, or
  // the user's own socket in the runtime folder.
  std::string server_address() const {
    if (session_server_) return "unix:" + session_server_->path.string();
    if (const char* server = std::getenv("PULSE_SERVER"); server != nullptr && *server != '\0') return server;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return fmt::format("unix:{}/pulse/native",
                       runtime != nullptr && *runtime != '\0' ? std::string(runtime) : fmt::format("/run/user/{}", ::getuid()));
  }

  // The default sink's name; none when the server has none.
  Result<std::optional<std::string>> default_sink(std::string_view call) {
    Lock lock(loop_);
    struct Out {
      pa_threaded_mainloop* loop;
      std::optional<std::string> name;
    } out{loop_, std::nullopt};
    pa_operation* op = pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* user) {
          auto* o = static_cast<Out*>(user);
          if (info != nullptr && info->default_sink_name != nullptr && *info->default_sink_name != '\0')
            o->name = info->default_sink_name;
          pa_threaded_mainloop_signal(o->loop, 0);
        },
        &out);
    if (op == nullptr) return std::unexpected(context_error(call));
    wait(op);
    if (pa_context_get_state(context_) != PA_CONTEXT_READY) return std::unexpected(context_error(call));
    return out.name;
  }

  // The sink's sample format; none when it is gone.
  Result<std::optional<pa_sample_spec>> sink_spec(const std::string& sink, std::string_view call) {
    Lock lock(loop_);
    struct Out {
      pa_threaded_mainloop* loop;
      std::optional<pa_sample_spec> format;
    } out{loop_, std::nullopt};
    pa_operation* op = pa_context_get_sink_info_by_name(
        context_, sink.c_str(),
        [](pa_context*, const pa_sink_info* info, int, void* user) {
          auto* o = static_cast<Out*>(user);
          if (info != nullptr) o->format = info->sample_spec;
          pa_threaded_mainloop_signal(o->loop, 0);
        },
        &out);
    if (op == nullptr) return std::unexpected(context_error(call));
    wait(op);
    if (pa_context_get_state(context_) != PA_CONTEXT_READY) return std::unexpected(context_error(call));
    return out.format;
  }

 private:
  static void signal_context(pa_context*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
  }

  pa_threaded_mainloop* loop_;
  pa_context* context_ = nullptr;
  bool started_ = false;
  std::optional<platform::SessionSoundServer> session_server_;
};

std::uint32_t wave_channel_mask(std::uint16_t channels) {
  switch (channels) {
    case 1: return 0x4;
    case 2: return 0x3;
    case 4: return 0x33;
    case 6: return 0x3F;
    case 8: return 0x63F;
    default: return 0;
  }
}

// The format a sink mixes in, as the shared-mode engine would offer it:
// 32-bit float at the sink's rate and channel count.
WaveFormat mix_of(const pa_sample_spec& sink) {
  WaveFormat f;
  f.tag = kWaveFormatExtensible;
  f.channels = sink.channels;
  f.samples_per_sec = sink.rate;
  f.bits_per_sample = 32;
  f.block_align = static_cast<std::uint16_t>(sink.channels * 4);
  f.avg_bytes_per_sec = sink.rate * f.block_align;
  f.extension_size = 22;
  f.valid_bits = 32;
  f.channel_mask = wave_channel_mask(sink.channels);
  f.sub_format = std::string(kSubtypeIeeeFloat);
  return f;
}

// The PulseAudio sample format of a wave format; none for one it lacks.
std::optional<pa_sample_format_t> sample_format_of(const WaveFormat& f) {
  bool is_float = f.tag == kWaveFormatIeeeFloat;
  if (f.tag == kWaveFormatExtensible) {
    if (f.extension_size < 22) return std::nullopt;
    if (f.sub_format == kSubtypeIeeeFloat) is_float = true;
    else if (f.sub_format != kSubtypePcm) return std::nullopt;
  } else if (f.tag != kWaveFormatPcm && f.tag != kWaveFormatIeeeFloat) {
    return std::nullopt;
  }
  if (f.channels == 0 || f.channels > PA_CHANNELS_MAX || f.samples_per_sec == 0) return std::nullopt;
  if (f.block_align != f.channels * f.bits_per_sample / 8) return std::nullopt;
  if (is_float) return f.bits_per_sample == 32 ? std::optional(PA_SAMPLE_FLOAT32LE) : std::nullopt;
  switch (f.bits_per_sample) {
    case 16: return PA_SAMPLE_S16LE;
    case 24: return PA_SAMPLE_S24LE;
    case 32: return PA_SAMPLE_S32LE;
    default: return std::nullopt;
  }
}

// A record stream on the sink's monitor.
class PulseStream {
 public:
  PulseStream(std::shared_ptr<Pulse> pulse, pa_stream* stream, std::size_t frame_bytes)
      : pulse_(std::move(pulse)), stream_(stream), frame_bytes_(frame_bytes) {}
  ~PulseStream() {
    Pulse::Lock lock(pulse_->loop());
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    if (peeked_) pa_stream_drop(stream_);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }
  PulseStream(const PulseStream&) = delete;
  PulseStream& operator=(const PulseStream&) = delete;

  Result<void> cork(bool corked, std::string_view call) {
    Pulse::Lock lock(pulse_->loop());
    if (auto r = alive(call); !r) return r;
    pa_operation* op = pa_stream_cork(
        stream_, corked ? 1 : 0,
        [](pa_stream*, int, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
        pulse_->loop());
    if (op == nullptr) return std::unexpected(pulse_->context_error(call));
    pulse_->wait(op);
    return alive(call);
  }

  Result<std::uint32_t> next_packet_size() {
    Pulse::Lock lock(pulse_->loop());
    if (auto r = alive("GetNextPacketSize"); !r) return std::unexpected(r.error());
    if (auto r = peek("GetNextPacketSize"); !r) return std::unexpected(r.error());
    return frames();
  }

  Result<CapturePacket> get_buffer() {
    Pulse::Lock lock(pulse_->loop());
    if (auto r = alive("GetBuffer"); !r) return std::unexpected(r.error());
    if (auto r = peek("GetBuffer"); !r) return std::unexpected(r.error());
    if (frames() == 0) return std::unexpected(call_error("GetBuffer", kEFail, "no packet is ready"));
    CapturePacket p;
    p.frames = frames();
    if (data_ != nullptr) {
      p.data = std::span(static_cast<const std::uint8_t*>(data_), std::size_t{p.frames} * frame_bytes_);
    } else {
      p.flags |= kBufferFlagsSilent;  // a hole in the stream
    }
    // The latency of a record stream is the age of the oldest sample it
    // holds, the one we are about to hand out.
    pa_usec_t latency = 0;
    int negative = 0;
    if (pa_stream_get_latency(stream_, &latency, &negative) < 0) {
      p.flags |= kBufferFlagsTimestampError;
    } else {
      const std::int64_t age = negative != 0 ? 0 : static_cast<std::int64_t>(latency) * 10;
      p.qpc_position = static_cast<std::uint64_t>(std::max<std::int64_t>(monotonic_100ns() - age, 0));
    }
    return p;
  }

  Result<void> release(std::uint32_t count) {
    Pulse::Lock lock(pulse_->loop());
    if (!peeked_ || count != frames()) return std::unexpected(call_error("ReleaseBuffer", 0x88890005, "no such buffer"));
    pa_stream_drop(stream_);
    peeked_ = false;
    data_ = nullptr;
    bytes_ = 0;
    return alive("ReleaseBuffer");
  }

 private:
  Result<void> alive(std::string_view call) {
    const auto state = pa_stream_get_state(stream_);
    if (state == PA_STREAM_READY) return {};
    return std::unexpected(call_error(call, kAudclntEDeviceInvalidated,
                                      fmt::format("the PulseAudio stream ended: {}",
                                                  pa_strerror(pa_context_errno(pulse_->context())))));
  }
  // Takes the next fragment when none is held; under the lock.
  Result<void> peek(std::string_view call) {
    if (peeked_) return {};
    if (pa_stream_readable_size(stream_) == 0) return {};
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream_, &data, &bytes) < 0) return std::unexpected(pulse_->context_error(call));
    if (bytes == 0) return {};  // nothing after all (no drop for an empty peek)
    peeked_ = true;
    data_ = data;
    bytes_ = bytes;
    return {};
  }
  std::uint32_t frames() const { return peeked_ ? static_cast<std::uint32_t>(bytes_ / frame_bytes_) : 0; }

  std::shared_ptr<Pulse> pulse_;
  pa_stream* stream_;
  std::size_t frame_bytes_;
  bool peeked_ = false;
  const void* data_ = nullptr;
  std::size_t bytes_ = 0;
};

class PulseCaptureClient final : public CaptureClient {
 public:
  explicit PulseCaptureClient(std::shared_ptr<PulseStream> stream) : stream_(std::move(stream)) {}
  Result<std::uint32_t> get_next_packet_size() override { return stream_->next_packet_size(); }
  Result<CapturePacket> get_buffer() override { return stream_->get_buffer(); }
  Result<void> release_buffer(std::uint32_t frames) override { return stream_->release(frames); }

 private:
  std::shared_ptr<PulseStream> stream_;
};

class PulseClient final : public AudioClient {
 public:
  PulseClient(std::shared_ptr<Pulse> pulse, std::string sink) : pulse_(std::move(pulse)), sink_(std::move(sink)) {}

  Result<void> initialize(std::uint32_t flags, std::int64_t duration, const WaveFormat& format) override {
    if (stream_ || duration <= 0 || (flags & kStreamFlagsLoopback) == 0)
      return std::unexpected(call_error("Initialize", 0x80070057, "invalid arguments"));
    const auto sample = sample_format_of(format);
    if (!sample) return std::unexpected(call_error("Initialize", kAudclntEUnsupportedFormat, "a format PulseAudio lacks"));
    // Without the conversion flag only the mix format itself is accepted, as
    // the shared-mode engine does.
    if ((flags & kStreamFlagsAutoConvertPcm) == 0) {
      auto mix = get_mix_format();
      if (!mix) return std::unexpected(mix.error());
      if (*mix != format) return std::unexpected(call_error("Initialize", kAudclntEUnsupportedFormat));
    }
    pa_sample_spec sample_format{*sample, format.samples_per_sec, static_cast<std::uint8_t>(format.channels)};
    pa_channel_map map;
    // Channels in the order a wave format gives them.
    if (pa_channel_map_init_extend(&map, sample_format.channels, PA_CHANNEL_MAP_WAVEEX) == nullptr)
      return std::unexpected(call_error("Initialize", kAudclntEUnsupportedFormat, "no channel map"));

    Pulse::Lock lock(pulse_->loop());
    pa_stream* s = pa_stream_new(pulse_->context(), "Corvane sound", &sample_format, &map);
    if (s == nullptr) return std::unexpected(pulse_->context_error("Initialize"));
    const auto bytes_per_sec = pa_bytes_per_second(&sample_format);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(bytes_per_sec * static_cast<std::uint64_t>(duration) / 10'000'000);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &sample_format));
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    pa_stream_set_state_callback(
        s, [](pa_stream*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
        pulse_->loop());
    const std::string monitor = sink_ + ".monitor";
    const auto stream_flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                                             PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_START_CORKED |
                                                             PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(s, monitor.c_str(), &attr, stream_flags) < 0) {
      auto e = pulse_->context_error("Initialize");
      pa_stream_unref(s);
      return std::unexpected(std::move(e));
    }
    for (;;) {
      const auto state = pa_stream_get_state(s);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) {
        auto e = call_error("Initialize", kAudclntEDeviceInvalidated,
                            fmt::format("can't record {}: {}", monitor, pa_strerror(pa_context_errno(pulse_->context()))));
        pa_stream_set_state_callback(s, nullptr, nullptr);
        pa_stream_disconnect(s);
        pa_stream_unref(s);
        return std::unexpected(std::move(e));
      }
      pa_threaded_mainloop_wait(pulse_->loop());
    }
    if (const pa_buffer_attr* got = pa_stream_get_buffer_attr(s); got != nullptr) {
      log::get("corvane_platform::loopback")
          ->debug("recording {}: fragments of {} us, at most {} us held", monitor, pa_bytes_to_usec(got->fragsize, &sample_format),
                  pa_bytes_to_usec(got->maxlength, &sample_format));
    }
    stream_ = std::make_shared<PulseStream>(pulse_, s, pa_frame_size(&sample_format));
    return {};
  }

  Result<WaveFormat> get_mix_format() override {
    auto spec = pulse_->sink_spec(sink_, "GetMixFormat");
    if (!spec) return std::unexpected(spec.error());
    if (!*spec) return std::unexpected(call_error("GetMixFormat", kAudclntEDeviceInvalidated, "the sink is gone"));
    return mix_of(**spec);
  }

  Result<std::unique_ptr<CaptureClient>> get_capture_client() override {
    if (!stream_) return std::unexpected(call_error("GetService", 0x88890001, "not initialized"));
    return std::make_unique<PulseCaptureClient>(stream_);
  }

  Result<void> start() override {
    if (!stream_) return std::unexpected(call_error("Start", 0x88890001, "not initialized"));
    return stream_->cork(false, "Start");
  }
  Result<void> stop() override {
    if (!stream_) return std::unexpected(call_error("Stop", 0x88890001, "not initialized"));
    return stream_->cork(true, "Stop");
  }

 private:
  std::shared_ptr<Pulse> pulse_;
  std::string sink_;
  std::shared_ptr<PulseStream> stream_;
};

class PulseEndpoint final : public Endpoint {
 public:
  PulseEndpoint(std::shared_ptr<Pulse> pulse, std::string sink) : pulse_(std::move(pulse)), sink_(std::move(sink)) {}
  Result<std::string> id() override { return sink_; }
  Result<std::unique_ptr<AudioClient>> activate() override { return std::make_unique<PulseClient>(pulse_, sink_); }

 private:
  std::shared_ptr<Pulse> pulse_;
  std::string sink_;
};

class PulseEnumerator final : public DeviceEnumerator {
 public:
  explicit PulseEnumerator(std::shared_ptr<Pulse> pulse) : pulse_(std::move(pulse)) {}
  Result<std::unique_ptr<Endpoint>> default_render_endpoint() override {
    auto sink = pulse_->default_sink("GetDefaultAudioEndpoint");
    if (!sink) return std::unexpected(sink.error());
    if (!*sink) return std::unexpected(call_error("GetDefaultAudioEndpoint", kENotFound, "PulseAudio has no default sink"));
    return std::make_unique<PulseEndpoint>(pulse_, std::move(**sink));
  }

 private:
  std::shared_ptr<Pulse> pulse_;
};

class PulseAudioSystem final : public AudioSystem {
 public:
  Result<std::unique_ptr<DeviceEnumerator>> create_enumerator() override {
    auto pulse = std::make_shared<Pulse>();
    if (auto r = pulse->connect(); !r) return std::unexpected(r.error());
    return std::make_unique<PulseEnumerator>(std::move(pulse));
  }
  std::int64_t performance_frequency() override { return kCounterFrequency; }
  std::int64_t performance_counter() override { return monotonic_100ns(); }
};

}  // namespace

std::unique_ptr<AudioSystem> make_pulse_audio_system() { return std::make_unique<PulseAudioSystem>(); }

}  // namespace corvane::platform::audio
