/*
 * Attaches sessions to one shared capture and turns its frames into length-prefixed Opus packets
 * for their queues. A session enters through subscribe and holds a handle whose destructor leaves
 * again; in between, the frame encoder applies the silence gate, encodes once and hands the result
 * to the fan-out, which walks the subscriber list. Joining and leaving take both locks but the
 * fan-out just the list's, so the list can't change in the middle of a packet.
 */
#include "src/host/audio/audio.h"

#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "base/log.h"
#include "base/thread.h"
#include "platform/loopback_capture.h"
#include "src/host/media_clock.h"

namespace corvane::host::audio {

namespace {

auto fan_out_logger() { return log::get(kAudioLogTarget); }

Error opus_error(std::string_view call, int code) { return Error(fmt::format("{}: {}", call, opus_strerror(code))); }

// Least significant byte first whatever the machine's own order: 0x01020304 becomes 04 03 02 01.
void put_u32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u64(std::uint8_t* at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// [u32 length][24-byte media header][Opus packet].
link::host::MediaPacket build_packet(std::span<const std::uint8_t> opus, bool start, std::uint32_t seq,
                                     std::uint64_t capture_us) {
  // The zero fill matters: header bytes that aren't assigned below go out as 0. 100 bytes of Opus
  // make a 128-byte packet whose length prefix says 124, as the prefix doesn't count itself.
  link::host::MediaPacket p(4 + kMediaHeaderBytes + opus.size(), 0);
  put_u32(p.data(), static_cast<std::uint32_t>(kMediaHeaderBytes + opus.size()));
  std::uint8_t* h = p.data() + 4;
  h[0] = 3;  // audio
  h[1] = start ? 1 : 0;
  h[2] = 0;  // Opus
  h[3] = static_cast<std::uint8_t>(kMediaHeaderBytes);
  put_u32(h + 4, seq);
  // width, height, stream and the reserved bytes stay 0
  put_u64(h + 16, capture_us);
  // memcpy needs valid pointers even for a length of 0, and an empty span may hold null.
  if (!opus.empty()) std::memcpy(h + kMediaHeaderBytes, opus.data(), opus.size());
  return p;
}

}  // namespace

std::vector<std::uint64_t> AudioShared::subscriber_ids() const {
  std::lock_guard lock(subscribers_mutex_);
  std::vector<std::uint64_t> ids;
  for (const auto& s : subscribers_) ids.push_back(s.sub);
  return ids;
}

void publish_audio_failure(AudioShared& shared, std::optional<std::string> detail) {
  // An empty outer optional leaves the watch as it is; a filled outer one around an empty inner
  // one stores "none". That keeps "no change" apart from "the failure is over".
  shared.failure().update([&](const std::optional<std::string>& current) -> std::optional<std::optional<std::string>> {
    if (current == detail) return std::nullopt;
    return std::optional<std::optional<std::string>>(std::move(detail));
  });
}

std::string audio_failure_detail(const Error& error) {
  std::string text;
  // Goes from the outermost message to the root cause. An HRESULT on a link that still has a cause
  // is passed over in favour of that link's message.
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    if (!text.empty()) text += ": ";
    // The HRESULT is the code of the chain's last link (a failed call).
    if (auto hr = platform::audio::hresult_of(*e); hr && e->cause() == nullptr) {
      text += fmt::format("0x{:08X}", *hr);
    } else {
      text += e->message();
    }
  }
  return text;
}

// Also the way back for a subscribe that fails after its entry was listed. The registry is held by
// reference, so it has to outlive its handles.
SessionAudio::~SessionAudio() { registry_.unsubscribe(*shared_, sub_); }

AudioRegistry::AudioRegistry(CaptureEnv env) : env_(std::move(env)) {}

std::shared_ptr<AudioShared> AudioRegistry::current() const {
  std::lock_guard lock(mutex_);
  return current_.lock();
}

Result<std::unique_ptr<SessionAudio>> AudioRegistry::subscribe(
    std::shared_ptr<link::host::MediaPacketChannel> queue,
    const std::function<Result<void>(proto::Notice)>& send_notice) {
  std::shared_ptr<AudioShared> shared;
  std::uint64_t sub = 0;
  {
    std::lock_guard lock(mutex_);
    // An id is used up even by an attempt that fails, so a returning session can't be mistaken for
    // its old entry.
    sub = next_sub_.fetch_add(1);
    shared = current_.lock();
    // A live pointer isn't enough: other owners can keep a capture in memory after its stop flag
    // is set.
    if (shared && !shared->stopping()) {
      std::lock_guard subs(shared->subscribers_mutex_);
      shared->subscribers_.push_back(AudioSubscriber{std::move(queue), sub, true});
    } else {
      shared = std::make_shared<AudioShared>(env_);
      shared->subscribers_.push_back(AudioSubscriber{std::move(queue), sub, true});
      current_ = shared;
      // Set before the thread starts; set afterwards, it could overwrite the thread's own clearing
      // at its end.
      shared->running_ = true;
      try {
        env_.start_thread("corvane-audio", [shared] { run_audio_capture(shared); });
      } catch (const std::system_error& e) {
        // Nobody can use this capture: it goes, and the session is told.
        shared->running_ = false;
        shared->stop_ = true;
        current_.reset();
        return fail("can't start the audio thread: {}", e.what());
      }
    }
  }
  // Made with the registry's mutex released: on a refused notice the handle's destructor calls
  // unsubscribe, which locks that mutex itself.
  auto subscription = std::make_unique<SessionAudio>(*this, shared, sub);
  // Value and version come from one snapshot, so a change after it shows up as a version other
  // than `seen_`.
  const auto failure = shared->failure().snapshot();
  subscription->seen_ = failure.version;
  if (const auto& detail = *failure.value; detail) {
    if (auto r = send_notice(proto::Notice{proto::notice::AudioFailed{*detail}}); !r) {
      return std::unexpected(std::move(r.error()));  // the subscription goes with its handle
    }
  }
  return subscription;
}

void AudioRegistry::unsubscribe(AudioShared& shared, std::uint64_t sub) {
  std::lock_guard lock(mutex_);
  std::lock_guard subs(shared.subscribers_mutex_);
  auto& list = shared.subscribers_;
  const bool listed = std::any_of(list.begin(), list.end(), [&](const AudioSubscriber& s) { return s.sub == sub; });
  // An unknown id is ignored while others still listen; on an empty list the stop below is simply
  // repeated.
  if (!listed && !list.empty()) return;
  std::erase_if(list, [&](const AudioSubscriber& s) { return s.sub == sub; });
  if (list.empty()) {
    shared.stop_.store(true, std::memory_order_release);
    // A later capture may have taken the registry's slot, and that one has to stay.
    if (current_.lock().get() == &shared) current_.reset();
  }
}

AudioRegistry& audio_registry() {
  static AudioRegistry registry(CaptureEnv{
      .system = &platform::audio::audio_system(),
      .clock = &Clock::system(),
      .epoch = media_clock_epoch(),
      .start_thread = [](std::string name, std::function<void()> body) {
        start_detached_thread(std::move(name), std::move(body));
      },
  });
  return registry;
}

void AudioEncodeState::EncoderDeleter::operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }

