// Remote terminals against shells made of pipes: the test writes the shell's
// output and reads its input, decides its exit, and reads the events the
// session's send queue carries, as the controller would receive them.
#include "link/host/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "base/log.h"
#include "proto/host_msg.h"

namespace corvane::link::host {
namespace {

namespace asio = boost::asio;
namespace tr = proto::term_request;
namespace te = proto::term_event;
using namespace std::chrono_literals;

using Key = std::array<std::uint8_t, 32>;
constexpr Key kOwner{1};
constexpr Key kStranger{2};

class PipeReader final : public TerminalReader {
 public:
  explicit PipeReader(int fd) : fd_(fd) {}
  ~PipeReader() override { ::close(fd_); }
  Result<std::size_t> read(std::span<std::uint8_t> b) override {
    const auto n = ::read(fd_, b.data(), b.size());
    if (n < 0) return fail("read failed");
    return static_cast<std::size_t>(n);
  }
  int fd_;
};

class PipeWriter final : public TerminalWriter {
 public:
  explicit PipeWriter(int fd) : fd_(fd) {}
  ~PipeWriter() override { ::close(fd_); }
  Result<void> write_all(std::span<const std::uint8_t> b) override {
    while (!b.empty()) {
      const auto n = ::write(fd_, b.data(), b.size());
      if (n <= 0) return fail("write failed");
      b = b.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }
  int fd_;
};

// One fake shell: its output pipe's write end, its input pipe's read end and
// its exit, which kill() brings about with code 1.
struct FakeShell : TerminalControl {
  int output = -1;  // the test writes the shell's output here
  int input = -1;   // and reads its input here
  std::mutex mutex;
  std::condition_variable cond;
  std::optional<std::uint32_t> code;
  bool done = false;
  int kills = 0;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> sizes;

