// Racing connection attempts over the resolved addresses of one server: the
// first address is tried at once, each further one 250 ms after the last
// start or at once when an attempt fails, all under one deadline. The first
// attempt that succeeds wins and every other attempt is aborted; each
// address gets at most one attempt. Used by the QUIC phase and by the
// WebSocket connect.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "base/channel.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/task_set.h"

namespace corvane::link {

inline constexpr std::chrono::milliseconds kAttemptStagger{250};

struct RaceTexts {
  std::string log_target;  // of the attempt tasks
  // The deadline passed before any attempt failed.
  std::string timed_out;
  // An attempt task ended abnormally: "<prefix>: <what happened>".
  std::string abnormal_prefix;
};

// Runs `attempt(address)` for the addresses in order. Fails with the most
// recent attempt's error once every attempt has failed or when the deadline
// passes after a failure; with `texts.timed_out` when it passes before any.
template <class T, class Address>
boost::asio::awaitable<Result<T>> race_attempts(
    std::vector<Address> addresses,
    std::function<boost::asio::awaitable<Result<T>>(Address)> attempt, Clock::duration timeout,
    RaceTexts texts, Clock& clock) {
  namespace asio = boost::asio;
  struct Event {
    enum class Kind { AttemptDone, AttemptAbnormal, Stagger, Deadline } kind;
    std::optional<Result<T>> result;
    std::string abnormal;
    std::uint64_t generation = 0;
  };
  auto ex = co_await asio::this_coro::executor;
  // Every event of the race arrives on this channel, so none is lost to a
  // wait that lost a race of its own.
  auto events = std::make_shared<Channel<Event>>(ex, 2 * addresses.size() + 8);
  // Declared after the channel: destroyed first, which aborts what still runs.
  TaskSet tasks(asio::make_strand(ex), texts.log_target);

  std::size_t next = 0;
  std::size_t running = 0;
  auto start_attempt = [&] {
    ++running;
    tasks.spawn("connection attempt",
                [](asio::awaitable<Result<T>> a,
                   std::shared_ptr<Channel<Event>> events) -> asio::awaitable<void> {
                  Event ev{Event::Kind::AttemptDone, std::nullopt, {}, 0};
                  try {
                    ev.result = co_await std::move(a);
                  } catch (const boost::system::system_error& e) {
                    if (e.code() == asio::error::operation_aborted) throw;  // the race is over
                    ev = Event{Event::Kind::AttemptAbnormal, std::nullopt, e.what(), 0};
                  } catch (const std::exception& e) {
                    ev = Event{Event::Kind::AttemptAbnormal, std::nullopt, e.what(), 0};
                  }
                  events->try_send(std::move(ev));
                }(attempt(addresses[next++]), events));
  };
  auto start_timer = [&](typename Event::Kind kind, Clock::time_point at, std::uint64_t generation) {
    tasks.spawn("race timer",
                [](Clock& clock, Clock::time_point at, typename Event::Kind kind,
                   std::uint64_t generation,
                   std::shared_ptr<Channel<Event>> events) -> asio::awaitable<void> {
                  co_await clock.sleep_until(at);
                  events->try_send(Event{kind, std::nullopt, {}, generation});
                }(clock, at, kind, generation, events));
  };

  if (!addresses.empty()) start_attempt();
  start_timer(Event::Kind::Deadline, clock.now() + timeout, 0);
  std::optional<Error> last_error;
  std::uint64_t generation = 0;
  bool stagger_pending = false;
  for (;;) {
    if (!stagger_pending && next < addresses.size()) {
      start_timer(Event::Kind::Stagger, clock.now() + kAttemptStagger, generation);
      stagger_pending = true;
    }
    auto ev = co_await events->receive();
    if (!ev) co_return fail("{}: the race ended", texts.abnormal_prefix);
    switch (ev->kind) {
      case Event::Kind::Stagger:
        if (ev->generation != generation) continue;  // from before the last event
        ++generation;
        stagger_pending = false;
        start_attempt();
        continue;
      case Event::Kind::AttemptDone:
        ++generation;
        stagger_pending = false;
        --running;
        if (*ev->result) co_return std::move(*ev->result);
        last_error = std::move(ev->result->error());
        if (next < addresses.size()) {
          start_attempt();
          continue;
        }
        if (running == 0) co_return fail(std::move(*last_error));
        continue;
      case Event::Kind::AttemptAbnormal:
        co_return fail("{}: {}", texts.abnormal_prefix, ev->abnormal);
      case Event::Kind::Deadline:
        if (last_error) co_return fail(std::move(*last_error));
        co_return fail("{}", texts.timed_out);
    }
  }
}

}  // namespace corvane::link
