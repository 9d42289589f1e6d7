// The host's gate as the host start loads it from config.toml, and the
// pairing state's saves read back by Python's tomllib as an independent
// TOML reader.
#include "src/host/gate.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "base/log.h"
#include "link/secure/keys.h"
#include "src/config/test_fixture.h"

namespace corvane::host {

namespace secure = link::secure;
namespace {

using config::testing::ConfigTest;

// Runs `script` with Debian's python3 on the file; its standard output.
std::string python_on(const std::filesystem::path& file, const std::string& script) {
  return config::testing::run_python_on(script, file);
}

// Prints whether the key and the code are there, not their values, then the lock, so "True True
// False" means both stored and unlocked. Each paired entry must have a `since`, or the script
// fails.
constexpr const char* kDumpPairing =
    "import sys, tomllib\n"
    "d = tomllib.load(open(sys.argv[1], \"rb\"))\n"
    "h = d[\"host\"]\n"
    "print(\"key\" in h, \"pairing\" in h, h[\"pairing_locked\"])\n"
    "for p in d.get(\"paired\", []): print(p[\"key\"], p[\"name\"], p[\"since\"].year)\n";

// The gates made here write to `status` by reference; being locals of the tests, they go before
// the fixture's cell does.
class HostGateTest : public ConfigTest {
 protected:
  link::host::HostStatusCell status{link::host::HostStatus{}};
  ManualClock clock;
};

TEST_F(HostGateTest, AFirstStartMakesAndSavesTheIdentityAndThePairingCode) {
  log::Capture capture;
  // 1,750,000,000,000 ms falls in June 2025, which gives the year 2025 that the dump prints for
  // the pairing below.
  clock.set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'750'000'000'000)));
  auto gate = load_host_gate(status, {}, clock);
  ASSERT_TRUE(gate);
  EXPECT_TRUE(capture.contains("corvane_lib::host::gate", log::Level::info, "created this computer's end-to-end identity"));
  EXPECT_TRUE(capture.contains("corvane_lib::host::gate", log::Level::info, "host identity loaded"));
  const auto code = gate->pairing()->snapshot().fields.code;
  EXPECT_EQ(status.get()->pairing, code);
  // The code lets a controller pair, so it must not show up in the log.
  EXPECT_FALSE(capture.any_contains(code));
  EXPECT_EQ(python_on(file(), kDumpPairing), "True True False\n");

  // A controller pairs: [[paired]] holds it, as tomllib reads it.
  secure::Bytes32 key{};
  key.fill(0xab);
  // The save runs inside `complete`, so the file can be read right after it. The quotes in the
  // name check that the written TOML escapes them.
  ASSERT_TRUE(gate->take_pairing_attempt()->complete(key, "desk \"7\""));
  EXPECT_EQ(python_on(file(), kDumpPairing),
            "True True False\n" + link::host::to_hex_string(key) + " desk \"7\" 2025\n");
  EXPECT_EQ(status.get()->paired, 1u);

  // The next start loads the same identity, code and list.
  log::Capture again;
  auto second = load_host_gate(status, {}, clock);
  EXPECT_EQ(second->public_key(), gate->public_key());
  EXPECT_EQ(second->pairing()->snapshot().fields, gate->pairing()->snapshot().fields);
  EXPECT_FALSE(again.contains("corvane_lib::host::gate", log::Level::info, "created this computer's"));
}

TEST_F(HostGateTest, AnIdentityThatCantBeOpenedIsKeptBesideTheNewOne) {
  auto first = load_host_gate(status, {}, clock);
  const std::string before = text();
  switch_account("pc2", "bob");  // the file copied to another computer
  auto second = load_host_gate(status, {}, clock);
  EXPECT_NE(second->public_key(), first->public_key());
  const std::string after = text();
  // The old protected text is still there, under its own key.
  const auto at = before.find("key = \"");
  ASSERT_NE(at, std::string::npos);
  // The text searched for is 7 characters long, so the value starts at `at + 7` and ends before
  // the next quote. With `at` 10 and the closing quote at 40, that is 40 - 10 - 7 = 23 characters
  // from position 17.
  const std::string old_value = before.substr(at + 7, before.find('"', at + 7) - at - 7);
  EXPECT_NE(after.find(std::string(kUnreadableKeyName) + " = \"" + old_value + "\""), std::string::npos) << after;
}

TEST_F(HostGateTest, FiveFailuresLockPairingInTheFile) {
  auto gate = load_host_gate(status, {}, clock);
  // The returned attempt is destroyed at once without `complete`, which counts as a failure; the
  // fifth one sets the lock.
  for (int i = 0; i < 5; ++i) gate->take_pairing_attempt();
  EXPECT_EQ(python_on(file(), kDumpPairing), "True True True\n");
  EXPECT_TRUE(status.get()->pairing_locked);
  // The lock survives a restart with the same code.
  auto again = load_host_gate(status, {}, clock);
  EXPECT_TRUE(again->pairing()->snapshot().fields.pairing_locked);
  EXPECT_FALSE(again->take_pairing_attempt());
}

