/*
 * Pins down the wire text of the tray pipe's two messages, by feeding literal lines to the readers
 * and by sending written lines back through them. Tables of cases pair a line with either
 * acceptance or a piece of text that the error chain must contain, so the wording of errors is
 * checked too. Round trips drop the writer's final newline before reading, since the readers take
 * a line without its end. One test also bounds the memory that reading a line of about 1 MiB may
 * take.
 */
#include "src/winsvc/ipc_messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/memory.h"

namespace corvane::winsvc {
namespace {

using ::testing::HasSubstr;

// A bare member without the outer braces, so that a case can put it before or after the others. It
// holds just the two host members that the reader requires.
constexpr std::string_view kHost = R"("host":{"server":{"state":"connecting"},"controllers":[]})";

// `host_members` lands right after the `controllers` array, so it must be empty or begin with a
// comma; `rest` replaces the top-level members after the host. With `,"code":-1` the host ends in
// `"controllers":[],"code":-1}`. Doubled braces are fmt's escape for a literal one.
std::string status_with(std::string_view host_members, std::string_view rest = R"("autostart":false)") {
  return fmt::format(R"({{"host":{{"server":{{"state":"connecting"}},"controllers":[]{}}},{}}})", host_members, rest);
}

TEST(AgentStatusTest, TheSpecimenLineReadsAndWritesBackToTheSameRecord) {
  const std::string line =
      R"({"host":{"server":{"state":"connecting"},"code":null,"controllers":[{"session_id":7,"peer":{"name":"desk","ip":"127.0.0.1"},"safety":null,"terminal":false,"application":false,"view_only":true}],"pairing":null,"pairing_locked":false,"paired":2,"lock_on_end":true,"prevent_sleep":null,"remote_terminal":false},"autostart":true})";
  auto s = read_agent_status(line);
  // The streamed message is evaluated only when the assertion fails, so `error()` isn't called on
  // a successful result.
  ASSERT_TRUE(s) << s.error().chain();
  ASSERT_EQ(s->host.controllers.size(), 1u);
  EXPECT_EQ(s->host.controllers[0].session_id, 7u);
  EXPECT_TRUE(s->host.controllers[0].view_only);
  EXPECT_EQ(s->host.paired, 2u);
  EXPECT_EQ(s->host.lock_on_end, true);
  EXPECT_FALSE(s->host.prevent_sleep);
  EXPECT_EQ(s->host.remote_terminal, false);
  EXPECT_TRUE(s->autostart);
  // The line has no top-level `server`; the one inside `host` is a different member and must not
  // fill this optional.
  EXPECT_FALSE(s->server);

  // These changes take the round trip through what the specimen left out: a chosen relay, a
  // disconnect reason with its detail, and the largest code a u32 holds.
  s->server = ServerChoice{"relay.example:443", "webpki"};
  s->host.server = shell::ServerState::disconnected(link::Problem{link::ProblemKind::serverLost, "gone"});
  s->host.code = 4294967295u;
  const auto written = write_agent_status_line(*s);
  ASSERT_EQ(written.back(), '\n');
  // This proves compact output only because no string in the record contains a space; a peer name
  // with one would fail here.
  EXPECT_EQ(written.find(' '), std::string::npos);
  auto back = read_agent_status(std::string_view(written).substr(0, written.size() - 1));
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ(*back, *s);
}

TEST(AgentStatusTest, TheReaderTakesWhatThePipeAllowsAndRefusesTheRest) {
  struct Case {
    std::string line;
    std::string error;  // empty: accepted
  };
  // The numeric cases sit on the edges of u32: 4294967295 is read, while 4294967296, -1 and 1.0
  // are refused as out of range or not an integer. A repeated key is refused even when both values
  // agree, as with `kind`, and nested objects follow the same rule as the top level.
  const Case cases[] = {
      {fmt::format("{{{},\"autostart\":false}}", kHost), ""},
      {fmt::format("{{\"autostart\":false,{}}}", kHost), ""},  // any order
      {fmt::format("  {{{},\"autostart\":false,\"new\":[1,{{}}]}}  ", kHost), ""},
      {fmt::format("{{{},\"autostart\":false,\"server\":null}}", kHost), ""},
      {fmt::format("{{{}}}", kHost), "missing field `autostart`"},
      {fmt::format("{{{},\"autostart\":false,\"autostart\":true}}", kHost), "duplicate field `autostart`"},
      {fmt::format("{{{},\"autostart\":false}} x", kHost), "line 1"},
      {"", ""},  // filled below: an empty line fails
      {R"({"host":{"controllers":[]},"autostart":false})", "missing field `server`"},
      {R"({"host":{"server":{"state":"connecting"}},"autostart":false})", "missing field `controllers`"},
      {status_with(R"(,"code":4294967295)"), ""},
      {status_with(R"(,"code":4294967296)"), "expected u32"},
      {status_with(R"(,"code":-1)"), "expected u32"},
      {status_with(R"(,"code":1.0)"), "expected u32"},
      {status_with(R"(,"code":"7")"), "invalid type"},
      {status_with(R"(,"paired":2,"paired":3)"), "duplicate field `paired`"},
      {status_with(R"(,"lock_on_end":1)"), "invalid type"},
      {R"({"host":{"server":{"state":"disconnected"},"controllers":[]},"autostart":false})", "missing field `reason`"},
      {R"({"host":{"server":{"state":"connected","reason":null},"controllers":[]},"autostart":false})", ""},
      {R"({"host":{"server":{"state":"offline"},"controllers":[]},"autostart":false})", "unknown variant `offline`"},
      {R"({"host":{"server":{"state":"disconnected","reason":{"kind":"kicked","kind":"kicked"}},"controllers":[]},"autostart":false})",
       "duplicate field `kind`"},
      {R"({"host":{"server":{"state":"disconnected","reason":{"kind":"serverLost","detail":"x"}},"controllers":[]},"autostart":false})",
       ""},
      {R"({"host":{"server":{"state":"connecting"},"controllers":[{"session_id":1,"peer":{"name":"a","ip":"::1"}}]},"autostart":false})",
       ""},
      {R"({"host":{"server":{"state":"connecting"},"controllers":[{"session_id":1,"peer":{"name":"a","ip":"abc"}}]},"autostart":false})",
       "IP address"},
      {R"({"host":{"server":{"state":"connecting"},"controllers":[{"peer":{"name":"a","ip":"::1"}}]},"autostart":false})",
       "missing field `session_id`"},
      {fmt::format("{{{},\"autostart\":false,\"server\":{{\"server\":\"a:1\"}}}}", kHost), "missing field `fingerprint`"},
      {"[1]", "invalid type"},
  };
  for (const auto& c : cases) {
    auto s = read_agent_status(c.line);
    // Tested first, because the empty line's entry has no error text either and the next branch
    // would expect it to be accepted.
    if (c.line.empty()) {
      EXPECT_FALSE(s);
    } else if (c.error.empty()) {
      EXPECT_TRUE(s) << c.line << ": " << s.error().chain();
    } else {
      ASSERT_FALSE(s) << c.line;
      EXPECT_THAT(s.error().chain(), HasSubstr(c.error)) << c.line;
    }
  }
  // Leaving out the optional host members must give the same record as a default-constructed one,
  // which also fixes `connecting` with no controllers as the default state.
  auto defaults = read_agent_status(status_with(""));
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->host, HostStatus{});
  EXPECT_FALSE(defaults->autostart);
}

TEST(ToAgentTest, RequestsReadInAnyOrderAndRefuseWhatTheWriterNeverSends) {
  using namespace request;
  struct Case {
    std::string line;
    // No value means the line must be refused, with `error` found in the chain.
    std::optional<ToAgent> expected;
    std::string error;
  };
  // Names match by exact case, so `KickAll` and `pt-br` are unknown. `on` is skipped as an unknown
  // key for `kickAll` but required for `setAutostart`, and it may come before the `type` that
  // decides this.
  const Case cases[] = {
      {R"({"on":false,"type":"setLockOnEnd"})", SetLockOnEnd{false}, ""},
      {R"({"type":"kickAll","on":true})", KickAll{}, ""},
      {R"({"type":"kickAll","type":"kickAll"})", std::nullopt, "duplicate field `type`"},
      {R"({"on":true})", std::nullopt, "missing field `type`"},
      {R"({"type":"setAutostart"})", std::nullopt, "missing field `on`"},
      {R"({"type":"setAutostart","on":"yes"})", std::nullopt, "invalid type"},
      {R"({"type":"setAutostart","on":true,"on":false})", std::nullopt, "duplicate field `on`"},
      {R"({"type":"setAutostart","on":true,"extra":[1,2]})", SetAutostart{true}, ""},
      {R"({"type":"KickAll"})", std::nullopt, "unknown variant `KickAll`"},
      {R"({"type":"setPreventSleep","on":true})", std::nullopt, "`kickAll`, `newCode`"},
      {R"({"type":"setLanguage","lang":"pt-br"})", std::nullopt, "unknown variant `pt-br`"},
      {R"({"type":"setLanguage","lang":2})", std::nullopt, "invalid type"},
      {R"(["setLockOnEnd",true])", std::nullopt, "internally tagged enum ToAgent"},
      {R"({"type":"setServer","server":"","fingerprint":""})", SetServer{"", ""}, ""},
      {R"({"type":"setUpdate","check":true,"channel":"prerelease"})",
       SetUpdate{config::UpdateChannel::Prerelease, true}, ""},
      {R"({"type":"setUpdate","channel":"stable"})", std::nullopt, "missing field `check`"},
      {R"({"type":"saveDevices","devices":[]})", SaveDevices{}, ""},
      {R"({"type":"saveDevices","devices":{}})", std::nullopt, "invalid type"},
      {R"({"type":"saveDevices","devices":[{"code":"123456"},{"name":"x"}]})", std::nullopt, "code"},
      {R"("kickAll")", std::nullopt, "invalid type"},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto r = read_to_agent(c.line);
    if (c.expected) {
      ASSERT_TRUE(r) << c.line << ": " << r.error().chain();
      EXPECT_EQ(*r, *c.expected) << c.line;
    } else {
      ASSERT_FALSE(r) << c.line;
      EXPECT_THAT(r.error().chain(), HasSubstr(c.error)) << c.line;
    }
  }
}

TEST(ToAgentTest, ALineAsLongAsTheAgentTakesIsReadWithoutBuildingWhatNoRequestReads) {
  using namespace request;
  // Just under the agent's 1 MiB for a request line.
  const auto line = [](std::string_view head, std::string_view tail) {
    std::string text(head);
    while (text.size() + 2 + tail.size() < 1024 * 1024) text += "0,";
    // The last number has no comma, which keeps the array valid JSON. With `[` and `]` the loop
    // stops at 1048573 characters, and this digit and the tail make 1048575, one below 1 MiB.
    text += "0";
    text += tail;
    return text;
  };
  struct Case {
    const char* name;
    std::string line;
    std::optional<ToAgent> expected;
    std::string error;
    // A number takes two characters with its comma, so 8 times allows about 16 bytes per number
    // and 64 times about 128.
    std::size_t times;  // the most the reading may take, in times the line's size
  };
  // The saved devices' own reader takes a tree of their text, which a
  // device may fill; nothing else is built.
  const Case cases[] = {
      {"numbers, not a request", line("[", "]"), std::nullopt, "internally tagged enum ToAgent", 8},
      {"a member no request reads", line(R"({"type":"kickAll","x":[)", "]}"), KickAll{}, "", 8},
      {"numbers for a request's text", line(R"({"type":"saveControllerKey","key":[)", "]}"), std::nullopt, "invalid type", 8},
      {"numbers for devices", line(R"({"type":"saveDevices","devices":[)", "]}"), std::nullopt, "device", 8},
      {"numbers inside a device", line(R"({"type":"saveDevices","devices":[{"code":[)", "]}]}"), std::nullopt, "code", 64},
  };
  for (const auto& c : cases) {
    // The reset comes before the first reading, so that a higher peak from an earlier case can't
    // hide this one's growth. The lines are all built before the loop and don't count as growth.
    if (!corvane::testing::reset_resident_peak()) GTEST_SKIP() << "this kernel can't reset the peak of resident memory";
    const auto before = corvane::testing::resident_peak();
    auto r = read_to_agent(c.line);
    // Taken before the assertions, whose own allocations could raise the peak. Being a peak, it
    // includes memory the reader has already freed.
    const auto grown = corvane::testing::resident_peak() - before;
    EXPECT_LT(grown, c.times * c.line.size()) << c.name << ": " << grown / 1024 << " KiB";
    if (c.expected) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().chain();
      EXPECT_EQ(*r, *c.expected) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_THAT(r.error().chain(), HasSubstr(c.error)) << c.name;
    }
  }
}

