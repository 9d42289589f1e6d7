/*
 * Checks installing, stopping, removing and querying the service against a service manager held in
 * a map, with a scoped registry and a clock that needs no real time. A test calls an operation
 * with scm_ passed in, then reads the result from the map's record and from the machine's Run
 * value. Handles look their record up by name at the time of a call, so what one handle changes is
 * seen by later opens and by record(). Failures are injected by putting an operation's label in
 * fail_ops before the call.
 */
#include "src/winsvc/service_control.h"

#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/user_registry.h"
#include "src/config/test_fixture.h"
#include "src/winsvc/service.h"
#include "src/winsvc/user.h"

namespace corvane::winsvc {
namespace {

namespace scm = platform::scm;
using ::testing::HasSubstr;

// A service manager in memory; `fail_ops` names the calls that fail with
// access denied.
struct FakeScm final : scm::ServiceManager {
  struct Record {
    scm::ServiceConfig config;
    std::string description, sddl;
    scm::FailureActions actions;
    scm::State state = scm::State::Stopped;
    bool marked = false;
    bool stops = true;  // a stop control stops it
    int starts = 0;
  };
  std::map<std::string, Record> services;
  std::set<std::string> fail_ops;

  // The labels are the fake's own, and "config" covers both change_config and change_start_type.
  // Stopping and the two queries don't come through here, so fail_ops can't make them fail.
  Result<void> check(const std::string& op) {
    if (fail_ops.contains(op)) return fail(scm::scm_error(scm::kErrorAccessDenied));
    return {};
  }
  struct Svc final : scm::Service {
    Svc(FakeScm& m, std::string n) : m(m), n(std::move(n)) {}
    // Looks the record up again at every use instead of keeping a reference. Once remove() has
    // erased a stopped service, at() throws std::out_of_range.
    Record& r() { return m.services.at(n); }
    Result<void> change_config(const scm::ServiceConfig& c) override {
      if (auto ok = m.check("config"); !ok) return ok;
      r().config = c;
      return {};
    }
    Result<void> change_start_type(scm::StartType t) override {
      if (auto ok = m.check("config"); !ok) return ok;
      r().config.start_type = t;
      return {};
    }
    Result<void> set_description(const std::string& t) override {
      if (auto ok = m.check("description"); !ok) return ok;
      r().description = t;
      return {};
    }
    Result<void> set_failure_actions(const scm::FailureActions& a) override {
      if (auto ok = m.check("actions"); !ok) return ok;
      r().actions = a;
      return {};
    }
    Result<void> set_security(const std::string& s) override {
      if (auto ok = m.check("security"); !ok) return ok;
      r().sddl = s;
      return {};
    }
    Result<scm::ServiceConfig> query_config() override { return r().config; }
    Result<void> start() override {
      if (auto ok = m.check("start"); !ok) return ok;
      // StopPending is refused as well, since anything but Stopped counts as running. A refused
      // start leaves `starts` as it was, so the counter shows how many starts took effect.
      if (r().state != scm::State::Stopped) return fail(scm::scm_error(scm::kErrorServiceAlreadyRunning));
      r().state = scm::State::Running;
      ++r().starts;
      return {};
    }
    Result<scm::ServiceStatus> control_stop() override {
      if (r().state == scm::State::Stopped) return fail(scm::scm_error(scm::kErrorServiceNotActive));
      // With `stops` false the service stays in StopPending, because no other call of the fake
      // moves it on; a caller polling for Stopped has to run into its own time limit.
      r().state = r().stops ? scm::State::Stopped : scm::State::StopPending;
      return scm::ServiceStatus{r().state};
    }
    Result<scm::ServiceStatus> query_status() override { return scm::ServiceStatus{r().state}; }
    Result<void> remove() override {
      if (auto ok = m.check("delete"); !ok) return ok;
      // A stopped service disappears at once, while one in another state keeps its record and is
      // just marked. From then on open() refuses it, although record() can still read it.
      if (r().state == scm::State::Stopped) {
        m.services.erase(n);
      } else {
        r().marked = true;
      }
      return {};
    }
    FakeScm& m;
    std::string n;
  };
  Result<std::unique_ptr<scm::Service>> open(std::string_view name) override {
    if (auto ok = check("open"); !ok) return std::unexpected(ok.error());
    auto it = services.find(std::string(name));
    if (it == services.end()) return fail(scm::scm_error(scm::kErrorServiceDoesNotExist));
    if (it->second.marked) return fail(scm::scm_error(scm::kErrorServiceMarkedForDelete));
    return std::unique_ptr<scm::Service>(new Svc(*this, std::string(name)));
  }
  Result<std::unique_ptr<scm::Service>> create(std::string_view name, const scm::ServiceConfig& c) override {
    if (auto ok = check("create"); !ok) return std::unexpected(ok.error());
    services[std::string(name)].config = c;
    return std::unique_ptr<scm::Service>(new Svc(*this, std::string(name)));
  }
};

// A clock whose waits pass at once, moving it to their deadline.
class SteppingClock final : public Clock {
 public:
  time_point now() const override { return now_; }
  std::chrono::system_clock::time_point wall_now() const override { return {}; }
  boost::asio::awaitable<void> sleep_until(time_point) override { co_return; }
  bool wait_until(time_point deadline, std::stop_token) override {
    // max keeps the clock from going back when the deadline has already passed. Polling every 200
    // ms for 20 s takes about 100 of these calls.
    now_ = std::max(now_, deadline);
    return true;
  }

