// The clip link's requests on a manual clock: replies matched by `req` in
// any order, a late reply dropped, the 120 s and 35 s waits, and the end of
// the connection ending every wait at once.
#include "src/winsvc/clip/link.h"

#include <condition_variable>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "src/winsvc/clip/bridge.h"
#include "tests/support/eventually.h"

namespace corvane::winsvc::clip {
namespace {

// What the link queues for the writer; refuses once `open` is false.
struct Writer {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<ClipPipeFrame> frames;
  bool open = true;
  bool queue(ClipPipeFrame f) {
    std::lock_guard lock(mutex);
    if (!open) return false;
    frames.push_back(std::move(f));
    changed.notify_all();
    return true;
  }
  // Waits until `n` frames were queued; the req of the n-th.
  std::uint64_t req_of(std::size_t n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return frames.size() >= n; });
    return std::visit([](const auto& m) -> std::uint64_t {
      if constexpr (requires { m.req; }) return m.req;
      return 0;
    }, frames[n - 1].message);
  }
};

class ClipLinkTest : public ::testing::Test {
 protected:
  ManualClock clock;
  Writer writer;
  ClipLink link{[this](ClipPipeFrame f) { return writer.queue(std::move(f)); }, clock};
};

TEST_F(ClipLinkTest, RepliesFindTheirRequestsInAnyOrder) {
  std::optional<ClipPipeFrame> first, second;
  {
    std::jthread a([&] { first = link.request(msg::LocalList{0, 5, {"a"}}); });
    const auto req_a = writer.req_of(1);
    std::jthread b([&] { second = link.request(msg::LocalList{0, 5, {"b"}}); });
    const auto req_b = writer.req_of(2);
    EXPECT_EQ(req_a, 1u);
    EXPECT_EQ(req_b, 2u);
    link.deliver({msg::Listed{req_b, {}, proto::FileError::Denied}, {}});
    link.deliver({msg::Listed{req_a, {}, std::nullopt}, {}});
  }
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(std::get<msg::Listed>(first->message).error);
  EXPECT_EQ(std::get<msg::Listed>(second->message).error, proto::FileError::Denied);
  EXPECT_EQ(link.pending_count(), 0u);
}

// A request waits 120 s for its reply; the question which files are
// copied, as the clipboard's read asks it, 35 s.
TEST_F(ClipLinkTest, AReplyAfterTheWaitIsDroppedAndTheNextRequestIsNumberedAnew) {
  struct Case {
    const char* name;
    std::function<bool()> ask;  // true: it got an answer
    Clock::duration wait;
  } cases[] = {
      {"read", [&] { return link.request(msg::LocalRead{0, 3, 10}).has_value(); }, std::chrono::seconds(120)},
      {"copied files",
       [&] { return !std::holds_alternative<clipboard::tray_files::NoAnswer>(read_copied_files_via_tray(link)); },
       std::chrono::seconds(35)},
  };
  std::size_t sent = 0;
  for (auto& c : cases) {
    std::atomic<bool> answered = true, done = false;
    {
      std::jthread t([&] {
        answered = c.ask();
        done = true;
      });
      const auto req = writer.req_of(++sent);
      clock.advance(c.wait - std::chrono::milliseconds(1));
      EXPECT_EQ(link.pending_count(), 1u) << c.name;
      clock.advance(std::chrono::milliseconds(1));
      EXPECT_TRUE(corvane::testing::eventually([&] { return done.load(); })) << c.name;
      clock.advance(std::chrono::hours(1));  // frees a wait longer than it should be
      t.join();
      link.deliver({msg::Data{req, std::nullopt, true}, {}});  // too late
    }
    EXPECT_FALSE(answered) << c.name;
    EXPECT_EQ(link.pending_count(), 0u);
  }
  EXPECT_EQ(link.next_id(), 3u);
}

TEST_F(ClipLinkTest, TheEndOfTheConnectionEndsEveryWaitAtOnce) {
  std::optional<ClipPipeFrame> a{ClipPipeFrame{}}, b{ClipPipeFrame{}};
  {
    std::jthread ta([&] { a = link.request(msg::LocalOpen{0, 1, 2, {"x"}, 0}); });
    std::jthread tb([&] { b = link.request(msg::Local{0, 1, {"/tmp/x"}}); });
    writer.req_of(2);
    link.fail_pending();  // no time passes
  }
  EXPECT_FALSE(a);
  EXPECT_FALSE(b);
  EXPECT_FALSE(link.request(msg::ReadCopied{0}));
  {
    std::lock_guard lock(writer.mutex);
    writer.open = false;
  }
  EXPECT_FALSE(link.send(msg::LocalClose{1}));
}

TEST_F(ClipLinkTest, ARequestThatCantBeQueuedFailsAtOnce) {
  {
    std::lock_guard lock(writer.mutex);
    writer.open = false;
  }
  EXPECT_FALSE(link.request(msg::RemoteList{0, 7, {}, true}));
  EXPECT_EQ(link.pending_count(), 0u);
  EXPECT_FALSE(link.request(msg::Ready{7}));  // a notice has no reply to wait for
}

}  // namespace
}  // namespace corvane::winsvc::clip