// A controller's key of 32 equal bytes.
secure::Bytes32 key_of(std::uint8_t b) {
  secure::Bytes32 k{};
  k.fill(b);
  return k;
}

TEST_F(HostGateTest, TheAccessModeDecidesWhatAListedKeyAndAPairingCodeAreWorth) {
  struct Case {
    link::host::AccessMode mode;
    bool listed_admitted;
    bool code_accepted;
  };
  const Case cases[] = {
      {link::host::AccessMode::Hybrid, true, true},
      {link::host::AccessMode::Assisted, false, true},
      {link::host::AccessMode::Unattended, true, false},
  };
  // Listed in the file, in upper case.
  write("[[paired]]\nkey = \"" + std::string(64, 'C') + "\"\nname = \"desk\"\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    auto gate = load_host_gate(status, link::host::GateRules{c.mode}, clock);
    // 64 times "C" in hex is 32 bytes of 0xCC, so `key_of(0xcc)` is the listed key despite the
    // upper case, and 0xCD is a stranger in each mode.
    EXPECT_EQ(gate->is_paired_controller(key_of(0xcc)), c.listed_admitted);
    EXPECT_FALSE(gate->is_paired_controller(key_of(0xcd)));
    auto attempt = gate->take_pairing_attempt();
    EXPECT_EQ(attempt != nullptr, c.code_accepted);
    if (attempt) {
      EXPECT_EQ(attempt->pairing_code(), gate->pairing()->snapshot().fields.code);
      // Pairs the key that is already listed: the next mode loads the same file and has to find
      // the same controller in it.
      ASSERT_TRUE(attempt->complete(key_of(0xcc), "desk"));  // no failure left behind
    }
  }
}

TEST_F(HostGateTest, FourFailuresAndOneRunningAttemptBlockAFifthUntilANewCode) {
  auto gate = load_host_gate(status, {}, clock);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(gate->take_pairing_attempt());  // each dropped: a failure
  auto running = gate->take_pairing_attempt();
  ASSERT_TRUE(running);
  // A running attempt holds one of the five places: 4 failures + 1 running = 5, so another is
  // refused although nothing is locked yet. Without that, attempts running side by side could try
  // the code more often than the limit allows.
  EXPECT_FALSE(gate->take_pairing_attempt());
  EXPECT_EQ(python_on(file(), kDumpPairing), "True True False\n");  // not locked yet
  running.reset();  // the fifth failure locks pairing, in the file too
  EXPECT_EQ(python_on(file(), kDumpPairing), "True True True\n");
  EXPECT_FALSE(gate->take_pairing_attempt());

  // A new code clears the lock in the file and in the status. The attempt taken below shows that
  // the five failures no longer count either.
  gate->pairing()->reset_code();
  EXPECT_EQ(python_on(file(), kDumpPairing), "True True False\n");
  EXPECT_FALSE(status.get()->pairing_locked);
  EXPECT_EQ(status.get()->pairing, gate->pairing()->snapshot().fields.code);
  auto attempt = gate->take_pairing_attempt();
  ASSERT_TRUE(attempt);
  EXPECT_EQ(attempt->pairing_code(), gate->pairing()->snapshot().fields.code);
}

TEST_F(HostGateTest, PairedEntriesAreReadLenientlyAndWrittenBackInTheirOwnForm) {
  write("[[paired]]\nkey = \"" + std::string(64, 'A') + "\"\nname = \"upper\"\nsince = 2026-01-31\n"
        "[[paired]]\nkey = \"" + std::string(63, 'b') + "\"\nname = \"short key\"\n"
        "[[paired]]\nkey = \"" + std::string(64, 'd') + "\"\nname = 7\nsince = 2026-01-31T08:00:00+08:00\n"
        "[[paired]]\nname = \"no key\"\n");
  // Two of the four entries survive: 63 digits don't make 32 bytes, and an entry without a key
  // names nobody. A name that isn't a string becomes empty, but its entry stays.
  auto gate = load_host_gate(status, {}, clock);
  const auto paired = gate->pairing()->snapshot().fields.paired;
  ASSERT_EQ(paired.size(), 2u);
  // Both `since` values are the same moment: a bare date is taken as midnight UTC, and 08:00 at
  // +08:00 is 00:00 UTC, so 1769817600000 ms for each.
  EXPECT_EQ(paired[0], (link::host::PairedController{std::string(64, 'a'), "upper", 1769817600000}));
  EXPECT_EQ(paired[1], (link::host::PairedController{std::string(64, 'd'), "", 1769817600000}));
  EXPECT_EQ(status.get()->paired, 2u);

  // The next save writes what was kept, keys in lower case, since in UTC.
  clock.set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'800'000'000'000)));
  ASSERT_TRUE(gate->take_pairing_attempt()->complete(key_of(0x01), "new"));
  // 1,800,000,000,000 ms is 2027-01-15 08:00 UTC, the `since` of the new entry. The second line
  // has two blanks after "dddd" because that name is empty.
  EXPECT_EQ(python_on(file(),
                      "import sys, tomllib\n"
                      "d = tomllib.load(open(sys.argv[1], \"rb\"))\n"
                      "for p in d[\"paired\"]: print(p[\"key\"][:4], p[\"name\"], p.get(\"since\"))\n"),
            "aaaa upper 2026-01-31 00:00:00+00:00\n"
            "dddd  2026-01-31 00:00:00+00:00\n"
            "0101 new 2027-01-15 08:00:00+00:00\n");
}