TEST(ToAgentTest, EveryRequestWrittenReadsBackAsItself) {
  using namespace request;
  devices::Device d;
  d.code = "123456";
  d.name = "line\nfeed";
  d.resume = std::array<std::uint8_t, 16>{1, 2, 3};
  // Holds one entry for each alternative of `ToAgent`. The list is kept by hand: a new request
  // compiles without an entry here and would go untested. Quotes, a backslash, control characters
  // and line ends are there to exercise escaping.
  const ToAgent all[] = {KickAll{},
                         NewCode{},
                         SetAutostart{true},
                         SaveDevices{{d}},
                         NewPairingCode{},
                         ForgetPaired{},
                         SaveControllerKey{"k\"\\\x01/é"},
                         SetLanguage{config::UiLanguage::PortugueseBrazil},
                         SetTheme{config::Theme::Dark},
                         SetLockOnEnd{false},
                         SetRemoteTerminal{true},
                         SetUpdate{config::UpdateChannel::Stable, true},
                         SetServer{"relay:1\r\n", std::string(64, 'a')}};
  for (const auto& request : all) {
    const auto line = write_to_agent_line(request);
    // The first newline must be the last character, which shows both that the line is ended and
    // that the one in the device's name was escaped; written raw, it would split the message in
    // two.
    ASSERT_EQ(line.find('\n'), line.size() - 1) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    auto back = read_to_agent(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(back) << line << ": " << back.error().chain();
    EXPECT_EQ(*back, request) << line;
  }
  // Exact texts catch what a round trip can't, such as a key renamed in both reader and writer, or
  // a changed member order.
  EXPECT_EQ(write_to_agent_line(KickAll{}), "{\"type\":\"kickAll\"}\n");
  EXPECT_EQ(write_to_agent_line(SetLanguage{config::UiLanguage::PortugueseBrazil}), "{\"type\":\"setLanguage\",\"lang\":\"pt-BR\"}\n");
  EXPECT_EQ(write_to_agent_line(SetUpdate{config::UpdateChannel::Stable, true}),
            "{\"type\":\"setUpdate\",\"channel\":\"stable\",\"check\":true}\n");
  EXPECT_EQ(write_to_agent_line(SaveDevices{}), "{\"type\":\"saveDevices\",\"devices\":[]}\n");
  EXPECT_EQ(write_to_agent_line(SaveControllerKey{"\x01\x7f"}), "{\"type\":\"saveControllerKey\",\"key\":\"\\u0001\x7f\"}\n");
}

}  // namespace
}  // namespace corvane::winsvc
