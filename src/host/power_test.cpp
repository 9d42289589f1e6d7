/*
 * Runs the shared request and the terminal request against a simulated power system and checks the
 * calls made, the requests left and the lines logged. The fixture installs the simulator and
 * captures the log, and the tests then take and release holds, some with scripted failures. The
 * count of holds belongs to the process and not to the fixture, so each test has to start and end
 * with it at 0.
 */
#include "src/host/power.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "platform/sim/power_sim.h"

namespace corvane::host {
namespace {

namespace pw = platform::power;
using Call = platform::sim::SimPowerRequests::Call;

// Has to equal the target used in power.cpp, because count() looks up lines under this name. With
// a different text the checks that expect 0 lines would prove nothing.
constexpr std::string_view kPowerLog = "corvane_lib::host::power::imp";
constexpr auto kSystem = pw::RequestType::SystemRequired;
constexpr auto kDisplay = pw::RequestType::DisplayRequired;
constexpr std::uint32_t kAccessDenied = 0x80070005;

// The member order matters: power exists before scope installs it and is destroyed after scope is
// gone.
struct PowerTest : ::testing::Test {
  platform::sim::SimPowerRequests power;
  pw::testing::ScopedPowerRequests scope{power};
  log::Capture logs;

  PowerTest() { EXPECT_EQ(testing::display_awake_holders(), 0u); }
  // Gives back holds a test left over, while the simulator is still installed. Otherwise the next
  // test's first hold would not be the first and would create no request.
  ~PowerTest() override {
    while (testing::display_awake_holders() != 0) release_display_awake();
  }
  std::size_t count(log::Level level, std::string_view text) const { return logs.count(kPowerLog, level, text); }
};

TEST_F(PowerTest, SessionsShareOneRequestCreatedByTheFirstAndClearedByTheLast) {
  keep_display_awake();
  keep_display_awake();
  ASSERT_EQ(power.requests().size(), 1u);
  // A copy, so that handle and request stay readable below after the last release has removed the
  // request from the simulator.
  const auto requests = power.requests();
  const auto& [handle, request] = *requests.begin();
  EXPECT_EQ(request.reason.simple_reason, u"Corvane: a remote session is active");
  EXPECT_EQ(request.reason.version, 0u);
  EXPECT_EQ(request.reason.flags, pw::kPowerRequestContextSimpleString);
  EXPECT_EQ(request.set, (std::set{kSystem, kDisplay}));
  EXPECT_EQ(count(log::Level::info, "keeping the display on while controllers are connected"), 1u);

  release_display_awake();
  EXPECT_TRUE(power.any_set(kDisplay));
  EXPECT_EQ(count(log::Level::info, "the display may turn off again"), 0u);
  release_display_awake();
  EXPECT_TRUE(power.requests().empty());
  EXPECT_EQ(count(log::Level::info, "the display may turn off again"), 1u);
  // The full sequence also shows that the second hold and the first release made no system call,
  // and that closing comes after both clears.
  const std::vector<Call> expected{
      {"PowerCreateRequest", handle, std::nullopt, true}, {"PowerSetRequest", handle, kSystem, true},
      {"PowerSetRequest", handle, kDisplay, true},       {"PowerClearRequest", handle, kSystem, true},
      {"PowerClearRequest", handle, kDisplay, true},     {"CloseHandle", handle, std::nullopt, true}};
  EXPECT_EQ(power.calls(), expected);
}

TEST_F(PowerTest, AReleaseWithoutAHoldDoesNothing) {
  release_display_awake();
  // The count is unsigned, so taking 1 from 0 would wrap to a huge number and later holds would
  // never count as the first.
  EXPECT_EQ(testing::display_awake_holders(), 0u);
  EXPECT_TRUE(power.calls().empty());
  EXPECT_TRUE(logs.lines().empty());
  // And it doesn't eat a later hold.
  keep_display_awake();
  EXPECT_EQ(power.requests().size(), 1u);
}

TEST_F(PowerTest, AFailedCreationIsNotRetriedWhileHoldsRemain) {
  power.faults().fail("PowerCreateRequest", kAccessDenied);
  keep_display_awake();
  EXPECT_EQ(count(log::Level::warn, "can't create a power request: PowerCreateRequest: Access is denied."), 1u);
  keep_display_awake();
  // The second hold found the count at 1 and returned before trying to create anything.
  EXPECT_EQ(power.faults().calls("PowerCreateRequest"), 1);
  EXPECT_EQ(testing::display_awake_holders(), 2u);
  release_display_awake();
  release_display_awake();
  // There was no request to clear, so the last release ended without its log line.
  EXPECT_EQ(count(log::Level::info, "the display may turn off again"), 0u);
  keep_display_awake();  // all holds were gone: the next first one tries again
  EXPECT_EQ(power.faults().calls("PowerCreateRequest"), 2);
  EXPECT_TRUE(power.any_set(kDisplay));
}

// Here the creation call itself succeeds but hands back a null or invalid handle, which has to be
// treated like a failure.
TEST_F(PowerTest, ACreationThatGivesNoValidHandleStoresNothing) {
  for (pw::Handle bad : {pw::kNullHandle, pw::kInvalidHandle}) {
    power.next_create_returns(bad);
    keep_display_awake();
    EXPECT_FALSE(testing::display_awake_request_stored());
    // Brings the count back to 0, so that the second bad handle is really asked for.
    release_display_awake();
  }
  // The log isn't cleared between the rounds: one warning for each of the two handles.
  EXPECT_EQ(count(log::Level::warn, "can't create a power request: "), 2u);
  EXPECT_EQ(power.faults().calls("PowerSetRequest"), 0);
  EXPECT_EQ(power.faults().calls("CloseHandle"), 0);
}

TEST_F(PowerTest, AFailedSetWarnsWithItsTypeAndKeepsTheRest) {
  struct Case {
    std::string call;
    pw::RequestType failing, kept;
    std::string_view line;
  };
  // The number in brackets is the request type, 1 for system and 0 for display, both in the name
  // of the failing call and in the logged line. Failing each in turn shows that neither set
  // depends on the other.
  for (const Case& c :
       {Case{"PowerSetRequest(1)", kSystem, kDisplay, "can't keep the computer awake (POWER_REQUEST_TYPE(1)): PowerSetRequest"},
        Case{"PowerSetRequest(0)", kDisplay, kSystem, "can't keep the computer awake (POWER_REQUEST_TYPE(0)): PowerSetRequest"}}) {
    // Each round expects exactly one line of each kind, so the lines of the round before have to
    // go.
    logs.clear();
    power.faults().fail(c.call, kAccessDenied);
    keep_display_awake();
    EXPECT_EQ(count(log::Level::warn, "can't keep the computer awake"), 1u) << c.call;
    EXPECT_EQ(count(log::Level::warn, c.line), 1u) << c.call;
    EXPECT_TRUE(testing::display_awake_request_stored());
    EXPECT_TRUE(power.any_set(c.kept));
    EXPECT_FALSE(power.any_set(c.failing));
    EXPECT_EQ(count(log::Level::info, "keeping the display on while controllers are connected"), 1u);
    release_display_awake();
    // The request was stored despite the failed set, which is why the release could close it.
    EXPECT_TRUE(power.requests().empty());
  }
}

TEST_F(PowerTest, FailuresOfClearingAndClosingAreIgnoredAndTheHandleForgotten) {
  keep_display_awake();
  power.faults().fail("PowerClearRequest", kAccessDenied, -1);
  power.faults().fail("CloseHandle", kAccessDenied);
  release_display_awake();
  EXPECT_FALSE(testing::display_awake_request_stored());
  // Both clears and the close were tried: a failing step doesn't stop the ones after it.
  EXPECT_EQ(power.faults().calls("PowerClearRequest"), 2);
  EXPECT_EQ(power.faults().calls("CloseHandle"), 1);
  EXPECT_EQ(count(log::Level::info, "the display may turn off again"), 1u);
  power.faults().clear_all();
  keep_display_awake();  // a new request, not the forgotten one
  EXPECT_EQ(power.faults().calls("PowerCreateRequest"), 2);
}

// Follows the count through several shares: a takes it to 1 and keeps it there when renewed, c
// raises it to 2 for the length of its block, and a's release ends at 0.
TEST_F(PowerTest, AShareHoldsAtMostOneCountAndRenewsWithoutRecreating) {
  DisplayAwakeShare a, b;
  b.release();  // a share that doesn't hold leaves the count alone
  EXPECT_EQ(testing::display_awake_holders(), 0u);
  a.acquire();
  a.acquire();  // renewed: new hold first, then the old one back
  EXPECT_EQ(testing::display_awake_holders(), 1u);
  EXPECT_EQ(power.faults().calls("PowerCreateRequest"), 1);
  EXPECT_EQ(power.faults().calls("CloseHandle"), 0);
  {
    DisplayAwakeShare c;
    c.acquire();
    EXPECT_EQ(testing::display_awake_holders(), 2u);
  }  // dropped: given back
  EXPECT_EQ(testing::display_awake_holders(), 1u);
  a.release();
  a.release();
  EXPECT_EQ(testing::display_awake_holders(), 0u);
  // One close for the whole test, as the second release of a found nothing held.
  EXPECT_EQ(power.faults().calls("CloseHandle"), 1);
}

TEST_F(PowerTest, ATerminalRequestKeepsOnlyTheComputerAwakeAndLeavesTheSharedOneAlone) {
  keep_display_awake();
  const auto shared = power.requests().begin()->first;
  {
    TerminalPowerRequest terminal;
    terminal.acquire();
    ASSERT_EQ(power.requests().size(), 2u);
    const auto requests = power.requests();
    // Takes the last entry as the terminal's request, which relies on the simulator ordering later
    // handles behind earlier ones.
    const auto& own = std::prev(requests.end())->second;
    EXPECT_EQ(own.reason.simple_reason, u"Corvane: a remote terminal is open");
    EXPECT_EQ(own.set, std::set{kSystem});
    // The terminal's request isn't counted in the shared record, so the count shows just the hold
    // taken at the top.
    EXPECT_EQ(testing::display_awake_holders(), 1u);
  }
  // The end of the block destroyed the terminal object, and its destructor closed its request.
  EXPECT_EQ(power.requests().size(), 1u);
  EXPECT_EQ(power.requests().begin()->first, shared);
  EXPECT_TRUE(power.any_set(kDisplay));
  EXPECT_EQ(count(log::Level::info, "the display may turn off again"), 0u);
}

// Acquires three times: the creation fails, then the set fails, then both succeed. The first
// leaves nothing held, while the second keeps its handle because the request exists and must be
// closed later.
TEST_F(PowerTest, ATerminalRequestThatFailsLogsAndHoldsWhatItGot) {
  TerminalPowerRequest terminal;
  power.faults().fail("PowerCreateRequest", kAccessDenied);
  terminal.acquire();
  EXPECT_FALSE(terminal.held());
  EXPECT_EQ(count(log::Level::warn, "can't create a power request: "), 1u);
  power.faults().fail("PowerSetRequest", kAccessDenied);
  terminal.acquire();
  EXPECT_TRUE(terminal.held());
  EXPECT_EQ(count(log::Level::warn, "can't keep the computer awake: PowerSetRequest"), 1u);
  // Acquiring again releases the older request first.
  terminal.acquire();
  EXPECT_EQ(power.requests().size(), 1u);
  terminal.release();
  terminal.release();
  EXPECT_TRUE(power.requests().empty());
  // Two requests were created and each was closed once: one by the third acquire, one by the first
  // release. The second release found a null handle.
  EXPECT_EQ(power.faults().calls("CloseHandle"), 2);
}

}  // namespace
}  // namespace corvane::host
