// The systemd back end against a systemctl of the test's own, first on PATH,
// that answers each verb as a real one does when the manager works, when
// PID 1 isn't systemd, when polkit refuses and when the unit isn't known.
#include <cstdlib>
#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/service_manager.h"
#include "tests/support/scratch_dir.h"

namespace corvane::platform::scm {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr std::string_view kName = "VantorelService";
constexpr std::string_view kNotBooted =
    "System has not been booted with systemd as init system (PID 1). Can't operate.\n"
    "Failed to connect to bus: Host is down";

struct Reply {
  int code = 0;
  std::string out, err;
};

class SystemdBackEndTest : public ::testing::Test {
 protected:
  SystemdBackEndTest() {
    fs::create_directories(dir_ / "bin");
    for (const char* name : {"PATH", "CORVANE_MACHINE_DIR"}) {
      const char* v = std::getenv(name);
      saved_[name] = v != nullptr ? std::optional<std::string>(v) : std::nullopt;
    }
    ::setenv("PATH", ((dir_ / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("CORVANE_MACHINE_DIR", (dir_ / "machine").c_str(), 1);
    answer({});
  }
  ~SystemdBackEndTest() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  // systemctl answers `verb` with `reply`, every other verb with `others`.
  void answer(const std::map<std::string, Reply>& replies, const Reply& others = {}) {
    auto quoted = [](const std::string& s) {
      std::string q = "'";
      for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
      return q + "'";
    };
    auto branch = [&](const Reply& r) {
      return "printf '%s' " + quoted(r.out) + "; printf '%s\\n' " + quoted(r.err) + " >&2; exit " +
             std::to_string(r.code) + ";;\n";
    };
    std::string script = "#!/bin/sh\necho \"$*\" >> '" + calls_path().string() + "'\ncase \"$1\" in\n";
    for (const auto& [verb, reply] : replies) script += "  " + verb + ") " + branch(reply);
    script += "  *) " + branch(others) + "esac\n";
    const auto path = dir_ / "bin" / "systemctl";
    std::ofstream(path.string() + ".new") << script;
    fs::permissions(path.string() + ".new", fs::perms(0755));
    fs::rename(path.string() + ".new", path);
  }
  fs::path calls_path() const { return dir_ / "calls"; }
  std::string calls() const {
    std::ifstream in(calls_path());
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  fs::path unit() const { return dir_ / "machine" / "etc" / "systemd" / "system" / "vantorelservice.service"; }
  std::string unit_text() const {
    std::ifstream in(unit());
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static ServiceConfig config() {
    return ServiceConfig{"\"/opt/v/corvane\" --service", "Vantorel", StartType::Automatic, "LocalSystem"};
  }
  // A unit created while the manager answered.
  std::unique_ptr<Service> created() {
    answer({{"show", {0, "LoadState=loaded\nActiveState=inactive\n", ""}}});
    auto service = manager_->create(kName, config());
    EXPECT_TRUE(service) << service.error().chain();
    return service ? std::move(*service) : nullptr;
  }

  corvane::testing::ScratchDir dir_{"corvane-systemd"};
  std::map<std::string, std::optional<std::string>> saved_;
  std::unique_ptr<ServiceManager> manager_ = make_systemd_service_manager();
};

TEST_F(SystemdBackEndTest, AWorkingManagerLoadsEnablesAndReportsTheUnitsState) {
  auto service = created();
  ASSERT_TRUE(service);
  EXPECT_THAT(unit_text(), HasSubstr("ExecStart=\"/opt/v/corvane\" \"--service\""));
  EXPECT_EQ(calls(), "daemon-reload\nenable vantorelservice.service\n");
  const std::pair<std::string, std::optional<State>> states[] = {
      {"active", State::Running},     {"reloading", State::Running},  {"activating", State::StartPending},
      {"deactivating", State::StopPending}, {"inactive", State::Stopped}, {"failed", State::Stopped},
      {"", std::nullopt},             {"maintenance", std::nullopt},
  };
  for (const auto& [text, state] : states) {
    answer({{"show", {0, "LoadState=loaded\nActiveState=" + text + "\n", ""}}});
    auto status = service->query_status();
    ASSERT_EQ(status.has_value(), state.has_value()) << text;
    if (state) {
      EXPECT_EQ(status->state, *state) << text;
    }
  }
  // A unit file the manager hasn't loaded is no service to it.
  answer({{"show", {0, "LoadState=not-found\nActiveState=inactive\n", ""}}});
  auto unloaded = service->query_status();
  ASSERT_FALSE(unloaded);
  EXPECT_EQ(scm_code(unloaded.error()), kErrorServiceDoesNotExist);
}

TEST_F(SystemdBackEndTest, WherePid1IsntSystemdNothingIsLeftAndNoQueryReadsAsAState) {
  answer({}, {1, "", std::string(kNotBooted)});
  auto refused = manager_->create(kName, config());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(),
            "the service manager isn't running: System has not been booted with systemd as init system (PID 1). "
            "Can't operate.");
  EXPECT_FALSE(fs::exists(unit()));
  auto absent = manager_->open(kName);
  ASSERT_FALSE(absent);
  EXPECT_EQ(scm_code(absent.error()), kErrorServiceDoesNotExist);

  // A unit left from a time the manager ran: every call that needs the
  // manager says it isn't running, none reports a state, and a failed change
  // leaves the unit as it was.
  auto service = created();
  ASSERT_TRUE(service);
  const auto before = unit_text();
  answer({}, {1, "", std::string(kNotBooted)});
  auto status = service->query_status();
  ASSERT_FALSE(status) << "read as state " << static_cast<int>(status->state);
  EXPECT_THAT(status.error().chain(), HasSubstr("the service manager isn't running"));
  auto stop = service->control_stop();
  ASSERT_FALSE(stop);
  EXPECT_NE(scm_code(stop.error()), kErrorServiceNotActive);
  EXPECT_FALSE(service->start());
  auto changed = service->change_config(ServiceConfig{"\"/elsewhere/corvane\" --service", "Vantorel",
                                                      StartType::OnDemand, "LocalSystem"});
  ASSERT_FALSE(changed);
  EXPECT_EQ(unit_text(), before);
  EXPECT_FALSE(service->set_description("another"));
  EXPECT_EQ(unit_text(), before);
  // Removing it needs no manager: nothing of it can run.
  ASSERT_TRUE(service->remove());
  EXPECT_FALSE(fs::exists(unit()));
}

TEST_F(SystemdBackEndTest, EachRefusalOfSystemctlIsTheErrorItStandsFor) {
  auto service = created();
  ASSERT_TRUE(service);
  struct Case {
    std::string what;
    Reply reply;
    std::uint32_t code;
    std::string words;
  };
  const Case cases[] = {
      {"polkit refuses", {1, "", "Failed to start vantorelservice.service: Access denied"}, kErrorAccessDenied,
       "Access is denied. (0x00000005): Failed to start vantorelservice.service: Access denied"},
      {"authentication needed",
       {4, "", "Failed to start vantorelservice.service: Interactive authentication required.\nSee system logs"},
       kErrorAccessDenied, "Interactive authentication required."},
      {"no such unit", {5, "", "Failed to start vantorelservice.service: Unit vantorelservice.service not found."},
       kErrorServiceDoesNotExist, "Unit vantorelservice.service not found."},
      {"anything else", {1, "", "Failed to start vantorelservice.service: Transaction is destructive."}, 0,
       "systemctl start failed: Failed to start vantorelservice.service: Transaction is destructive."},
  };
  for (const auto& c : cases) {
    answer({{"show", {0, "LoadState=loaded\nActiveState=inactive\n", ""}}, {"start", c.reply}});
    auto started = service->start();
    ASSERT_FALSE(started) << c.what;
    EXPECT_EQ(scm_code(started.error()), c.code) << c.what;
    EXPECT_THAT(started.error().chain(), HasSubstr(c.words)) << c.what;
  }
  // A refused enable undoes the change of the start type.
  const auto before = unit_text();
  answer({{"disable", {1, "", "Failed to disable unit: Access denied"}}});
  auto changed = service->change_start_type(StartType::OnDemand);
  ASSERT_FALSE(changed);
  EXPECT_EQ(scm_code(changed.error()), kErrorAccessDenied);
  EXPECT_EQ(unit_text(), before);
}

}  // namespace
}  // namespace corvane::platform::scm
