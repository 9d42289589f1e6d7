/*
 * Races a list of loops as one Asio parallel group and reports the first to finish without an
 * exception. When all have thrown, the earliest exception leaves instead, reduced to a plain one.
 */
#include "base/first_of.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

namespace corvane {

namespace asio = boost::asio;

void rethrow_first_of(const asio::multiple_exceptions& e) {
  std::exception_ptr first = e.first_exception();
  // Ends only by throwing: a plain exception passes the catch and leaves, while a bundle is opened
  // and its first exception tried in turn.
  for (;;) {
    try {
      std::rethrow_exception(first);
    } catch (const asio::multiple_exceptions& inner) {
      first = inner.first_exception();
    }
  }
}

asio::awaitable<FirstEnded> first_of(std::vector<asio::awaitable<Result<void>>> loops) {
  if (loops.empty()) co_return FirstEnded{0, fail("no loops to race")};
  auto ex = co_await asio::this_coro::executor;
  using Spawned = decltype(asio::co_spawn(ex, std::move(loops.front()), asio::deferred));
  std::vector<Spawned> group;
  group.reserve(loops.size());
  for (auto& loop : loops) group.push_back(asio::co_spawn(ex, std::move(loop), asio::deferred));
  // Success here means a null exception_ptr, so a Result that holds an error also wins and cancels
  // the rest.
  auto [order, thrown, results] = co_await asio::experimental::make_parallel_group(std::move(group))
                                      .async_wait(asio::experimental::wait_for_one_success(), asio::deferred);
  // The first to end without throwing won; the others were cancelled.
  for (std::size_t i : order) {
    if (!thrown[i]) co_return FirstEnded{i, std::move(results[i])};
  }
  try {
    std::rethrow_exception(thrown[order.front()]);
  } catch (const asio::multiple_exceptions& e) {
    rethrow_first_of(e);
  }
}

}  // namespace corvane