 private:
  time_point now_{};
};

class ServiceControlTest : public config::testing::ConfigTest {
 protected:
  // The program has to exist as a file: a registered program that is gone counts as this one,
  // which would let a wrong path comparison pass unnoticed.
  ServiceControlTest() : registry_(dir_.path / "registry") { config::testing::write_file(program(), "program"); }
  std::filesystem::path program() const { return dir_.path / "corvane.exe"; }
  FakeScm::Record& record() { return scm_.services.at(std::string(kServiceName)); }
  bool machine_run_value() const {
    return platform::registry(platform::RegistryRoot::LocalMachine).query_value(kRunKey, kRunValue).has_value();
  }
  FakeScm scm_;
  SteppingClock clock_;
  platform::testing::ScopedRegistry registry_;
};

TEST_F(ServiceControlTest, InstallWritesEverySettingAndASecondInstallUpdatesARunningService) {
  ASSERT_TRUE(install_service(scm_));
  EXPECT_EQ(record().config, (scm::ServiceConfig{"\"" + program().string() + "\" --service", "Vantorel",
                                                 scm::StartType::Automatic, "LocalSystem"}));
  EXPECT_EQ(record().actions, (scm::FailureActions{86400, {5000, 5000, 5000}}));
  EXPECT_EQ(record().sddl, kServiceSddl);
  EXPECT_EQ(record().state, scm::State::Running);
  EXPECT_TRUE(machine_run_value());
  // Plants another path so that the second install has something to correct. The unchanged start
  // count then shows that the running service was updated in place.
  record().config.binary_path = "\"/elsewhere/corvane\" --service";
  ASSERT_TRUE(install_service(scm_));  // already running counts as success
  EXPECT_EQ(record().starts, 1);
  EXPECT_EQ(record().config.binary_path, "\"" + program().string() + "\" --service");
  EXPECT_EQ(query_service_install(scm_), true);
}

TEST_F(ServiceControlTest, EachFailingStepOfInstallNamesItsCall) {
  const std::pair<std::string, std::string> cases[] = {
      {"create", "CreateService: Access is denied. (0x00000005)"},
      {"description", "ChangeServiceConfig2(DESCRIPTION): "},
      {"actions", "ChangeServiceConfig2(FAILURE_ACTIONS): "},
      {"security", "SetServiceObjectSecurity: "},
      {"start", "StartService: "},
  };
  for (const auto& [op, text] : cases) {
    // Without this, a service left by an earlier case would turn the next one into an update, and
    // a failed update keeps the service.
    scm_.services.clear();
    scm_.fail_ops = {op};
    auto done = install_service(scm_);
    ASSERT_FALSE(done) << op;
    EXPECT_THAT(done.error().chain(), HasSubstr(text)) << op;
    // Nothing of a first install is left to make per-user copies step aside.
    EXPECT_FALSE(scm_.services.contains(std::string(kServiceName))) << op;
    EXPECT_FALSE(machine_run_value()) << op;
  }
  // An installed service that a later install can't finish updating stays.
  scm_.fail_ops = {};
  ASSERT_TRUE(install_service(scm_));
  // The undoing applies to a service this install created. Removing one that was there before
  // would cost the machine a working service over a failed update.
  scm_.fail_ops = {"security"};
  EXPECT_FALSE(install_service(scm_));
  EXPECT_TRUE(scm_.services.contains(std::string(kServiceName)));
}

TEST_F(ServiceControlTest, StopWaitsForTheStopAndGivesUpAfter20Seconds) {
  ASSERT_TRUE(install_service(scm_));
  record().stops = false;
  auto opened = open_corvane_service(scm_);
  ASSERT_TRUE(opened);
  auto& service = *std::get<std::unique_ptr<scm::Service>>(*opened);
  const auto begin = clock_.now();
  auto stopped = stop_service_and_wait(service, clock_);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().chain(), "the service didn't stop in time");
  EXPECT_GE(clock_.now() - begin, std::chrono::seconds(20));
  // Uninstall only warns about it and deletes the service anyway (marked while it runs).
  auto removed = run_uninstall_service_mode(scm_, clock_);
  ASSERT_TRUE(removed) << removed.error().chain();
  // The record still exists because the service hangs in StopPending, which sends remove() down
  // its marking branch.
  EXPECT_TRUE(record().marked);
  EXPECT_FALSE(machine_run_value());
  auto marked = open_corvane_service(scm_);
  ASSERT_TRUE(marked);
  EXPECT_TRUE(std::holds_alternative<NotInstalled>(*marked));
}

TEST_F(ServiceControlTest, AServiceOfAnotherCopyIsLeftAloneAndAMissingOneIsNoError) {
  EXPECT_EQ(query_service_install(scm_), false);
  EXPECT_TRUE(run_uninstall_service_mode(scm_, clock_));
  auto start = set_service_start_type(true, scm_);
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().chain(), "the Corvane service isn't installed");

