/*
 * Assembles length-prefixed frames from bytes that arrive in pieces of any size, and words the
 * errors of doing so. A caller alternates space, which says where the next bytes go, and advance,
 * which counts them and reports a whole frame. Progress lives in the reader's counters, so both
 * calls must get the same body buffer until the frame ends.
 */
#include "proto/frame_read.h"

#include <algorithm>

namespace corvane::proto {

IoError IoError::from_code(std::error_code code) {
  Kind kind = Kind::Other;
  if (code == std::errc::interrupted) {
    kind = Kind::Interrupted;
  } else if (code == std::errc::connection_reset) {
    kind = Kind::ConnectionReset;
  } else if (code == std::errc::broken_pipe) {
    kind = Kind::BrokenPipe;
  }
  return IoError{kind, code.message(), Error::from_code(code)};
}

std::string IoError::text() const {
  if (!message.empty()) return message;
  switch (kind) {
    case Kind::UnexpectedEof: return "unexpected end of file";
    case Kind::Interrupted: return "operation interrupted";
    case Kind::ConnectionReset: return "connection reset";
    case Kind::BrokenPipe: return "broken pipe";
    case Kind::Other: return "other error";
  }
  return "other error";
}

std::string FrameError::text() const {
  // The variant holds one of two types, so decode_error is not null once this test fails.
  if (const auto* t = too_large_value()) return fmt::format("message too large: {} bytes", t->length);
  return fmt::format("encoding error: {}", decode_error()->to_string());
}

std::string FrameError::debug() const {
  if (const auto* t = too_large_value()) return debug_form("TooLarge", t->length);
  return debug_form("Decode", decode_error()->to_string());
}

std::string FrameReadError::debug() const {
  if (const auto* e = io_error()) {
    // Indexed by the numeric value of IoError::Kind, so the order must match that enum.
    static constexpr std::string_view kKinds[] = {"UnexpectedEof", "Interrupted", "ConnectionReset", "BrokenPipe",
                                                  "Other"};
    return debug_form("Io", fmt::format("{}: {}", kKinds[static_cast<int>(e->kind)], e->text()));
  }
  return debug_form("Frame", frame_error()->debug());
}

std::string FrameReadError::text() const {
  if (const auto* e = io_error()) return fmt::format("io: {}", e->text());
  return frame_error()->text();
}

std::expected<std::span<std::uint8_t>, FrameReadError> FrameReader::space(std::vector<std::uint8_t>& body) {
  // An oversized length is remembered, so each later call fails the same way.
  if (too_large_) return std::unexpected(*too_large_);
  if (prefix_got_ < 4) return std::span<std::uint8_t>(prefix_ + prefix_got_, 4 - prefix_got_);
  if (body_got_ >= length_) return std::span<std::uint8_t>{};
  if (body_got_ == granted_) {
    // Room comes as bytes arrive: a peer that declares a large frame and
    // sends little of it holds little memory.
    const std::size_t grown = std::min<std::size_t>(std::max<std::size_t>(2 * granted_, 65'536), length_);
    // Asked before granted_ changes, so a refusal leaves the frame's state as it was. A
    // 200000-byte body asks for 65536, 65536 and then 68928 bytes, even when the buffer already
    // has the capacity.
    if (options_.on_grow && !options_.on_grow(grown - granted_)) {
      return std::unexpected(
          FrameReadError::io(IoError{IoError::Kind::Other, std::string(kOverMemoryBudget), std::nullopt}));
    }
    granted_ = grown;
    if (body.capacity() < granted_) body.reserve(granted_);
  }
  // The size covers granted room, not received bytes; body_got_ tells how much is real.
  if (body.size() < granted_) body.resize(granted_);
  return std::span<std::uint8_t>(body.data() + body_got_, granted_ - body_got_);
}

std::expected<bool, FrameReadError> FrameReader::advance(std::size_t n, std::vector<std::uint8_t>& body) {
  if (prefix_got_ < 4) {
    prefix_got_ += std::min<std::size_t>(n, 4 - prefix_got_);
    if (prefix_got_ < 4) return false;
    // Lowest byte first: 01 00 01 00 gives 1 + 65536 = 65537.
    const std::uint32_t length = std::uint32_t{prefix_[0]} | std::uint32_t{prefix_[1]} << 8 |
                                 std::uint32_t{prefix_[2]} << 16 | std::uint32_t{prefix_[3]} << 24;
    // A length equal to the limit is still accepted.
    if (length > limit_) {
      too_large_ = FrameReadError::too_large(length);
      return std::unexpected(*too_large_);
    }
    return expect_body(length, body);
  }
  body_got_ += std::min<std::size_t>(n, granted_ - body_got_);
  if (body_got_ < length_) return false;
  body.resize(length_);
  // Resets the counters but leaves body alone, as the caller now reads the frame from it.
  next_frame();
  return true;
}

std::expected<void, FrameReadError> FrameReader::end_of_stream() const {
  if (prefix_got_ == 0) return {};
  if (prefix_got_ < 4) return std::unexpected(FrameReadError::io(IoError::of_kind(IoError::Kind::UnexpectedEof)));
  // The prefix is complete but the body is not, even if none of it has arrived.
  return std::unexpected(FrameReadError::early_eof());
}

bool FrameReader::expect_body(std::uint32_t length, std::vector<std::uint8_t>& body) {
  body.clear();  // its allocation stays for the next frames
  // Marks the prefix as read, so space hands out body room next even when the length came from
  // elsewhere.
  prefix_got_ = 4;
  length_ = length;
  body_got_ = 0;
  granted_ = 0;
  // No body bytes will follow to complete an empty frame through advance, so it is finished here.
  if (length == 0) {
    next_frame();
    return true;
  }
  return false;
}

}  // namespace corvane::proto
