#include "link/host/streams.h"

#include <utility>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "base/run_on.h"
#include "link/audio_redundancy.h"
#include "link/file_tables.h"
#include "link/files/fetch.h"
#include "link/transport.h"
#include "proto/cbor.h"
#include "proto/datagram.h"
#include "proto/host_lanes.h"

namespace corvane::link::host {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kStreamsLogTarget = "corvane_link::host::streams";
constexpr std::string_view kNotAConfirmation = "the controller's first frame isn't a handshake confirmation";
constexpr std::size_t kMaxControlDatagram = 1000;
constexpr std::uint8_t kControlDatagramKind = 1;
// A busy loop lets the others run after this many items in a row, so a
// flood on one source (datagrams, say) never starves the others.
constexpr unsigned kItemsBeforeYield = 8;
// A file-manager answer that meets a full bulk lane waits for its writer to
// make room, at most this long: dropped, it would leave the controller's
// transfer waiting for an answer that never comes.
constexpr auto kFsAnswerRetryPause = std::chrono::milliseconds(10);
constexpr int kFsAnswerRetries = 1000;
// The send queue's lane of every file-manager answer.
constexpr unsigned kFsAnswerLane = static_cast<unsigned>(proto::Lane::Bulk);

std::shared_ptr<spdlog::logger> streams_logger() { return log::get(kStreamsLogTarget); }

// Waits until cancelled: a loop whose source has ended stays here.
asio::awaitable<void> park() {
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> yield_now() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

bool is_cbor_map(std::span<const std::uint8_t> body) {
  proto::cbor::Reader reader(body);
  auto type = reader.peek_type();
  return type && *type == proto::cbor::Type::Map && reader.skip();
}

FramePush to_push(proto::QueuedFrame queued) {
  FramePush push;
  switch (queued.mode) {
    case proto::QueueMode::Queued: push.kind = PushKind::Queued; break;
    case proto::QueueMode::QueuedClearingSlot: push.kind = PushKind::Supersede; break;
    case proto::QueueMode::LatestValue: push.kind = PushKind::Latest; break;
  }
  push.slot = queued.slot;
  push.lane = static_cast<unsigned>(queued.lane);
  push.frame = std::move(queued.frame);
  return push;
}

// The request number and transfer number an answer carries.
std::pair<std::optional<std::uint32_t>, std::optional<std::uint32_t>> fs_answer_ids(
    const proto::FsResponse& answer) {
  return std::visit(
      [](const auto& a) -> std::pair<std::optional<std::uint32_t>, std::optional<std::uint32_t>> {
        if constexpr (requires { a.req_id; a.transfer_id; }) {
          return {a.req_id, a.transfer_id};
        } else if constexpr (requires { a.req_id; }) {
          return {a.req_id, std::nullopt};
        } else {
          return {std::nullopt, a.transfer_id};
        }
      },
      answer);
}

// The inbound half of one session; lives in the task's frame.
class StreamsTask {
 public:
  explicit StreamsTask(StreamsInputs in)
      : in_(std::move(in)), clock_(*in_.clock), detector_(clock_.now()) {}

  // Whatever the end, the session loop and the direct-path task see their
  // channels end, and an unfired confirmation closed.
  ~StreamsTask() {
    for (auto* ch : {in_.control_events.get(), in_.bulk_events.get()}) {
      if (ch) ch->close();
    }
    if (in_.direct_offers) in_.direct_offers->close();
    if (in_.path_echoes) in_.path_echoes->close();
    if (in_.confirmation) in_.confirmation->close();
  }

  asio::awaitable<std::optional<Error>> run() {
    auto control = control_loop();
    auto bulk = bulk_loop();
    auto datagrams = datagram_loop();
    auto audio = audio_loop();
    auto file_lanes = file_lane_loop();
    auto ended = co_await (std::move(control) || std::move(bulk) || std::move(datagrams) || std::move(audio) ||
                           std::move(file_lanes));
    if (ended.index() == 0) co_return std::move(std::get<0>(ended));
    if (ended.index() == 1) co_return std::move(std::get<1>(ended));
    co_return std::nullopt;
  }

 private:
  void touch() { in_.shared->last_activity.touch(clock_.now()); }

  void fire_confirmation() {
    if (!in_.confirmation) return;
    (void)in_.confirmation->try_send(true);
    in_.confirmation->close();
  }

  // The first control frame, when it is still to come: a CBOR map.
  asio::awaitable<std::optional<std::optional<Error>>> await_confirmation() {
    for (;;) {
      MergeOutput out = co_await in_.control->next_frame();
      if (std::holds_alternative<MergeEnd>(out)) co_return std::optional<std::optional<Error>>(std::nullopt);
      if (auto* e = std::get_if<Error>(&out)) co_return std::optional<std::optional<Error>>(std::move(*e));
      auto* frame = std::get_if<MergedFrame>(&out);
      if (frame == nullptr) continue;
      if (!is_cbor_map(frame->plaintext)) {
        co_return std::optional<std::optional<Error>>(Error(std::string(kNotAConfirmation)));
      }
      touch();
      fire_confirmation();
      co_return std::nullopt;
    }
  }

  // Nothing: the lane ended or the session loop stopped taking events.
  asio::awaitable<std::optional<Error>> control_loop() {
    if (auto ended = co_await await_confirmation()) co_return std::move(*ended);
    for (unsigned run = 1;; ++run) {
      if (run % kItemsBeforeYield == 0) co_await yield_now();
      auto msg = co_await recv_controller_message(*in_.control);
      if (!msg) co_return std::move(msg.error());
      if (!*msg) co_return std::nullopt;
      touch();
      auto& m = **msg;
      if (auto* direct = std::get_if<proto::controller_msg::Direct>(&m)) {
        if (in_.direct_offers) (void)in_.direct_offers->try_send(std::move(direct->offer));
        continue;
      }
      if (auto* input = std::get_if<proto::controller_msg::Input>(&m)) {
        if (!filter_late_input(*input)) continue;
      }
      auto event = dispatch(std::move(m));
      if (!event) continue;
      if (!co_await in_.control_events->send(std::move(*event))) co_return std::nullopt;
    }
  }

  // False when nothing of the message is left to pass on.
  bool filter_late_input(proto::controller_msg::Input& input) {
    if (!detector_.observe(input.t, clock_.now())) {
      dropping_late_input_ = false;
      return true;
    }
    std::vector<proto::InputEvent> kept;
    kept.reserve(4);
    if (!dropping_late_input_) {
      streams_logger()->warn("dropping input that arrived too late session_id={}", in_.session_id);
      kept.emplace_back(proto::input_event::ReleaseAll{});
    }
    for (auto& e : input.events) {
      if (std::holds_alternative<proto::input_event::GamepadRemoved>(e)) kept.push_back(std::move(e));
    }
    dropping_late_input_ = true;
    if (kept.empty()) return false;
    input.events = std::move(kept);
    return true;
  }

  // The files step, then the conversion.
  std::optional<SessionEvent> dispatch(proto::ControllerMsg msg) {
    if (std::holds_alternative<proto::controller_msg::Clipboard>(msg)) {
      if (in_.files) in_.files->withdraw_peer_offer();
    } else if (auto* file = std::get_if<proto::controller_msg::File>(&msg)) {
      if (!file->msg) return std::nullopt;
      if (in_.own_files) (void)in_.own_files->handle_file_message(*file->msg);
      if (!in_.files) return std::nullopt;
      if (in_.files->ended()) return std::nullopt;
      auto* offer = std::get_if<proto::file_msg::Offer>(&*file->msg);
      std::optional<SessionEvent> notice;
      if (offer != nullptr && in_.own_files) {
        notice = files::accept_peer_offer(files::SessionFiles{in_.files, in_.own_files, &clock_}, *offer);
      }
      (void)in_.files->handle_file_message(*file->msg);
      return notice;
    }
    return to_session_event(std::move(msg));
  }

  // Never ends on its own: the file lanes' inbox ends with the session's
  // lanes, and the session's end is the control lane's.
  asio::awaitable<void> file_lane_loop() {
    if (in_.files && in_.file_lanes) {
      co_await files::accept_file_lanes(in_.files, std::move(*in_.file_lanes), clock_);
    }
    co_await park();
  }

  // Returns only when the lane fails.
  asio::awaitable<Error> bulk_loop() {
    bool taking_events = true;
    for (unsigned run = 1;; ++run) {
      if (run % kItemsBeforeYield == 0) co_await yield_now();
      auto msg = co_await recv_controller_message(*in_.bulk);
      if (!msg) co_return std::move(msg.error());
      if (!*msg) break;
      touch();
      auto& m = **msg;
      if (auto* fs = std::get_if<proto::controller_msg::Fs>(&m); fs != nullptr && fs->request) {
        co_await serve_fs_request(std::move(*fs->request));
        continue;
      }
      if (!taking_events) continue;
      auto event = dispatch(std::move(m));
      if (!event) continue;
      if (!co_await in_.bulk_events->send(std::move(*event))) taking_events = false;
    }
    co_await park();
    co_return Error("the bulk lane ended");  // not reached: parking ends only by cancellation
  }

  asio::awaitable<void> serve_fs_request(proto::FsRequest request) {
    if (!in_.fs || !in_.send_queue) co_return;
    auto own = co_await asio::this_coro::executor;
    auto where = in_.blocking ? in_.blocking : own;
    auto serving = host::serve_fs_request(*in_.fs, *in_.send_queue, where, clock_, std::move(request));
    const FsServed served = co_await std::move(serving);
    if (served == FsServed::LaneClosed) note_fs_answers_unsendable();
  }

  // One line for every request left unanswered once the bulk lane closed.
  void note_fs_answers_unsendable() {
    if (std::exchange(fs_answers_unsendable_, true)) return;
    streams_logger()->warn("the session's bulk lane is closed: dropping its file-manager requests session_id={}",
                           in_.session_id);
  }

  asio::awaitable<void> datagram_loop() {
    unsigned run = 0;
    for (;;) {
      auto d = co_await in_.control_datagrams.receive();
      if (!d) break;
      on_control_datagram(*d);
      if (++run % kItemsBeforeYield == 0) co_await yield_now();
    }
    co_await park();
  }

  void on_control_datagram(ControlDatagram& d) {
    auto& bytes = d.datagram;
    if (bytes.size() < secure::kDatagramHeaderSize || bytes.size() > kMaxControlDatagram ||
        bytes[8] != kControlDatagramKind) {
      return;
    }
    auto body = secure::open_datagram_body(in_.control_datagram_key, bytes);
    if (!body) return;
    auto decoded = proto::decode_controller_datagram(*body);
    if (!decoded || !decoded->message) return;
    namespace cd = proto::controller_datagram;
    const PathKind path = d.via_direct ? PathKind::Direct : PathKind::Relay;
    std::visit(
        [&](auto& m) {
          using T = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<T, cd::Ping>) {
            (void)detector_.observe(m.t, clock_.now());
            touch();
            if (in_.shared->pong) in_.shared->pong(m.t);
          } else if constexpr (std::is_same_v<T, cd::Echo>) {
            if (in_.path_echoes) (void)in_.path_echoes->try_send(PathEcho{path, m.t});
            touch();
          } else if constexpr (std::is_same_v<T, cd::Ack>) {
            touch();
            if (m.stream >= secure::kVideoStreams) return;
            if (auto feedback = in_.shared->feedback_slot.get()) feedback->on_ack(m.stream, m.seq, m.arrived);
            in_.shared->sent_frames[m.stream]->acknowledge(m.seq);
          } else if constexpr (std::is_same_v<T, cd::Lost>) {
            touch();
            if (m.stream >= secure::kVideoStreams) return;
            auto feedback = in_.shared->feedback_slot.get();
            if (!feedback || !feedback->on_lost(m.stream, m.decoded)) return;
            const auto abandoned = in_.shared->sent_frames[m.stream]->abandon_after(m.decoded);
            streams_logger()->debug("the controller lost a frame, recovering stream={} decoded={} abandoned={}", m.stream,
                            m.decoded, abandoned);
          } else if constexpr (std::is_same_v<T, cd::Report>) {
            touch();
            if (m.stream >= secure::kVideoStreams) return;
            if (auto feedback = in_.shared->feedback_slot.get()) {
              feedback->on_report(m.stream, m.report.frames, m.report.stalled);
            }
          }
        },
        *decoded->message);
  }

  asio::awaitable<void> audio_loop() {
    unsigned run = 0;
    std::deque<Bytes> packets;
    for (;;) {
      auto d = co_await in_.audio_datagrams.receive();
      if (!d) break;
      if (d->size() >= secure::kDatagramHeaderSize) {
        Bytes body(d->begin() + secure::kDatagramHeaderSize, d->end());
        if (secure::open_datagram_in_place(in_.audio_key, body)) {
          touch();
          (void)unpack_redundant_audio_datagram(audio_state_, body, packets);
          auto sink = in_.shared->mic_slot.get();
          while (!packets.empty()) {
            if (sink) sink->push_packet(std::move(packets.front()));
            packets.pop_front();
          }
        }
      }
      if (++run % kItemsBeforeYield == 0) co_await yield_now();
    }
    co_await park();
  }

  StreamsInputs in_;
  Clock& clock_;
  LateInputDetector detector_;
  bool dropping_late_input_ = false;
  bool fs_answers_unsendable_ = false;
  AudioDeliveryState audio_state_;
};

}  // namespace

