// A session's media paths: its relay connection, the direct connection when
// there is one, which of them carries video streams and audio datagrams now,
// where copies of control-lane frames go, and the routes of datagrams.
//
// The record doesn't decide when media moves; the direct-path logic tells it.
// Everything that sends media or datagrams asks it. One MediaPaths per
// session and side, shared by reference between the session's tasks; one
// mutex guards the direct connection and the copy queue, and the watched
// values change only while it is held, so once `set_direct` has returned,
// `media` no longer names the connection it removed. Nothing waits under it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "base/clock.h"
#include "base/watch.h"
#include "link/inbox.h"
#include "link/lane_conn.h"
#include "link/queue.h"
#include "link/secure/seal.h"
#include "proto/datagram.h"

namespace corvane::link {

enum class PathKind : std::uint8_t { Relay, Direct };
inline std::string_view path_name(PathKind p) { return p == PathKind::Relay ? "Relay" : "Direct"; }

// Sealed control-lane frames waiting for the direct control lane's writer.
inline constexpr std::size_t kDirectLaneQueueDepth = 64;
using DirectLaneSender = InboxSender<SharedFrame>;
using DirectLaneReceiver = InboxReceiver<SharedFrame>;
std::pair<DirectLaneSender, DirectLaneReceiver> make_direct_lane_queue(
    boost::asio::any_io_executor executor);

class MediaPaths {
 public:
  explicit MediaPaths(ConnPtr relay) : relay_(std::move(relay)) {}
  MediaPaths(const MediaPaths&) = delete;
  MediaPaths& operator=(const MediaPaths&) = delete;

  const ConnPtr& relay() const { return relay_; }
  // The connection that carries media now: the direct one, or null for the relay.
  Watch<ConnPtr>& media() { return media_; }
  // Counts the times the media writer gave up the direct path.
  Watch<std::uint64_t>& direct_fallbacks() { return fallbacks_; }

  ConnPtr current_direct_connection() const;
  // Installs a direct connection and its copy queue (either may be null);
  // media goes back to the relay first. Dropping the old sender lets the old
  // lane writer finish.
  void set_direct(ConnPtr connection, DirectLaneSender queue);
  // Media on the direct path when `want` and a direct connection exists, else
  // on the relay; watchers hear of a change only. Answers where media is now.
  bool set_direct_active(bool want);
  // Queues a copy of a sealed control-lane frame for the direct lane, never
  // waiting: dropped when there is no direct path or the queue is full; a
  // queue whose writer has gone is removed.
  void copy_to_direct(const SharedFrame& frame);
  bool has_copy_queue() const;

  // The controller's side: until the host first names the media path, media
  // follows the path each video frame came by; from the host's first
  // MediaPath message on, only the host's messages move it.
  void follow_video_frame(bool came_direct);
  void on_host_media_path(bool direct);

  // The connection for the next video stream or audio datagram.
  ConnPtr media_connection() const;
  // After a video write on `failed` did not go through: when it is still the
  // direct connection, media goes back to the relay and the fallback counter
  // grows. Answers whether it did.
  bool fall_back_from_direct(const ConnPtr& failed);

 private:
  ConnPtr relay_;
  Watch<ConnPtr> media_{nullptr};
  Watch<std::uint64_t> fallbacks_{0};
  mutable std::mutex mutex_;
  ConnPtr direct_;
  DirectLaneSender queue_;
  std::atomic<bool> host_chose_{false};
};

// Writes the queued copies on the direct control lane until the queue ends,
// then finishes the stream; the first write error ends it (the queue is then
// closed and later copies are discarded).
boost::asio::awaitable<void> run_direct_lane_writer(SendStreamPtr lane, DirectLaneReceiver queue);

// Writes one sealed control-lane frame the way the session writers do: a
// copy for the direct lane first (never waiting), then the frame on the
// relay control lane with the 10 s stall limit.
boost::asio::awaitable<Result<void>> write_control_lane_frame(MediaPaths& paths,
                                                              LaneSendStream& relay_lane, Clock& clock,
                                                              const SharedFrame& frame);

// The control-datagram sealing key of one session, shared under its lock by
// everything that sends control datagrams.
class ControlDatagramSealer {
 public:
  ControlDatagramSealer(secure::SealKey key, std::uint64_t session_id)
      : key_(std::move(key)), session_id_(session_id) {}
  // Header (kind 1), then what `append_payload(buffer)` appends, sealed; null
  // on failure ("datagram payload too large" past 976 bytes), logged at DEBUG
  // as "can't seal a control datagram: {}".
  template <class Append>
  std::optional<Bytes> seal(Append&& append_payload) {
    std::lock_guard lock(mutex_);
    Bytes datagram;
    datagram.reserve(64);
    secure::append_datagram_header(datagram, session_id_, secure::DatagramKind::Control);
    append_payload(datagram);
    return finish(datagram);
  }

 private:
  std::optional<Bytes> finish(Bytes& datagram);
  std::mutex mutex_;
  secure::SealKey key_;
  std::uint64_t session_id_;
};

std::optional<Bytes> seal_host_datagram(ControlDatagramSealer& sealer, const proto::HostDatagram& d);
std::optional<Bytes> seal_controller_datagram(ControlDatagramSealer& sealer,
                                              const proto::ControllerDatagram& d);

// A sealed control datagram: a copy on the direct connection (result
// ignored) and always one on the relay (a failure logged at DEBUG as
// "dropped a control datagram: {}").
void send_control_datagram(MediaPaths& paths, std::span<const std::uint8_t> sealed);
// The host answers a ping: Pong {t}.
void send_host_datagram(MediaPaths& paths, ControlDatagramSealer& sealer, std::uint64_t t);
void send_controller_datagram(MediaPaths& paths, ControlDatagramSealer& sealer,
                              const proto::ControllerDatagram& d);

// An audio datagram on the media connection: sent once it has room for it,
// waiting up to 40 ms for freed space; otherwise dropped ("the datagram send
// buffer stayed full, dropped a datagram").
inline constexpr auto kAudioRoomWait = std::chrono::milliseconds(40);
boost::asio::awaitable<void> send_audio_datagram(MediaPaths& paths, Clock& clock, Bytes sealed);

// Sends a datagram on `conn` once it has room for it, waiting up to 40 ms
// for freed space; a datagram still without room then is dropped ("the
// datagram send buffer stayed full, dropped a datagram") and counts as sent.
// The send's own failure otherwise.
boost::asio::awaitable<std::expected<void, DatagramSendError>> send_datagram_with_room(
    LaneConn& conn, Clock& clock, std::span<const std::uint8_t> datagram);

}  // namespace corvane::link
