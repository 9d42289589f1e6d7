#include "link/wire.h"

namespace corvane::link {

namespace asio = boost::asio;

proto::IoError to_io_error(const StreamError& error) {
  return proto::IoError{proto::IoError::Kind::ConnectionReset, error.text(), error.to_error().with_detail(error)};
}

proto::IoError to_io_error(const StreamWriteError& error) {
  return proto::IoError{proto::IoError::Kind::BrokenPipe, error.text(), error.to_error().with_detail(error)};
}

asio::awaitable<std::expected<std::size_t, proto::IoError>> LaneByteSource::read_some(std::span<std::uint8_t> buffer) {
  auto r = co_await stream_->read_some(buffer);
  if (!r) co_return std::unexpected(to_io_error(r.error()));
  co_return *r;
}

asio::awaitable<std::expected<std::optional<std::uint32_t>, FrameReadError>> read_frame_length(
    LaneRecvStream& stream, std::uint32_t limit) {
  LaneByteSource source(stream);
  co_return co_await proto::read_frame_length(source, limit);
}

asio::awaitable<std::expected<void, FrameReadError>> read_frame_body(LaneRecvStream& stream, std::uint32_t length,
                                                                     std::vector<std::uint8_t>& body,
                                                                     const BodyReadOptions& options) {
  proto::FrameReader reader(length, options);
  if (reader.expect_body(length, body)) co_return std::expected<void, FrameReadError>{};
  LaneByteSource source(stream);
  auto r = co_await reader.read(source, body);
  if (!r) co_return std::unexpected(std::move(r).error());
  co_return std::expected<void, FrameReadError>{};
}

asio::awaitable<std::expected<bool, FrameReadError>> read_frame(LaneRecvStream& stream, std::vector<std::uint8_t>& body,
                                                                std::uint32_t limit) {
  LaneByteSource source(stream);
  co_return co_await proto::read_frame(source, body, limit);
}

asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, FrameReadError>> read_frame(
    LaneRecvStream& stream, std::uint32_t limit) {
  std::vector<std::uint8_t> body;
  auto r = co_await read_frame(stream, body, limit);
  if (!r) co_return std::unexpected(std::move(r).error());
  if (!*r) co_return std::optional<std::vector<std::uint8_t>>{};
  co_return std::optional<std::vector<std::uint8_t>>(std::move(body));
}

}  // namespace corvane::link
