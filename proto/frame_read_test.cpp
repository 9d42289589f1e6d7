/*
 * Checks how length-prefixed frames are read from a byte source: normal and premature ends, the
 * size limit, retries, resuming after an error, buffer growth and error texts. Most tests fill a
 * ScriptedSource with chunks and errors, then drive one read at a time through run(), which gives
 * each call its own io_context. What carries over between calls is therefore the rest of the
 * script, the caller's body buffer and, where one is used, the FrameReader. The last test reads
 * over a connected socket pair instead.
 */
#include "proto/frame_read.h"

#include <gtest/gtest.h>

#include <deque>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include "proto/frame.h"
#include "proto/msg_test_helpers.h"

namespace corvane::proto {
namespace {

namespace asio = boost::asio;
using test::B;

// A byte stream played from a script: chunks of bytes (each read takes at
// most what the caller's span holds), errors returned once, then the end.
class ScriptedSource {
 public:
  // A step is either bytes or an error: when `error` is set, `bytes` is empty.
  struct Step {
    B bytes;
    std::optional<IoError> error;
  };
  ScriptedSource& data(B bytes) {
    steps_.push_back({std::move(bytes), std::nullopt});
    return *this;
  }
  ScriptedSource& fail(IoError error) {
    steps_.push_back({{}, std::move(error)});
    return *this;
  }
  // Every byte of the script delivered one read at a time.
  ScriptedSource& bytewise(const B& bytes) {
    for (auto b : bytes) data({b});
    return *this;
  }
  asio::awaitable<std::expected<std::size_t, IoError>> read_some(std::span<std::uint8_t> buffer) {
    ++reads;
    // An empty span returns before the script is touched, so it uses up no chunk or error. The 0
    // for an empty script means the end of the stream.
    if (buffer.empty()) co_return std::size_t{0};
    if (steps_.empty()) co_return std::size_t{0};
    Step& step = steps_.front();
    if (step.error) {
      // Moved out before the pop, because `step` refers to the deque's front element. With the
      // error gone, the next read goes on with the step behind it, which the retry and resume
      // tests rely on.
      IoError e = std::move(*step.error);
      steps_.pop_front();
      co_return std::unexpected(std::move(e));
    }
    // Takes from one step only, so chunk borders show up as short reads: a 6-byte chunk read into
    // a 4-byte span gives 4 and keeps 2. An emptied step is dropped at once; left in place, it
    // would return 0 and look like the end.
    const std::size_t n = std::min(buffer.size(), step.bytes.size());
    std::copy_n(step.bytes.begin(), n, buffer.begin());
    step.bytes.erase(step.bytes.begin(), step.bytes.begin() + static_cast<std::ptrdiff_t>(n));
    if (step.bytes.empty()) steps_.pop_front();
    co_return n;
  }
  std::size_t bytes_left() const {
    std::size_t n = 0;
    for (const auto& s : steps_) n += s.bytes.size();
    return n;
  }
  int reads = 0;

 private:
  std::deque<Step> steps_;
};
static_assert(ByteSource<ScriptedSource>);

// Runs one coroutine to its end and returns its value. An exception is carried out of the
// completion handler and thrown again here, so it reaches the test that made the call.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) out.emplace(std::move(v));
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// Four length bytes, lowest first: 65537 (0x10001) becomes 1, 0, 1, 0.
B prefix(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 24)};
}

B frame_of(const B& body) { return test::concat({prefix(static_cast<std::uint32_t>(body.size())), body}); }

struct TinyRecord {
  std::uint32_t n = 0;
  static constexpr std::string_view kName = "Tiny";
  static constexpr auto fields() { return std::tuple{cbor::field(&TinyRecord::n, "n")}; }
};

TEST(FrameRead, ZeroLengthFrameIsAnEmptyBody) {
  ScriptedSource s;
  s.data(test::concat({prefix(0), prefix(1), B{7}}));
  // Starts non-empty, so the first read has to clear it. A zero length still gives true; only the
  // used-up script gives false.
  B body{1, 2, 3};
  FrameReader reader(100);
  // The result equals a bool only if it holds a value, so an error fails this line too.
  EXPECT_EQ(run(reader.read(s, body)), true);
  EXPECT_TRUE(body.empty());
  EXPECT_EQ(run(reader.read(s, body)), true);
  EXPECT_EQ(body, B{7});
  EXPECT_EQ(run(reader.read(s, body)), false);
}

