// One established controller session: the entry the client's session table
// keeps, what the session task starts from, and the task itself. The task
// runs the session's loops side by side (the receive side: the host's
// messages on both lanes, its datagrams, sound and video; the statistics and
// keep-alive tick, acknowledgement re-sends and video reports; the
// microphone; the gamepad refresh; the local clipboard and the files that
// failed; the control-lane and bulk-lane writers);
// the first loop to finish ends the session, which then tells the console
// exactly once why ("closed" with its reason and whether to retry) and
// leaves the client's table and the connection's lane registry.
//
// A task cancelled from outside (a disconnect, the console going) stops at
// its next wait and does none of that.
//
// Log target "corvane_link::controller::session".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/channel.h"
#include "base/task_set.h"
#include "link/controller/dispatch.h"
#include "link/controller/events.h"
#include "link/controller/hold_back.h"
#include "link/controller/link.h"
#include "link/controller/queue.h"
#include "link/controller/receiver.h"
#include "link/controller/stats.h"
#include "link/file_tables.h"
#include "link/files/serve.h"
#include "link/files/stream.h"
#include "link/lane_conn.h"
#include "link/lanes.h"
#include "link/paths.h"
#include "link/secure/keys.h"
#include "proto/host_msg.h"
#include "proto/relay.h"

namespace corvane::link::controller {

// Host silent for longer than this: the session is over.
inline constexpr auto kHostSilence = std::chrono::seconds(20);
inline constexpr auto kStatsTick = std::chrono::seconds(1);
// Room of the bulk-frame channel.
inline constexpr std::size_t kBulkFrames = 32;
// A disconnect gives the queued release this long to leave.
inline constexpr auto kDisconnectGrace = std::chrono::milliseconds(150);
inline constexpr auto kVideoReportTick = std::chrono::milliseconds(500);
inline constexpr auto kGamepadRefreshTick = std::chrono::milliseconds(500);
// Microphone packets waiting for the session's microphone loop.
inline constexpr std::size_t kMicQueueDepth = 16;
// Host offers of a direct path waiting for the session's direct path.
inline constexpr std::size_t kDirectOffers = 4;
// A control datagram from the host: clear header, sealed payload.
inline constexpr std::size_t kMaxControlDatagram = 1000;

// Whether the web UI may connect again after a session ended with `reason`.
bool retry_after(const Problem& reason);

// What the session task shares with the console's calls: the media paths
// and the control-datagram key, the arrival queues and the acknowledgements.
struct SessionShared {
  SessionShared(boost::asio::any_io_executor executor, Clock& clock, ConnPtr relay, secure::SealKey datagram_key,
                std::uint64_t session_id)
      : paths(std::move(relay)),
        sealer(std::move(datagram_key), session_id),
        acks(std::move(executor), clock, [this](const proto::ControllerDatagram& d) { send(d); }) {}
  SessionShared(const SessionShared&) = delete;
  SessionShared& operator=(const SessionShared&) = delete;

  // Never waits; a failed send is logged at DEBUG and dropped.
  void send(const proto::ControllerDatagram& d) { send_controller_datagram(paths, sealer, d); }

  MediaPaths paths;
  ControlDatagramSealer sealer;
  ArrivalQueues arrivals;
  VideoAckState acks;
  PeerOfferSlot peer_offer;  // the host's latest clipboard-files offer
  OpenedTerminals terminals;  // the only ones whose output is taken
  // The controller's own offer until the host confirms it, and the input
  // held back meanwhile.
  UnconfirmedOffer unconfirmed_offer{std::nullopt};
  InputBacklog backlog;
};

// The session table's entry. Its task runs on the client's executor.
struct ControllerSession {
  std::uint32_t sid = 0;
  std::uint64_t session_id = 0;  // the relay's id, carried by the lane headers
  std::shared_ptr<CommandQueue> queue;
  std::shared_ptr<Channel<Frame>> bulk;  // frames for the bulk lane, 32 at most
  std::shared_ptr<Channel<Bytes>> mic;   // microphone packets, 16 at most
  std::atomic<bool> mic_on{false};       // the console's microphone switch
  std::shared_ptr<SessionShared> shared;
  std::shared_ptr<files::FilesServer> files;  // the controller's own clipboard files
  std::shared_ptr<FilesEngine> fetches;       // reads of the host's clipboard files
  std::shared_ptr<files::FetchStreamer> streamer;
  std::shared_ptr<ClipboardBridge> clipboard;  // the local clipboard, when the console syncs it
  std::unique_ptr<TaskSet> task;

  ~ControllerSession() {
    if (bulk) bulk->close();
    if (mic) mic->close();
  }
  // Asks the task to stop at its next wait; no effect once it has ended.
  void cancel() {
    if (task) task->stop();
  }
};

// Everything the session task works with, handed over by a successful
// connect.
struct SessionStart {
  std::uint32_t sid = 0;
  proto::SessionGrant grant;
  std::weak_ptr<ControllerClient> client;
  std::shared_ptr<ServerLink> link;
  std::unique_ptr<LaneSet> lanes;
  std::unique_ptr<secure::SessionKeys> keys;
  // The controller's own lanes (the control lane after the confirmation).
  SendStreamPtr control_out;
  SendStreamPtr bulk_out;
  // The host's control lane, positioned at its first session message.
  RecvStreamPtr control_in;
  std::shared_ptr<CommandQueue> queue;
  std::shared_ptr<Channel<Frame>> bulk;
  std::shared_ptr<Channel<Bytes>> mic;
  std::shared_ptr<SessionShared> shared;
  std::shared_ptr<files::FilesServer> files;
  std::shared_ptr<FilesEngine> fetches;
  std::shared_ptr<files::FetchStreamer> streamer;
  ConsoleSink sink;
  // The local clipboard, when the console syncs it (none: the host's
  // clipboard goes to the web UI as events).
  std::shared_ptr<ClipboardBridge> clipboard;
  Clock* clock = nullptr;
};

// The session's body; returns when the session is over. May be cancelled at
// any suspension point.
using SessionRunner = std::function<boost::asio::awaitable<void>(SessionStart)>;

// The session task's body.
boost::asio::awaitable<void> run_controller_session(SessionStart start);

// Spawns `run` for `start` into a new entry. When the body ends by itself
// the entry leaves the client's table (after the body has finished).
std::shared_ptr<ControllerSession> spawn_session(ControllerClient& client, SessionRunner run, SessionStart start);

// The web UI took frame `seq` of `stream`: the host hears of it (with the
// frame's arrival stamp) unless the frame is unknown. noSession for an
// unknown sid.
std::expected<void, Problem> ack_console_frame(ControllerClient& client, std::uint32_t sid, std::uint8_t stream,
                                               std::uint32_t seq);

// The console's input for the session: queued at once, or, while the host
// hasn't confirmed the controller's latest offer of files (or input is held
// already), held back behind it, so that a paste reaches the host after its
// files. The first held input starts the session's task that releases them.
std::expected<void, Problem> queue_console_input(ControllerSession& session, proto::ControllerMsg input,
                                                 Clock& clock);

// The controller's offer of files no longer matters (new clipboard text, or
// the clipboard was emptied): held input goes out at once.
void mark_transfer_stopped(ControllerSession& session);

// The console's disconnect: takes the entry out of the table, queues a
// release of everything held down, and cancels the task 150 ms later. An
// unknown sid does nothing.
void disconnect_session(ControllerClient& client, std::uint32_t sid);

}  // namespace corvane::link::controller
