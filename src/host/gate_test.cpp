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

constexpr const char* kDumpPairing =
    "import sys, tomllib\n"
    "d = tomllib.load(open(sys.argv[1], \"rb\"))\n"
    "h = d[\"host\"]\n"
    "print(\"key\" in h, \"pairing\" in h, h[\"pairing_locked\"])\n"
    "for p in d.get(\"paired\", []): print(p[\"key\"], p[\"name\"], p[\"since\"].year)\n";

class HostGateTest : public ConfigTest {
 protected:
  link::host::HostStatusCell status{link::host::HostStatus{}};
  ManualClock clock;
};

TEST_F(HostGateTest, AFirstStartMakesAndSavesTheIdentityAndThePairingCode) {
  log::Capture capture;
  clock.set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'750'000'000'000)));
  auto gate = load_host_gate(status, {}, clock);
  ASSERT_TRUE(gate);
  EXPECT_TRUE(capture.contains("corvane_lib::host::gate", log::Level::info, "created this computer's end-to-end identity"));
  EXPECT_TRUE(capture.contains("corvane_lib::host::gate", log::Level::info, "host identity loaded"));
  const auto code = gate->pairing()->snapshot().fields.code;
  EXPECT_EQ(status.get()->pairing, code);
  EXPECT_FALSE(capture.any_contains(code));
  EXPECT_EQ(python_on(file(), kDumpPairing), "True True False\n");

  // A controller pairs: [[paired]] holds it, as tomllib reads it.
  secure::Bytes32 key{};
  key.fill(0xab);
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
  const std::string old_value = before.substr(at + 7, before.find('"', at + 7) - at - 7);
  EXPECT_NE(after.find(std::string(kUnreadableKeyName) + " = \"" + old_value + "\""), std::string::npos) << after;
}

TEST_F(HostGateTest, FiveFailuresLockPairingInTheFile) {
  auto gate = load_host_gate(status, {}, clock);
  for (int i = 0; i < 5; ++i) gate->take_pairing_attempt();
  EXPECT_EQ(python_on(file(), kDumpPairing), "True True True\n");
  EXPECT_TRUE(status.get()->pairing_locked);
  // The lock survives a restart with the same code.
  auto again = load_host_gate(status, {}, clock);
  EXPECT_TRUE(again->pairing()->snapshot().fields.pairing_locked);
  EXPECT_FALSE(again->take_pairing_attempt());
}

}  // namespace
}  // namespace corvane::host
