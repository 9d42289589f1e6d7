/*
 * Joins one session to the shared sound capture and to the microphone control. The factory builds
 * an object that subscribes the session's queue at the registry and passes microphone calls on
 * under the session's id. Registry and microphone control are held by reference and must outlive
 * it. One sink, made with the object, serves every microphone start and is the same one handed out
 * to the session.
 */
#include "src/host/audio/session_sound.h"

#include <boost/asio/system_executor.hpp>

#include "src/host/blocking.h"

namespace corvane::host::audio {

namespace {

// Owns the registry's subscription, so releasing the last shared pointer to this object ends it.
class Subscription final : public AudioSubscription {
 public:
  explicit Subscription(std::unique_ptr<SessionAudio> audio) : audio_(std::move(audio)) {}
  Watch<std::optional<std::string>>& status() override { return audio_->failure(); }
  std::uint64_t seen_version() override { return audio_->seen_version(); }

 private:
  std::unique_ptr<SessionAudio> audio_;
};

class HostSound final : public SessionSound {
 public:
  HostSound(AudioRegistry& registry, std::shared_ptr<link::host::MediaPacketChannel> queue, HostMsgSender send,
            std::uint64_t session_id, mic::MicControl& mic)
      : registry_(registry), queue_(std::move(queue)), send_(std::move(send)), session_id_(session_id), mic_(mic) {}

  Result<std::shared_ptr<AudioSubscription>> subscribe_audio() override {
    // The callback holds this object by pointer and must not run after it is gone. An error from
    // sending goes back to the registry.
    auto sub = registry_.subscribe(queue_, [this](proto::Notice n) {
      return send_(proto::HostMsg{proto::host_msg::NoticeMsg{std::move(n)}});
    });
    if (!sub) return std::unexpected(std::move(sub.error()));
    return std::make_shared<Subscription>(std::move(*sub));
  }
  boost::asio::awaitable<MicReport> probe_mic() override {
    // Captures the control and a copy of the id, not this object, since the work runs away from
    // the coroutine's thread.
    auto probe = [&mic = mic_, id = session_id_] { return mic.probe_virtual_mic_backend(id); };
    auto probed = co_await run_blocking(std::move(probe));
    // A failed probe becomes a Failed report with the full error chain; the caller gets no
    // separate error.
    if (!probed) co_return MicReport{proto::MicState::Failed, probed.error().chain()};
    co_return std::move(*probed);
  }
  Result<MicStart> start_mic() override {
    // No error is returned from here: what went wrong can only be read from the report.
    auto started = mic_.start_session_mic(session_id_, sink_);
    return MicStart{std::move(started.passthrough), std::move(started.report)};
  }
  Watch<std::optional<std::uint64_t>>& mic_owner() override { return mic_.owner(); }
  void leave_virtual_mic() override { mic_.leave_mic_users(session_id_); }
  void end_virtual_mic_use() override { mic_.end_mic_use(session_id_); }
  std::shared_ptr<link::host::MicSink> mic_sink() override { return sink_; }

 private:
  AudioRegistry& registry_;
  std::shared_ptr<link::host::MediaPacketChannel> queue_;
  HostMsgSender send_;
  std::uint64_t session_id_;
  mic::MicControl& mic_;
  std::shared_ptr<mic::SessionMicSink> sink_ = std::make_shared<mic::SessionMicSink>();
};

}  // namespace

std::unique_ptr<SessionSound> make_session_sound(AudioRegistry& registry,
                                                 std::shared_ptr<link::host::MediaPacketChannel> queue,
                                                 HostMsgSender send, std::uint64_t session_id, mic::MicControl& mic) {
  // The queue is passed on unchecked at subscription, so a null one is replaced by a real channel.
  if (!queue) {
    // A session run without a media writer: its sound goes nowhere.
    queue = std::make_shared<link::host::MediaPacketChannel>(boost::asio::system_executor(), 1);
    queue->close();
  }
  return std::make_unique<HostSound>(registry, std::move(queue), std::move(send), session_id, mic);
}

}  // namespace corvane::host::audio
