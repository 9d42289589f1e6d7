// A desktop session's streams as the session loop sees them: the session's
// record follows the assignment, its stream handles reach the running
// pipelines, and the extension state goes to the session instead of out.
#include "src/host/desktop_streams.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "src/host/fake_display_source.h"
#include "src/host/fake_pipeline_control.h"

namespace corvane::host {
namespace {

using proto::DisplayInfo;
using proto::StreamView;
using ES = proto::ExtensionState;

// Every display is 1920 wide, so an `x` of 1920 puts the second one directly right of the first.
DisplayInfo display(std::uint8_t index, std::string name, std::int32_t x, bool primary = false) {
  return DisplayInfo{.index = index, .name = std::move(name), .x = x, .y = 0, .width = 1920, .height = 1080,
                     .primary = primary};
}

class DesktopStreamsTest : public ::testing::Test {
 protected:
  // Builds the streams over a recording pipeline control and a scripted display source. Both are
  // owned by the streams afterwards, so the raw pointers are taken before the move and hold only
  // as long as `streams` does.
  DesktopStreamsTest() {
    for (int i = 0; i < 4; ++i) flows.push_back(std::make_shared<link::VideoFlow>(clock));
    auto recording = std::make_unique<testing::RecordingPipelines>();
    auto scripted = std::make_unique<testing::ScriptedDisplaySource>();
    pipelines = recording.get();
    source = scripted.get();
    source->next = DisplayRead{{display(0, "DISPLAY1", 0, true), display(1, "DISPLAY2", 1920)}, std::nullopt};
    streams = make_desktop_streams(DesktopStreamsEnv{
        .session_id = 3,
        .send = [this](const proto::HostMsg& m) -> Result<void> {
          sent.push_back(m);
          return {};
        },
        .flows = flows,
        .pipelines = std::move(recording),
        .source = std::move(scripted),
        .codecs = [] { return std::vector<proto::Codec>{proto::Codec::H264}; },
        .virtual_displays_available = [] { return false; },
        .clock = &clock,
    });
  }
  // Runs one coroutine to its end on the test's own thread and returns its result; an exception
  // thrown inside comes out of get().
  template <class T>
  T run(boost::asio::awaitable<T> a) {
    auto f = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
    // run() leaves the context stopped once it is out of work, and without a restart the next call
    // would return at once with the coroutine never started.
    io.restart();
    io.run();
    return f.get();
  }
  std::vector<StreamView> views(std::initializer_list<int> shown) {
    std::vector<StreamView> out;
    for (int d : shown) out.push_back(StreamView{static_cast<std::uint8_t>(d), 0});
    return out;
  }

