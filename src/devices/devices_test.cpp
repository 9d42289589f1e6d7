/*
 * Checks how a device list survives its two text forms: config.toml, where a save is a prepare
 * step followed by a write step, and a JSON array. The TOML cases save or load through the library
 * and then look at the reloaded devices, the raw file text or both. Together they pin down that
 * codes are not readable in the file, lists come back cleaned and newest first, and one account's
 * save keeps another's entries.
 */
#include "src/devices/devices.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "src/config/protected.h"
#include "src/config/test_fixture.h"

namespace corvane::devices {
namespace {

using config::testing::ConfigTest;
using config::testing::expect_valid_toml;

Device dev(std::string code, std::int64_t last_used, std::string name = "") {
  Device d;
  d.code = std::move(code);
  d.last_used = last_used;
  d.name = std::move(name);
  return d;
}

// Runs both halves of a save. A failed preparation returns its error before write_saved_devices()
// is reached, so it leaves the file untouched.
Result<void> save(const std::vector<Device>& list) {
  auto prepared = prepare_saved_devices(list);
  if (!prepared) return fail(prepared.error());
  return write_saved_devices(*prepared);
}

TEST_F(ConfigTest, DevicesRoundTripWithProtectedCodes) {
  ASSERT_TRUE(config::refresh_config_file());
  Device full = dev("123456", 1741944413000, "  Office PC  ");
  full.alias = " Work ";
  full.os = "Windows 11";
  full.resume = std::array<std::uint8_t, 16>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  full.host_key = std::string(64, 'A');
  full.quality = proto::QualitySettings{60, 8000, 1080, true, proto::Codec::H265, true};
  full.mouse = "game";
  full.swap_ctrl_command = true;
  ASSERT_TRUE(save({full, dev("234567", 0)}));
  const std::string t = text();
  expect_valid_toml(t);
  EXPECT_EQ(t.find("123456"), std::string::npos) << "codes are stored protected";
  // Mask the protected codes to compare the rest byte for byte.
  std::string masked = t;
  // Each pass replaces what stands between the quotes; 8 is the length of the searched text up to
  // and including the opening quote. The second pass searches from one character past the first
  // [[device]] and so finds the second header.
  for (int i = 0; i < 2; ++i) {
    const auto at = masked.find("code = \"", masked.find("[[device]]", i == 0 ? 0 : masked.find("[[device]]") + 1));
    const auto end = masked.find('"', at + 8);
    masked.replace(at + 8, end - at - 8, "CODE");
  }
  expect_golden("devices_en.toml", masked);

  auto loaded = load_saved_devices();
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].code, "123456");
  EXPECT_EQ(loaded[0].name, "Office PC");
  EXPECT_EQ(loaded[0].alias, "Work");
  EXPECT_EQ(loaded[0].host_key, std::string(64, 'a'));
  EXPECT_EQ(loaded[0].resume, full.resume);
  EXPECT_EQ(loaded[0].last_used, 1741944413000);
  ASSERT_TRUE(loaded[0].quality);
  EXPECT_EQ(loaded[0].quality->codec, proto::Codec::H265);
  EXPECT_FALSE(loaded[0].quality->draw_cursor);
  EXPECT_EQ(loaded[0].mouse, "game");
  EXPECT_TRUE(loaded[0].swap_ctrl_command);
  EXPECT_EQ(loaded[1].code, "234567");
  // The second device was saved with last_used 0, which is written as no key at all.
  EXPECT_EQ(t.find("last_used", t.find("[[device]]", t.find("[[device]]") + 1)), std::string::npos);
}

