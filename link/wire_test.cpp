#include "link/wire.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "link/fake_lane_conn.h"
#include "link/test_run.h"

namespace corvane::link {
namespace {

namespace asio = boost::asio;
using testing::run_to_end;

Bytes prefix(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
}

struct WireTest : ::testing::Test {
  asio::io_context io;
  testing::FakePipe pipe = testing::make_fake_pipe(io.get_executor());
  void write(const Bytes& b) { run_to_end(io, [&]() -> asio::awaitable<void> { co_await pipe.send->write_all(b); }()); }
  auto length(std::uint32_t limit) { return run_to_end(io, read_frame_length(*pipe.recv, limit)); }
};

TEST_F(WireTest, LengthAtTheLimitIsAcceptedAboveIsTooLarge) {
  write(prefix(65536));
  EXPECT_EQ(length(65536).value(), std::optional<std::uint32_t>(65536));
  write(prefix(65537));
  auto r = length(65536);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), FrameReadError::too_large(65537));
  EXPECT_EQ(r.error().text(), "message too large: 65537 bytes");
  write(prefix(0));
  EXPECT_EQ(length(65536).value(), std::optional<std::uint32_t>(0));
}

TEST_F(WireTest, CleanEndAndEarlyEnd) {
  pipe.send.reset();
  EXPECT_EQ(length(10).value(), std::nullopt);

  testing::FakePipe p2 = testing::make_fake_pipe(io.get_executor());
  run_to_end(io, [&]() -> asio::awaitable<void> { Bytes two{1, 0}; co_await p2.send->write_all(two); }());
  p2.send.reset();
  auto r = run_to_end(io, read_frame_length(*p2.recv, 10));
  ASSERT_FALSE(r);
  // Inside the length: an unexpected end of file without a text of its own.
  EXPECT_EQ(r.error().text(), "io: unexpected end of file");

  // Inside the body: "early eof".
  testing::FakePipe p3 = testing::make_fake_pipe(io.get_executor());
  run_to_end(io, [&]() -> asio::awaitable<void> { Bytes part{3, 0, 0, 0, 1}; co_await p3.send->write_all(part); }());
  p3.send.reset();
  Bytes body;
  auto r3 = run_to_end(io, read_frame(*p3.recv, body, 10));
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().text(), "io: early eof");
}

TEST_F(WireTest, StreamErrorsBecomeConnectionResets) {
  const auto e = to_io_error(StreamError::reset(9));
  EXPECT_EQ(e.kind, proto::IoError::Kind::ConnectionReset);
  EXPECT_EQ(e.text(), "stream reset by peer (code 9)");
  ASSERT_TRUE(e.source.has_value());
  ASSERT_NE(e.source->find_detail<StreamError>(), nullptr);
  EXPECT_EQ(*e.source->find_detail<StreamError>(), StreamError::reset(9));
  EXPECT_EQ(proto::FrameReadError::io(e).text(), "io: stream reset by peer (code 9)");
  const auto w = to_io_error(StreamWriteError::stopped(4));
  EXPECT_EQ(w.kind, proto::IoError::Kind::BrokenPipe);
  EXPECT_EQ(w.text(), "stream stopped by peer (code 4)");
  ASSERT_TRUE(w.source.has_value());
  EXPECT_NE(w.source->find_detail<StreamWriteError>(), nullptr);
}

TEST_F(WireTest, OneBodyBufferServesEveryFrame) {
  Bytes both = prefix(300);
  both.resize(both.size() + 300, 1);
  auto second = prefix(2);
  both.insert(both.end(), second.begin(), second.end());
  both.insert(both.end(), {9, 9});
  write(both);
  pipe.send.reset();
  Bytes body;
  ASSERT_EQ(run_to_end(io, read_frame(*pipe.recv, body, 1000)).value(), true);
  EXPECT_EQ(body, Bytes(300, 1));
  const auto* storage = body.data();
  ASSERT_EQ(run_to_end(io, read_frame(*pipe.recv, body, 1000)).value(), true);
  EXPECT_EQ(body, (Bytes{9, 9}));
  EXPECT_EQ(body.data(), storage);
  EXPECT_EQ(run_to_end(io, read_frame(*pipe.recv, body, 1000)).value(), false);
}

TEST_F(WireTest, ReaderStopsAtTheEndOfItsFrame) {
  Bytes both = prefix(3);
  both.insert(both.end(), {1, 2, 3});
  auto second = prefix(2);
  both.insert(both.end(), second.begin(), second.end());
  both.insert(both.end(), {9, 9});
  write(both);
  auto first = run_to_end(io, read_frame(*pipe.recv, 100));
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, (Bytes{1, 2, 3}));
  // The next reader finds the second frame whole.
  auto next = run_to_end(io, read_frame(*pipe.recv, 100));
  ASSERT_TRUE(next && *next);
  EXPECT_EQ(**next, (Bytes{9, 9}));
}

TEST_F(WireTest, BodyGrowsInSteadOfTrustingTheLength) {
  write(Bytes(100'000, 7));
  std::vector<std::size_t> grows;
  Bytes body;
  BodyReadOptions options;
  options.on_grow = [&](std::size_t added) {
    grows.push_back(added);
    return true;
  };
  auto r = run_to_end(io, read_frame_body(*pipe.recv, 100'000, body, options));
  ASSERT_TRUE(r);
  EXPECT_EQ(body.size(), 100'000u);
  EXPECT_EQ(grows, (std::vector<std::size_t>{65'536, 100'000 - 65'536}));
}

}  // namespace
}  // namespace corvane::link
