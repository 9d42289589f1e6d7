// The host streams: the inbound half of one admitted controller session. One
// task per session reads
//  - the control lane (relay and direct copies merged), whose frames are
//    `ControllerMsg` values (the first one, when the admission left it, the
//    controller's handshake confirmation);
//  - the bulk lane (also merged): clipboard text, clipboard-file offers and
//    listings, file-manager requests;
//  - the control datagrams: acknowledgements, losses, echoes, pings, video
//    reports;
//  - the audio datagrams: the controller's microphone.
// Each message becomes at most one session event for the session loop; file
// messages go to the files engine, file-manager requests to a blocking
// worker, feedback to the video flows and the sent-frame histories, pings
// are answered, late input is replaced by a release of everything held.
//
// The task ends when the control lane ends or fails, when the bulk lane
// fails, or when the session loop stops taking control-lane events. Its end
// closes both event channels and the direct-path channels, and drops the
// session's inbound inboxes.
//
// All four loops run on the task's executor (one thread or a strand); they
// never run at once. Log target "corvane_link::host::streams".
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/channel.h"
#include "base/clock.h"
#include "base/error.h"
#include "link/files/serve.h"
#include "link/flow.h"
#include "link/host/events.h"
#include "link/host/late_input.h"
#include "link/host/media_writer.h"
#include "link/inbox.h"
#include "link/lane_conn.h"
#include "link/lanes.h"
#include "link/merge.h"
#include "link/paths.h"
#include "link/queue.h"
#include "link/secure/seal.h"
#include "link/stream_error.h"
#include "proto/controller_msg.h"
#include "proto/fs.h"
#include "proto/host_msg.h"

namespace corvane::link {
class FilesEngine;
}

namespace corvane::link::host {

inline constexpr std::size_t kDirectOfferDepth = 4;
inline constexpr std::size_t kPathEchoDepth = 8;

// A value set once and read many times from any thread.
template <class T>
class SetOnce {
 public:
  // False when it was already set (the new value is dropped).
  bool set(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    if (value_) return false;
    value_ = std::move(value);
    return true;
  }
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
};

// The time of the controller's latest accepted frame or datagram.
class LastActivity {
 public:
  explicit LastActivity(Clock::time_point now) : at_(now) {}
  void touch(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    at_ = now;
  }
  // Zero when the stored instant is later than `now`.
  Clock::duration age(Clock::time_point now) const {
    std::lock_guard lock(mutex_);
    return now > at_ ? now - at_ : Clock::duration::zero();
  }

 private:
  mutable std::mutex mutex_;
  Clock::time_point at_;
};

inline void touch_last_activity(LastActivity& cell, Clock& clock) { cell.touch(clock.now()); }
inline Clock::duration last_activity_age(const LastActivity& cell, Clock& clock) {
  return cell.age(clock.now());
}

// Where the controller's microphone packets go once the session has one.
class MicSink {
 public:
  virtual ~MicSink() = default;
  virtual void push_packet(Bytes packet) = 0;
};

// Sends HostDatagram::Pong{t} on the session's media path.
using PongSender = std::function<void(std::uint64_t t)>;

// Built by the admission; shared by the streams task, the media writer and
// the session.
struct StreamsShared {
  explicit StreamsShared(Clock::time_point now) : last_activity(now) {
    for (auto& h : sent_frames) h = std::make_shared<SentFrameHistory>();
  }
  std::array<std::shared_ptr<SentFrameHistory>, secure::kVideoStreams> sent_frames;
  PongSender pong;
  // Empty until the session publishes its flows; feedback is ignored meanwhile.
  SetOnce<VideoFeedback> feedback_slot;
  // Empty until the session publishes its sink; packets are dropped meanwhile.
  SetOnce<MicSink> mic_slot;
  LastActivity last_activity;
};

// A pong sender over the session's media paths and control-datagram sealer.
PongSender make_pong_sender(std::shared_ptr<MediaPaths> paths, std::shared_ptr<ControlDatagramSealer> sealer);

// The session's remote file manager as the streams task uses it.
class FsService {
 public:
  virtual ~FsService() = default;
  // One request, run on a blocking thread; `may_write` false refuses
  // changes with an error answer. The answers to send, in order.
  virtual std::vector<proto::FsResponse> handle(const proto::FsRequest& request, bool may_write) = 0;
  // Drops every open transfer.
  virtual void cancel_transfers() = 0;
  // The answers to `request` when giving them needs no file-system call (an
  // acknowledgement whose next chunk was read ahead); none otherwise, and
  // then `handle` answers. Never blocks: it runs on the session's thread.
  virtual std::optional<std::vector<proto::FsResponse>> answer_at_once(const proto::FsRequest& request) {
    (void)request;
    return std::nullopt;
  }
  // Reads ahead the chunk that download `transfer_id` sends next, while the
  // one just sent is on its way. Blocks; runs on a blocking thread beside the
  // session's requests.
  virtual void read_ahead(std::uint32_t transfer_id) { (void)transfer_id; }
};

// A reference to the session's file manager. Releasing the last reference
// cancels the manager's open transfers first.
class FsManagerHandle {
 public:
  FsManagerHandle(std::shared_ptr<FsService> manager, bool may_write)
      : manager_(std::move(manager)), may_write_(may_write) {}
  FsManagerHandle(const FsManagerHandle&) = default;
  FsManagerHandle(FsManagerHandle&&) noexcept = default;
  FsManagerHandle& operator=(const FsManagerHandle&) = delete;
  FsManagerHandle& operator=(FsManagerHandle&&) = delete;
  ~FsManagerHandle() {
    if (manager_ && manager_.use_count() == 1) manager_->cancel_transfers();
  }
  FsService& manager() const { return *manager_; }
  // The manager for work that mustn't keep it alive (a read ahead).
  std::weak_ptr<FsService> weak_manager() const { return manager_; }
  bool may_write() const { return may_write_; }

