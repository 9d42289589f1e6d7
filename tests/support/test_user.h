// A local user of a test's own: made with useradd when the test starts (a
// unique name, a home folder of its own under the temporary folder) and, with
// every process it still runs, removed when the test is done with it. Tests of
// what a root process grants another user run through one of these instead of
// an account the machine happens to have.
//
//   auto user = corvane::testing::TestUser::make();
//   if (!user) GTEST_SKIP() << user.error();
//
// Needs root and the shadow tools (useradd, userdel); make() says why when it
// can't, so a test can skip with the reason.
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <expected>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace corvane::testing {

class TestUser {
 public:
  // Makes the user, with `home` as its home folder (made, owned by the user,
  // mode 0700) and /bin/sh as its shell.
  static std::expected<std::unique_ptr<TestUser>, std::string> make() {
    if (::geteuid() != 0) return std::unexpected("making a user needs root");
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    // A user name may be 32 characters; "cvt" + the pid and a counter keeps
    // runs side by side apart, the random part keeps a rerun after a crash
    // from meeting a name its predecessor left.
    std::string name = "cvt" + std::to_string(::getpid() % 100000) + "x" + std::to_string(counter++) + "r" +
                       std::to_string(random() % 10000);
    std::filesystem::path home = std::filesystem::temp_directory_path() / (name + "-home");
    // useradd exits with 10 while another one holds /etc/passwd's lock
    // (tests side by side make users too): try again a while.
    int rc = 10;
    for (int attempt = 0; attempt < 100 && rc == 10; ++attempt) {
      if (attempt > 0) ::usleep(100'000);
      rc = run({"/usr/sbin/useradd", "--create-home", "--home-dir", home.string(), "--shell", "/bin/sh",
                "--user-group", "--no-log-init", name});
    }
    if (rc != 0) return std::unexpected("can't make a user: useradd exited with " + std::to_string(rc));
    auto user = std::unique_ptr<TestUser>(new TestUser(name, home));
    const passwd* entry = ::getpwnam(name.c_str());
    if (entry == nullptr) return std::unexpected("can't make a user: useradd made no entry for " + name);
    user->uid_ = entry->pw_uid;
    user->gid_ = entry->pw_gid;
    std::error_code ignored;
    std::filesystem::permissions(home, std::filesystem::perms::owner_all, ignored);
    return user;
  }

  ~TestUser() {
    // A process the test left behind as this user would keep userdel from
    // removing it.
    run({"/usr/bin/pkill", "-KILL", "-u", name_});
    for (int attempt = 0; attempt < 100 && run({"/usr/sbin/userdel", "--force", name_}) == 10; ++attempt) {
      ::usleep(100'000);
    }
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }
  TestUser(const TestUser&) = delete;
  TestUser& operator=(const TestUser&) = delete;

  // Names `entry` as the user's home in the password file, leaving the
  // folder where it is (`entry` may lead to it through a link); whether
  // usermod did.
  bool name_home(const std::filesystem::path& entry) const {
    // usermod exits with 1 or 10 while another tool holds the password or
    // group file's lock.
    int rc = 1;
    for (int attempt = 0; attempt < 100 && (rc == 1 || rc == 10); ++attempt) {
      if (attempt > 0) ::usleep(100'000);
      rc = run({"/usr/sbin/usermod", "--home", entry.string(), name_});
    }
    return rc == 0;
  }

  const std::string& name() const { return name_; }
  const std::filesystem::path& home() const { return home_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  TestUser(std::string name, std::filesystem::path home) : name_(std::move(name)), home_(std::move(home)) {}

  // Runs a tool with its output discarded; the exit status, or -1.
  static int run(const std::vector<std::string>& argv) {
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
      std::vector<char*> args;
      for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
      args.push_back(nullptr);
      if (int devnull = ::open("/dev/null", O_WRONLY); devnull >= 0) {
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
      }
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string name_;
  std::filesystem::path home_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

}  // namespace corvane::testing