PongSender make_pong_sender(std::shared_ptr<MediaPaths> paths, std::shared_ptr<ControlDatagramSealer> sealer) {
  return [paths = std::move(paths), sealer = std::move(sealer)](std::uint64_t t) {
    send_host_datagram(*paths, *sealer, t);
  };
}

std::expected<void, SendQueueError> queue_host_msg(const SessionSendQueue& queue, const proto::HostMsg& msg) {
  return queue.push(to_push(proto::encode_host_msg_frame(msg)));
}

asio::awaitable<FsServed> serve_fs_request(const FsManagerHandle& fs, const SessionSendQueue& queue,
                                           asio::any_io_executor blocking, Clock& clock, proto::FsRequest request) {
  // The bulk lane's writer has stopped (the session is ending): the answers
  // could only go to a closed queue, so the request isn't run (an
  // acknowledgement would read its chunk for nothing).
  if (queue.lane_closed(kFsAnswerLane)) co_return FsServed::LaneClosed;
  std::vector<proto::FsResponse> answers;
  try {
    if (auto ready = fs.manager().answer_at_once(request)) {
      answers = std::move(*ready);
    } else {
      // Not interrupted: a request half done would leave its answers unsent.
      auto job = [handle = fs, req = std::move(request)]() mutable {
        return handle.manager().handle(req, handle.may_write());
      };
      answers = co_await call_on(blocking, std::move(job));
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    streams_logger()->debug("a file-manager request failed: {}", e.what());
    co_return FsServed::Done;
  } catch (const std::exception& e) {
    streams_logger()->debug("a file-manager request failed: {}", e.what());
    co_return FsServed::Done;
  }
  // A download whose next chunk the controller asks for once this one is in.
  std::optional<std::uint32_t> continued;
  for (auto& answer : answers) {
    const auto ids = fs_answer_ids(answer);
    const auto* chunk = std::get_if<proto::fs_response::DownloadChunk>(&answer);
    continued = chunk != nullptr && !chunk->eof ? std::optional(chunk->transfer_id) : std::nullopt;
    // Encoded once; each attempt hands the queue another reference to the
    // same frame (a refused push releases only its own).
    const FramePush push = to_push(proto::encode_host_msg_frame(proto::HostMsg(proto::host_msg::Fs{std::move(answer)})));
    auto queued = queue.push(push);
    for (int retry = 0; !queued && queued.error() == SendQueueError::Full && retry < kFsAnswerRetries; ++retry) {
      co_await clock.sleep_for(kFsAnswerRetryPause);
      queued = queue.push(push);
    }
    if (queued) continue;
    if (queued.error() == SendQueueError::Closed) co_return FsServed::LaneClosed;
    streams_logger()->warn("a file-manager answer was not sent: {}", message(queued.error()));
    // Too large for the lane: the controller hears of it instead of waiting for ever.
    if (queued.error() == SendQueueError::TooLarge) {
      proto::fs_response::Error refused{ids.first, ids.second, proto::FsErrorCode::Io,
                                        "resposta grande demais para a sessão"};
      (void)queue_host_msg(queue, proto::HostMsg(proto::host_msg::Fs{proto::FsResponse(refused)}));
    }
    co_return FsServed::Done;
  }
  // Read while the chunk crosses, so that its acknowledgement is answered at
  // once; what the read finds wrong the acknowledgement's own read reports.
  if (continued) {
    asio::post(blocking, [manager = fs.weak_manager(), id = *continued] {
      try {
        if (auto held = manager.lock()) held->read_ahead(id);
      } catch (const std::exception& e) {
        streams_logger()->debug("a file-manager read ahead failed: {}", e.what());
      }
    });
  }
  co_return FsServed::Done;
}

bool FileMsgSink::send(proto::FileMsg msg) {
  std::optional<SessionSendQueue> queue;
  {
    std::lock_guard lock(mutex_);
    if (!queue_) return false;
    queue = queue_;
  }
  return queue_host_msg(*queue, proto::HostMsg(proto::host_msg::File{std::move(msg)})).has_value();
}

void FileMsgSink::close() {
  std::optional<SessionSendQueue> gone;
  std::lock_guard lock(mutex_);
  gone = std::exchange(queue_, std::nullopt);
}

asio::awaitable<std::optional<Error>> run_host_streams(StreamsInputs inputs) {
  StreamsTask task(std::move(inputs));
  co_return co_await task.run();
}

bool switch_media_path(MediaPaths& paths, const SessionSendQueue& queue, StreamsShared& shared,
                       SessionEventChannel& control_events, bool direct, bool keyframe) {
  const bool now_direct = paths.set_direct_active(direct);
  (void)queue_host_msg(queue, proto::HostMsg(proto::host_msg::MediaPath{now_direct}));
  if (auto feedback = shared.feedback_slot.get()) feedback->on_path_change(keyframe);
  if (keyframe) (void)control_events.try_send(session_event::Keyframe{});
  return now_direct;
}

asio::awaitable<std::optional<RelayClose>> relay_close_reason(LaneConn& connection) {
  // The connection's end, if it has come; a connection still open answers
  // nothing after one turn of the executor.
  auto closed = connection.closed();
  auto now = yield_now();
  auto first = co_await (std::move(closed) || std::move(now));
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  co_return std::nullopt;
}

}  // namespace corvane::link::host
