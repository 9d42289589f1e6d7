// Waits that grow after each failure and start over after a success, for
// loops that must outlive a passing failure: an accept loop that ran out of
// descriptors, a reconnect loop. Used by one task at a time.
#pragma once

#include <chrono>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "base/clock.h"

namespace corvane {

class Backoff {
 public:
  // The first wait is `first`; each further one doubles, up to `max`.
  explicit Backoff(Clock& clock, Clock::duration first = std::chrono::milliseconds(10),
                   Clock::duration max = std::chrono::seconds(1));

  // Sleeps for the current delay and doubles the next one. Cancelling the
  // awaiting coroutine ends the wait as Clock::sleep_until does.
  boost::asio::awaitable<void> wait();
  // After a success: the next wait is `first` again.
  void reset() { next_ = first_; }
  Clock::duration next_delay() const { return next_; }

 private:
  Clock& clock_;
  Clock::duration first_;
  Clock::duration max_;
  Clock::duration next_;
};

// Whether an accept failure means the listener itself is gone (closed,
// cancelled, or its descriptor invalid), as opposed to a shortage that passes
// (out of descriptors or memory, a connection the peer abandoned before it
// was taken) after which an accept loop backs off and accepts again.
bool accept_failure_ends_listener(std::error_code ec);

}  // namespace corvane
