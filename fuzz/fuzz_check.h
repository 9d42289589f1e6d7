// What every fuzz target checks beyond "no crash, no sanitizer report": a
// value that decoded encodes to bytes that decode to the same encoding.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "proto/rules.h"

namespace corvane::fuzz {

// Stops the run on a broken property; the replay and libFuzzer both name the
// input that broke it.
inline void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

template <class T, class Decode>
void check_round_trip(const T& value, Decode&& decode) {
  std::vector<std::uint8_t> first;
  proto::cbor::encode(first, value);
  auto again = decode(first);
  if (!again) {
    std::fprintf(stderr, "our own encoding doesn't decode: %s\n", again.error().to_string().c_str());
    std::abort();
  }
  std::vector<std::uint8_t> second;
  proto::cbor::encode(second, *again);
  if (first != second) {
    std::fprintf(stderr, "encoding changed on a second round trip\n");
    std::abort();
  }
}

}  // namespace corvane::fuzz