TEST(FrameRead, LimitIsInclusiveAndTooLargeIsFinal) {
  {
    ScriptedSource s;
    s.data(frame_of(B(100, 1)));
    B body;
    EXPECT_EQ(run(read_frame(s, body, 100)), true);
    EXPECT_EQ(body.size(), 100u);
  }
  ScriptedSource s;
  // One byte over the limit. The body is fully queued, so bytes_left() stays at 65537 only if the
  // reader leaves it alone.
  s.data(prefix(65537)).data(B(65537, 0));
  B body;
  FrameReader reader(65536);
  auto r = run(reader.read(s, body));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), FrameReadError::too_large(65537));
  EXPECT_EQ(r.error().text(), "message too large: 65537 bytes");
  ASSERT_NE(r.error().frame_error(), nullptr);
  EXPECT_EQ(r.error().frame_error()->too_large_value()->length, 65537u);
  // The body was not read, and the reader doesn't go on into it.
  EXPECT_EQ(s.bytes_left(), 65537u);
  EXPECT_EQ(run(reader.read(s, body)).error(), FrameReadError::too_large(65537));
  EXPECT_EQ(s.bytes_left(), 65537u);
  // The length alone.
  ScriptedSource s2;
  // The largest length four bytes can hold; the expected text shows it is neither taken as signed
  // nor cut short.
  s2.data(prefix(0xffffffff));
  EXPECT_EQ(run(read_frame_length(s2, 10)).error().text(), "message too large: 4294967295 bytes");
}

// Both failures have the kind UnexpectedEof, and the text tells where the stream stopped: after 2
// or 3 bytes the length is incomplete, after 4 or 5 the length is known and the body is short. No
// bytes at all is a normal end.
TEST(FrameRead, EndsOfTheStream) {
  struct Case {
    B bytes;
    std::optional<std::string> error;  // none: a clean end
    IoError::Kind kind = IoError::Kind::UnexpectedEof;
  };
  for (const Case& c : {Case{{}, std::nullopt}, Case{{3, 0}, "io: unexpected end of file"},
                        Case{{3, 0, 0}, "io: unexpected end of file"}, Case{{3, 0, 0, 0, 1}, "io: early eof"},
                        Case{{3, 0, 0, 0}, "io: early eof"}}) {
    SCOPED_TRACE(c.bytes.size());
    ScriptedSource s;
    s.bytewise(c.bytes);
    B body;
    auto r = run(read_frame(s, body, 100));
    if (!c.error) {
      EXPECT_EQ(r, false);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), *c.error);
    ASSERT_NE(r.error().io_error(), nullptr);
    EXPECT_EQ(r.error().io_error()->kind, c.kind);
  }
  // Inside the length the error has no text of its own.
  ScriptedSource s;
  s.data({1, 0});
  auto r = run(read_frame_length(s, 10));
  ASSERT_FALSE(r);
  // So the text expected in the table for a cut length comes from the error's kind, not from a
  // stored message.
  EXPECT_TRUE(r.error().io_error()->message.empty());
}

TEST(FrameRead, FramesEncodedBackToBackReadBackInAnyChunking) {
  B wire;
  encode_frame(wire, TinyRecord{5});
  encode_frame(wire, TinyRecord{1000});
  // A zero length adds a third frame with an empty body, which must be told apart from the end
  // that follows it.
  wire.insert(wire.end(), {0, 0, 0, 0});
  for (bool bytewise : {false, true}) {
    ScriptedSource s;
    if (bytewise) {
      s.bytewise(wire);
    } else {
      s.data(wire);
    }
    B body;
    FrameReader reader(16);
    std::vector<B> bodies;
    while (true) {
      auto r = run(reader.read(s, body));
      // Tests for a value, not for true: the false that marks the end passes here and leaves the
      // loop below.
      ASSERT_TRUE(r) << r.error().text();
      if (!*r) break;
      bodies.push_back(body);
    }
    EXPECT_EQ(bodies, (std::vector<B>{{0x81, 0x05}, {0x81, 0x19, 0x03, 0xe8}, {}}));
  }
}