  config::testing::write_file(dir_.path / "other.exe", "other");
  scm_.services[std::string(kServiceName)].config.binary_path = "\"" + (dir_.path / "other.exe").string() + "\" --service";
  scm_.services[std::string(kServiceName)].state = scm::State::Running;
  EXPECT_EQ(query_service_install(scm_), false);
  EXPECT_TRUE(run_uninstall_service_mode(scm_, clock_));
  // Still Running means that uninstall sent no stop control, and record() would throw had the
  // service been deleted.
  EXPECT_EQ(record().state, scm::State::Running);
  // A registered program that is gone counts as this program's.
  scm_.services[std::string(kServiceName)].config.binary_path = (dir_.path / "gone.exe").string() + " --service";
  EXPECT_EQ(query_service_install(scm_), true);
}

// An opening quote without a closing one takes the rest of the line, options included. Unquoted
// text is cut at the first " --", so `corvane.exe --service --x` loses both options, and a
// trailing space is trimmed.
TEST(ServiceCommandLineTest, TheProgramIsTheQuotedPartOrWhatComesBeforeTheOptions) {
  EXPECT_EQ(program_of_command_line("  \"C:\\Program Files\\V\\corvane.exe\" --service"), "C:\\Program Files\\V\\corvane.exe");
  EXPECT_EQ(program_of_command_line("\"C:\\unclosed --service"), "C:\\unclosed --service");
  EXPECT_EQ(program_of_command_line("C:\\V\\corvane.exe --service --x"), "C:\\V\\corvane.exe");
  EXPECT_EQ(program_of_command_line("C:\\V\\corvane.exe "), "C:\\V\\corvane.exe");
}

}  // namespace
}  // namespace corvane::winsvc
