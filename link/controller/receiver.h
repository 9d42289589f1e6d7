// The controller's side of video acknowledgement: the per-stream arrival
// queues that the web UI's acknowledgements are matched against, and the
// acknowledgement state that sends each stream's newest acknowledgement to
// the host at once and repeats it up to three times, 30 ms apart, for the
// host's flow control.
//
// What a video lane's ordering stage yields and what the session makes of
// it (the names the host side uses in brackets):
//   a delivered frame            -> the console, and an arrival entry to ack
//   a skipped frame (undecodable) -> counted as acknowledged by the receiver
//                                    itself (AckedByReceiver), never shown
//   a loss signal                -> Lost {decoded, stream} to the host
//   a keyframe signal (1 s gap)  -> RequestKeyframe for the stream
//   the lane's end or failure    -> the stream stops; the session goes on
//
// Safe from any thread; every lock is short and never held across a wait.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "base/notifier.h"
#include "proto/datagram.h"

namespace corvane::link::controller {

inline constexpr std::size_t kVideoStreams = 4;
inline constexpr std::size_t kArrivalDepth = 128;
inline constexpr std::uint8_t kAckResends = 3;
inline constexpr auto kAckResendGap = std::chrono::milliseconds(30);

// Whether `a` comes after `b` in sequence-number order (wrapping).
inline bool seq_after(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }

class ArrivalQueues {
 public:
  // A delivered frame; the oldest entry goes first when 128 are held.
  void append(std::uint8_t stream, std::uint32_t seq, std::uint64_t arrived);
  // The arrival stamp of `seq`, taking it and every entry not newer than it
  // out of the stream's queue; nothing for an unknown stream or frame.
  std::optional<std::uint64_t> take_acked(std::uint8_t stream, std::uint32_t seq);
  // The frame appended last on the stream.
  std::uint32_t newest(std::uint8_t stream) const;
  std::size_t size(std::uint8_t stream) const;

 private:
  mutable std::mutex mutex_;
  std::array<std::deque<std::pair<std::uint32_t, std::uint64_t>>, kVideoStreams> frames_;
  std::array<std::uint32_t, kVideoStreams> newest_{};
};

class VideoAckState {
 public:
  // `send` puts one datagram on its way; it never waits.
  using Send = std::function<void(const proto::ControllerDatagram&)>;
  VideoAckState(boost::asio::any_io_executor executor, Clock& clock, Send send);

  // Records and sends the stream's newest acknowledgement; an older or
  // repeated one changes nothing and sends nothing.
  void record_frame(std::uint8_t stream, std::uint32_t seq, std::uint64_t arrived);
  bool resend_pending() const;
  // The acknowledgements due again at `now`, each counted down.
  std::vector<proto::controller_datagram::Ack> take_due_resends(Clock::time_point now);
  // The newest acknowledgement of every stream that has one.
  std::vector<proto::controller_datagram::Ack> newest() const;

  // The send side's loop: repeats the due acknowledgements; never ends.
  boost::asio::awaitable<void> run_resends();

 private:
  struct Last {
    Clock::time_point sent_at;
    std::uint64_t arrived = 0;
    std::uint32_t seq = 0;
    std::uint8_t resends_left = 0;
  };
  Clock& clock_;
  Send send_;
  Notifier recorded_;
  mutable std::mutex mutex_;
  std::array<std::optional<Last>, kVideoStreams> entries_;
};

}  // namespace corvane::link::controller