  ~FakeShell() override {
    if (output >= 0) ::close(output);
    if (input >= 0) ::close(input);
  }
  Result<void> resize(std::uint16_t c, std::uint16_t r) override {
    std::lock_guard l(mutex);
    sizes.emplace_back(c, r);
    return {};
  }
  // Sizes reach the shell on the terminal's input thread.
  std::optional<std::pair<std::uint16_t, std::uint16_t>> last_size() {
    std::lock_guard l(mutex);
    if (sizes.empty()) return std::nullopt;
    return sizes.back();
  }
  std::optional<std::uint32_t> wait() override {
    std::unique_lock l(mutex);
    cond.wait(l, [&] { return done; });
    return code;
  }
  void kill() override {
    std::lock_guard l(mutex);
    ++kills;
    end_locked(1);
  }
  // The shell ends by itself: closes its output and exits with `c`.
  void exit(std::optional<std::uint32_t> c) {
    std::lock_guard l(mutex);
    end_locked(c);
  }
  void end_locked(std::optional<std::uint32_t> c) {
    if (done) return;
    done = true;
    code = c;
    ::close(output);
    output = -1;
    cond.notify_all();
  }
  void print(std::string_view text) const {
    ASSERT_EQ(::write(output, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  std::string read_input(std::size_t n) const {
    std::string got(n, '\0');
    std::size_t have = 0;
    while (have < n) {
      const auto r = ::read(input, got.data() + have, n - have);
      if (r <= 0) break;
      have += static_cast<std::size_t>(r);
    }
    got.resize(have);
    return got;
  }
};

struct FakeOpener : TerminalOpener {
  std::vector<std::shared_ptr<FakeShell>> shells;
  std::optional<TermFailure> failure;
  std::expected<TerminalIo, TermFailure> open(std::uint16_t cols, std::uint16_t rows) override {
    if (failure) return std::unexpected(*failure);
    int out[2], in[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    auto shell = std::make_shared<FakeShell>();
    shell->output = out[1];
    shell->input = in[0];
    shell->sizes.emplace_back(cols, rows);
    std::lock_guard l(mutex);
    shells.push_back(shell);
    return TerminalIo{std::make_unique<PipeReader>(out[0]), std::make_unique<PipeWriter>(in[1]), shell};
  }
  std::shared_ptr<FakeShell> shell(std::size_t i) {
    std::lock_guard l(mutex);
    return shells.at(i);
  }
  std::mutex mutex;
};

// A session: its terminals and what its controller received.
struct Session {
  Session(asio::io_context& io, std::shared_ptr<TerminalRegistry> registry, Key owner, std::uint64_t id,
          Clock& clock) {
    auto [q, d] = SessionSendQueue::create(io.get_executor());
    drain.emplace(std::move(d));
    terminals.emplace(std::move(registry), owner, id, q, clock);
    asio::co_spawn(io, collect(), asio::detached);
  }
  asio::awaitable<void> collect() {
    auto d = *drain;
    while (auto frame = co_await d.next_frame(0)) {
      auto msg = proto::decode_host_msg(std::span(**frame).subspan(4));
      if (!msg) continue;
      if (auto* t = std::get_if<proto::host_msg::Terminal>(&*msg); t && t->event) events.push_back(*t->event);
    }
  }
  std::string output_of(std::uint32_t id) const {
    std::string out;
    for (const auto& e : events) {
      if (auto* o = std::get_if<te::Output>(&e); o && o->id == id) out.append(o->data.begin(), o->data.end());
    }
    return out;
  }
  template <class E>
  std::vector<E> all() const {
    std::vector<E> out;
    for (const auto& e : events) {
      if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
    }
    return out;
  }
  std::optional<SendQueueDrain> drain;
  std::optional<SessionTerminals> terminals;
  std::vector<proto::TermEvent> events;
};

struct TerminalTest : ::testing::Test {
  TerminalTest() { registry = TerminalRegistry::create(opener, io.get_executor(), clock); }
  // Ending every terminal lets a thread that is still writing a shell's
  // output finish (the output pump drains a closed terminal), so the
  // threads are joined after it, whatever the test's outcome.
  ~TerminalTest() override {
    sessions.clear();
    registry->end_all();
    settle();
    for (auto& t : threads) t.join();
  }
  // Runs `f` on a thread that the fixture joins.
  template <class F>
  void in_background(F f) {
    threads.emplace_back(std::move(f));
  }
  Session& session(Key owner = kOwner) {
    sessions.push_back(std::make_unique<Session>(io, registry, owner, sessions.size() + 1, clock));
    return *sessions.back();
  }
  void serve(Session& s, proto::TermRequest request) {
    bool done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await s.terminals->serve(std::move(request)); done = true; },
                   asio::detached);
    ASSERT_TRUE(run_until([&] { return done; }));
  }
  template <class P>
  bool run_until(P pred) {
    for (int i = 0; i < 20000; ++i) {
      io.restart();
      io.poll();
      if (pred()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  void settle() {
    for (int i = 0; i < 50; ++i) {
      io.restart();
      io.poll();
      std::this_thread::sleep_for(1ms);
    }
  }
  te::Opened open(Session& s, std::uint32_t id, std::optional<proto::Resume> resume = std::nullopt) {
    const auto before = s.all<te::Opened>().size();
    serve(s, tr::Open{id, {80, 24}, resume});
    auto opened = s.all<te::Opened>();
    EXPECT_EQ(opened.size(), before + 1);
    return opened.empty() ? te::Opened{} : opened.back();
  }

  ManualClock clock;
  asio::io_context io;
  std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
  std::shared_ptr<TerminalRegistry> registry;
  std::vector<std::unique_ptr<Session>> sessions;
  std::vector<std::thread> threads;
};

TEST_F(TerminalTest, OutputInputResizeAndAllOutputBeforeExited) {
  auto& s = session();
  auto opened = open(s, 7);
  EXPECT_EQ(opened.offset, 0u);
  EXPECT_FALSE(opened.resumed);
  auto shell = opener->shell(0);
  shell->print("hello");
  ASSERT_TRUE(run_until([&] { return s.output_of(7) == "hello"; }));
  serve(s, tr::Input{7, {'l', 's', '\n'}});
  EXPECT_EQ(shell->read_input(3), "ls\n");
  serve(s, tr::Resize{7, {0, 9000}});
  using Size = std::pair<std::uint16_t, std::uint16_t>;
  ASSERT_TRUE(run_until([&] { return shell->last_size() == Size{1, 500}; }));
  shell->print(" and the rest");
  shell->exit(3);
  ASSERT_TRUE(run_until([&] { return !s.all<te::Exited>().empty(); }));
  EXPECT_EQ(s.output_of(7), "hello and the rest");
  ASSERT_TRUE(std::holds_alternative<te::Exited>(s.events.back()));
  EXPECT_EQ(s.all<te::Exited>()[0].code, 3);
  EXPECT_EQ(registry->size(), 0u);
}

TEST_F(TerminalTest, OutputStopsAtTheWindowUntilAcknowledged) {
  auto& s = session();
  open(s, 1);
  auto shell = opener->shell(0);
  in_background([shell] { shell->print(std::string(400'000, 'x')); });
  ASSERT_TRUE(run_until([&] { return s.output_of(1).size() == kTerminalSendWindow; }));
  settle();
  EXPECT_EQ(s.output_of(1).size(), kTerminalSendWindow);
  // Counts only up to what was sent: one more window, not the rest.
  serve(s, tr::Ack{1, 1'000'000});
  ASSERT_TRUE(run_until([&] { return s.output_of(1).size() == 2 * kTerminalSendWindow; }));
  settle();
  EXPECT_EQ(s.output_of(1).size(), 2 * kTerminalSendWindow);
  // Acknowledging what arrived, as the controller does.
  serve(s, tr::Ack{1, 2 * kTerminalSendWindow});
  ASSERT_TRUE(run_until([&] { return s.output_of(1).size() == 3 * kTerminalSendWindow; }));
  serve(s, tr::Ack{1, 3 * kTerminalSendWindow});
  ASSERT_TRUE(run_until([&] { return s.output_of(1).size() == 400'000; }));
}

TEST_F(TerminalTest, ResumeContinuesWithoutGapOrRepeatFromTheSameKeyOnly) {
  log::Capture capture;
  auto& first = session();
  auto opened = open(first, 1);
  auto shell = opener->shell(0);
  shell->print("0123456789");
  ASSERT_TRUE(run_until([&] { return first.output_of(1).size() == 10; }));
  serve(first, tr::Ack{1, 4});
  first.terminals->detach(false);
  EXPECT_TRUE(capture.contains("corvane_link::host::terminal", log::Level::info,
                               "keeping a remote terminal for the controller to resume"));
  shell->print("abc");  // while detached

  auto& stranger = session(kStranger);
  serve(stranger, tr::Open{1, {80, 24}, proto::Resume{opened.token, 6}});
  ASSERT_EQ(stranger.all<te::Failed>().size(), 1u);
  EXPECT_EQ(stranger.all<te::Failed>()[0].error, proto::TermError::Expired);

  auto& again = session();
  auto resumed = open(again, 2, proto::Resume{opened.token, 6});
  EXPECT_TRUE(resumed.resumed);
  EXPECT_EQ(resumed.offset, 6u);
  ASSERT_TRUE(run_until([&] { return again.output_of(2) == "6789abc"; }));
  shell->print("def");
  ASSERT_TRUE(run_until([&] { return again.output_of(2) == "6789abcdef"; }));
  EXPECT_EQ(shell->last_size(), (std::pair<std::uint16_t, std::uint16_t>{80, 24}));
  // The first detach's expiry finds a newer generation.
  clock.advance(kTerminalDetachGrace);
  settle();
  EXPECT_EQ(registry->size(), 1u);
  EXPECT_FALSE(capture.contains("corvane_link::host::terminal", log::Level::info, "expired"));
}

TEST_F(TerminalTest, AResumeOlderThanTheKeptOutputStartsAtTheOldestKeptByte) {
  auto& first = session();
  auto opened = open(first, 1);
  auto shell = opener->shell(0);
  first.terminals->detach(false);
  std::string big(kTerminalDetachedKeep + 5000, 'a');
  big.back() = 'z';
  in_background([shell, big] { shell->print(big); });
  auto terminal = registry->find(opened.token);
  ASSERT_TRUE(run_until([&] {
    std::lock_guard lock(terminal->mutex);
    return terminal->state.end() == big.size();
  }));
  {
    std::lock_guard lock(terminal->mutex);
    EXPECT_EQ(terminal->state.pending.size(), kTerminalDetachedKeep);
  }
  auto& again = session();
  auto resumed = open(again, 1, proto::Resume{opened.token, 0});
  EXPECT_EQ(resumed.offset, 5000u);
  ASSERT_TRUE(run_until([&] { return again.output_of(1).size() >= kTerminalSendWindow; }));
  EXPECT_EQ(again.output_of(1).substr(0, 10), std::string(10, 'a'));
}

TEST_F(TerminalTest, ADetachedTerminalExpiresOnTheClock) {
  log::Capture capture;
  auto& first = session();
  auto opened = open(first, 1);
  first.terminals->detach(false);
  clock.advance(kTerminalDetachGrace - 1s);
  settle();
  EXPECT_EQ(registry->size(), 1u);
  clock.advance(1s);
  ASSERT_TRUE(run_until([&] { return registry->size() == 0; }));
  EXPECT_TRUE(capture.contains("corvane_link::host::terminal", log::Level::info, "a detached remote terminal expired"));
  EXPECT_EQ(opener->shell(0)->kills, 1);
  auto& again = session();
  serve(again, tr::Open{1, {80, 24}, proto::Resume{opened.token, 0}});
  ASSERT_EQ(again.all<te::Failed>().size(), 1u);
  EXPECT_EQ(again.all<te::Failed>()[0].error, proto::TermError::Expired);
}

TEST_F(TerminalTest, ACleanSessionEndClosesItsTerminals) {
  auto& s = session();
  open(s, 1);
  s.terminals->detach(true);
  EXPECT_EQ(registry->size(), 0u);
  EXPECT_EQ(opener->shell(0)->kills, 1);
}

TEST_F(TerminalTest, LimitsPerSessionAndPerProcess) {
  auto& s = session();
  open(s, 1);
  serve(s, tr::Open{1, {80, 24}, std::nullopt});
  ASSERT_EQ(s.all<te::Failed>().size(), 1u);
  EXPECT_EQ(s.all<te::Failed>()[0].error, proto::TermError::Unavailable);
  EXPECT_EQ(s.all<te::Failed>()[0].detail, "terminal 1 is already open");
  for (std::uint32_t id = 2; id <= 8; ++id) open(s, id);
  serve(s, tr::Open{9, {80, 24}, std::nullopt});
  EXPECT_EQ(s.all<te::Failed>().back().error, proto::TermError::TooMany);
  serve(s, tr::Close{3});
  open(s, 9);

  auto& kept = session();
  auto token = open(kept, 1).token;
  kept.terminals->detach(false);
  for (int n = 0; registry->size() < kTerminalsPerProcess; ++n) {
    auto& more = session();
    for (std::uint32_t id = 1; id <= 8 && registry->size() < kTerminalsPerProcess; ++id) open(more, id);
  }
  auto& last = session();
  serve(last, tr::Open{1, {80, 24}, std::nullopt});
  EXPECT_EQ(last.all<te::Failed>().back().error, proto::TermError::TooMany);
  EXPECT_TRUE(open(last, 2, proto::Resume{token, 0}).resumed);
}

TEST_F(TerminalTest, EndAllEndsOpenAndKeptTerminals) {
  log::Capture capture;
  auto& a = session();
  open(a, 1);
  open(a, 2);
  auto& b = session();
  open(b, 1);
  b.terminals->detach(false);
  registry->end_all();
  EXPECT_EQ(capture.count("corvane_link::host::terminal", log::Level::info, "ending all remote terminals terminals=3"), 1u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(opener->shell(i)->kills, 1);
  registry->end_all();
  EXPECT_EQ(capture.count("corvane_link::host::terminal", log::Level::info, "ending all remote terminals"), 1u);
  serve(a, tr::Input{1, {'x'}});
  EXPECT_EQ(a.terminals->open_count(), 0u);
}

TEST_F(TerminalTest, InputToAShellThatDoesNotReadIsDroppedWithOneWarningPerRun) {
  log::Capture capture;
  auto& s = session();
  open(s, 1);
  auto shell = opener->shell(0);
  const auto warnings = [&] {
    return capture.count("corvane_link::host::terminal", log::Level::warn,
                         "the terminal isn't reading its input, dropped some id=1");
  };
  // Each message is larger than the pipe, so "terminal-in" stays in the
  // write of the one it took until the test reads all of it.
  constexpr std::size_t kLarge = 100'000;
  const auto type = [&](char c, int times) {
    for (int i = 0; i < times; ++i) serve(s, tr::Input{1, std::vector<std::uint8_t>(kLarge, c)});
  };
  const auto writing = [&] {
    pollfd p{shell->input, POLLIN, 0};
    return ::poll(&p, 1, 20'000) == 1;
  };
  type('a', 1);
  ASSERT_TRUE(writing());
  type('b', 300);  // 256 queued, 44 dropped
  EXPECT_EQ(warnings(), 1u);
  // The shell reads a little: "terminal-in" takes two more, the queue two
  // more, the rest is dropped in the same run.
  ASSERT_EQ(shell->read_input(2 * kLarge).size(), 2 * kLarge);
  ASSERT_TRUE(writing());
  type('c', 10);
  EXPECT_EQ(warnings(), 1u);
  // The shell catches up: the next input finds the queue empty, and the
  // drops after it are a new run.
  ASSERT_EQ(shell->read_input(257 * kLarge).size(), 257 * kLarge);
  type('d', 1);
  ASSERT_TRUE(writing());
  type('e', 300);
  EXPECT_EQ(warnings(), 2u);
}

TEST_F(TerminalTest, OpenFailuresAreReportedUnchanged) {
  opener->failure = TermFailure{proto::TermError::NoUser, std::nullopt};
  auto& s = session();
  serve(s, tr::Open{4, {80, 24}, std::nullopt});
  ASSERT_EQ(s.all<te::Failed>().size(), 1u);
  EXPECT_EQ(s.all<te::Failed>()[0].error, proto::TermError::NoUser);
  EXPECT_EQ(s.all<te::Failed>()[0].detail, std::nullopt);
}

TEST(TerminalQueueTest, ASessionWithoutTerminalsRefusesOpensOnly) {
  asio::io_context io;
  auto [queue, drain] = SessionSendQueue::create(io.get_executor());
  queue_terminal_event(queue, tr::Input{1, {}});
  EXPECT_EQ(drain.queued_frames(0), 0u);
  queue_terminal_event(queue, tr::Open{1, {}, {}});
  EXPECT_EQ(drain.queued_frames(0), 1u);
}

TEST(ByteRingTest, WrapsAndGrowsWithoutLosingOrder) {
  ByteRing ring;
  std::string expected;
  std::uint8_t next = 0;
  for (int round = 0; round < 50; ++round) {
    std::vector<std::uint8_t> chunk(1000 + round * 37);
    for (auto& b : chunk) b = next++;
    ring.append(chunk);
    expected.append(chunk.begin(), chunk.end());
    const std::size_t drop = (round * 611) % (ring.size() + 1);
    ring.drop_front(drop);
    expected.erase(0, drop);
    std::string out(ring.size(), '\0');
    ring.copy_out(0, ring.size(), reinterpret_cast<std::uint8_t*>(out.data()));
    ASSERT_EQ(out, expected) << round;
  }
}

}  // namespace
}  // namespace corvane::link::host
