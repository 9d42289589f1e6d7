// Session lanes: one unidirectional stream per kind of traffic of one
// session and direction, opened by its sender, starting with a 9-byte header
// (session id u64 little-endian, lane code). A relay connection carries the
// lanes and datagrams of every session of its owner; its acceptor routes
// them by session id into each session's inboxes, holding lanes that arrive
// before their session is known. A direct connection serves one session.
//
// Ordering inside a session comes from the seal counters in the frames,
// never from the order in which lanes arrive.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "base/clock.h"
#include "base/error.h"
#include "base/task_set.h"
#include "link/inbox.h"
#include "link/lane_conn.h"

namespace corvane::link {

// Control, Bulk, Video(n) with n = 0..3, File.
struct LaneKind {
  enum class Tag : std::uint8_t { Control, Bulk, Video, File };
  Tag tag = Tag::Control;
  std::uint8_t stream = 0;  // Video only

  static constexpr LaneKind control() { return {Tag::Control, 0}; }
  static constexpr LaneKind bulk() { return {Tag::Bulk, 0}; }
  static constexpr LaneKind video(std::uint8_t n) { return {Tag::Video, n}; }
  static constexpr LaneKind file() { return {Tag::File, 0}; }
  bool is_video() const { return tag == Tag::Video; }
  friend bool operator==(const LaneKind&, const LaneKind&) = default;
  // "Control", "Bulk", "Video(2)", "File".
  std::string text() const;
};

inline constexpr std::size_t kLaneCodes = 7;
inline constexpr std::size_t kLaneHeaderSize = 9;

// Control 0, Bulk 1, Video(n) 2 + n, File 6; "no such video stream" for n > 3.
Result<std::uint8_t> lane_code(LaneKind kind);
// 0..6 to their kinds; 7 and above nothing.
std::optional<LaneKind> lane_kind_from_code(std::uint8_t code);
// Stream priority given when the lane is opened: 10, 1, 1, 0.
std::int32_t lane_priority(LaneKind kind);
// Largest frame body a reader of this kind accepts.
std::uint32_t lane_frame_limit(LaneKind kind);

std::array<std::uint8_t, kLaneHeaderSize> encode_lane_header(std::uint64_t session_id,
                                                             std::uint8_t code);

// One accepted lane, positioned just after its header.
struct IncomingLane {
  RecvStreamPtr stream;
  bool via_direct = false;
};

// One control datagram, whole as received (its clear header included).
struct ControlDatagram {
  bool via_direct = false;
  Bytes datagram;
};

inline constexpr std::size_t kAudioInboxDepth = 16;
inline constexpr std::size_t kControlDatagramInboxDepth = 64;

// The sending ends of one session's inboxes: lane codes 0..6, audio
// datagrams, control datagrams. Copies feed the same inboxes.
struct LaneSenders {
  std::array<InboxSender<IncomingLane>, kLaneCodes> lanes;
  InboxSender<Bytes> audio;
  InboxSender<ControlDatagram> control;
};

// Puts the lane into the inbox of its code; a closed inbox stops the stream
// with code 0. Never waits.
void deliver_lane(const LaneSenders& senders, LaneKind kind, RecvStreamPtr stream, bool via_direct);
// Routes a datagram by its kind byte (0 audio, 1 control); shorter than 9
// bytes, another kind, or a full or closed inbox: dropped. Never waits.
void deliver_datagram(const LaneSenders& senders, Bytes datagram, bool via_direct);

// A relay connection's routing table, shared by its acceptor and every
// LaneSet made on it. One lock, never held across a wait.
class LaneRegistry {
 public:
  explicit LaneRegistry(Clock& clock) : clock_(clock) {}
  ~LaneRegistry();
  LaneRegistry(const LaneRegistry&) = delete;
  LaneRegistry& operator=(const LaneRegistry&) = delete;

  // Removes the session's entry. With `owner`, only while the entry is still
  // that set's own: a set that was replaced by a newer one for the same id
  // must not take the newer one's routing with it when it goes.
  void remove(std::uint64_t session_id, const LaneSenders* owner = nullptr);

  // The acceptor's two routing steps.
  void route_lane(std::uint64_t session_id, LaneKind kind, RecvStreamPtr stream);
  void route_datagram(Bytes datagram);

  std::size_t pending_count() const;

