#include "src/host/input/thread.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.h"

namespace corvane::host::input {
namespace {

namespace ie = proto::input_event;
constexpr std::string_view kTarget = "corvane_lib::host::input::thread";

proto::DisplayInfo display(std::uint8_t index) {
  proto::DisplayInfo d;
  d.index = index;
  d.width = 100;
  d.height = 100;
  return d;
}

// What the thread's loop did, as lines: "prepare", "release_all",
// "<event kind>@<display index>", "text <length>". Blocks in inject while
// `hold` is set.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;
  bool hold = false;
  void add(std::string line) {
    {
      std::lock_guard lock(mutex);
      lines.push_back(std::move(line));
    }
    changed.notify_all();
  }
  void wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return lines.size() >= n; });
  }
  std::vector<std::string> copy() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

struct RecordingSink final : EventSink {
  explicit RecordingSink(std::shared_ptr<Seen> s) : seen(std::move(s)) {}
  void prepare() override { seen->add("prepare"); }
  void release_all() override { seen->add("release_all"); }
  void inject(const proto::InputEvent& event, const proto::DisplayInfo& d) override {
    if (const auto* t = std::get_if<ie::Text>(&event)) {
      seen->add(fmt::format("text {}", t->text.size()));
    } else {
      seen->add(fmt::format("{}@{}", event.index(), d.index));
    }
    std::unique_lock lock(seen->mutex);
    seen->changed.wait(lock, [&] { return !seen->hold; });
  }
  std::shared_ptr<Seen> seen;
};

// A link whose thread runs only once the test calls run(); the thread is
// joined by the fixture on every path.
class InputThread : public ::testing::Test {
 protected:
  InputThread() {
    link = start_input_thread_with([this] { return std::make_unique<RecordingSink>(seen); },
                                   [this](std::string name, std::function<void()> b) {
                                     EXPECT_EQ(name, "corvane-inject");
                                     body = std::move(b);
                                   });
  }
  ~InputThread() override {
    link = InputLink{};
    if (!ran && body) run();
  }
  void run() {
    ran = true;
    thread = std::jthread(body);
  }
  // The thread takes the cost off after each batch; a Prepare queued behind
  // them shows it is done with everything before.
  void wait_drained() {
    send_input_command(link, input_command::Prepare{});
    const int sent = ++prepares;
    std::unique_lock lock(seen->mutex);
    seen->changed.wait(lock, [&] { return std::ranges::count(seen->lines, "prepare") >= sent; });
  }
  int prepares = 0;

  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::function<void()> body;
  InputLink link;
  bool ran = false;
  std::jthread thread;
};

std::vector<proto::InputEvent> text_of_cost(std::uint64_t cost) {
  return {ie::Text{std::string(cost - kEventCost, 'x')}};
}

TEST(TextPieces, CutsOnCharacterBoundaries) {
  std::string accents;
  for (int i = 0; i < 1300; ++i) accents += "\xC3\xA9";
  struct Case {
    std::string text;
    std::vector<std::size_t> bytes;
  };
  const Case cases[] = {
      {"", {}},
      {std::string(512, 'a'), {512}},
      {std::string(513, 'a'), {512, 1}},
      {std::string(1300, 'a'), {512, 512, 276}},
      {accents, {1024, 1024, 552}},
      {std::string(511, 'a') + "\xF0\x9F\x98\x80" + "b", {515, 1}},
  };
  for (const auto& c : cases) {
    std::vector<std::size_t> got;
    for (auto p : text_pieces(c.text)) got.push_back(p.size());
    EXPECT_EQ(got, c.bytes) << c.text.size();
  }
}

TEST_F(InputThread, CutsTextsAndChoosesTheDisplayOfEachMove) {
  std::string accents;  // 512 characters in 1024 bytes
  for (int i = 0; i < 512; ++i) accents += "\xC3\xA9";
  queue_input_batch(link,
                    {ie::MouseMove{0.5f, 0.5f, 1}, ie::MouseMove{0.5f, 0.5f, 3}, ie::Key{"KeyA", true},
                     ie::Text{std::string(1300, 'a')}, ie::Text{""}, ie::Text{std::string(512, 'b')},
                     ie::Text{accents}, ie::Text{accents + "c"}},
                    {display(7), display(8)});
  send_input_command(link, input_command::Prepare{});
  run();
  seen->wait_for(11);
  EXPECT_EQ(seen->copy(), (std::vector<std::string>{"0@8", "0@7", "4@7", "text 512", "text 512", "text 276",
                                                     "text 512", "text 1024", "text 1024", "text 1", "prepare"}));
  EXPECT_EQ(link.shared->queued.load(), 0u);
}

