// A configuration test fixture (test code only): the program "lives" in a
// temporary folder, so config.toml is created there; the UI language, the
// loaded settings, the store's memory and the account that protects values
// are fresh for every test.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/dpapi.h"
#include "platform/sim/dpapi_sim.h"
#include "platform/system.h"
#include "src/config/relay.h"
#include "src/config/settings.h"
#include "src/config/store.h"
#include "src/config/test_support.h"
#include "src/config/ui_language.h"
#include "tests/support/source_paths.h"

namespace corvane::config::testing {

class ConfigTest : public ::testing::Test {
 protected:
  ConfigTest() {
    system_.program_path(dir_.path / "corvane.exe")
        .ui_language(0x0409)
        .computer_name("test-pc")
        .os_description("Test OS 1.0");
    account_ = std::make_unique<platform::sim::SimAccount>(dir_.path / "keys", "pc1", "alice");
    scope_ = std::make_unique<platform::testing::ScopedDataProtection>(*account_);
    reset();
  }
  ~ConfigTest() override { reset(); }

  static void reset() {
    reset_config_store();
    reset_current_config();
    reset_ui_language();
    reset_relay_settings();
  }

  // Runs the rest of the test as another account (or the same account on
  // another computer).
  void switch_account(const std::string& computer, const std::string& account) {
    scope_.reset();
    account_ = std::make_unique<platform::sim::SimAccount>(dir_.path / "keys", computer, account);
    scope_ = std::make_unique<platform::testing::ScopedDataProtection>(*account_);
  }

  void chinese() {
    system_.ui_language(0x0804);
    reset_ui_language();
    reset_relay_settings();
  }

  std::filesystem::path file() const { return dir_.path / "config.toml"; }
  std::string text() const { return read_file(file()); }
  void write(std::string_view t) const { write_file(file(), t); }
  bool exists() const { return std::filesystem::exists(file()); }

  static std::string golden(std::string_view name) {
    return read_file(corvane::testing::source_dir() / "src/config/testdata" / name);
  }

  // Compares `actual` with the golden file `name`; on a difference the actual
  // text is left in <build>/golden-actual/<name> for review.
  static void expect_golden(std::string_view name, const std::string& actual) {
    const std::string expected = golden(name);
    if (expected == actual) return;
    const auto out = corvane::testing::binary_dir() / "golden-actual";
    std::filesystem::create_directories(out);
    write_file(out / name, actual);
    ADD_FAILURE() << "differs from testdata/" << name << "; actual text in " << (out / name).string();
  }

  TempDir dir_;
  platform::testing::ScopedSystem system_;
  std::unique_ptr<platform::sim::SimAccount> account_;
  std::unique_ptr<platform::testing::ScopedDataProtection> scope_;
};

}  // namespace corvane::config::testing