TEST_F(ConfigTest, HandWrittenDevicesAndTheirChecks) {
  // A bad optional value costs only that value, while a missing code or one with a leading zero
  // costs the whole device, so three of these five entries load.
  write(R"([[device]]
code = "123456"
last_used = 5
quality = { fps = 30, bitrate_kbps = 1, max_short = 0, adaptive = false, codec = "H265" }
mouse = " Game"
host_key = "abc"
alias = "   "

[[device]]
code = "012345"

[[device]]
code = "234567"
last_used = 1970-01-01T00:00:00.001Z
quality = { fps = 0, bitrate_kbps = 1, max_short = 0, adaptive = false, codec = "h264" }
alias = ")" + std::string(250, 'x') + R"("

[[device]]
code = "345678"
quality = { fps = 1, bitrate_kbps = 1, max_short = 0, adaptive = false, codec = " h264" }
last_used = 2020-01-01

[[device]]
name = "no code"
)");
  auto loaded = load_saved_devices();
  ASSERT_EQ(loaded.size(), 3u);
  // The plain date counts as midnight UTC in milliseconds and is the newest stamp, so the last
  // valid entry comes first. Its quality is dropped as a whole because of the blank in front of
  // h264.
  EXPECT_EQ(loaded[0].code, "345678");
  EXPECT_EQ(loaded[0].last_used, 1577836800000);
  EXPECT_FALSE(loaded[0].quality);
  EXPECT_EQ(loaded[1].code, "123456");
  EXPECT_EQ(loaded[1].quality->codec, proto::Codec::H265);
  EXPECT_FALSE(loaded[1].mouse);
  EXPECT_FALSE(loaded[1].host_key);
  EXPECT_FALSE(loaded[1].alias);
  EXPECT_EQ(loaded[2].code, "234567");
  EXPECT_EQ(loaded[2].last_used, 0);  // the millisecond is dropped
  EXPECT_FALSE(loaded[2].quality);
  EXPECT_EQ(loaded[2].alias, std::string(200, 'x'));
}

TEST_F(ConfigTest, NormalisingKeepsTheNewestOfEachCode) {
  // 111111 keeps stamp 9 over 5, and 333333, twice at 7, keeps its earlier entry. abc is no valid
  // code and goes despite the highest stamp. 222222 and 333333 tie on 7 and stay in input order.
  std::vector<Device> list{dev("111111", 5, "old"), dev("222222", 7), dev("111111", 9, "new"),
                           dev("333333", 7, "first"), dev("333333", 7, "second"), dev("abc", 100)};
  auto out = normalize_saved_devices(list);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].name, "new");
  EXPECT_EQ(out[1].code, "222222");
  EXPECT_EQ(out[2].name, "first");
  std::vector<Device> many;
  // Stamps run from 0 to 59 and the limit is 50, so 59 down to 10 remain and the last one kept is
  // 100010.
  for (int i = 0; i < 60; ++i) many.push_back(dev(std::to_string(100000 + i), i));
  auto kept = normalize_saved_devices(many);
  ASSERT_EQ(kept.size(), 50u);
  EXPECT_EQ(kept.front().code, "100059");
  EXPECT_EQ(kept.back().code, "100010");
}

TEST_F(ConfigTest, ATextCutAtTwoHundredCharactersIsTrimmedToo) {
  // The 200th character is a blank, and the cut keeps it.
  std::string name = std::string(199, 'x') + "  y";
  // The name has 202 characters and ends in y, so a trim before the cut removes nothing. The cut
  // at 200 leaves 199 x and a blank, which takes a second trim.
  auto once = normalize_saved_devices({dev("111111", 1, name)});
  ASSERT_EQ(once.size(), 1u);
  EXPECT_EQ(once[0].name, std::string(199, 'x'));
  EXPECT_EQ(normalize_saved_devices(once), once);
}

TEST_F(ConfigTest, OtherAccountsDevicesAreKeptAtTheEnd) {
  ASSERT_TRUE(save({dev("111111", 1, "alice's")}));
  switch_account("pc1", "bob");
  EXPECT_TRUE(load_saved_devices().empty());
  // This save puts bob's device first and carries over the entry he can't load: the file then
  // holds two devices while each account reads one.
  ASSERT_TRUE(save({dev("222222", 2, "bob's")}));
  auto p = config::parse_toml(text());
  ASSERT_EQ((*p)["device"].as_array()->size(), 2u);
  EXPECT_EQ((*p)["device"][0]["name"].value<std::string>(), "bob's");
  EXPECT_EQ((*p)["device"][1]["name"].value<std::string>(), "alice's");
  EXPECT_EQ(load_saved_devices().size(), 1u);
  switch_account("pc1", "alice");
  auto alice = load_saved_devices();
  ASSERT_EQ(alice.size(), 1u);
  EXPECT_EQ(alice[0].code, "111111");
}

TEST_F(ConfigTest, SavingAnEmptyListRemovesTheDevices) {
  ASSERT_TRUE(config::refresh_config_file());
  const std::string before = text();
  ASSERT_TRUE(save({dev("111111", 1)}));
  ASSERT_TRUE(save({}));
  EXPECT_EQ(text(), before);
}