TEST_F(InputThread, ABatchWithoutDisplaysIsNeverQueued) {
  queue_input_batch(link, {ie::Key{"KeyA", true}}, {});
  EXPECT_EQ(link.shared->queued.load(), 0u);
  run();
  wait_drained();
  EXPECT_EQ(seen->copy(), std::vector<std::string>{"prepare"});
}

TEST_F(InputThread, AcceptsUpToTheLimitThenDropsUntilTheBacklogIsEmpty) {
  log::Capture log;
  queue_input_batch(link, text_of_cost(kBacklogLimit), {display(0)});
  EXPECT_EQ(link.shared->queued.load(), kBacklogLimit);
  EXPECT_FALSE(link.dropping);
  queue_input_batch(link, {ie::MouseDelta{1, 1}}, {display(0)});
  EXPECT_TRUE(link.dropping);
  EXPECT_EQ(log.count(kTarget, log::Level::warn, "dropping it until the backlog is gone queued=4194304"), 1u);
  // Still dropped while anything is queued, even what would fit; no second warning.
  queue_input_batch(link, {ie::MouseDelta{2, 2}}, {display(0)});
  queue_input_batch(link, text_of_cost(kBacklogLimit + 1), {display(0)});
  EXPECT_EQ(log.count(kTarget, log::Level::warn, "dropping it"), 1u);
  EXPECT_EQ(link.shared->queued.load(), kBacklogLimit);
  run();
  wait_drained();
  EXPECT_EQ(link.shared->queued.load(), 0u);
  auto lines = seen->copy();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "1@0"), 0);
  // The ReleaseAll the overflow sent came right after the accepted batch.
  const auto first_release = std::ranges::find(lines, "release_all");
  ASSERT_NE(first_release, lines.end());
  EXPECT_TRUE(std::all_of(lines.begin(), first_release, [](const std::string& l) { return l.starts_with("text "); }));
  // The backlog is empty: the next batch is accepted again.
  queue_input_batch(link, {ie::MouseDelta{3, 3}}, {display(0)});
  EXPECT_FALSE(link.dropping);
  wait_drained();
  lines = seen->copy();
  EXPECT_EQ(lines[lines.size() - 2], "1@0");
}

TEST_F(InputThread, ABatchOneByteOverTheLimitIsDroppedWithAReleaseAll) {
  log::Capture log;
  queue_input_batch(link, text_of_cost(kBacklogLimit + 1), {display(0)});
  EXPECT_TRUE(link.dropping);
  EXPECT_EQ(link.shared->queued.load(), 0u);
  EXPECT_EQ(log.count(kTarget, log::Level::warn, "queued=0"), 1u);
  // Nothing is queued, so the next batch is judged against the limit again.
  queue_input_batch(link, {ie::Key{"KeyA", true}}, {display(0)});
  EXPECT_FALSE(link.dropping);
  run();
  seen->wait_for(2);
  EXPECT_EQ(seen->copy(), (std::vector<std::string>{"release_all", "4@0"}));
}

TEST_F(InputThread, ClosingTheLinkStopsTheThreadBeforeTheNextEvent) {
  seen->hold = true;
  queue_input_batch(link, {ie::Key{"KeyA", true}, ie::Key{"KeyB", true}, ie::Text{std::string(2000, 'c')}},
                    {display(0)});
  run();
  seen->wait_for(1);
  link = InputLink{};
  {
    std::lock_guard lock(seen->mutex);
    seen->hold = false;
  }
  seen->changed.notify_all();
  thread.join();
  EXPECT_EQ(seen->copy(), (std::vector<std::string>{"4@0", "release_all"}));
}

TEST(InputThreadStart, AThreadThatCantStartGivesADeadLink) {
  log::Capture log;
  auto link = start_input_thread([](std::string, std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  EXPECT_TRUE(link.dead());
  EXPECT_EQ(log.count(kTarget, log::Level::warn, "can't start the input thread, this controller's input will be ignored: "), 1u);
  queue_input_batch(link, {ie::Key{"KeyA", true}}, {display(0)});
  send_input_command(link, input_command::ReleaseAll{});
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST(InputThreadStart, AThreadThatIsGoneIsReportedOnce) {
  log::Capture log;
  std::function<void()> body;
  auto link = start_input_thread([&](std::string, std::function<void()> b) { body = std::move(b); });
  // The thread ends on its own when it finds the link closed.
  link.shared->closed.store(true);
  send_input_command(link, input_command::Prepare{});
  std::jthread(body).join();
  link.shared->closed.store(false);
  send_input_command(link, input_command::ReleaseAll{});
  EXPECT_TRUE(link.dead());
  send_input_command(link, input_command::ReleaseAll{});
  EXPECT_EQ(log.count(kTarget, log::Level::warn, "the input thread is gone, this controller's input will be ignored"),
            1u);
}

}  // namespace
}  // namespace corvane::host::input