 private:
  std::shared_ptr<FsService> manager_;
  bool may_write_;
};

// How the files engine sends its messages: wrapped as HostMsg::File and
// pushed on the session send queue, never waiting. False when the sink is
// closed or the queue refused the frame (full, closed, over budget).
class FileMsgSink final : public files::FileMsgSink {
 public:
  explicit FileMsgSink(SessionSendQueue queue) : queue_(std::move(queue)) {}
  bool send(proto::FileMsg msg) override;
  void close() override;

 private:
  std::mutex mutex_;
  std::optional<SessionSendQueue> queue_;
};

// Frames `msg` and pushes it on the send queue in its lane or slot.
std::expected<void, SendQueueError> queue_host_msg(const SessionSendQueue& queue, const proto::HostMsg& msg);

enum class FsServed : std::uint8_t {
  Done,        // the answers were queued, or the ones the lane refused were logged
  LaneClosed,  // the bulk lane's writer has stopped: nothing more can be answered
};

// Serves one file-manager request as the streams task does: runs it through
// `fs` on `blocking` (a pool's executor; not interrupted once started), then
// queues its answers in order on the bulk lane, each waiting on `clock` for
// room while the lane is full (up to 10 s), up to the first the queue
// refuses. An answer too large for the lane is replaced by an Io error
// answer. A request that arrives once the lane has closed isn't run; one
// that throws gets no answer (logged at debug level). `fs` and `queue` are
// the caller's until the call ends.
boost::asio::awaitable<FsServed> serve_fs_request(const FsManagerHandle& fs, const SessionSendQueue& queue,
                                                  boost::asio::any_io_executor blocking, Clock& clock,
                                                  proto::FsRequest request);

// A controller echo of a host probe, with the path it came by.
struct PathEcho {
  PathKind path = PathKind::Relay;
  std::uint64_t t = 0;
};

// Fired once when the controller's confirmation has arrived; closed unfired
// when the task ends before it.
using ConfirmationSignal = Channel<bool>;

struct StreamsInputs {
  std::uint64_t session_id = 0;
  std::unique_ptr<Merge> control;  // the Control lane's merge
  std::unique_ptr<Merge> bulk;     // the Bulk lane's merge
  InboxReceiver<ControlDatagram> control_datagrams;
  InboxReceiver<Bytes> audio_datagrams;
  secure::OpenKey control_datagram_key;
  secure::OpenKey audio_key;
  std::shared_ptr<StreamsShared> shared;
  std::shared_ptr<FilesEngine> files;   // null: no clipboard-file exchange
  // What the controller asks of the host's own offers (List, Fetch, Credit,
  // Cancel, Ready) goes here; null: dropped.
  std::shared_ptr<files::FilesServer> own_files{};
  // The file lanes the controller opens for the host's fetches; taken by a
  // frame receiver each while `files` is set.
  std::optional<InboxReceiver<IncomingLane>> file_lanes{};
  std::optional<FsManagerHandle> fs;    // none: file-manager requests are dropped
  std::shared_ptr<SessionEventChannel> control_events;  // 64
  std::shared_ptr<SessionEventChannel> bulk_events;     // 2
  std::shared_ptr<Channel<proto::DirectOffer>> direct_offers;  // 4, may be null
  std::shared_ptr<Channel<PathEcho>> path_echoes;              // 8, may be null
  // Fired by the first control frame, which must be the controller's
  // confirmation (a CBOR map). May be null.
  std::shared_ptr<ConfirmationSignal> confirmation;
  std::optional<SessionSendQueue> send_queue;  // for file-manager answers
  // Where file-manager requests run; the task's own executor when empty.
  boost::asio::any_io_executor blocking;
  Clock* clock = &Clock::system();
};

// Nothing when the control lane ended or the session loop stopped taking
// events; else why the session's inbound half failed.
boost::asio::awaitable<std::optional<Error>> run_host_streams(StreamsInputs inputs);

// The media path moves to or from the direct connection (the direct-path
// task's decision): MediaPath is queued for the controller, the flows are
// reset, and with `keyframe` a keyframe is asked of the session without
// waiting. Answers where media is now.
bool switch_media_path(MediaPaths& paths, const SessionSendQueue& queue, StreamsShared& shared,
                       SessionEventChannel& control_events, bool direct, bool keyframe);

// The close reason of the session's relay connection; nothing while it is open.
boost::asio::awaitable<std::optional<RelayClose>> relay_close_reason(LaneConn& connection);

}  // namespace corvane::link::host
