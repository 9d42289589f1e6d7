// Small message types declared with the wire rules, for tests, fuzz targets
// and benchmarks of the codec itself: a record with an optional tail, a
// tagged union with a gap in its numbers, an open kind, a record holding every
// field kind, and a map record.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "proto/ip.h"
#include "proto/rules.h"

namespace corvane::proto::testing {

using cbor::defaulted;
using cbor::field;
using cbor::kOmitAtDefault;
using cbor::skippable;
using cbor::skippable_items;

enum class Mood : std::uint32_t { Calm = 0, Busy = 1 };

struct Guest {  // [name, os?]
  std::string name;
  std::optional<std::string> os;
  static constexpr std::string_view kName = "Guest";
  static constexpr auto fields() { return std::tuple{field(&Guest::name, "name"), field(&Guest::os, "os")}; }
  bool operator==(const Guest&) const = default;
};

namespace signal {
struct Hello {  // [0, [guest]]
  Guest guest;
  static constexpr std::uint64_t kVariant = 0;
  static constexpr std::string_view kName = "Hello";
  static constexpr auto fields() { return std::tuple{field(&Hello::guest, "_0")}; }
  bool operator==(const Hello&) const = default;
};
struct Quit {  // [2, []]; 1 is not assigned
  static constexpr std::uint64_t kVariant = 2;
  static constexpr std::string_view kName = "Quit";
  bool operator==(const Quit&) const = default;
};
struct Mark {  // [3, [seq, mood, stream]]; stream left out while 0
  std::uint32_t seq = 0;
  Mood mood = Mood::Calm;
  std::uint8_t stream = 0;
  static constexpr std::uint64_t kVariant = 3;
  static constexpr std::string_view kName = "Mark";
  static constexpr auto fields() {
    return std::tuple{field(&Mark::seq, "seq"), field(&Mark::mood, "mood"),
                      defaulted(&Mark::stream, "stream", kOmitAtDefault)};
  }
  bool operator==(const Mark&) const = default;
};
struct Blob {  // [4, [data, at, where]]
  cbor::Bytes data;
  std::int64_t at = 0;
  std::optional<boost::asio::ip::address> where;
  static constexpr std::uint64_t kVariant = 4;
  static constexpr std::string_view kName = "Blob";
  static constexpr auto fields() {
    return std::tuple{field(&Blob::data, "data"), field(&Blob::at, "at"), field(&Blob::where, "where")};
  }
  bool operator==(const Blob&) const = default;
};
}  // namespace signal

struct Signal : std::variant<signal::Hello, signal::Quit, signal::Mark, signal::Blob> {
  using variant::variant;
  static constexpr std::string_view kName = "Signal";
};

struct Carrier {  // every kind of field
  std::uint16_t id = 0;
  std::optional<Signal> maybe;
  std::optional<Signal> skip;
  std::vector<Signal> list;
  std::array<std::uint8_t, 4> tag{};
  cbor::U8List shown;
  float scale = 0;
  bool flag = false;
  static constexpr std::string_view kName = "Carrier";
  static constexpr auto fields() {
    return std::tuple{field(&Carrier::id, "id"),          field(&Carrier::maybe, "maybe"),
                      skippable(&Carrier::skip, "skip"),  skippable_items(&Carrier::list, "list"),
                      field(&Carrier::tag, "tag"),        defaulted(&Carrier::shown, "shown"),
                      field(&Carrier::scale, "scale"),    defaulted(&Carrier::flag, "flag", kOmitAtDefault)};
  }
  bool operator==(const Carrier&) const = default;
};

struct Handshake {  // a map with integer keys
  std::uint32_t pattern = 0;
  std::optional<cbor::Bytes> pairing;
  cbor::Bytes noise;
  static constexpr bool kMap = true;
  static constexpr std::string_view kName = "Handshake";
  static constexpr auto fields() {
    return std::tuple{field(&Handshake::pattern, "pattern"), field(&Handshake::pairing, "pairing"),
                      field(&Handshake::noise, "noise")};
  }
  bool operator==(const Handshake&) const = default;
};

}  // namespace corvane::proto::testing
