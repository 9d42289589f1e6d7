// The host's terminal opener and the remote-terminal switch.
#include "src/host/terminal/terminal.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "base/log.h"
#include "platform/process.h"
#include "src/config/test_fixture.h"
#include "tests/support/source_paths.h"

namespace corvane::host::terminal {
namespace {

// Builds an environment with fixed answers. The helper program is the one from the build tree, so
// the agent's path can start a real helper.
SpawnerEnv env_with(bool allowed, bool agent, std::optional<platform::UserAccount> user,
                    std::optional<std::string> command = std::nullopt) {
  SpawnerEnv env;
  env.allowed = [allowed] { return allowed; };
  env.command = std::move(command);
  env.agent = [agent] { return agent; };
  env.helper_program = []() -> std::optional<std::string> {
    return (corvane::testing::binary_dir() / "src" / "corvane").string();
  };
  env.console_user = [user] { return user; };
  return env;
}

std::string read_all(link::host::TerminalIo& io) {
  std::string out;
  std::vector<std::uint8_t> buffer(4096);
  for (;;) {
    auto n = io.output->read(buffer);
    // The end of the output and a read error both end the loop, and what came before is returned.
    if (!n || *n == 0) return out;
    out.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

TEST(TerminalSpawnerTest, SwitchedOffNothingStarts) {
  // The switch is off, so the open is refused as Unavailable and without any detail text.
  TerminalSpawner spawner(env_with(false, false, std::nullopt));
  auto io = spawner.open(80, 24);
  ASSERT_FALSE(io);
  EXPECT_EQ(io.error().kind, proto::TermError::Unavailable);
  EXPECT_EQ(io.error().detail, std::nullopt);
}

TEST(TerminalSpawnerTest, UnderTheAgentNobodySignedInIsNoUser) {
  // The switch is on and a helper program is known, so the missing user alone causes the failure.
  TerminalSpawner spawner(env_with(true, true, std::nullopt));
  auto io = spawner.open(80, 24);
  ASSERT_FALSE(io);
  EXPECT_EQ(io.error().kind, proto::TermError::NoUser);
  EXPECT_EQ(io.error().detail, std::nullopt);
}

TEST(TerminalSpawnerTest, TheSameRequestRunsInProcessOrThroughTheHelper) {
  // Uses the account the test runs as, so the helper has no other user to switch to and the test
  // needs no root.
  auto me = platform::lookup_user(static_cast<std::uint32_t>(::geteuid()));
  ASSERT_TRUE(me);
  for (bool agent : {false, true}) {
    TerminalSpawner spawner(env_with(true, agent, *me, "/bin/sh -c 'printf same-shell'"));
    // A size of 0 by 0 has to be accepted on both paths.
    auto io = spawner.open(0, 0);
    ASSERT_TRUE(io) << io.error().detail.value_or("");
    // Waits for the exit on a second thread while the output is read here, so neither has to
    // finish before the other starts. The thread uses `io` by reference and is joined before `io`
    // goes away.
    std::thread waiter([&] { EXPECT_EQ(io->control->wait(), 0u); });
    EXPECT_NE(read_all(*io).find("same-shell"), std::string::npos) << "agent " << agent;
    waiter.join();
  }
}

TEST(TerminalSpawnerTest, ABlankConfiguredShellCountsAsNone) {
  EXPECT_EQ(configured_shell(std::nullopt), std::nullopt);
  EXPECT_EQ(configured_shell(std::string("   \t")), std::nullopt);
  // Blank text counts as none, but other text keeps its surrounding spaces.
  EXPECT_EQ(configured_shell(std::string(" fish ")), " fish ");
}

// Lets a registry be built without any way to start a shell; each open fails.
struct NoShells : link::host::TerminalOpener {
  std::expected<link::host::TerminalIo, link::host::TermFailure> open(std::uint16_t, std::uint16_t) override {
    return std::unexpected(link::host::TermFailure{});
  }
};

class RemoteTerminalSwitchTest : public config::testing::ConfigTest {
 protected:
  boost::asio::io_context io;
  // The registry and the switch belong to the test, so the process-wide ones stay untouched. `io`
  // is declared first because the registry takes its executor.
  std::shared_ptr<link::host::TerminalRegistry> registry =
      link::host::TerminalRegistry::create(std::make_shared<NoShells>(), io.get_executor(), Clock::system());
  Watch<bool> allowed{true};
  link::host::HostStatusCell ui{link::host::HostStatus{}};
};

TEST_F(RemoteTerminalSwitchTest, TurningOffSavesStoresAndShows) {
  log::Capture capture;
  set_remote_terminal_allowed(ui, false, allowed, *registry);
  EXPECT_FALSE(*allowed.get());
  EXPECT_EQ(ui.get()->remote_terminal, false);
  EXPECT_NE(text().find("remote_terminal = false"), std::string::npos) << text();
  EXPECT_TRUE(capture.contains("corvane_lib::host::terminal", log::Level::info, "remote terminals: changed on=false"));
  // Turning it on again takes the same path, so the file, the switch and the shown status have to
  // follow in this direction too.
  set_remote_terminal_allowed(ui, true, allowed, *registry);
  EXPECT_TRUE(*allowed.get());
  EXPECT_EQ(ui.get()->remote_terminal, true);
  EXPECT_NE(text().find("remote_terminal = true"), std::string::npos) << text();
}

TEST_F(RemoteTerminalSwitchTest, AFailedSaveKeepsTheSwitchAndShowsTheValueInForce) {
  log::Capture capture;
  // A config file that can't be parsed makes the save fail. The switch then keeps its value, and
  // the status shows true although false was asked for.
  write("this is = = not toml");
  set_remote_terminal_allowed(ui, false, allowed, *registry);
  EXPECT_TRUE(*allowed.get());
  EXPECT_EQ(ui.get()->remote_terminal, true);
  EXPECT_TRUE(capture.contains("corvane_lib::host::terminal", log::Level::warn,
                               "can't change whether remote terminals are allowed: "));
}

}  // namespace
}  // namespace corvane::host::terminal
