// Awaiting a race of loops built with Asio's awaitable operators (`a || b`).
// When the race itself is cancelled every loop reports the cancellation and
// Asio bundles them as `multiple_exceptions`; `first_of` lets the first of
// them stand for all, so a cancelled race ends with the one cancellation its
// caller expects.
#pragma once

#include <cstddef>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/multiple_exceptions.hpp>

#include "base/error.h"

namespace corvane {

// Rethrows the first plain exception inside `e`: `a || b || c` nests groups.
[[noreturn]] void rethrow_first_of(const boost::asio::multiple_exceptions& e);

template <class T>
boost::asio::awaitable<T> first_of(boost::asio::awaitable<T> race) {
  try {
    co_return co_await std::move(race);
  } catch (const boost::asio::multiple_exceptions& e) {
    rethrow_first_of(e);
  }
}

// The same race for loops that all end with a Result<void>, given as a list:
// whichever ends first ends the others, and the race waits for them to stop.
// Gives the place in the list of the loop that ended and what it ended with.
// A loop that throws leaves the race to the others; when every loop throws,
// or the race is cancelled, the first exception stands for all.
//
// One group of any length, compiled once here: a chain `a || b || ...` of n
// loops instantiates n - 1 nested groups over variants of growing size.
struct FirstEnded {
  std::size_t index = 0;
  Result<void> result;
};
boost::asio::awaitable<FirstEnded> first_of(std::vector<boost::asio::awaitable<Result<void>>> loops);

}  // namespace corvane
