// Awaiting a race of loops built with Asio's awaitable operators (`a || b`).
// When the race itself is cancelled every loop reports the cancellation and
// Asio bundles them as `multiple_exceptions`; `first_of` lets the first of
// them stand for all, so a cancelled race ends with the one cancellation its
// caller expects.
#pragma once

#include <exception>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/multiple_exceptions.hpp>

namespace corvane {

template <class T>
boost::asio::awaitable<T> first_of(boost::asio::awaitable<T> race) {
  try {
    co_return co_await std::move(race);
  } catch (const boost::asio::multiple_exceptions& e) {
    // `a || b || c` nests groups: unwrap down to the first plain one.
    std::exception_ptr first = e.first_exception();
    for (;;) {
      try {
        std::rethrow_exception(first);
      } catch (const boost::asio::multiple_exceptions& inner) {
        first = inner.first_exception();
      }
    }
  }
}

}  // namespace corvane
