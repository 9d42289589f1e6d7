#include "link/wire.h"

#include <algorithm>

#include <fmt/format.h>

namespace corvane::link {

namespace asio = boost::asio;

std::string FrameReadError::text() const {
  if (kind == Kind::TooLarge) return fmt::format("message too large: {} bytes", length);
  return fmt::format("io: {}", io);
}

asio::awaitable<std::expected<std::optional<std::uint32_t>, FrameReadError>> read_frame_length(
    LaneRecvStream& stream, std::uint32_t limit) {
  std::uint8_t prefix[4];
  std::size_t got = 0;
  while (got < 4) {
    auto r = co_await stream.read_some(std::span<std::uint8_t>(prefix + got, 4 - got));
    if (!r) co_return std::unexpected(FrameReadError::stream(r.error()));
    if (*r == 0) {
      if (got == 0) co_return std::optional<std::uint32_t>{};
      co_return std::unexpected(FrameReadError::early_eof());
    }
    got += *r;
  }
  const std::uint32_t length = std::uint32_t{prefix[0]} | (std::uint32_t{prefix[1]} << 8) |
                               (std::uint32_t{prefix[2]} << 16) | (std::uint32_t{prefix[3]} << 24);
  if (length > limit) co_return std::unexpected(FrameReadError::too_large(length));
  co_return std::optional<std::uint32_t>(length);
}

asio::awaitable<std::expected<void, FrameReadError>> read_frame_body(
    LaneRecvStream& stream, std::uint32_t length, std::vector<std::uint8_t>& body,
    const BodyReadOptions& options) {
  body.clear();
  std::size_t capacity = 0;
  while (body.size() < length) {
    if (body.size() == capacity) {
      const std::size_t grown =
          std::min<std::size_t>(std::max<std::size_t>(2 * capacity, 65'536), length);
      if (options.on_grow && !options.on_grow(grown - capacity)) {
        co_return std::unexpected(
            FrameReadError{FrameReadError::Kind::Io, "the frame exceeds the reader's memory budget", 0});
      }
      capacity = grown;
      body.reserve(capacity);
    }
    const std::size_t filled = body.size();
    const std::size_t want = std::min<std::size_t>(capacity, length) - filled;
    body.resize(filled + want);
    auto r = co_await stream.read_some(std::span<std::uint8_t>(body.data() + filled, want));
    if (!r) {
      body.resize(filled);
      co_return std::unexpected(FrameReadError::stream(r.error()));
    }
    body.resize(filled + *r);
    if (*r == 0) co_return std::unexpected(FrameReadError::early_eof());
    if (options.on_progress) options.on_progress();
  }
  co_return std::expected<void, FrameReadError>{};
}

asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, FrameReadError>> read_frame(
    LaneRecvStream& stream, std::uint32_t limit) {
  auto length = co_await read_frame_length(stream, limit);
  if (!length) co_return std::unexpected(length.error());
  if (!*length) co_return std::optional<std::vector<std::uint8_t>>{};
  std::vector<std::uint8_t> body;
  if (auto r = co_await read_frame_body(stream, **length, body); !r) {
    co_return std::unexpected(r.error());
  }
  co_return std::optional<std::vector<std::uint8_t>>(std::move(body));
}

}  // namespace corvane::link