TEST_F(HostGateTest, TheFileNeverHoldsMoreThan64PairedControllers) {
  std::string listed;
  for (int i = 0; i < 64; ++i) {
    listed += fmt::format("[[paired]]\nkey = \"{}\"\nname = \"{}\"\n", link::host::to_hex_string(key_of(i)), i);
  }
  write(listed);
  auto gate = load_host_gate(status, {}, clock);
  // The list is full with keys 0 to 63. Adding number 64 makes 65, so the first entry goes: 64
  // remain, from "1" to "64".
  ASSERT_TRUE(gate->take_pairing_attempt()->complete(key_of(64), "64"));
  EXPECT_EQ(python_on(file(),
                      "import sys, tomllib\n"
                      "p = tomllib.load(open(sys.argv[1], \"rb\"))[\"paired\"]\n"
                      "print(len(p), p[0][\"name\"], p[-1][\"name\"])\n"),
            "64 1 64\n");
  EXPECT_EQ(status.get()->paired, 64u);
  EXPECT_FALSE(gate->is_paired_controller(key_of(0)));
  EXPECT_TRUE(gate->is_paired_controller(key_of(1)));
}

TEST_F(HostGateTest, AMissingHostTableIsCreatedWithTheCommentOfTheUserInterfaceLanguage) {
  struct Case {
    std::uint16_t langid;     // of the system's user interface
    std::string_view before;  // the file before
    std::string_view host_comment;
    std::string_view paired_comment;
  };
  constexpr std::string_view kZhHost = "# 本机作为被控端的端到端加密身份（key）";
  constexpr std::string_view kZhPaired = "# 配对过的控制端（它们的公钥）";
  constexpr std::string_view kEnHost = "# This computer's end-to-end encryption identity as a host (key)";
  constexpr std::string_view kEnPaired = "# Paired controllers (their";
  const Case cases[] = {
      {0x0804, "autostart = true\n", kZhHost, kZhPaired},
      {0x0416, "autostart = true\n", kEnHost, kEnPaired},  // Portuguese has no comments of its own
      {0x0409, "autostart = true\n", kEnHost, kEnPaired},
      {0x0409, "language = \"zh\"\n", kZhHost, kZhPaired},  // the configured language wins
      {0x0804, "language = \"en\"\n", kEnHost, kEnPaired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.before) + std::to_string(c.langid));
    system_.ui_language(c.langid);
    reset();
    write(c.before);
    auto gate = load_host_gate(status, {}, clock);
    ASSERT_TRUE(gate->take_pairing_attempt()->complete(key_of(2), "desk"));
    const std::string t = text();
    // `before` ends with a line break, so the added one makes the blank line between the user's
    // text and the comment; the old text has to stand unchanged.
    EXPECT_NE(t.find(std::string(c.before) + "\n" + std::string(c.host_comment)), std::string::npos) << t;
    const auto host_at = t.find("[host]");
    const auto comment_at = t.find(c.paired_comment);
    ASSERT_NE(comment_at, std::string::npos) << t;
    EXPECT_LT(host_at, comment_at);
    // Finds the end of the comment's line; the first `[[paired]]` has to start on the very next
    // one.
    EXPECT_EQ(t.find("[[paired]]"), t.find('\n', comment_at) + 1);
    EXPECT_EQ(t.find(c.paired_comment, comment_at + 1), std::string::npos);  // before the first entry only
  }
}

TEST_F(HostGateTest, AHostThatIsNotATableOnlyWarnsAndPairingGoesOnFromMemory) {
  auto gate = load_host_gate(status, {}, clock);
  // Replaced while the gate is running, so the load went well and only the later save meets a
  // `host` that is a string.
  write("host = \"mine\"\n");
  log::Capture logs;
  ASSERT_TRUE(gate->take_pairing_attempt()->complete(key_of(3), "desk"));
  EXPECT_TRUE(logs.contains("corvane_lib::host::gate", log::Level::warn,
                            "can't save the pairing state: `host` in config.toml must be a table"));
  // `complete` succeeded though the save failed, and the file keeps the user's line: a save that
  // finds no table to write into must not overwrite what is there.
  EXPECT_EQ(text(), "host = \"mine\"\n");
  EXPECT_EQ(status.get()->paired, 1u);  // published all the same
  EXPECT_TRUE(gate->is_paired_controller(key_of(3)));
}

}  // namespace
}  // namespace corvane::host