  boost::asio::io_context io;
  ManualClock clock;
  std::vector<std::shared_ptr<link::VideoFlow>> flows;
  testing::RecordingPipelines* pipelines = nullptr;
  testing::ScriptedDisplaySource* source = nullptr;
  std::unique_ptr<DesktopStreams> streams;
  std::vector<proto::HostMsg> sent;
  DesktopView desktop;
  proto::QualitySettings settings{.fps = 30, .bitrate_kbps = 4000};
};

TEST_F(DesktopStreamsTest, TheStartReadsTheDisplaysAndCodecs) {
  auto info = run(streams->read_start_info());
  // Checks the Result itself; the two displays come from the scripted source, the codec from the
  // fixture's callback.
  ASSERT_TRUE(info);
  EXPECT_EQ(info->displays.size(), 2u);
  EXPECT_EQ(info->codecs, std::vector<proto::Codec>{proto::Codec::H264});
}

TEST_F(DesktopStreamsTest, TheSessionsHandlesReachTheRunningPipelinesAndFollowRestarts) {
  // Assigning takes the display list from the session's record and doesn't read the source, so the
  // test fills it in first.
  desktop.displays = source->next->displays;
  // value() is the "changed" flag, here true because nothing was shown before.
  ASSERT_TRUE(run(streams->assign_displays_to_streams(desktop, views({0, 1}), settings)).value());
  EXPECT_EQ(desktop.view, views({0, 1}));
  ASSERT_TRUE(desktop.streams[0] && desktop.streams[1]);
  EXPECT_FALSE(desktop.streams[2]);
  auto& first = *pipelines->running[0]->block;
  // Cleared first, so the true seen below can only come from want_keyframe().
  first.keyframe_wanted = false;
  // Written straight into the control block, to show that the handle reads the same block.
  first.last_keyframe_seq = 9;
  desktop.streams[0]->want_keyframe();
  EXPECT_TRUE(first.keyframe_wanted);
  EXPECT_EQ(desktop.streams[0]->last_keyframe(), 9u);
  const auto kept = desktop.streams[0];

  // Stream 1 shows another display: its handle is the new pipeline's, stream 0's stays.
  ASSERT_TRUE(run(streams->assign_displays_to_streams(desktop, views({0, 0}), settings)).value());
  // Compares pointers: the very same handle object must survive, as stream 0's pipeline was not
  // restarted.
  EXPECT_EQ(desktop.streams[0], kept);
  settings.max_short = 720;
  desktop.streams[1]->update_settings(settings);
  // The new settings must arrive in the newest pipeline's block, which the next check ties to
  // stream 1; a handle left on the old pipeline would fail here.
  EXPECT_EQ(pipelines->running.back()->block->read_settings().first.max_short, 720);
  EXPECT_EQ(pipelines->running.back()->start.stream, 1);

  run(streams->stop_all(desktop));
  EXPECT_TRUE(pipelines->running.empty());
  // stop_all empties the session's handles as well as ending the pipelines.
  EXPECT_FALSE(desktop.streams[0]);
}

TEST_F(DesktopStreamsTest, ADisplayChangeUpdatesTheSessionsRecordAndHandsItTheExtensionState) {
  desktop.displays = source->next->displays;
  ASSERT_TRUE(run(streams->assign_displays_to_streams(desktop, views({0, 1}), settings)));
  // Display 1 is gone from the next read, which takes stream 1 with it.
  source->next = DisplayRead{{display(0, "DISPLAY1", 0, true)}, std::nullopt};
  source->extension = ES::Off;
  auto state = run(streams->handle_displays_changed(desktop, settings));
  ASSERT_TRUE(state);
  // `state` is a Result around an optional: the first check was for success, this one is for the
  // state inside.
  EXPECT_EQ(*state, std::optional<ES>(ES::Off));
  // Only Displays went out; the session reports the extension state itself.
  ASSERT_EQ(sent.size(), 1u);
  // `sent` covers the whole test, so a count of one also shows that the first assignment sent
  // nothing.
  EXPECT_TRUE(std::holds_alternative<proto::host_msg::Displays>(sent[0]));
  EXPECT_EQ(desktop.displays.size(), 1u);
  EXPECT_EQ(desktop.view, views({0}));
  EXPECT_TRUE(desktop.streams[0]);
  // No pipeline is left in this slot, so follow() reset its handle.
  EXPECT_FALSE(desktop.streams[1]);

  // Without virtual displays there is nothing to report.
  source->extension = ES::Unavailable;
  state = run(streams->handle_displays_changed(desktop, settings));
  ASSERT_TRUE(state);
  // The call succeeded but the optional inside is empty, since Unavailable is turned into none.
  EXPECT_FALSE(*state);
  run(streams->stop_all(desktop));
}

// The session's input thread, as far as the streams use it.
struct CommandsSeen final : InputThread {
  void send_command(Command command) override { commands.push_back(command); }
  void queue_batch(std::vector<proto::InputEvent>, std::vector<proto::DisplayInfo>) override {}
  void stop() override {}
  std::vector<Command> commands;
};

TEST_F(DesktopStreamsTest, HeldKeysAreReleasedWhenTheDisplaysShownChange) {
  auto input = std::make_shared<CommandsSeen>();
  desktop.input = input;
  desktop.displays = source->next->displays;
  ASSERT_TRUE(run(streams->assign_displays_to_streams(desktop, views({0, 1}), settings)).value());
  // Going from no displays to two already counts as a change, hence one release.
  EXPECT_EQ(input->commands.size(), 1u);
  // Only max_short changes: the same displays, nothing released.
  std::vector<StreamView> retuned = views({0, 1});
  retuned[1].max_short = 720;
  // Asserts the "changed" flag is false, not that the call failed; value() would throw on an
  // error.
  ASSERT_FALSE(run(streams->assign_displays_to_streams(desktop, retuned, settings)).value());
  EXPECT_EQ(input->commands.size(), 1u);
  // Display 1 goes away: its stream ends and held keys are released.
  source->next = DisplayRead{{display(0, "DISPLAY1", 0, true)}, std::nullopt};
  ASSERT_TRUE(run(streams->handle_displays_changed(desktop, settings)));
  EXPECT_EQ(desktop.view, views({0}));
  // Two releases in total: one from the first assignment, one from the display that went away.
  EXPECT_EQ(input->commands, (std::vector<InputThread::Command>(2, InputThread::Command::ReleaseAll)));
  // A session whose input thread has ended: nothing to release, no failure.
  input.reset();
  // Only success is asserted here; release_all skips the command when the weak pointer no longer
  // locks.
  ASSERT_TRUE(run(streams->assign_displays_to_streams(desktop, views({0, 0}), settings)));
  run(streams->stop_all(desktop));
}

}  // namespace
}  // namespace corvane::host
