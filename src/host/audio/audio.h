// The host's system sound for its sessions: one process-wide capture
// (capture.h) whose thread "corvane-audio" encodes every 20 ms frame once
// with Opus, gates long silences, and offers each packet, behind an audio
// media header, to the audio queue of every subscribed session without ever
// blocking. The first subscriber starts the capture thread, later ones join
// it, the last one to leave stops it. Failures of the capture travel back
// through a watched failure text that the sessions turn into notices.
//
// Locks: the registry's, then a capture's subscriber list. The failure watch
// has its own lock. Log target "corvane_lib::host::audio".
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/watch.h"
#include "link/host/media_writer.h"
#include "proto/notice.h"

struct OpusEncoder;

namespace corvane::platform::audio {
class AudioSystem;
}

namespace corvane::host::audio {

inline constexpr std::string_view kAudioLogTarget = "corvane_lib::host::audio";

inline constexpr std::uint32_t kSampleRate = 48000;
inline constexpr std::size_t kChannels = 2;
inline constexpr std::size_t kFrameSamples = 960;                     // stereo samples in 20 ms
inline constexpr std::size_t kFrameFloats = kFrameSamples * kChannels;  // 1920
inline constexpr std::size_t kMaxOpusPacket = 939;
inline constexpr std::size_t kMediaHeaderBytes = 24;
inline constexpr std::uint32_t kOpusBitrate = 96000;
inline constexpr int kOpusComplexity = 8;
// After sound, this many silent frames are still sent.
inline constexpr std::uint32_t kSilentFramesSent = 15;
// A sample whose absolute value is at most this is silence (2^-15).
inline constexpr float kSilenceLevel = 1.0f / 32768.0f;

// What a capture thread runs on: the loopback facility, the clock its
// durations go through, and how the thread is started (a test makes it fail).
struct CaptureEnv {
  platform::audio::AudioSystem* system = nullptr;
  Clock* clock = &Clock::system();
  // Packets carry their capture time in microseconds from this instant (the
  // host's media epoch).
  Clock::time_point epoch{};
  // Starts `body` on a new thread named `name`; throws std::system_error
  // when it can't.
  std::function<void(std::string name, std::function<void()> body)> start_thread;
};

// One entry of a capture's subscriber list.
struct AudioSubscriber {
  std::shared_ptr<link::host::MediaPacketChannel> queue;
  std::uint64_t sub = 0;
  // Set when the subscriber joins; cleared the first time a packet is
  // offered to it, accepted or not.
  bool start = true;
};

// The shared state of one running capture; held by the capture thread and
// every subscription, weakly by the registry.
class AudioShared {
 public:
  explicit AudioShared(CaptureEnv env) : env_(std::move(env)) {}

  // None while capture works; the failure detail while it can't.
  Watch<std::optional<std::string>>& failure() { return failure_; }
  // Once set, the capture thread ends and nobody joins this capture.
  bool stopping() const { return stop_.load(std::memory_order_acquire); }
  const CaptureEnv& env() const { return env_; }

  // For tests: the subscriber ids in list order.
  std::vector<std::uint64_t> subscriber_ids() const;
  // The thread has ended (it clears this as its last act).
  bool thread_running() const { return running_.load(); }

 private:
  friend class AudioRegistry;
  friend void fan_out_audio_packet(struct AudioEncodeState& state, AudioShared& shared,
                                   std::span<const std::uint8_t> opus, bool start, Clock::time_point capture);
  friend void run_audio_capture(std::shared_ptr<AudioShared> shared);