TEST_F(ConfigTest, FarFutureAndHostileDevicesAreWrittenSafely) {
  ASSERT_TRUE(config::refresh_config_file());
  // The stamp is past the four-digit years a TOML date can hold, so last_used is left out and the
  // device is still saved. The name would open a [code] table if written without escaping.
  Device d = dev("111111", 300000000000000, "pc\"\n[code]\ncode = 1\n");  // year 11476
  d.os = "os\"]]\n[[device]]\ncode = \"999999";
  d.alias = "a\\\"b";
  ASSERT_TRUE(save({d}));
  expect_valid_toml(text());
  auto p = config::parse_toml(text());
  ASSERT_EQ((*p)["device"].as_array()->size(), 1u);
  EXPECT_FALSE((*p)["device"][0].as_table()->contains("last_used"));
  auto loaded = load_saved_devices();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].name, "pc\"\n[code]\ncode = 1");
  EXPECT_EQ(loaded[0].os, d.os);
  EXPECT_EQ(loaded[0].alias, d.alias);
  EXPECT_FALSE((*p)["code"].as_table()->contains("code"));
}

TEST_F(ConfigTest, ProtectionFailureWritesNoDevices) {
  write("a = 1\n");
  account_->fail_next_protect(platform::kHresultFail);
  EXPECT_FALSE(prepare_saved_devices({dev("111111", 1)}));
  EXPECT_EQ(text(), "a = 1\n");
}

TEST_F(ConfigTest, InvalidFileGivesNoDevicesAndAWarning) {
  write("[[device]]\ncode = \n");
  log::Capture logs;
  EXPECT_TRUE(load_saved_devices().empty());
  EXPECT_TRUE(logs.contains("corvane_lib::devices", log::Level::warn,
                            "config.toml isn't valid TOML, can't read the saved devices"));
  // Saving over a file that can't be parsed fails and keeps what stands there.
  EXPECT_FALSE(save({dev("111111", 1)}));
  EXPECT_EQ(text(), "[[device]]\ncode = \n");
}

TEST(DevicesJson, KeysInOrderAndBack) {
  Device d = dev("123456", -3, "n");
  d.resume = std::array<std::uint8_t, 16>{};
  (*d.resume)[15] = 255;
  // 7 has no codec name, so the JSON carries the bare number and reads it back unchanged, which
  // lets the whole device compare equal.
  d.quality = proto::QualitySettings{30, 100, 720, false, static_cast<proto::Codec>(7), false};
  const std::string json = serialize_saved_devices_json({d, dev("234567", 0)});
  EXPECT_EQ(json,
            R"([{"code":"123456","alias":null,"name":"n","os":"","resume":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,255],)"
            R"("hostKey":null,"lastUsed":-3,"quality":{"fps":30,"bitrateKbps":100,"maxShort":720,"adaptive":false,)"
            R"("codec":7,"drawCursor":false},"mouse":null,"swapCtrlCommand":false},)"
            R"({"code":"234567","alias":null,"name":"","os":"","resume":null,"hostKey":null,"lastUsed":0,)"
            R"("quality":null,"mouse":null,"swapCtrlCommand":false}])");
  auto back = parse_saved_devices_json(json);
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ((*back)[0], d);
  auto minimal = parse_saved_devices_json(R"([{"code":"1","quality":{"fps":1,"bitrateKbps":2,"maxShort":3,)"
                                          R"("adaptive":true,"codec":"av1"},"extra":1}])");
  ASSERT_TRUE(minimal);
  EXPECT_EQ((*minimal)[0].quality->codec, proto::Codec::AV1);
  EXPECT_FALSE((*minimal)[0].quality->draw_cursor);
  // Refused in turn: no code, a resume value of 2 bytes instead of 16, a quality with fields
  // missing, and text that ends early.
  EXPECT_FALSE(parse_saved_devices_json(R"([{"name":"x"}])"));
  EXPECT_FALSE(parse_saved_devices_json(R"([{"code":"1","resume":[1,2]}])"));
  EXPECT_FALSE(parse_saved_devices_json(R"([{"code":"1","quality":{"fps":1}}])"));
  EXPECT_FALSE(parse_saved_devices_json("{"));
}

TEST_F(ConfigTest, AnUnknownCodecIsWrittenAsH264) {
  Device d = dev("123456", 1);
  // TOML stores the codec by name, so the nameless 7 falls back to h264 here, while the JSON form
  // keeps the number.
  d.quality = proto::QualitySettings{30, 100, 720, false, static_cast<proto::Codec>(7), false};
  ASSERT_TRUE(save({d}));
  EXPECT_NE(text().find("codec = \"h264\""), std::string::npos);
}

}  // namespace
}  // namespace corvane::devices
