// The wiring of one admitted session's I/O: the send queue, the event
// channels, the packet channels and the shared record, with the inputs of
// the streams task and the media writer made from the admission's lanes and
// keys. The session task starts the two tasks (media writer first) and
// keeps the session's ends.
#pragma once

#include <array>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "base/channel.h"
#include "base/clock.h"
#include "base/error.h"
#include "link/file_tables.h"
#include "link/files/stream.h"
#include "link/host/admission.h"
#include "link/host/events.h"
#include "link/host/media_writer.h"
#include "link/host/streams.h"
#include "link/paths.h"
#include "link/queue.h"

namespace corvane::link::host {

// Ends the session's clipboard-file exchange when it goes: later file
// messages are dropped, running serves and fetches end, the sink closes.
class FilesExchangeEnd {
 public:
  FilesExchangeEnd(std::shared_ptr<files::FilesServer> files, std::shared_ptr<FilesEngine> fetches)
      : files_(std::move(files)), fetches_(std::move(fetches)) {}
  FilesExchangeEnd(FilesExchangeEnd&&) noexcept = default;
  FilesExchangeEnd& operator=(FilesExchangeEnd&&) = delete;
  ~FilesExchangeEnd() {
    if (files_) files_->end_session();
    if (fetches_) fetches_->end_session();
  }

 private:
  std::shared_ptr<files::FilesServer> files_;
  std::shared_ptr<FilesEngine> fetches_;
};

struct SessionIo {
  // The session's ends.
  SessionSendQueue queue;
  std::shared_ptr<SessionEventChannel> control_events;  // 64
  std::shared_ptr<SessionEventChannel> bulk_events;     // 2
  std::shared_ptr<ConfirmationSignal> confirmation;
  std::array<std::shared_ptr<MediaPacketChannel>, secure::kVideoStreams> video;  // 2 each
  std::shared_ptr<MediaPacketChannel> audio;                                     // 16
  std::shared_ptr<StreamsShared> shared;
  std::shared_ptr<MediaPaths> paths;
  std::shared_ptr<ControlDatagramSealer> datagram_sealer;
  // For the direct-path task.
  std::shared_ptr<Channel<proto::DirectOffer>> direct_offers;  // 4
  std::shared_ptr<Channel<PathEcho>> path_echoes;              // 8
  // The two tasks' inputs, to be moved into them.
  MediaWriterInputs writer;
  StreamsInputs streams;
  // The clipboard-file exchange: the host's own offers and their serves on
  // file lanes, and the host's fetches of the controller's offers (whose
  // lanes the streams task takes). Ended when this record goes.
  std::shared_ptr<files::FilesServer> files;
  std::shared_ptr<FilesEngine> fetches;
  std::shared_ptr<files::FetchStreamer> streamer;
  FilesExchangeEnd files_end;
};

// Takes the session's keys, its host lanes and its controller lanes out of
// `session` (which keeps its identity and its lane registration). The
// controller's confirmation is still to come: the streams task reads it as
// the first control frame and fires `confirmation`. Fails only when the
// controller's control lane can't join its merge.
Result<SessionIo> prepare_session_io(AdmittedSession& session, ConnPtr relay,
                                     boost::asio::any_io_executor executor, Clock& clock);

}  // namespace corvane::link::host
