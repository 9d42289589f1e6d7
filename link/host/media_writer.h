// The media writer: everything the host sends to one controller leaves
// through one task per session, which drains at once
//  - the two lanes of the session's send queue, each through a session
//    writer that seals every frame and writes it on its relay lane stream
//    (lane 0 also offers a copy to the direct path), a write not done within
//    10 s ending the session with "session writer stalled";
//  - the packet channels of the four video streams, each frame sealed once
//    and written on a stream of its own: on the direct path when media uses
//    it (1 s for opening and writing), falling back to the relay with the
//    same sealed bytes (10 s, after which only that frame is dropped);
//  - the audio packet channel, each packet sent as a sealed datagram that
//    repeats up to two earlier packets.
// The first part that fails ends the task; the others are abandoned where
// they stand. Whatever the end, both send-queue lanes are closed and the
// packet channels too, so producers see a closed channel.
//
// Each video stream keeps the streams of its written frames until the
// controller acknowledges them (`SentFrameHistory`), so that frames still in
// flight can be cancelled after a loss report.
//
// Runs on one executor (one thread or a strand); the relay and direct
// connections are used from it only. Log target "corvane_link::host::write".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/channel.h"
#include "base/clock.h"
#include "base/error.h"
#include "link/audio_redundancy.h"
#include "link/lane_conn.h"
#include "link/paths.h"
#include "link/queue.h"
#include "link/secure/keys.h"
#include "link/secure/seal.h"

namespace corvane::link::host {

inline constexpr std::size_t kSentFrameHistoryDepth = 128;
inline constexpr std::size_t kVideoPacketDepth = 2;
inline constexpr std::size_t kAudioPacketDepth = 16;
inline constexpr auto kDirectFrameDeadline = std::chrono::seconds(1);
inline constexpr auto kRelayFrameDeadline = std::chrono::seconds(10);

// The written, not yet acknowledged frames of one video stream, oldest
// first, with their finished streams. Shared by the media writer (appends)
// and the streams task (trims); one lock, never held across a wait.
class SentFrameHistory {
 public:
  // Appends; at 128 entries the oldest goes first, its stream released
  // without a reset.
  void record(std::uint32_t seq, SendStreamPtr stream);
  // Removes the entries at or before `seq` (wrapping comparison) from the
  // front, releasing their streams; stops at the first later one. Answers
  // how many went.
  std::size_t acknowledge(std::uint32_t seq);
  // Resets (code 0) and removes every entry after `seq` (wrapping
  // comparison), keeping the others in order. Answers how many went.
  std::size_t abandon_after(std::uint32_t seq);

  std::vector<std::uint32_t> sequences() const;

 private:
  struct Entry {
    std::uint32_t seq;
    SendStreamPtr stream;
  };
  mutable std::mutex mutex_;
  std::deque<Entry> entries_;
};

// (a - b) read as a signed 32-bit difference.
constexpr std::int32_t seq_diff(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b);
}

inline void record_sent_frame(SentFrameHistory& history, std::uint32_t seq, SendStreamPtr stream) {
  history.record(seq, std::move(stream));
}
inline std::size_t abandon_writes_after(SentFrameHistory& history, std::uint32_t seq) {
  return history.abandon_after(seq);
}

// A queued media packet: 4 bytes of room for the frame length, the media
// header (kind at 4, header length at 7, sequence at 8..11), the payload.
using MediaPacket = Bytes;
// Bounded: 2 packets per video stream, 16 for sound. The producer closes it
// when it is done; the writer closes it when it ends.
using MediaPacketChannel = Channel<MediaPacket>;

struct VideoWriterInput {
  std::shared_ptr<MediaPacketChannel> packets;
  secure::SealKey key;
  std::shared_ptr<SentFrameHistory> history;
};

// The writers' side of the session's send queue, owned by the media writer:
// releasing it closes both lanes, also when the writer never ran, so that
// later pushes fail as closed.
class SendQueueLanes {
 public:
  explicit SendQueueLanes(SendQueueDrain drain) : drain_(std::move(drain)) {}
  SendQueueLanes(SendQueueLanes&& other) noexcept : drain_(std::exchange(other.drain_, std::nullopt)) {}
  SendQueueLanes& operator=(SendQueueLanes&&) = delete;
  ~SendQueueLanes() {
    if (!drain_) return;
    drain_->close_lane(0);
    drain_->close_lane(1);
  }
  const SendQueueDrain& drain() const { return *drain_; }

 private:
  std::optional<SendQueueDrain> drain_;
};

struct MediaWriterInputs {
  std::uint64_t session_id = 0;
  SendQueueLanes lanes;  // lanes 0 and 1 of the session's send queue
  secure::SealKey control_key;
  secure::SealKey bulk_key;
  SendStreamPtr control_lane;  // the host's relay Control lane
  SendStreamPtr bulk_lane;     // the host's relay Bulk lane
  std::array<VideoWriterInput, secure::kVideoStreams> video;  // stream n at n
  std::shared_ptr<MediaPacketChannel> audio;
  secure::SealKey audio_key;
  std::shared_ptr<MediaPaths> paths;
  Clock* clock = &Clock::system();
};

// Success once every part has ended with success; else the first error.
boost::asio::awaitable<Result<void>> run_media_writer(MediaWriterInputs inputs);

// The writer of one send-queue lane: seal, (lane 0: copy to the direct
// path,) write with the 10 s stall limit, until the lane ends; then finish
// the stream. Closes its lane on every exit, also when abandoned.
boost::asio::awaitable<Result<void>> write_session_frames(SendQueueDrain drain, unsigned lane,
                                                          secure::SealKey key, SendStreamPtr stream,
                                                          std::shared_ptr<MediaPaths> mirror, Clock& clock);

// Writes one sealed frame and finishes the stream, both before `deadline`
// ("timed out writing a video frame"); on every error the stream has been
// reset with code 0.
boost::asio::awaitable<Result<void>> write_video_frame(LaneSendStream& stream,
                                                       std::span<const std::uint8_t> sealed, Clock& clock,
                                                       Clock::time_point deadline);

// One video stream's writer: each packet checked ("not a video packet"),
// sealed once, written on a stream of its own, recorded in the history.
boost::asio::awaitable<Result<void>> write_video_stream(std::uint64_t session_id, std::uint8_t stream,
                                                        VideoWriterInput input, MediaPaths& paths,
                                                        Clock& clock);

// The sound writer: each packet as a redundant datagram on the media
// connection; only a relay connection that is lost ends it.
boost::asio::awaitable<Result<void>> write_audio_datagrams(std::uint64_t session_id,
                                                           std::shared_ptr<MediaPacketChannel> packets,
                                                           secure::SealKey key, MediaPaths& paths,
                                                           Clock& clock);

}  // namespace corvane::link::host
