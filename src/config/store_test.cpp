#include "src/config/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "src/config/test_fixture.h"
#include "src/config/texts.h"

namespace corvane::config {
namespace {

using testing::ConfigTest;
using testing::expect_valid_toml;
using testing::python_toml_json;
namespace fs = std::filesystem;

Result<void> set_autostart(bool on) { return save_autostart(on); }

TEST_F(ConfigTest, PathIsBesideTheProgram) {
  EXPECT_EQ(config_file_path(), dir_.path / "config.toml");
  system_.program_path(std::nullopt);
  EXPECT_FALSE(config_file_path());
  system_.program_path(fs::path("corvane.exe"));
  EXPECT_FALSE(config_file_path());
}

TEST_F(ConfigTest, StartupCreatesTheEnglishTemplate) {
  log::Capture logs;
  ASSERT_TRUE(refresh_config_file());
  expect_golden("template_en.toml", text());
  EXPECT_EQ(python_toml_json(text()), R"({"autostart": true, "code": {}})");
  EXPECT_TRUE(logs.contains("corvane_lib::config", log::Level::info, "created " + file().string()));
  EXPECT_FALSE(fs::exists(dir_.path / "config.toml.tmp"));
}

TEST_F(ConfigTest, StartupCreatesTheChineseTemplate) {
  chinese();
  ASSERT_TRUE(refresh_config_file());
  expect_golden("template_zh.toml", text());
  EXPECT_EQ(python_toml_json(text()), R"({"autostart": true, "code": {}})");
}

TEST_F(ConfigTest, PortugueseGetsTheEnglishTemplate) {
  system_.ui_language(0x0416);
  testing::reset_ui_language();
  EXPECT_EQ(current_ui_language(), UiLanguage::PortugueseBrazil);
  ASSERT_TRUE(refresh_config_file());
  expect_golden("template_en.toml", text());
}

TEST_F(ConfigTest, StartupNeverRewritesAnExistingFile) {
  write("# mine\nlanguage = \"zh\"\n");
  ASSERT_TRUE(refresh_config_file());
  EXPECT_EQ(text(), "# mine\nlanguage = \"zh\"\n");
  EXPECT_EQ(testing::last_config_text(), "# mine\nlanguage = \"zh\"\n");
  write("broken = \n");
  ASSERT_TRUE(refresh_config_file());
  EXPECT_EQ(text(), "broken = \n");
}

TEST_F(ConfigTest, AnInvalidFileIsNeverOverwritten) {
  const std::string broken = "# my notes\nautostart = tru\n[code]\n";
  write(broken);
  auto r = set_autostart(false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().chain().starts_with(file().string() + " isn't valid TOML, leaving it alone: "))
      << r.error().chain();
  EXPECT_EQ(text(), broken);
  EXPECT_FALSE(fs::exists(dir_.path / "config.toml.tmp"));
}

TEST_F(ConfigTest, AFailingEditLeavesTheFileAlone) {
  write("a = 1\n");
  auto r = update_config_file([](TomlDocument& doc) -> Result<void> {
    doc.root_insert("b", TomlValue::integer(2), "");
    return fail("no thanks");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "no thanks");
  EXPECT_EQ(text(), "a = 1\n");
}

TEST_F(ConfigTest, AnEditThatBreaksTheTextIsRefused) {
  write("code.x = 1\n");
  auto r = update_config_file([](TomlDocument& doc) -> Result<void> {
    doc.table_set("code", "y", TomlValue::integer(2));
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(text(), "code.x = 1\n");
}

TEST_F(ConfigTest, WithoutAProgramPathWritesSucceedAndWriteNothing) {
  system_.program_path(std::nullopt);
  log::Capture logs;
  EXPECT_TRUE(set_autostart(false));
  EXPECT_FALSE(exists());
  EXPECT_TRUE(logs.contains("corvane_lib::config", log::Level::warn, "the change isn't saved"));
  EXPECT_TRUE(refresh_config_file());
  EXPECT_FALSE(exists());
}

TEST_F(ConfigTest, StoppedWritesSucceedAndWriteNothing) {
  write("a = 1\n");
  stop_config_writes();
  log::Capture logs;
  EXPECT_TRUE(set_autostart(false));
  EXPECT_EQ(text(), "a = 1\n");
  EXPECT_TRUE(logs.contains("corvane_lib::config", log::Level::warn, "configuration writes are stopped"));
  fs::remove(file());
  EXPECT_TRUE(refresh_config_file());
  EXPECT_FALSE(exists());
}

TEST_F(ConfigTest, AWriterRebuildsAMissingFileWithItsChange) {
  write("language = \"zh\"\nserver = \"r.example:1\"\naccess_mode = \"assisted\"\n");
  ASSERT_TRUE(refresh_config_file());
  fs::remove(file());
  ASSERT_TRUE(set_autostart(false));
  auto parsed = parse_toml(text());
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["autostart"].value<bool>(), false);
  EXPECT_EQ((*parsed)["server"].value<std::string>(), "r.example:1");
  EXPECT_EQ((*parsed)["language"].value<std::string>(), "zh");
  EXPECT_FALSE(parsed->contains("access_mode"));
  expect_valid_toml(text());
}

constexpr std::string_view kEverything = R"(# hand-made file
server = "  relay.test:4433  "
server_fp = ""
server_fallback = "relay.test:443"
access_mode = "unattended"
privacy_mode = false
terminal_shell = "cmd"
autostart = false
language = " pt_BR"
theme = "DARK"
lock_on_end = true
remote_terminal = false
prevent_sleep = true
pause_awdl = true
update_channel = " prerelease "
check_updates = false
unknown_key = 1

[[device]]
code = "123456"
name = "box"

# my host comment
[host]
key = "AAAA"
pairing_locked = true

[code]
code = 123456
secret = "c2VjcmV0"
extra = [1, 2]

[server_trust]
server = "relay.test:4433"
fp = "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99"

[controller]
keys = ["k1", "k2"]

[[paired]]
key = "00"
name = "ctl"
since = 2026-01-31T08:15:00Z

[other]
x = 1
)";

TEST_F(ConfigTest, RecreationCarriesTheKnownValuesOver) {
  auto doc = build_config_document(kEverything);
  ASSERT_TRUE(doc) << doc.error().chain();
  const std::string out = doc->render();
  expect_golden("recreated_en.toml", out);
  expect_valid_toml(out);
  auto p = parse_toml(out);
  ASSERT_TRUE(p);
  for (auto gone : {"access_mode", "privacy_mode", "terminal_shell", "server_fallback", "unknown_key", "other"}) {
    EXPECT_FALSE(p->contains(gone)) << gone;
  }
  EXPECT_EQ((*p)["language"].value<std::string>(), "pt-BR");
  EXPECT_EQ((*p)["theme"].value<std::string>(), "dark");
  EXPECT_EQ((*p)["update_channel"].value<std::string>(), "prerelease");
  EXPECT_EQ((*p)["server"].value<std::string>(), "relay.test:4433");
  EXPECT_EQ((*p)["server_trust"]["fp"].value<std::string>(),
            "aabbccddeeff00112233445566778899aabbccddeeff00112233445566778899");
}

TEST_F(ConfigTest, RecreationDropsUnusableValues) {
  auto doc = build_config_document(
      "server = \"   \"\nlanguage = \"ZH\"\ntheme = \"purple\"\nupdate_channel = \"Prerelease\"\n"
      "autostart = \"yes\"\n[server_trust]\nserver = \"x\"\nfp = \"abcd\"\n");
  ASSERT_TRUE(doc);
  expect_golden("template_en.toml", doc->render());
  // Nothing valid seen: the bare template.
  expect_golden("template_en.toml", build_config_document("not = valid = toml")->render());
  expect_golden("template_en.toml", build_config_document(std::nullopt)->render());
}

TEST_F(ConfigTest, RecreationKeepsInlineRecords) {
  auto doc = build_config_document(
      "host = { key = \"k\", pairing_locked = true }\ncontroller = { keys = [\"a\"] }\n"
      "code = { code = 5, secret = \"s\" }\n"
      "device = [{ code = \"123456\", name = \"x\" }, { code = \"234567\" }]\n");
  ASSERT_TRUE(doc) << doc.error().chain();
  const std::string out = doc->render();
  expect_valid_toml(out);
  auto p = parse_toml(out);
  EXPECT_EQ((*p)["host"]["key"].value<std::string>(), "k");
  EXPECT_EQ((*p)["host"]["pairing_locked"].value<bool>(), true);
  EXPECT_EQ((*p)["controller"]["keys"][0].value<std::string>(), "a");
  EXPECT_EQ((*p)["code"]["code"].value<std::int64_t>(), 5);
  EXPECT_EQ((*p)["device"].as_array()->size(), 2u);
  EXPECT_NE(out.find("[host]\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[[device]]\n"), std::string::npos) << out;
}

TEST_F(ConfigTest, ServerTrustTableIsCreatedOrRepaired) {
  Fingerprint fp{};
  fp[0] = 0xab;
  auto doc = *TomlDocument::parse("a = 1\nserver_trust = 5\n");
  write_server_trust_table(doc, "relay:1", fp);
  EXPECT_EQ(doc.render(), "a = 1\n\n" + server_trust_comment(UiLanguage::English) +
                              "[server_trust]\nserver = \"relay:1\"\nfp = \"ab" + std::string(62, '0') + "\"\n");
  write_server_trust_table(doc, "relay:2", fp);
  EXPECT_EQ(parse_toml(doc.render()).value()["server_trust"]["server"].value<std::string>(), "relay:2");
}

TEST_F(ConfigTest, AtomicWriteCreatesFoldersAndLeavesNoTemporary) {
  const auto target = dir_.path / "a" / "b" / "config.toml";
  ASSERT_TRUE(write_file_atomically(target, "x = 1\n"));
  EXPECT_EQ(testing::read_file(target), "x = 1\n");
  EXPECT_FALSE(fs::exists(dir_.path / "a" / "b" / "config.toml.tmp"));
  // A folder where the file should be: the error comes back, nothing replaced.
  fs::create_directories(dir_.path / "c" / "config.toml");
  EXPECT_FALSE(write_file_atomically(dir_.path / "c" / "config.toml", "x = 1\n"));
}

bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST_F(ConfigTest, WatcherRecreatesADeletedFileWithTheLastValues) {
  write("language = \"zh\"\naccess_mode = \"assisted\"\n[[device]]\ncode = \"123456\"\n");
  log::Capture logs;
  {
    ConfigWatcher watcher(file(), Clock::system(), std::chrono::milliseconds(10));
    ASSERT_TRUE(wait_until([] { return testing::last_config_text().has_value(); }));
    // A hand edit is picked up as the new last valid text; a broken one isn't.
    write("language = \"zh\"\naccess_mode = \"assisted\"\nlock_on_end = true\n[[device]]\ncode = \"123456\"\n");
    ASSERT_TRUE(wait_until([] { return testing::last_config_text()->find("lock_on_end") != std::string::npos; }));
    fs::remove(file());
    ASSERT_TRUE(wait_until([&] { return logs.contains("corvane_lib::config", log::Level::info, "was deleted"); }));
  }
  EXPECT_TRUE(logs.contains("corvane_lib::config", log::Level::info, file().string() + " was deleted, recreated it"));
  const std::string t = text();
  expect_valid_toml(t);
  auto p = parse_toml(t);
  // The UI language was decided before (English), so the template is English.
  EXPECT_NE(t.find("# Corvane configuration."), std::string::npos);
  EXPECT_EQ((*p)["language"].value<std::string>(), "zh");
  EXPECT_EQ((*p)["lock_on_end"].value<bool>(), true);
  EXPECT_FALSE(p->contains("access_mode"));
  EXPECT_EQ((*p)["device"][0]["code"].value<std::string>(), "123456");
}

TEST_F(ConfigTest, WatcherEndsWhenWritesStopAndTheFileStaysDeleted) {
  write("a = 1\n");
  ConfigWatcher watcher(file(), Clock::system(), std::chrono::milliseconds(10));
  stop_config_writes();
  ASSERT_TRUE(wait_until([&] { return watcher.finished(); }));
  fs::remove(file());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(exists());
}

// Something other than a regular file where config.toml should be.
struct OddFileCase {
  const char* name;
  std::function<void(const fs::path& file)> make;
  std::string cause;  // the error after "can't read <path>: "
};

TEST_F(ConfigTest, OnlyARegularFileUnderTheLimitIsRead) {
  const OddFileCase cases[] = {
      {"link to /dev/zero", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }, "it isn't a regular file"},
      {"FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, "it isn't a regular file"},
      {"folder", [](const fs::path& f) { fs::create_directory(f); }, "it isn't a regular file"},
      {"too large",
       [](const fs::path& f) { testing::write_file(f, "# " + std::string(kMaxConfigFileBytes, 'x') + "\n"); },
       fmt::format("it's larger than {} bytes", kMaxConfigFileBytes)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(file(), ec);
    c.make(file());
    const std::string expected = "can't read " + file().string() + ": " + c.cause;
    // Reading a FIFO without a writer used to wait for ever: the read runs
    // aside, and a writer that opens and closes the FIFO frees it if it hangs.
    auto read = std::async(std::launch::async, [] { return read_config_file_text(); });
    if (read.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      const int w = ::open(file().c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
      ADD_FAILURE() << "reading blocked";
    }
    auto text = read.get();
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().chain(), expected);

    log::Capture logs;
    reset();
    EXPECT_TRUE(load_config().autostart);
    EXPECT_TRUE(logs.contains("corvane_lib::config", log::Level::err, expected + "; using the defaults"));
    auto saved = save_autostart(false);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().chain(), expected);
    EXPECT_FALSE(fs::exists(dir_.path / "config.toml.tmp"));
  }
  // A link to a regular file is read through.
  fs::remove_all(file());
  testing::write_file(dir_.path / "real.toml", "autostart = false\n");
  fs::create_symlink(dir_.path / "real.toml", file());
  auto through = read_config_file_text();
  ASSERT_TRUE(through && *through);
  EXPECT_EQ(**through, "autostart = false\n");
}

struct LeftoverCase {
  const char* name;
  std::function<void(const fs::path& tmp, const fs::path& victim)> make;
};

TEST_F(ConfigTest, SavingNeverWritesThroughALeftoverTemporaryFile) {
  const fs::path tmp = dir_.path / "config.toml.tmp";
  const fs::path victim = dir_.path / "victim";
  const LeftoverCase cases[] = {
      {"link to a file",
       [](const fs::path& t, const fs::path& v) {
         testing::write_file(v, "precious\n");
         fs::create_symlink(v, t);
       }},
      {"link to nothing yet", [](const fs::path& t, const fs::path& v) { fs::create_symlink(v, t); }},
      {"stale file",
       [](const fs::path& t, const fs::path&) {
         testing::write_file(t, "half written");
         fs::permissions(t, fs::perms(0666));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(tmp, ec);
    fs::remove(victim, ec);
    write("autostart = true\n");
    c.make(tmp, victim);
    const bool victim_existed = fs::exists(victim);
    ASSERT_TRUE(save_autostart(false));
    EXPECT_EQ(text(), "autostart = false\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
    if (victim_existed) {
      EXPECT_EQ(testing::read_file(victim), "precious\n");
    } else {
      EXPECT_FALSE(fs::exists(victim));
    }
  }
  // Anything else in its place is left alone, and the save fails.
  fs::create_directory(tmp);
  auto r = save_autostart(true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().chain().starts_with("can't create " + tmp.string() + ": ")) << r.error().chain();
  EXPECT_TRUE(fs::is_directory(tmp));
  EXPECT_EQ(text(), "autostart = false\n");
}

// Sets the process's umask for one scope.
struct ScopedUmask {
  mode_t old;
  explicit ScopedUmask(mode_t m) : old(::umask(m)) {}
  ~ScopedUmask() { ::umask(old); }
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

TEST_F(ConfigTest, SavingKeepsTheFileModeAndNewFilesAreTheOwnersOnly) {
  ScopedUmask umask(022);
  struct Case {
    std::optional<mode_t> before;  // none: no file yet
    mode_t after;
  };
  const Case cases[] = {{0600, 0600}, {0640, 0640}, {0644, 0644}, {std::nullopt, 0600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before ? fmt::format("{:o}", *c.before) : "new");
    std::error_code ec;
    fs::remove(file(), ec);
    reset();
    if (c.before) {
      write("autostart = true\n");
      ASSERT_EQ(::chmod(file().c_str(), *c.before), 0);
    }
    ASSERT_TRUE(save_autostart(false));
    EXPECT_EQ(mode_of(file()), c.after);
  }
  // The template made at start-up and a file the watcher recreates are new too.
  fs::remove(file());
  ASSERT_TRUE(refresh_config_file());
  EXPECT_EQ(mode_of(file()), 0600);
  const auto target = dir_.path / "sub" / "config.toml";
  ASSERT_TRUE(write_file_atomically(target, "x = 1\n"));
  EXPECT_EQ(mode_of(target), 0600);
}

}  // namespace
}  // namespace corvane::config
