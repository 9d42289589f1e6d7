/*
 * Holds input commands back in a locked deque and lets them out to the command queue in arrival
 * order. A command enters through `hold_or_queue_input`, which asks the backlog first and queues
 * directly only when the backlog declines. The call that begins a hold makes its caller start
 * `release_held_input`, which waits and then drains.
 */
#include "link/controller/hold_back.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/log.h"

namespace corvane::link::controller {

using namespace boost::asio::experimental::awaitable_operators;

bool InputBacklog::take(proto::ControllerMsg message, bool hold, bool& started) {
  std::lock_guard lock(mutex_);
  started = false;
  // A running hold takes the message even when `hold` is false, so input arriving during the drain
  // can't overtake older commands.
  if (!holding_ && !hold) return false;
  started = !holding_;
  holding_ = true;
  held_.push_back(std::move(message));
  return true;
}

std::optional<proto::ControllerMsg> InputBacklog::take_first() {
  std::lock_guard lock(mutex_);
  if (held_.empty()) {
    // Emptiness check and end of holding share one lock, so no message can slip in between and be
    // stranded.
    holding_ = false;
    return std::nullopt;
  }
  auto m = std::move(held_.front());
  held_.pop_front();
  return m;
}

void InputBacklog::discard() {
  std::lock_guard lock(mutex_);
  held_.clear();
  holding_ = false;
}

bool InputBacklog::holding() const {
  std::lock_guard lock(mutex_);
  return holding_;
}

std::expected<bool, Problem> hold_or_queue_input(InputBacklog& backlog, const UnconfirmedOffer& unconfirmed,
                                                 CommandQueue& queue, proto::ControllerMsg message) {
  bool started = false;
  if (backlog.take(message, unconfirmed.get()->has_value(), started)) return started;
  if (auto queued = queue_controller_command(queue, std::move(message)); !queued) {
    return std::unexpected(std::move(queued.error()));
  }
  return false;
}

boost::asio::awaitable<void> release_held_input(UnconfirmedOffer& unconfirmed, InputBacklog& backlog,
                                                CommandQueue& queue, Clock& clock) {
  // Fixed once: an offer changing from 7 to 8 loops again without extending the wait.
  const auto deadline = clock.now() + kHoldBackLimit;
  for (;;) {
    const auto seen = unconfirmed.snapshot();
    if (!seen.value->has_value()) break;
    auto woke = co_await (unconfirmed.changed(seen.version) || clock.sleep_until(deadline));
    if (woke.index() == 1) {
      log::get("corvane_link::controller")->debug("the host didn't confirm the clipboard files in time, sending the input anyway");
      break;
    }
  }
  while (auto message = backlog.take_first()) {
    if (!queue_controller_command(queue, std::move(*message))) {
      backlog.discard();
      break;
    }
  }
}

}  // namespace corvane::link::controller