TEST(FrameRead, NeverReadsPastItsFrame) {
  ScriptedSource s;
  s.data(test::concat({frame_of({1, 2, 3}), frame_of({9, 9})}));
  B body;
  EXPECT_EQ(run(read_frame(s, body, 100)), true);
  EXPECT_EQ(body, (B{1, 2, 3}));
  // The frames take 7 and 6 bytes, so exactly the second one is left. Bytes read ahead would be
  // missing from the next read_frame call, which starts from the stream alone.
  EXPECT_EQ(s.bytes_left(), 6u);
  // Another reader finds the next frame whole.
  EXPECT_EQ(run(read_frame(s, body, 100)), true);
  EXPECT_EQ(body, (B{9, 9}));
}

TEST(FrameRead, InterruptedReads) {
  // Inside the body an interrupted read is retried and the frame arrives whole.
  ScriptedSource s;
  s.data(test::concat({prefix(4), B{1, 2}}))
      .fail(IoError::of_kind(IoError::Kind::Interrupted))
      .data({3, 4});
  B body;
  EXPECT_EQ(run(read_frame(s, body, 100)), true);
  EXPECT_EQ(body, (B{1, 2, 3, 4}));
  // Inside the length it ends the read with Io.
  ScriptedSource s2;
  // The error comes after two of the four length bytes, although the rest of the frame is ready
  // behind it.
  s2.data({4, 0}).fail(IoError::of_kind(IoError::Kind::Interrupted)).data({0, 0, 1, 2, 3, 4});
  auto r = run(read_frame(s2, body, 100));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io_error()->kind, IoError::Kind::Interrupted);
  EXPECT_EQ(r.error().text(), "io: operation interrupted");
}

TEST(FrameRead, StreamErrorsEndTheReadButTheReaderKeepsItsPlace) {
  IoError reset{IoError::Kind::ConnectionReset, "stream reset by peer (code 7)", Error("stream reset by peer (code 7)")};
  // The frame is 8 bytes long: 2 cuts the length in half, 6 leaves the whole length and two body
  // bytes before the error.
  for (int where : {2, 6}) {  // inside the length, inside the body
    SCOPED_TRACE(where);
    const B whole = frame_of({1, 2, 3, 4});
    ScriptedSource s;
    s.data(B(whole.begin(), whole.begin() + where)).fail(reset).data(B(whole.begin() + where, whole.end()));
    B body;
    FrameReader reader(100);
    auto r = run(reader.read(s, body));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "io: stream reset by peer (code 7)");
    // The typed error, with its kind, can still be found after conversion to the general Error.
    EXPECT_EQ(r.error().to_error().find_detail<FrameReadError>()->io_error()->kind, IoError::Kind::ConnectionReset);
    // A caller that waits again goes on where the reader stopped.
    EXPECT_EQ(run(reader.read(s, body)), true);
    EXPECT_EQ(body, (B{1, 2, 3, 4}));
  }
}

TEST(FrameRead, TheBodyBufferIsReused) {
  ScriptedSource s;
  s.data(frame_of(B(1000, 1))).data(frame_of(B(10, 2))).data(frame_of(B(1000, 3)));
  B body;
  FrameReader reader(4096);
  ASSERT_EQ(run(reader.read(s, body)), true);
  // Taken after the first 1000-byte frame. The 10-byte frame must not give the storage back, or
  // the third would allocate again.
  const auto* storage = body.data();
  const auto capacity = body.capacity();
  ASSERT_EQ(run(reader.read(s, body)), true);
  EXPECT_EQ(body, B(10, 2));
  ASSERT_EQ(run(reader.read(s, body)), true);
  EXPECT_EQ(body, B(1000, 3));
  EXPECT_EQ(body.data(), storage);
  EXPECT_EQ(body.capacity(), capacity);
}

