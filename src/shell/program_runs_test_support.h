// For tests that start the built program as a person would (test code
// only): each run with exactly the given environment, its standard output
// and error in a log file of its own.
#pragma once

#include <fcntl.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fd.h"
#include "platform/process.h"
#include "src/config/test_support.h"

namespace corvane::testing {

class ProgramRuns {
 public:
  // `program` is run with `env`, as `user` when one is given (by root); the
  // logs go into `log_dir`.
  ProgramRuns(std::filesystem::path program, std::filesystem::path log_dir, std::vector<std::string> env,
              std::optional<platform::UserAccount> user = std::nullopt)
      : program_(std::move(program)), log_dir_(std::move(log_dir)), env_(std::move(env)), user_(std::move(user)) {}

  struct Run {
    std::shared_ptr<platform::ChildProcess> child;
    std::filesystem::path log;
    std::string text() const { return config::testing::read_file(log); }
  };

  // `extra_env` adds to the runs' environment, replacing variables of the same name.
  Run start(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
    const auto log = log_dir_ / ("log" + std::to_string(runs_++));
    platform::UniqueFd out(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    platform::SpawnRequest request;
    request.argv = {program_.string()};
    request.argv.insert(request.argv.end(), args.begin(), args.end());
    request.env = env_;
    for (const auto& variable : extra_env) {
      const auto name = variable.substr(0, variable.find('=') + 1);
      std::erase_if(request.env, [&](const std::string& v) { return v.starts_with(name); });
      request.env.push_back(variable);
    }
    request.stderr_fd = out.get();
    request.stdout_fd = out.get();
    request.user = user_;
    auto child = platform::spawn_process(request);
    EXPECT_TRUE(child) << (child ? "" : child.error().chain());
    return Run{child ? *child : nullptr, log};
  }

  // The run's exit code; a run still going after `limit` is killed and fails the test.
  static int finish(Run& run, std::chrono::seconds limit = std::chrono::seconds(60)) {
    if (!run.child) return -1;
    if (!run.child->wait_for_exit(limit)) {
      run.child->signal(SIGKILL);
      ADD_FAILURE() << "the program didn't end:\n" << run.text();
    }
    return run.child->wait().value_or(-1);
  }

 private:
  std::filesystem::path program_, log_dir_;
  std::vector<std::string> env_;
  std::optional<platform::UserAccount> user_;
  int runs_ = 0;
};

}  // namespace corvane::testing
