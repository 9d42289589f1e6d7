// Helpers shared by the message types' tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "proto/rules.h"

namespace corvane::proto::test {

using B = std::vector<std::uint8_t>;

// Bytes from hex text; spaces are ignored ("82 03 80").
inline B hex(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  B out;
  int high = -1;
  for (char c : text) {
    const int n = nibble(c);
    if (n < 0) continue;
    if (high < 0) {
      high = n;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | n));
      high = -1;
    }
  }
  return out;
}

inline B concat(std::initializer_list<B> parts) {
  B out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

template <class T>
T decode_ok(const B& bytes) {
  auto v = cbor::decode<T>(bytes);
  EXPECT_TRUE(v) << (v ? "" : v.error().to_string());
  return v ? *v : T{};
}

template <class T>
cbor::DecodeError decode_err(const B& bytes) {
  auto v = cbor::decode<T>(bytes);
  EXPECT_FALSE(v) << "decoded when it should have failed";
  return v ? cbor::DecodeError::message("decoded") : v.error();
}

// Decodes `bytes` as a T held in a skippable field: the value, or nullopt
// when it is skipped (null, undefined or a newer variant).
template <class T>
cbor::DecodeResult<std::optional<T>> decode_skippable_bytes(const B& bytes) {
  cbor::Reader r(bytes);
  return cbor::decode_skippable<T>(r);
}

inline constexpr std::string_view kNoSkipping =
    ": an unknown variant where the protocol doesn't allow skipping (see corvane_proto::cbor)";

}  // namespace corvane::proto::test