  CaptureEnv env_;
  Watch<std::optional<std::string>> failure_{std::nullopt};
  mutable std::mutex subscribers_mutex_;
  std::vector<AudioSubscriber> subscribers_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{false};
};

// Stores `detail` in the failure watch; waiters are woken only when the
// value changed (none to a text, a text to none, one text to another).
void publish_audio_failure(AudioShared& shared, std::optional<std::string> detail);

// The detail text of an error: its message and the message of each cause,
// joined by ": "; a failed Windows call gives its HRESULT as "0x" and eight
// upper-case hexadecimal digits.
std::string audio_failure_detail(const Error& error);

class AudioRegistry;

// One session's subscription; releasing it unsubscribes.
class SessionAudio {
 public:
  SessionAudio(AudioRegistry& registry, std::shared_ptr<AudioShared> shared, std::uint64_t sub)
      : registry_(registry), shared_(std::move(shared)), sub_(sub) {}
  ~SessionAudio();
  SessionAudio(const SessionAudio&) = delete;
  SessionAudio& operator=(const SessionAudio&) = delete;

  Watch<std::optional<std::string>>& failure() { return shared_->failure(); }
  // The failure watch's version read when subscribing: its value was told
  // to the session then (or was none).
  std::uint64_t seen_version() const { return seen_; }
  std::uint64_t sub() const { return sub_; }
  const std::shared_ptr<AudioShared>& shared() const { return shared_; }

 private:
  friend class AudioRegistry;
  AudioRegistry& registry_;
  std::shared_ptr<AudioShared> shared_;
  std::uint64_t sub_;
  std::uint64_t seen_ = 0;
};

// The process-wide registry: the current capture (weakly) and the
// subscriber id counter.
class AudioRegistry {
 public:
  explicit AudioRegistry(CaptureEnv env);

  // Subscribes a session whose audio queue is `queue`: joins the running
  // capture or starts a new one with its thread. When the capture already
  // failed, `send_notice` queues AudioFailed with its detail at once; when
  // that fails (or the thread can't start), the subscription is undone and
  // the error returned.
  Result<std::unique_ptr<SessionAudio>> subscribe(std::shared_ptr<link::host::MediaPacketChannel> queue,
                                                  const std::function<Result<void>(proto::Notice)>& send_notice);
  // Removes the subscriber; the last one leaving stops the capture.
  void unsubscribe(AudioShared& shared, std::uint64_t sub);

  // The current capture, if one runs (tests).
  std::shared_ptr<AudioShared> current() const;

 private:
  CaptureEnv env_;
  mutable std::mutex mutex_;
  std::weak_ptr<AudioShared> current_;
  std::atomic<std::uint64_t> next_sub_{1};
};

// The registry of this process: PulseAudio's loopback (or the platform
// layer's replacement), the system clock, detached marked threads.
AudioRegistry& audio_registry();

// The frame encoder, owned by the capture thread.
struct AudioEncodeState {
  struct EncoderDeleter {
    void operator()(OpusEncoder* e) const;
  };
  std::unique_ptr<OpusEncoder, EncoderDeleter> encoder;
  Clock::duration lookahead{};
  std::array<float, kFrameFloats> frame{};
  std::array<std::uint8_t, kMaxOpusPacket> packet{};
  bool sending = false;
  std::uint32_t silent_frames = 0;
  std::uint32_t seq = 0;
};

// opus_encoder_create(48000, 2, audio) at 96 kbit/s, complexity 8, with
// its look-ahead; the library's error as "<call>: <description>".
Result<AudioEncodeState> create_audio_encoder();

// The body of thread "corvane-audio" (capture.cpp).
void run_audio_capture(std::shared_ptr<AudioShared> shared);

// Gates and encodes the frame held in `state.frame`, captured at `capture`,
// and fans the packet out to `shared`'s subscribers. An encoding failure
// loses the frame (the gate keeps its new state).
Result<void> encode_audio_frame(AudioEncodeState& state, Clock::time_point capture, AudioShared& shared);

// Numbers the packet (seq + 1, also without subscribers) and offers it to
// every subscriber, with the start flag where `start` or the subscriber's
// own flag asks for it.
void fan_out_audio_packet(AudioEncodeState& state, AudioShared& shared, std::span<const std::uint8_t> opus,
                          bool start, Clock::time_point capture);

}  // namespace corvane::host::audio
