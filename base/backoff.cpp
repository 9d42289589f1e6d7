/*
 * Doubles a delay in place up to a cap on each wait, and sorts accept errors into final and
 * passing ones.
 */
#include "base/backoff.h"

#include <algorithm>

namespace corvane {

Backoff::Backoff(Clock& clock, Clock::duration first, Clock::duration max)
    : clock_(clock), first_(first), max_(std::max(first, max)), next_(first) {}

boost::asio::awaitable<void> Backoff::wait() {
  const auto delay = next_;
  // Stepped before the sleep, so a cancelled wait has already moved the delay on.
  next_ = std::min(max_, next_ * 2);
  co_await clock_.sleep_for(delay);
}

bool accept_failure_ends_listener(std::error_code ec) {
  return ec == std::errc::operation_canceled || ec == std::errc::bad_file_descriptor ||
         ec == std::errc::invalid_argument || ec == std::errc::not_a_socket;
}

}  // namespace corvane
