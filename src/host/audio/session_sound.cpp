#include "src/host/audio/session_sound.h"

#include <boost/asio/system_executor.hpp>

namespace corvane::host::audio {

namespace {

class Subscription final : public AudioSubscription {
 public:
  explicit Subscription(std::unique_ptr<SessionAudio> audio) : audio_(std::move(audio)) {}
  Watch<std::optional<std::string>>& status() override { return audio_->failure(); }
  std::uint64_t seen_version() override { return audio_->seen_version(); }

 private:
  std::unique_ptr<SessionAudio> audio_;
};

// The microphone as a host without a virtual microphone reports it.
class NoMicrophone final : public MicPassthrough {
 public:
  Watch<MicReport>& state() override { return state_; }

 private:
  Watch<MicReport> state_{MicReport{proto::MicState::Unsupported, std::nullopt}};
};

Watch<std::optional<std::uint64_t>>& mic_owner_watch() {
  static Watch<std::optional<std::uint64_t>> owner{std::nullopt};
  return owner;
}

class HostSound final : public SessionSound {
 public:
  HostSound(AudioRegistry& registry, std::shared_ptr<link::host::MediaPacketChannel> queue, HostMsgSender send)
      : registry_(registry), queue_(std::move(queue)), send_(std::move(send)) {}

  Result<std::shared_ptr<AudioSubscription>> subscribe_audio() override {
    auto sub = registry_.subscribe(queue_, [this](proto::Notice n) {
      return send_(proto::HostMsg{proto::host_msg::NoticeMsg{std::move(n)}});
    });
    if (!sub) return std::unexpected(std::move(sub.error()));
    return std::make_shared<Subscription>(std::move(*sub));
  }
  boost::asio::awaitable<MicReport> probe_mic() override {
    co_return MicReport{proto::MicState::Unsupported, std::nullopt};
  }
  Result<std::shared_ptr<MicPassthrough>> start_mic() override { return std::make_shared<NoMicrophone>(); }
  Watch<std::optional<std::uint64_t>>& mic_owner() override { return mic_owner_watch(); }

 private:
  AudioRegistry& registry_;
  std::shared_ptr<link::host::MediaPacketChannel> queue_;
  HostMsgSender send_;
};

}  // namespace

std::unique_ptr<SessionSound> make_session_sound(AudioRegistry& registry,
                                                 std::shared_ptr<link::host::MediaPacketChannel> queue,
                                                 HostMsgSender send) {
  if (!queue) {
    // A session run without a media writer: its sound goes nowhere.
    queue = std::make_shared<link::host::MediaPacketChannel>(boost::asio::system_executor(), 1);
    queue->close();
  }
  return std::make_unique<HostSound>(registry, std::move(queue), std::move(send));
}

}  // namespace corvane::host::audio
