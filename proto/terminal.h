// Remote-terminal messages: `TermRequest` (controller to host, inside
// `ControllerMsg::Terminal`) and `TermEvent` (host to controller, inside
// `HostMsg::Terminal`), with the records `TermSize` and `Resume`.
//
// Terminals are named by a 32-bit id the controller chooses. Output is counted
// in bytes from the start of the terminal's output; those offsets let the
// controller acknowledge output and re-attach without losing or repeating
// bytes.
//
// Both unions are skippable: the carrying message's single field is declared
// `cbor::skippable(&Terminal::request, "_0")` (or read with
// `decode_term_request` / `decode_term_event`), so a variant of a newer peer
// leaves the message without a value.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "proto/rules.h"

namespace corvane::proto {

// The most terminals a host runs at once per session.
inline constexpr std::size_t kMaxTerminalsPerSession = 8;
// The most output bytes a host puts into one `TermEvent::Output`.
inline constexpr std::size_t kMaxTerminalOutputChunk = 32768;

using ResumeToken = std::array<std::uint8_t, 16>;

// A terminal's size in character cells; senders send at least 1 for each.
struct TermSize {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  static constexpr std::string_view kName = "TermSize";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&TermSize::cols, "cols"), cbor::field(&TermSize::rows, "rows")};
  }
  bool operator==(const TermSize&) const = default;
};

// What a controller needs to re-attach a detached terminal: the token of its
// `Opened` and the count of output bytes received.
struct Resume {
  ResumeToken token{};
  std::uint64_t offset = 0;
  static constexpr std::string_view kName = "Resume";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&Resume::token, "token"), cbor::field(&Resume::offset, "offset")};
  }
  bool operator==(const Resume&) const = default;
};

// Why a host refused or failed an `Open`; other numbers are kept and written
// back unchanged.
enum class TermError : std::uint32_t {
  Unavailable = 0,  // e.g. the id is already open: detail "terminal {id} is already open"
  NoUser = 1,       // nobody is signed in to run the shell as
  TooMany = 2,      // the session runs `kMaxTerminalsPerSession` already
  Expired = 3,      // the resume token names no terminal the host still keeps
  SpawnFailed = 4,  // starting the shell failed; detail says why
};
// The console protocol's JSON names ("unavailable", "noUser", "tooMany",
// "expired", "spawnFailed"); none for another number.
std::optional<std::string_view> term_error_name(TermError error);
std::optional<TermError> term_error_from_name(std::string_view name);

namespace term_request {

// Open terminal `id`: a new shell, or with `resume` re-attach the detached
// terminal the token names and continue after `Resume::offset`.
struct Open {
  std::uint32_t id = 0;
  TermSize size;
  std::optional<Resume> resume;
  static constexpr std::uint64_t kVariant = 0;
  static constexpr std::string_view kName = "Open";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&Open::id, "id"), cbor::field(&Open::size, "size"),
                      cbor::field(&Open::resume, "resume")};
  }
  bool operator==(const Open&) const = default;
};

// Bytes for the shell's input.
struct Input {
  std::uint32_t id = 0;
  cbor::Bytes data;
  static constexpr std::uint64_t kVariant = 1;
  static constexpr std::string_view kName = "Input";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&Input::id, "id"), cbor::field(&Input::data, "data")};
  }
  bool operator==(const Input&) const = default;
};

struct Resize {
  std::uint32_t id = 0;
  TermSize size;
  static constexpr std::uint64_t kVariant = 2;
  static constexpr std::string_view kName = "Resize";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&Resize::id, "id"), cbor::field(&Resize::size, "size")};
  }
  bool operator==(const Resize&) const = default;
};

// The controller has processed the output up to byte position `offset`.
struct Ack {
  std::uint32_t id = 0;
  std::uint64_t offset = 0;
  static constexpr std::uint64_t kVariant = 3;
  static constexpr std::string_view kName = "Ack";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&Ack::id, "id"), cbor::field(&Ack::offset, "offset")};
  }
  bool operator==(const Ack&) const = default;
};

struct Close {
  std::uint32_t id = 0;
  static constexpr std::uint64_t kVariant = 4;
  static constexpr std::string_view kName = "Close";
  static constexpr auto fields() { return std::tuple{cbor::field(&Close::id, "id")}; }
  bool operator==(const Close&) const = default;
};

}  // namespace term_request

struct TermRequest : std::variant<term_request::Open, term_request::Input, term_request::Resize,
                                  term_request::Ack, term_request::Close> {
  using variant::variant;
  static constexpr std::string_view kName = "TermRequest";
};
CORVANE_CBOR_WIRE_EXTERN(TermRequest);

namespace term_event {

// The answer to a successful `Open`: the terminal's resume token, the output
// position of the first byte of the `Output`s that follow, and whether an
// existing terminal was re-attached.
struct Opened {
  std::uint32_t id = 0;
  ResumeToken token{};
  std::uint64_t offset = 0;
  bool resumed = false;
  static constexpr std::uint64_t kVariant = 0;
  static constexpr std::string_view kName = "Opened";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&Opened::id, "id"), cbor::field(&Opened::token, "token"),
                      cbor::field(&Opened::offset, "offset"), cbor::field(&Opened::resumed, "resumed")};
  }
  bool operator==(const Opened&) const = default;
};

// The next bytes of output, without gaps (at most `kMaxTerminalOutputChunk`).
struct Output {
  std::uint32_t id = 0;
  cbor::Bytes data;
  static constexpr std::uint64_t kVariant = 1;
  static constexpr std::string_view kName = "Output";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&Output::id, "id"), cbor::field(&Output::data, "data")};
  }
  bool operator==(const Output&) const = default;
};

// The shell ended, with its exit code when the host knows it.
struct Exited {
  std::uint32_t id = 0;
  std::optional<std::int32_t> code;
  static constexpr std::uint64_t kVariant = 2;
  static constexpr std::string_view kName = "Exited";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&Exited::id, "id"), cbor::field(&Exited::code, "code")};
  }
  bool operator==(const Exited&) const = default;
};

// An `Open` the host refused or failed to serve.
struct Failed {
  std::uint32_t id = 0;
  TermError error = TermError::Unavailable;
  std::optional<std::string> detail;
  static constexpr std::uint64_t kVariant = 3;
  static constexpr std::string_view kName = "Failed";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&Failed::id, "id"), cbor::field(&Failed::error, "error"),
                      cbor::field(&Failed::detail, "detail")};
  }
  bool operator==(const Failed&) const = default;
};

}  // namespace term_event

struct TermEvent
    : std::variant<term_event::Opened, term_event::Output, term_event::Exited, term_event::Failed> {
  using variant::variant;
  static constexpr std::string_view kName = "TermEvent";
};
CORVANE_CBOR_WIRE_EXTERN(TermEvent);

// The terminal id a request or event is about.
std::uint32_t terminal_id(const TermRequest& request);
std::uint32_t terminal_id(const TermEvent& event);

// Read the optional item of `ControllerMsg::Terminal` / `HostMsg::Terminal`:
// the value, or none for null, undefined or a variant of a newer peer (logged
// at debug level); the reader is past the item either way.
cbor::DecodeResult<std::optional<TermRequest>> decode_term_request(cbor::Reader& r);
cbor::DecodeResult<std::optional<TermEvent>> decode_term_event(cbor::Reader& r);

}  // namespace corvane::proto