TEST(FrameRead, RoomGrowsAsBytesArriveNotAsDeclared) {
  // A peer declares 2 MiB and sends 10 bytes.
  ScriptedSource s;
  // The 4 MiB limit lets the declared length pass, so the failure comes from the missing bytes and
  // the capacity shows what was reserved for them.
  s.data(test::concat({prefix(2 << 20), B(10, 1)}));
  B body;
  auto r = run(read_frame(s, body, 4 << 20));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "io: early eof");
  EXPECT_LE(body.capacity(), 65'536u);

  // Grants double from 64 KiB; a refused grant fails the read.
  ScriptedSource s2;
  s2.data(frame_of(B(300'000, 5)));
  std::vector<std::size_t> grants;
  FrameReadOptions options;
  options.on_grow = [&](std::size_t added) {
    grants.push_back(added);
    // The size is tested after the push, so the third request is refused. Each value is the amount
    // added, for totals of 64, 128 and 256 KiB; 300,000 bytes would need still more.
    return grants.size() < 3;
  };
  FrameReader reader(1 << 20, options);
  auto refused = run(reader.read(s2, body));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "io: the frame exceeds the reader's memory budget");
  EXPECT_EQ(grants, (std::vector<std::size_t>{65'536, 65'536, 131'072}));
}

TEST(FrameRead, DecodeFailuresWrapAsFrameErrors) {
  // An array of one element holding the text "x" where TinyRecord expects an unsigned number.
  const auto decoded = cbor::decode<TinyRecord>(B{0x81, 0x61, 0x78});
  ASSERT_FALSE(decoded);
  const auto e = FrameReadError::frame(FrameError::decode(decoded.error()));
  EXPECT_EQ(e.text(), "encoding error: " + decoded.error().to_string());
  EXPECT_EQ(*e.frame_error()->decode_error(), decoded.error());
  EXPECT_EQ(fmt::format("{}", e), e.text());
  // The debug form names each wrapping layer, while text() is the plain message; "{:?}" and "{}"
  // select between them.
  EXPECT_EQ(e.debug(), "Frame(Decode(" + decoded.error().to_string() + "))");
  EXPECT_EQ(FrameReadError::too_large(65537).debug(), "Frame(TooLarge(65537))");
  EXPECT_EQ(FrameReadError::early_eof().debug(), "Io(UnexpectedEof: early eof)");
  EXPECT_EQ(FrameReadError::io(IoError::of_kind(IoError::Kind::UnexpectedEof)).debug(),
            "Io(UnexpectedEof: unexpected end of file)");
  EXPECT_EQ(fmt::format("{:?}", FrameReadError::too_large(7)), "Frame(TooLarge(7))");
  EXPECT_EQ(fmt::format("{:?}", FrameError::too_large(7)), "TooLarge(7)");
  EXPECT_EQ(fmt::format("{}", FrameError::too_large(7)), "message too large: 7 bytes");
}

TEST(FrameRead, OverAnAsioStream) {
  asio::io_context io;
  asio::local::stream_protocol::socket a(io), b(io);
  asio::local::connect_pair(a, b);
  B wire;
  encode_frame(wire, TinyRecord{1});
  encode_frame(wire, TinyRecord{70000});
  std::vector<B> bodies;
  std::optional<std::expected<bool, FrameReadError>> last;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Written in two pieces that split the second frame's length.
        co_await asio::async_write(a, asio::buffer(wire.data(), 8), asio::use_awaitable);
        co_await asio::async_write(a, asio::buffer(wire.data() + 8, wire.size() - 8), asio::use_awaitable);
        // Closing gives the reading side its end of stream; without it the loop below would wait
        // for another frame and io.run() would not return.
        a.close();
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        AsioByteSource source(b);
        FrameReader reader(64);
        B body;
        while (true) {
          auto r = co_await reader.read(source, body);
          if (!r || !*r) {
            // Keeps the final result whether it is an error or the end, so the check after run()
            // can tell them apart.
            last = r;
            break;
          }
          bodies.push_back(body);
        }
      },
      asio::detached);
  // Both coroutines use this function's locals by reference and finish before run() returns. They
  // share one thread, so `bodies` and `last` need no lock.
  io.run();
  EXPECT_EQ(bodies, (std::vector<B>{{0x81, 0x01}, {0x81, 0x1a, 0x00, 0x01, 0x11, 0x70}}));
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(*last, false);
}

}  // namespace
}  // namespace corvane::proto