Result<AudioEncodeState> create_audio_encoder() {
  int error = OPUS_OK;
  AudioEncodeState state;
  state.encoder.reset(opus_encoder_create(kSampleRate, kChannels, OPUS_APPLICATION_AUDIO, &error));
  if (error != OPUS_OK || !state.encoder) return std::unexpected(opus_error("opus_encoder_create", error));
  if (int r = opus_encoder_ctl(state.encoder.get(), OPUS_SET_BITRATE(kOpusBitrate)); r != OPUS_OK)
    return std::unexpected(opus_error("opus_encoder_ctl(OPUS_SET_BITRATE)", r));
  if (int r = opus_encoder_ctl(state.encoder.get(), OPUS_SET_COMPLEXITY(kOpusComplexity)); r != OPUS_OK)
    return std::unexpected(opus_error("opus_encoder_ctl(OPUS_SET_COMPLEXITY)", r));
  opus_int32 lookahead = 0;
  if (int r = opus_encoder_ctl(state.encoder.get(), OPUS_GET_LOOKAHEAD(&lookahead)); r != OPUS_OK)
    return std::unexpected(opus_error("opus_encoder_ctl(OPUS_GET_LOOKAHEAD)", r));
  lookahead = std::max<opus_int32>(lookahead, 0);
  // Multiplied in 64 bits because the product outgrows 32: 312 samples give 6,500,000 ns, or 6.5
  // ms.
  state.lookahead = std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(
      static_cast<std::int64_t>(lookahead) * 1'000'000'000 / kSampleRate));
  return state;
}

Result<void> encode_audio_frame(AudioEncodeState& state, Clock::time_point capture, AudioShared& shared) {
  // One sample above the limit makes the whole frame sound, and so does a NaN, for which the
  // comparison is false.
  const bool silent = std::all_of(state.frame.begin(), state.frame.end(),
                                  [](float v) { return std::fabs(v) <= kSilenceLevel; });
  bool start = false;
  if (!silent) {
    state.silent_frames = 0;
    start = !state.sending;
    state.sending = true;
  } else {
    if (state.silent_frames != UINT32_MAX) ++state.silent_frames;
    if (!state.sending) return {};
    // The count includes this frame: the 15th silent one after sound is still encoded, the 16th
    // closes the gate.
    if (state.silent_frames > kSilentFramesSent) {
      state.sending = false;
      return {};
    }
  }
  // Opus counts samples per channel, here 1920 / 2 = 960. The array's size caps the output at 939
  // bytes.
  const opus_int32 n = opus_encode_float(state.encoder.get(), state.frame.data(),
                                         static_cast<int>(kFrameFloats / kChannels), state.packet.data(),
                                         static_cast<opus_int32>(state.packet.size()));
  if (n < 0) return std::unexpected(opus_error("opus_encode_float", n));
  // The packet sounds from the frame's time plus the encoder's delay.
  Clock::time_point at = capture - state.lookahead;
  // A frame taken 2 ms after the clock's zero with a look-ahead of 6.5 ms would land before zero,
  // so it keeps its own time.
  if (at.time_since_epoch().count() < 0) at = capture;
  fan_out_audio_packet(state, shared, std::span(state.packet.data(), static_cast<std::size_t>(n)), start, at);
  return {};
}

void fan_out_audio_packet(AudioEncodeState& state, AudioShared& shared, std::span<const std::uint8_t> opus,
                          bool start, Clock::time_point capture) {
  const std::uint32_t seq = ++state.seq;
  const auto since = capture - shared.env().epoch;
  const std::uint64_t capture_us =
      since.count() < 0 ? 0
                        : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
  // Per packet, for tracing the sound's delay: how long after its first
  // sample was played the packet leaves.
  if (const auto logger = fan_out_logger(); logger->should_log(spdlog::level::trace)) {
    const auto age = std::chrono::duration_cast<std::chrono::microseconds>(shared.env().clock->now() - capture);
    logger->trace("audio packet seq={} capture_us={} age_us={} start={}", seq, capture_us, age.count(), start);
  }
  // At most two versions are built per packet, each on first need, however many sessions listen.
  std::optional<link::host::MediaPacket> starting, continuing;
  // Unsubscribing takes this lock too, so once it has returned, that subscriber is offered nothing
  // more.
  std::lock_guard lock(shared.subscribers_mutex_);
  for (auto& s : shared.subscribers_) {
    const bool flag = start || s.start;
    s.start = false;
    auto& built = flag ? starting : continuing;
    if (!built) built = build_packet(opus, flag, seq, capture_us);
    if (!s.queue) continue;
    switch (s.queue->try_send(*built)) {
      case link::host::MediaPacketChannel::TrySend::full:
        fan_out_logger()->debug("audio queue full, dropping a packet sub={}", s.sub);
        break;
      default: break;  // queued, or a closed queue: dropped without a word
    }
  }
}

}  // namespace corvane::host::audio