 private:
  friend class LaneSet;
  struct PendingLane {
    Clock::time_point arrived;
    std::uint64_t session_id;
    LaneKind kind;
    RecvStreamPtr stream;
  };
  Clock& clock_;
  mutable std::mutex mutex_;
  std::deque<PendingLane> pending_;
  std::map<std::uint64_t, LaneSenders> sessions_;
};

inline constexpr std::size_t kMaxPendingLanes = 16;
inline constexpr auto kPendingLaneLife = std::chrono::seconds(10);
inline constexpr auto kLaneHeaderTimeout = std::chrono::seconds(5);
inline constexpr auto kLaneOpenTimeout = std::chrono::seconds(5);

// One session's lanes on its relay connection. The owner moves each
// receiving end to its consumer. Dropping the set removes the session from
// the registry.
class LaneSet {
 public:
  LaneSet(boost::asio::any_io_executor executor, std::shared_ptr<LaneRegistry> registry,
          std::uint64_t session_id);
  ~LaneSet();
  LaneSet(const LaneSet&) = delete;
  LaneSet& operator=(const LaneSet&) = delete;

  std::array<InboxReceiver<IncomingLane>, 4> video;
  InboxReceiver<IncomingLane> control;
  InboxReceiver<IncomingLane> bulk;
  InboxReceiver<IncomingLane> file;
  InboxReceiver<Bytes> audio_datagrams;
  InboxReceiver<ControlDatagram> control_datagrams;
  LaneSenders senders;

  std::uint64_t session_id() const { return session_id_; }
  const std::shared_ptr<LaneRegistry>& registry() const { return registry_; }

 private:
  std::shared_ptr<LaneRegistry> registry_;
  std::uint64_t session_id_;
};

// Opens a lane: a new stream, its priority, the 9-byte header (each step
// within 5 s). "timed out opening a session lane", "timed out writing a
// session header", or the stream's own errors.
boost::asio::awaitable<Result<SendStreamPtr>> open_session_lane(LaneConn& conn, Clock& clock,
                                                                std::uint64_t session_id,
                                                                LaneKind kind);

// The next lane of `inbox`: "the peer didn't open its lane" after `timeout`,
// "the session ended" when the inbox has ended.
boost::asio::awaitable<Result<RecvStreamPtr>> wait_for_peer_lane(InboxReceiver<IncomingLane>& inbox,
                                                                 Clock& clock,
                                                                 Clock::duration timeout);

struct LaneHeader {
  std::uint64_t session_id;
  LaneKind kind;
  RecvStreamPtr stream;
};
// Reads the 9-byte header within 5 s. A slow, short or failed read, or a
// code of 7 or more: the stream is stopped with code 0 and nothing returned.
boost::asio::awaitable<std::optional<LaneHeader>> read_lane_header(RecvStreamPtr stream,
                                                                   Clock& clock);

// Routes a relay connection's lanes and datagrams until the connection ends.
boost::asio::awaitable<void> run_relay_lane_acceptor(ConnPtr conn,
                                                     std::shared_ptr<LaneRegistry> registry,
                                                     Clock& clock);

// Routes the lanes and datagrams of one session's direct connection; other
// sessions' lanes are stopped with code 0, their datagrams dropped.
boost::asio::awaitable<void> run_direct_lane_acceptor(ConnPtr conn, std::uint64_t session_id,
                                                      LaneSenders senders,
                                                      RecvStreamPtr first, Clock& clock);

// Owns a running acceptor; destroying it (or `abort`) stops the task.
class AcceptorHandle {
 public:
  AcceptorHandle(boost::asio::any_io_executor executor, std::string name,
                 boost::asio::awaitable<void> task);
  void abort() { tasks_->stop(); }
  std::size_t running() const { return tasks_->size(); }

 private:
  std::unique_ptr<TaskSet> tasks_;
};

// A new registry and its acceptor on `executor`.
std::pair<std::shared_ptr<LaneRegistry>, std::unique_ptr<AcceptorHandle>> spawn_lane_acceptor(
    boost::asio::any_io_executor executor, ConnPtr conn, Clock& clock);

}  // namespace corvane::link

template <>
struct fmt::formatter<corvane::link::LaneKind> : fmt::formatter<std::string> {
  auto format(const corvane::link::LaneKind& v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(v.text(), ctx);
  }
};
