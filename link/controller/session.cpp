#include "link/controller/session.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/first_of.h"
#include "base/log.h"
#include "link/audio_redundancy.h"
#include "link/controller/local_side.h"
#include "link/files/fetch.h"
#include "link/direct/controller.h"
#include "link/files/serve.h"
#include "link/merge.h"
#include "link/paths.h"
#include "link/secure/controller_handshake.h"
#include "link/secure/seal.h"
#include "link/transport.h"
#include "proto/datagram.h"

namespace corvane::link::controller {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
namespace hm = proto::host_msg;
namespace hd = proto::host_datagram;

namespace {

constexpr std::string_view kSessionLogTarget = "corvane_link::controller::session";

std::shared_ptr<spdlog::logger> session_logger() { return log::get(kSessionLogTarget); }

asio::awaitable<void> sleep_to_next_tick(Clock& clock, Clock::time_point start, Clock::duration tick) {
  co_await clock.sleep_until(next_tick(start, clock.now(), tick));
}

constexpr std::string_view kMicLogTarget = "corvane_link::audio";

// The receive side's host messages on one lane (the control lane's end ends
// the session, the bulk lane's only stops its reading): each one counts as
// hearing from the host and goes to the dispatch.
asio::awaitable<Result<void>> receive_host_messages(Merge& lane, bool control, HostMessageDispatch& dispatch,
                                                    SessionStats& stats, Clock& clock) {
  for (;;) {
    auto m = co_await recv_host_message(lane);
    if (!m) co_return std::unexpected(std::move(m.error()));
    if (!*m) {
      if (control) co_return fail("control stream ended");
      co_await clock.sleep_until(Clock::time_point::max());
    }
    stats.last_heard = clock.now();
    if (auto handled = dispatch.dispatch(std::move(**m)); !handled) co_return handled;
  }
}

// The host's control datagrams: a Pong gives a round-trip sample, a Probe is
// echoed. Anything that opens counts as hearing from the host; what doesn't
// open or decode, or is over 1000 bytes, is dropped.
using VideoMerges = std::array<std::unique_ptr<Merge>, kVideoStreams>;

// The host measures each path with its probes, so the echo goes back only on
// the path the probe came by: none when that was a direct connection that
// has gone since. A failure to seal or send is the host's lost probe.
void echo_probe(SessionShared& shared, std::uint64_t t, bool via_direct) {
  auto sealed = seal_controller_datagram(shared.sealer, proto::ControllerDatagram{proto::controller_datagram::Echo{t}});
  if (!sealed) return;
  if (!via_direct) {
    (void)shared.paths.relay()->send_datagram(*sealed);
  } else if (auto direct = shared.paths.current_direct_connection()) {
    (void)direct->send_datagram(*sealed);
  }
}

asio::awaitable<Result<void>> receive_host_datagrams(InboxReceiver<ControlDatagram>& inbox,
                                                     secure::OpenKey& key, SessionShared& shared,
                                                     VideoMerges& video, SessionStats& stats, Clock& clock) {
  for (;;) {
    auto d = co_await inbox.receive();
    if (!d) co_await clock.sleep_until(Clock::time_point::max());  // no more datagrams
    if (d->datagram.size() > kMaxControlDatagram) continue;
    auto body = secure::open_datagram_body(key, std::span(d->datagram));
    if (!body) continue;
    auto decoded = proto::decode_host_datagram(*body);
    if (!decoded || decoded->is_newer()) continue;
    stats.last_heard = clock.now();
    if (auto* pong = std::get_if<hd::Pong>(&*decoded->message)) {
      const auto now_us = micros_since_origin(clock.now());
      stats.round_trip_sample(now_us > pong->t ? float(now_us - pong->t) / 1000.0f : 0.0f);
      for (auto& merge : video) merge->set_round_trip_ms(*stats.rtt);
    } else if (auto* probe = std::get_if<hd::Probe>(&*decoded->message)) {
      echo_probe(shared, probe->t, d->via_direct);
    }
  }
}

// The host's sound: each datagram opened, its packets newer than the last
// one delivered (the redundant copies fill gaps) forwarded in order, back to
// back.
asio::awaitable<Result<void>> receive_host_audio(InboxReceiver<Bytes>& inbox, secure::OpenKey& key,
                                                 SessionStats& stats, Clock& clock, const ConsoleSink& sink,
                                                 std::uint32_t sid) {
  AudioDeliveryState delivered;
  std::deque<std::vector<std::uint8_t>> recovered;
  for (;;) {
    auto d = co_await inbox.receive();
    if (!d) co_await clock.sleep_until(Clock::time_point::max());
    if (d->size() < secure::kDatagramHeaderSize) continue;
    auto body = secure::open_datagram_body(key, std::span(*d));
    if (!body) {
      session_logger()->debug("dropped an audio datagram: {}", secure::message(body.error()));
      continue;
    }
    const std::size_t copies = unpack_redundant_audio_datagram(delivered, *body, recovered);
    if (copies != 0) session_logger()->debug("recovered audio packets that didn't arrive on their own sid={} recovered={}", sid, copies);
    while (!recovered.empty()) {
      auto packet = std::move(recovered.front());
      recovered.pop_front();
      stats.last_heard = clock.now();
      stats.bytes += packet.size();
      if (!sink.forward_media(std::move(packet))) co_return fail("{}", sink.refusal());
    }
  }
}

// Once a second (the first tick at once, missed ticks skipped) and whenever
// the media path changes: the host's silence check and the "stats" event;
// on ticks also the rates, a Ping and each stream's newest acknowledgement.
asio::awaitable<Result<void>> stats_loop(SessionStats& stats, Clock& clock, SessionShared& shared,
                                         const ConsoleSink& sink) {
  const auto start = clock.now();
  std::optional<Clock::time_point> previous_tick;
  std::uint64_t seen_path = shared.paths.media().version();
  for (bool tick = true;;) {
    const auto now = clock.now();
    if (now - stats.last_heard > kHostSilence) co_return std::unexpected(Problem::of(ProblemKind::hostUnresponsive).to_error());
    if (tick) {
      if (previous_tick) {
        const auto elapsed = now > *previous_tick ? now - *previous_tick : Clock::duration::zero();
        stats.tick(std::chrono::duration<double>(elapsed).count());
      }
      previous_tick = now;
    }
    const auto path = shared.paths.media().snapshot();
    seen_path = path.version;
    if (!sink.send_event(stats.event(*path.value != nullptr))) co_return fail("{}", sink.refusal());
    if (tick) {
      shared.send(proto::ControllerDatagram{proto::controller_datagram::Ping{micros_since_origin(now)}});
      for (const auto& ack : shared.acks.newest()) shared.send(proto::ControllerDatagram{ack});
    }
    // The next tick, unless the path moves first.
    auto woke =
        co_await (clock.sleep_until(next_tick(start, now, kStatsTick)) || shared.paths.media().changed(seen_path));
    tick = woke.index() == 0;
  }
}

// One item of the video lanes' merged channel.
struct ReceivedVideo {
  std::uint8_t stream = 0;
  MergeOutput result;
};

// Drives one video lane's ordering stage into the merged channel until the
// lane ends or fails; a full channel holds the lane back.
asio::awaitable<void> run_video_receiver(Merge& merge, Channel<ReceivedVideo>& merged, std::uint8_t stream) {
  for (;;) {
    MergeOutput result = co_await merge.next_frame();
    const bool last = std::holds_alternative<MergeEnd>(result) || std::holds_alternative<Error>(result);
    // Named: GCC 12 destroys a temporary in a co_await expression twice.
    ReceivedVideo item{stream, std::move(result)};
    if (!co_await merged.send(std::move(item))) co_return;
    if (last) co_return;
  }
}

// The four lanes' receivers side by side, inside the session's own race so
// that they stop with it; a lane that ended leaves the others running.
asio::awaitable<Result<void>> run_video_receivers(VideoMerges& video, Channel<ReceivedVideo>& merged, Clock& clock) {
  co_await first_of(run_video_receiver(*video[0], merged, 0) && run_video_receiver(*video[1], merged, 1) &&
                    run_video_receiver(*video[2], merged, 2) && run_video_receiver(*video[3], merged, 3));
  co_await clock.sleep_until(Clock::time_point::max());
  co_return Result<void>{};
}

// The session's side of the video lanes (see receiver.h for what each
// result becomes). A lane that fails ends the session, and so does a packet
// whose header is bad or names another stream than its lane's.
asio::awaitable<Result<void>> handle_video(Channel<ReceivedVideo>& merged, SessionShared& shared,
                                           CommandQueue& queue, SessionStats& stats, Clock& clock,
                                           const ConsoleSink& sink) {
  for (;;) {
    auto item = co_await merged.receive();
    if (!item) co_await clock.sleep_until(Clock::time_point::max());  // not closed while the session runs
    const std::uint8_t stream = item->stream;
    if (auto* frame = std::get_if<MergedFrame>(&item->result)) {
      // A header of 24 bytes or more that fits the packet (a shorter packet
      // has none), of a video packet.
      const auto header = proto::MediaHeader::parse(frame->plaintext);
      if (!header || header->kind != proto::MediaKind::Video) co_return fail("bad video packet header");
      if (header->stream != stream) {
        co_return fail("a video packet of stream {} came on stream {}", header->stream, stream);
      }
      stats.last_heard = clock.now();
      ++stats.frames_by_stream[stream];
      stats.bytes += frame->plaintext.size();
      ++stats.frames_total;
      if (stream == 0) {
        stats.width = header->width;
        stats.height = header->height;
      }
      shared.paths.follow_video_frame(frame->direct);
      shared.arrivals.append(stream, header->seq, frame->time_us);
      if (!sink.forward_media(std::move(frame->plaintext))) co_return fail("{}", sink.refusal());
    } else if (auto* dropped = std::get_if<DroppedFrame>(&item->result)) {
      stats.last_heard = clock.now();
      ++stats.receiver_acked;
      shared.acks.record_frame(stream, dropped->seq, dropped->time_us);
    } else if (auto* lost = std::get_if<LostFrame>(&item->result)) {
      shared.send(proto::ControllerDatagram{proto::controller_datagram::Lost{lost->decoded, stream}});
    } else if (std::holds_alternative<StalledFrame>(item->result)) {
      (void)queue_controller_command(
          queue, proto::controller_msg::RequestKeyframe{shared.arrivals.newest(stream), stream});
    } else if (auto* error = std::get_if<Error>(&item->result)) {
      co_return std::unexpected(std::move(*error));
    }
  }
}

// Every 500 ms, the first at once: each video lane's counts since the last
// report, for the lanes that received frames; the sums feed the stall share.
asio::awaitable<Result<void>> video_report_loop(VideoMerges& video, SessionShared& shared, SessionStats& stats,
                                                Clock& clock) {
  for (const auto start = clock.now();;) {
    for (std::uint8_t s = 0; s < kVideoStreams; ++s) {
      const VideoStats counts = video[s]->video_stats()->take();
      if (counts.frames == 0) continue;
      stats.reported_frames += counts.frames;
      stats.reported_stalled += counts.stalled;
      shared.send(proto::ControllerDatagram{
          proto::controller_datagram::Report{proto::VideoReport{counts.frames, counts.stalled}, s}});
    }
    co_await sleep_to_next_tick(clock, start, kVideoReportTick);
  }
}

// The web UI's microphone packets to the host, each sealed as a sound
// datagram carrying up to two earlier packets; idle once the queue closed.
asio::awaitable<Result<void>> mic_loop(Channel<Bytes>& mic, secure::SealKey& key, std::uint64_t session_id,
                                       SessionShared& shared, Clock& clock, std::uint32_t sid) {
  AudioHistory history;
  for (;;) {
    auto packet = co_await mic.receive();
    if (!packet) co_await clock.sleep_until(Clock::time_point::max());
    auto payload = build_redundant_audio_datagram(history, *packet);
    if (!payload) continue;
    auto sealed = secure::seal_audio_datagram(key, session_id, *payload);
    if (!sealed) {
      log::get(kMicLogTarget)->debug("can't seal a microphone packet: {} sid={}", sealed.error().chain(), sid);
      continue;
    }
    co_await send_audio_datagram(shared.paths, clock, std::move(*sealed));
  }
}

// Every 500 ms, the first at once: the state of each pad that is not at rest
// again, so a held stick or button survives a lost message.
asio::awaitable<Result<void>> gamepad_refresh_loop(CommandQueue& queue, Clock& clock) {
  for (const auto start = clock.now();;) {
    queue.refresh_pads(micros_since_origin(clock.now()));
    co_await sleep_to_next_tick(clock, start, kGamepadRefreshTick);
  }
}

asio::awaitable<Result<void>> resend_acks(VideoAckState& acks) {
  co_await acks.run_resends();
  co_return Result<void>{};
}

// Seals a ready frame (its first 4 bytes the length placeholder) with `key`.
Result<SharedFrame> seal_ready_frame(const Frame& frame, secure::SealKey& key) {
  auto sealed = std::make_shared<std::vector<std::uint8_t>>();
  sealed->reserve(frame->size() + secure::kSealOverhead);
  sealed->assign(frame->begin(), frame->end());
  if (auto r = secure::seal_frame(key, *sealed); !r) return std::unexpected(std::move(r.error()));
  return sealed;
}

// Closes the queue however the control-lane writer stops, so later commands
// for the session are refused.
struct QueueCloser {
  CommandQueue& queue;
  ~QueueCloser() { queue.close(); }
};

asio::awaitable<Result<void>> control_lane_writer(CommandQueue& queue, LaneSendStream& lane, secure::SealKey& key,
                                                  MediaPaths& paths, Clock& clock) {
  QueueCloser closer{queue};
  for (;;) {
    Taken turn = queue.take_next(clock.now());
    if (turn.shed > 0) {
      log::get("corvane_link::controller::queue")
          ->warn("dropped stale input queued for more than 2s dropped={}", turn.shed);
    }
    if (turn.closed) {
      if (auto f = lane.finish(); !f) co_return std::unexpected(f.error().to_error());
      if (queue.overflowed()) co_return fail(kOverflowText);
      co_return Result<void>{};
    }
    if (!turn.frame) {
      co_await queue.wait();
      continue;
    }
    auto sealed = seal_ready_frame(*turn.frame, key);
    if (!sealed) co_return std::unexpected(std::move(sealed.error()));
    auto written = co_await write_control_lane_frame(paths, lane, clock, *sealed);
    if (!written) co_return written;
  }
}

asio::awaitable<Result<void>> bulk_lane_writer(Channel<Frame>& frames, LaneSendStream& lane, secure::SealKey& key,
                                               Clock& clock) {
  for (;;) {
    auto frame = co_await frames.receive();
    if (!frame) {
      if (auto f = lane.finish(); !f) co_return std::unexpected(f.error().to_error());
      co_return Result<void>{};
    }
    auto sealed = seal_ready_frame(*frame, key);
    if (!sealed) co_return std::unexpected(std::move(sealed.error()));
    auto written = co_await write_session_frame(lane, clock, std::span(**sealed));
    if (!written) co_return written;
  }
}

// The host's file lanes for this session's fetches; their inbox ends only
// with the session's lanes.
asio::awaitable<Result<void>> accept_file_lanes_loop(std::shared_ptr<FilesEngine> fetches,
                                                     InboxReceiver<IncomingLane> inbox, Clock& clock) {
  co_await files::accept_file_lanes(std::move(fetches), std::move(inbox), clock);
  co_return Result<void>{};
}

}  // namespace

bool retry_after(const Problem& reason) {
  switch (reason.kind) {
    case ProblemKind::rateLimited:
    case ProblemKind::hostKeyChanged:
    case ProblemKind::pairingRequired:
    case ProblemKind::pairingFailed:
    case ProblemKind::pairingUnavailable:
    case ProblemKind::peerIncompatible:
    case ProblemKind::terminalUnavailable:
    case ProblemKind::applicationUnavailable:
    case ProblemKind::kicked:
    case ProblemKind::codeChanged: return false;
    default: return true;
  }
}

asio::awaitable<void> run_controller_session(SessionStart s) {
  auto ex = co_await asio::this_coro::executor;
  Clock& clock = *s.clock;
  const std::uint32_t sid = s.sid;
  const std::uint64_t session_id = s.grant.session_id;
  session_logger()->info("session started sid={}", sid);

  SessionStats stats(clock.now());
  SessionShared& shared = *s.shared;
  Merge control(ex, clock, LaneKind::control(), std::move(s.keys->control.open), std::move(s.lanes->control));
  if (auto added = control.add_source(std::move(s.control_in), false); !added) {
    session_logger()->warn("session ended: {} sid={}", added.error().chain(), sid);
  }
  VideoMerges video;
  for (std::uint8_t i = 0; i < kVideoStreams; ++i) {
    video[i] = std::make_unique<Merge>(ex, clock, LaneKind::video(i), std::move(s.keys->video[i].open),
                                       std::move(s.lanes->video[i]));
  }
  Channel<ReceivedVideo> merged(ex, 2 * kVideoStreams);
  Merge bulk(ex, clock, LaneKind::bulk(), std::move(s.keys->bulk.open), std::move(s.lanes->bulk));
  DispatchContext context;
  context.sid = sid;
  context.sink = s.sink;
  context.paths = &shared.paths;
  context.queue = s.queue.get();
  context.peer_offer = &shared.peer_offer;
  context.terminals = &shared.terminals;
  context.clipboard = s.clipboard.get();
  context.unconfirmed_offer = &shared.unconfirmed_offer;
  context.own_files = s.files.get();
  context.files = s.fetches.get();
  context.exchange = files::SessionFiles{s.fetches, s.files, &clock};
  // The direct path, when the relay connection has them: the host's offers
  // come from the dispatch and the answers go out on the command queue. Its
  // end leaves the session on the relay.
  std::shared_ptr<Channel<proto::DirectOffer>> direct_offers;
  TaskSet direct_task(ex, "corvane_link::direct::controller");
  if (s.link->direct) {
    direct_offers = std::make_shared<Channel<proto::DirectOffer>>(ex, kDirectOffers);
    auto d = direct::controller_direct_session(*s.link->direct, session_id, s.grant.observed.to_endpoint());
    d.paths = std::shared_ptr<MediaPaths>(s.shared, &shared.paths);
    d.lanes = s.lanes->senders;
    d.offers = direct_offers;
    d.send = [queue = s.queue](const proto::ControllerMsg& m) { (void)queue_controller_command(*queue, m); };
    d.clock = &clock;
    direct_task.spawn("direct path", direct::run_direct_controller(std::move(d)));
  }
  context.direct_offers = direct_offers.get();
  HostMessageDispatch dispatch(std::move(context));
  // The files that fail come to this session; its end ends the exchange.
  auto [file_errors_tx, file_errors] = make_inbox<files::FileEvent>(ex);
  s.files->set_listener(std::move(file_errors_tx));
  struct EndFiles {
    files::FilesServer& files;
    FilesEngine& fetches;
    ~EndFiles() {
      files.end_session();
      fetches.end_session();
    }
  } end_files{*s.files, *s.fetches};

  // The loops; whichever ends first ends the others.
  std::vector<asio::awaitable<Result<void>>> loops;
  loops.push_back(receive_host_messages(control, true, dispatch, stats, clock));
  loops.push_back(receive_host_messages(bulk, false, dispatch, stats, clock));
  loops.push_back(
      receive_host_datagrams(s.lanes->control_datagrams, s.keys->control_datagram.open, shared, video, stats, clock));
  loops.push_back(receive_host_audio(s.lanes->audio_datagrams, s.keys->audio.open, stats, clock, s.sink, sid));
  loops.push_back(run_video_receivers(video, merged, clock));
  loops.push_back(handle_video(merged, shared, *s.queue, stats, clock, s.sink));
  loops.push_back(stats_loop(stats, clock, shared, s.sink));
  loops.push_back(resend_acks(shared.acks));
  loops.push_back(video_report_loop(video, shared, stats, clock));
  loops.push_back(mic_loop(*s.mic, s.keys->audio.seal, session_id, shared, clock, sid));
  loops.push_back(gamepad_refresh_loop(*s.queue, clock));
  loops.push_back(clipboard_sync_loop(s.clipboard.get(), *s.files, *s.bulk, clock));
  loops.push_back(file_error_loop(file_errors, s.sink, clock));
  loops.push_back(accept_file_lanes_loop(s.fetches, std::move(s.lanes->file), clock));
  loops.push_back(control_lane_writer(*s.queue, *s.control_out, s.keys->control.seal, shared.paths, clock));
  loops.push_back(bulk_lane_writer(*s.bulk, *s.bulk_out, s.keys->bulk.seal, clock));
  auto ended = (co_await first_of(std::move(loops))).result;
  s.queue->close();
  if (direct_offers) direct_offers->close();
  direct_task.stop();
  co_await direct_task.join();
  shared.paths.set_direct(nullptr, {});

  const Problem reason = ended ? Problem::of(ProblemKind::sessionEnded) : secure::error_to_connect_problem(ended.error());
  const bool retry = retry_after(reason);
  session_logger()->info("session ended: {} sid={} retry={}", reason, sid, retry);
  if (!s.sink.send_event(event::Closed{reason, retry})) {
    session_logger()->warn("couldn't tell the console that the session ended sid={}", sid);
  }
  s.link->registry->remove(session_id, &s.lanes->senders);
}

std::shared_ptr<ControllerSession> spawn_session(ControllerClient& client, SessionRunner run, SessionStart start) {
  auto session = std::make_shared<ControllerSession>();
  session->sid = start.sid;
  session->session_id = start.grant.session_id;
  session->queue = start.queue;
  session->bulk = start.bulk;
  session->mic = start.mic;
  session->shared = start.shared;
  session->files = start.files;
  session->fetches = start.fetches;
  session->clipboard = start.clipboard;
  session->streamer = start.streamer;
  session->task = std::make_unique<TaskSet>(client.executor(), std::string(kLogTarget));
  std::weak_ptr<ControllerClient> owner = start.client;
  std::weak_ptr<ControllerSession> entry = session;
  auto body = [](SessionRunner run, SessionStart start, std::weak_ptr<ControllerClient> owner,
                 std::weak_ptr<ControllerSession> entry) -> asio::awaitable<void> {
    const std::uint32_t sid = start.sid;
    co_await run(std::move(start));
    // Ended by itself: the entry goes once this task has completed, since
    // the entry owns the task set this runs in.
    auto ex = co_await asio::this_coro::executor;
    asio::post(ex, [owner, entry, sid] {
      auto client = owner.lock();
      auto session = entry.lock();
      if (client && session) client->remove_session(sid, session.get());
    });
  };
  session->task->spawn("session", body(std::move(run), std::move(start), std::move(owner), std::move(entry)));
  return session;
}

std::expected<void, Problem> ack_console_frame(ControllerClient& client, std::uint32_t sid, std::uint8_t stream,
                                               std::uint32_t seq) {
  auto session = client.session(sid);
  if (!session) return std::unexpected(Problem::of(ProblemKind::noSession));
  auto arrived = session->shared->arrivals.take_acked(stream, seq);
  if (!arrived) {
    session_logger()->debug("ignoring an acknowledgement for an unknown frame sid={} stream={} seq={}", sid, stream, seq);
    return {};
  }
  session->shared->acks.record_frame(stream, seq, *arrived);
  return {};
}

void disconnect_session(ControllerClient& client, std::uint32_t sid) {
  auto session = client.take_session(sid);
  if (!session) return;
  const std::uint64_t t = micros_since_origin(client.clock().now());
  (void)queue_controller_command(*session->queue,
                                 proto::controller_msg::Input{t, {proto::input_event::ReleaseAll{}}});
  // The entry rides along with the timer until its task has stopped: its
  // release would otherwise close the bulk lane's source and let the task
  // end by itself.
  auto cancel_later = [](std::shared_ptr<ControllerSession> session, Clock& clock) -> asio::awaitable<void> {
    co_await clock.sleep_for(kDisconnectGrace);
    session->cancel();
    co_await session->task->join();
  };
  asio::co_spawn(client.executor(), cancel_later(std::move(session), client.clock()), asio::detached);
}

std::expected<void, Problem> queue_console_input(ControllerSession& session, proto::ControllerMsg input,
                                                 Clock& clock) {
  auto& shared = session.shared;
  auto started = hold_or_queue_input(shared->backlog, shared->unconfirmed_offer, *session.queue, std::move(input));
  if (!started) return std::unexpected(std::move(started.error()));
  if (*started) {
    // The task keeps what it releases into alive; the session's end stops it.
    auto release = [](std::shared_ptr<SessionShared> shared, std::shared_ptr<CommandQueue> queue,
                      Clock& clock) -> asio::awaitable<void> {
      co_await release_held_input(shared->unconfirmed_offer, shared->backlog, *queue, clock);
    };
    session.task->spawn("held input", release(shared, session.queue, clock));
  }
  return {};
}

void mark_transfer_stopped(ControllerSession& session) { session.shared->unconfirmed_offer.set(std::nullopt); }

}  // namespace corvane::link::controller
