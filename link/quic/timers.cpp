// The connection core's one timer, re-armed from ngtcp2's expiry after
// every read, write and timeout.
#include "link/quic/internal.h"

namespace corvane::link::quic {

void ConnCore::update_timer() {
  Clock::time_point next = Clock::time_point::max();
  if (phase_ == Phase::Closing || phase_ == Phase::Draining) {
    next = close_deadline_;
  } else if (conn_ && phase_ != Phase::Ended) {
    const ngtcp2_tstamp e = ngtcp2_conn_get_expiry(conn_);
    if (e != UINT64_MAX) next = from_ts(e);
  }
  if (next < armed_ || phase_ == Phase::Ended) rearm_.notify();
}

asio::awaitable<void> ConnCore::timer_loop([[maybe_unused]] std::shared_ptr<ConnCore> self) {
  while (phase_ != Phase::Ended) {
    Clock::time_point next = Clock::time_point::max();
    if (phase_ == Phase::Closing || phase_ == Phase::Draining) {
      next = close_deadline_;
    } else if (conn_) {
      const ngtcp2_tstamp e = ngtcp2_conn_get_expiry(conn_);
      if (e != UINT64_MAX) next = from_ts(e);
    }
    // While the socket is full, write() resumes once it drains.
    if (socket_blocked_) next = Clock::time_point::max();
    armed_ = next;
    try {
      if (next == Clock::time_point::max()) {
        co_await rearm_.wait();
        continue;
      }
      if (next > clock_.now()) {
        // Neither wait throws when the other wins: this races many times a
        // second under load.
        auto r = co_await (clock_.sleep_until_or_cancelled(next) || rearm_.wait());
        if (r.index() == 1 || !std::get<0>(r)) continue;
      }
    } catch (const boost::system::system_error&) {
      // The context is going away.
      co_return;
    }
    armed_ = Clock::time_point::max();
    on_expiry();
  }
}

void ConnCore::on_expiry() {
  if (phase_ == Phase::Closing || phase_ == Phase::Draining) {
    if (clock_.now() >= close_deadline_) end();
    return;
  }
  if (conn_ == nullptr || phase_ == Phase::Ended) return;
  const int rv = ngtcp2_conn_handle_expiry(conn_, to_ts(clock_.now()));
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    if (!failure_) failure_ = Error("timed out");
    record_close({std::nullopt, "timed out"});
    end();
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT && server_) {
    // A client that started a handshake and went silent: forgotten without
    // a closing period, so that its memory goes now.
    record_close({std::nullopt, "handshake timed out"});
    end();
    return;
  }
  if (rv != 0) {
    handle_error(rv);
    return;
  }
  write();
}

}  // namespace corvane::link::quic
