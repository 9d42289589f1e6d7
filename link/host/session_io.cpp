/*
 * Builds the wiring between an admitted session, its streams task and its media writer, without
 * starting either. Opening keys and incoming lanes end up in the streams inputs, control and bulk
 * inside their merges; the sealing keys of the lanes and of audio go to the writer inputs. Queue,
 * channels, paths and the shared record are created here, and each is handed to the sides that use
 * it, with the returned record keeping handles for the session itself. Keys and lanes are moved
 * out of the session, so it can be prepared only once.
 */
#include "link/host/session_io.h"

#include <utility>

namespace corvane::link::host {

// `session.lanes` must be set. Both task inputs keep the address of `clock`, so it has to outlive
// both tasks.
Result<SessionIo> prepare_session_io(AdmittedSession& session, ConnPtr relay, boost::asio::any_io_executor executor,
                                     Clock& clock) {
  auto& keys = session.keys;
  auto& lanes = *session.lanes;
  const std::uint64_t id = session.session_id;
  auto [queue, drain] = SessionSendQueue::create(executor);
  auto paths = std::make_shared<MediaPaths>(relay);
  auto shared = std::make_shared<StreamsShared>(clock.now());
  // The control datagram sealing key moves into this one object, which the pong sender and the
  // returned record then share.
  auto sealer = std::make_shared<ControlDatagramSealer>(std::move(keys.control_datagram.seal), id);
  shared->pong = make_pong_sender(paths, sealer);

  auto control = std::make_unique<Merge>(executor, clock, LaneKind::control(), std::move(keys.control.open),
                                         std::move(lanes.control));
  // A control lane the admission already holds joins the merge directly. When it is null, the
  // controller's lane is expected through `lanes.control`, which the merge has just taken.
  if (session.control_in) {
    if (auto added = control->add_source(std::move(session.control_in), false); !added) {
      // Keys and lanes have left the session by now, so after this failure it can't be prepared
      // again.
      return std::unexpected(std::move(added.error()));
    }
  }
  auto bulk = std::make_unique<Merge>(executor, clock, LaneKind::bulk(), std::move(keys.bulk.open),
                                      std::move(lanes.bulk));

  std::array<std::shared_ptr<MediaPacketChannel>, secure::kVideoStreams> video;
  // Each stream gets a channel object of its own; filling the array with one pointer would mix the
  // streams.
  for (auto& v : video) v = std::make_shared<MediaPacketChannel>(executor, kVideoPacketDepth);
  // Moves the sealing key of stream n out, so it may be called once per stream. `sent_frames[n]`
  // is the record that the shared state holds too, so what the writer notes there is visible to
  // the streams side.
  auto video_input = [&](unsigned n) {
    return VideoWriterInput{video[n], std::move(keys.video[n].seal), shared->sent_frames[n]};
  };

  auto control_events = std::make_shared<SessionEventChannel>(executor, kControlEventDepth);
  auto bulk_events = std::make_shared<SessionEventChannel>(executor, kBulkEventDepth);
  auto confirmation = std::make_shared<ConfirmationSignal>(executor, 1);
  auto audio = std::make_shared<MediaPacketChannel>(executor, kAudioPacketDepth);
  auto direct_offers = std::make_shared<Channel<proto::DirectOffer>>(executor, kDirectOfferDepth);

  // The clipboard-file exchange. The host's serves open their file lanes on
  // the direct connection while one is up, else on the relay connection.
  auto fetches = std::make_shared<FilesEngine>(executor, keys.files_receive_secret);
  // The sink takes a handle on the send queue, so the file server counts among the queue's senders
  // until the exchange ends. Fetches use the receive secret and the streamer below uses the send
  // secret.
  auto files = std::make_shared<files::FilesServer>(
      executor, clock, std::make_unique<FileMsgSink>(queue),
      std::make_shared<Watch<std::optional<std::uint32_t>>>(std::nullopt));
  // Weak, so that the streamer's callback doesn't keep the paths alive. Once they are gone it
  // returns no connections.
  std::weak_ptr<MediaPaths> lanes_of = paths;
  auto streamer = std::make_shared<files::FetchStreamer>(
      executor, clock, id,
      [lanes_of]() -> files::FileLaneConns {
        auto p = lanes_of.lock();
        if (!p) return {};
        // Looked up at each call, so a direct connection that has come up or gone since the last
        // one is taken into account.
        return {p->current_direct_connection(), p->relay()};
      },
      keys.files_send_secret);
  files::attach_fetch_streamer(*files, streamer);
  // Has to follow the two constructions above that are given these secrets.
  keys.wipe_file_secrets();
  auto path_echoes = std::make_shared<Channel<PathEcho>>(executor, kPathEchoDepth);
  // Shared handles are copied, because the same queue, channels and paths appear in several
  // members, while each remaining key half is moved once: sealing to the writer, opening to the
  // streams. `files_end` is the last member and so is destroyed first, which ends the file
  // exchange before the record's other handles go.
  return SessionIo{.queue = queue,
               .control_events = control_events,
               .bulk_events = bulk_events,
               .confirmation = confirmation,
               .video = video,
               .audio = audio,
               .shared = shared,
               .paths = paths,
               .datagram_sealer = sealer,
               .direct_offers = direct_offers,
               .path_echoes = path_echoes,
               .writer = MediaWriterInputs{.session_id = id,
                                           .lanes = SendQueueLanes(drain),
                                           .control_key = std::move(keys.control.seal),
                                           .bulk_key = std::move(keys.bulk.seal),
                                           .control_lane = std::move(session.control_out),
                                           .bulk_lane = std::move(session.bulk_out),
                                           .video = {video_input(0), video_input(1), video_input(2),
                                                     video_input(3)},
                                           .audio = audio,
                                           .audio_key = std::move(keys.audio.seal),
                                           .paths = paths,
                                           .clock = &clock},
               .streams = StreamsInputs{.session_id = id,
                                        .control = std::move(control),
                                        .bulk = std::move(bulk),
                                        .control_datagrams = std::move(lanes.control_datagrams),
                                        .audio_datagrams = std::move(lanes.audio_datagrams),
                                        .control_datagram_key = std::move(keys.control_datagram.open),
                                        .audio_key = std::move(keys.audio.open),
                                        .shared = shared,
                                        .files = fetches,
                                        .own_files = files,
                                        .file_lanes = std::move(lanes.file),
                                        .fs = std::nullopt,
                                        .control_events = control_events,
                                        .bulk_events = bulk_events,
                                        .direct_offers = direct_offers,
                                        .path_echoes = path_echoes,
                                        .confirmation = confirmation,
                                        .send_queue = queue,
                                        .blocking = {},
                                        .clock = &clock},
               .files = files,
               .fetches = fetches,
               .streamer = streamer,
               .files_end = FilesExchangeEnd(files, fetches)};
}

}  // namespace corvane::link::host
