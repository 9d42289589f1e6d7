// The encoding pipeline of one video stream: a thread "corvane-encoder-{n}"
// that subscribes to the capture of the stream's display or window, paces
// its pictures, keeps one encoder, takes the bit rate and long-term
// reference decisions of the stream's flow, encodes, wraps each frame in a
// media header and hands the packet to the media writer through the
// stream's packet channel. On the way it forwards the pointer, tells the
// controller when the capture fails or recovers, and announces every new
// encoder.
//
// The session controls it through a Pipeline handle: start, settings
// changes (noticed at the top of the thread's next round, at the latest one
// capture wait of 40 ms later), keyframe requests and stop.
//
// Locks: the thread takes the settings mutex, the capture's locks, the flow's
// lock, the cursor record's lock and the send queue's locks one at a time,
// never two together.
//
// Log target "corvane_lib::host::pipeline"; encoder creation logs under
// "corvane_lib::host::encoder".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "link/flow.h"
#include "link/host/media_writer.h"
#include "proto/controller_msg.h"
#include "src/host/capture/capture.h"
#include "src/host/cursor.h"
#include "src/host/encoder/encoder.h"

namespace corvane::host {

inline constexpr std::string_view kPipelineLogTarget = "corvane_lib::host::pipeline";
// How long a failed OpenH264 creation waits before the next try.
inline constexpr auto kEncoderRetryDelay = std::chrono::milliseconds(500);
// How long a full send queue or packet channel waits before the next try.
inline constexpr auto kSendRetryDelay = std::chrono::milliseconds(5);
// Closing an encoder that takes longer than this is logged.
inline constexpr auto kSlowEncoderClose = std::chrono::milliseconds(500);

// The control block of one pipeline, shared by the session and its thread.
struct PipelineShared {
  PipelineShared(std::shared_ptr<link::VideoFlow> flow, std::shared_ptr<CursorOwner> cursor,
                 proto::QualitySettings settings)
      : flow(std::move(flow)), cursor(std::move(cursor)), settings_(settings) {}

  const std::shared_ptr<link::VideoFlow> flow;
  const std::shared_ptr<CursorOwner> cursor;
  // Raised after every settings change, once the new settings are stored.
  std::atomic<std::uint64_t> generation{0};
  // The sequence number of the newest frame the encoder made a keyframe.
  std::atomic<std::uint32_t> last_keyframe_seq{0};
  // The next picture becomes a keyframe; taken (read and cleared) by the thread.
  std::atomic<bool> keyframe_wanted{true};
  // Asked once; wakes the thread's waits on the flow and its sleeps.
  std::stop_source stop;

  bool stopped() const { return stop.stop_requested(); }
  // A copy of the settings with the generation they belong to.
  std::pair<proto::QualitySettings, std::uint64_t> read_settings() const {
    std::lock_guard lock(settings_mutex_);
    return {settings_, generation.load()};
  }
  void store_settings(const proto::QualitySettings& settings) {
    {
      std::lock_guard lock(settings_mutex_);
      settings_ = settings;
    }
    generation.fetch_add(1);
  }

 private:
  mutable std::mutex settings_mutex_;
  proto::QualitySettings settings_;
};

// The sending end of a stream's packet channel. Copies share one end; the
// last copy to go closes the channel, which the media writer then sees as
// the end of the stream's packets.
class VideoPacketSender {
 public:
  explicit VideoPacketSender(std::shared_ptr<link::host::MediaPacketChannel> channel)
      : end_(std::make_shared<End>(std::move(channel))) {}
  link::host::MediaPacketChannel& channel() const { return *end_->channel; }

 private:
  struct End {
    explicit End(std::shared_ptr<link::host::MediaPacketChannel> c) : channel(std::move(c)) {}
    ~End() { channel->close(); }
    End(const End&) = delete;
    End& operator=(const End&) = delete;
    std::shared_ptr<link::host::MediaPacketChannel> channel;
  };
  std::shared_ptr<End> end_;
};

// What a pipeline creates encoders with, starts its thread with and sleeps
// on. The default uses Media Foundation, OpenH264, the system clock and
// named OS threads.
struct PipelineEnvironment {
  Clock* clock = &Clock::system();
  encoder::HardwareFactory hardware;
  encoder::SoftwareFactory software;
  // The codecs hardware may offer (list_available_codecs).
  std::function<std::vector<proto::Codec>()> available_codecs;
  // Scaling workers per encoder.
  std::size_t scaling_workers = 1;
  // Starts `body` on a thread named `name`; fails when the OS refuses.
  std::function<Result<std::thread>(std::string name, std::function<void()> body)> start_thread;
};
PipelineEnvironment default_pipeline_environment();

// The session's handle on one pipeline. Dropping it without stop_pipeline
// asks the thread to stop and leaves it to end by itself.
class Pipeline {
 public:
  Pipeline(std::shared_ptr<PipelineShared> shared, std::thread thread)
      : shared_(std::move(shared)), thread_(std::move(thread)) {}
  Pipeline(Pipeline&&) = default;
  Pipeline& operator=(Pipeline&&) = delete;
  ~Pipeline();

  const std::shared_ptr<PipelineShared>& shared() const { return shared_; }
  // False when the thread couldn't be started, or once it was joined.
  bool running() const { return thread_.joinable(); }

 private:
  friend boost::asio::awaitable<void> stop_pipeline(Pipeline& pipeline);
  std::shared_ptr<PipelineShared> shared_;
  std::thread thread_;
};

struct PipelineStart {
  capture::CaptureTarget source;
  proto::QualitySettings settings;
  VideoPacketSender packets;
  std::shared_ptr<link::VideoFlow> flow;
  std::shared_ptr<CursorOwner> cursor;
  // The session's send queue, for cursor, encoder and notice messages.
  HostMsgSink messages;
  std::uint8_t stream = 0;
};

// Creates the control block (generation 0, keyframe wanted) and starts the
// thread "corvane-encoder-{stream}". A thread that can't
// be started ends the pipeline before it began: the controller gets a
// capture-failed notice (queued once) and the handle runs nothing.
Pipeline start_pipeline(PipelineStart start, const PipelineEnvironment& env = default_pipeline_environment());

// Stores new settings for the thread's next round; wakes nobody.
void update_pipeline_settings(PipelineShared& shared, const proto::QualitySettings& settings);

// A keyframe request from the controller: with `after` (the newest frame it
// has), only when no keyframe was sent after that frame.
void request_keyframe(PipelineShared& shared, std::optional<std::uint32_t> after);

// Asks the thread to stop (waking a wait on the flow at once) and waits for
// it to end without blocking the async threads.
boost::asio::awaitable<void> stop_pipeline(Pipeline& pipeline);

// The thread's body.
struct PipelineInputs {
  capture::CaptureTarget source;
  std::shared_ptr<PipelineShared> shared;
  VideoPacketSender packets;
  HostMsgSink messages;
  std::uint8_t stream = 0;
};
void run_encoding_pipeline(PipelineInputs inputs, const PipelineEnvironment& env);

}  // namespace corvane::host
