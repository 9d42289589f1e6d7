// Input held back while the host has not yet confirmed the controller's own
// clipboard files: a paste typed right after copying files must reach the
// host after the files are on its clipboard. The console's input path hands
// each input command to `hold_or_queue_input`; while the offer is
// unconfirmed the commands wait in the session's backlog, and one
// `release_held_input` task moves them into the command queue, in order,
// once the host confirms or 1 s after it started, whichever comes first.
//
// Safe from any thread; the backlog's lock is never held while a command is
// queued.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "base/watch.h"
#include "link/controller/queue.h"
#include "proto/controller_msg.h"

namespace corvane::link::controller {

inline constexpr auto kHoldBackLimit = std::chrono::seconds(1);

// The number of the controller's clipboard-files offer the host has not
// confirmed yet, if any.
using UnconfirmedOffer = Watch<std::optional<std::uint32_t>>;

class InputBacklog {
 public:
  // Appends while holding; else, with `hold`, starts holding with `message`.
  // Answers whether the message was taken (false: send it yourself), and
  // sets `started` when this call began the holding.
  bool take(proto::ControllerMsg message, bool hold, bool& started);
  // The oldest held message; none, and holding ends, once empty.
  std::optional<proto::ControllerMsg> take_first();
  // Drops everything held; holding ends.
  void discard();
  bool holding() const;

 private:
  mutable std::mutex mutex_;
  bool holding_ = false;
  std::deque<proto::ControllerMsg> held_;
};

// The console's input path for one command: queued at once unless the host
// has an unconfirmed offer or input is already held. Answers whether the
// caller must start `release_held_input` (this command began the holding).
std::expected<bool, Problem> hold_or_queue_input(InputBacklog& backlog, const UnconfirmedOffer& unconfirmed,
                                                 CommandQueue& queue, proto::ControllerMsg message);

// Waits until the offer is confirmed or 1 s has passed ("the host didn't
// confirm the clipboard files in time, sending the input anyway", debug),
// then queues the held commands oldest first; a refused one discards the
// rest.
boost::asio::awaitable<void> release_held_input(UnconfirmedOffer& unconfirmed, InputBacklog& backlog,
                                                CommandQueue& queue, Clock& clock);

}  // namespace corvane::link::controller
