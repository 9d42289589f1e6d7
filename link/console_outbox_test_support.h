// Test support (test code only): looking at a console outbox's overflow
// signal without waiting.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "link/console_outbox.h"

namespace corvane::link::testing {

// Whether the overflow signal holds a wake-up (taken by the check). Runs
// `io` until it has nothing ready.
inline bool overflow_raised(boost::asio::io_context& io, ConsoleOutboxReceiver& rx) {
  namespace asio = boost::asio;
  bool fired = false;
  asio::cancellation_signal cancel;
  asio::co_spawn(io, [](ConsoleOutboxReceiver* r, bool* f) -> asio::awaitable<void> {
    co_await r->overflowed();
    *f = true;
  }(&rx, &fired), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  io.restart();
  io.poll();
  if (!fired) {
    cancel.emit(asio::cancellation_type::all);
    io.restart();
    io.poll();
  }
  return fired;
}

}  // namespace corvane::link::testing
