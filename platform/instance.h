// One tray/UI process per sign-in session: in place of the named mutex and
// the activation and quit events, a lock file and a Unix socket in the
// user's runtime folder ($XDG_RUNTIME_DIR/corvane, else
// /tmp/corvane-<uid>, a folder of the user's own with mode 0700).
//
// The process that holds the lock listens on the socket, which appears only
// once it listens (bound as instance.sock.new, then renamed); another process
// of the same user, or root, sends it one signal ("activate" or "quit") and
// goes.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "base/error.h"
#include "platform/fd.h"

namespace corvane::platform {

enum class InstanceSignal : std::uint8_t { Activate, Quit };

// The user's runtime folder for the program, created when missing; an error
// that says so when it belongs to someone else (another user may make the
// /tmp name first) or others may write it.
Result<std::filesystem::path> instance_folder();

class SingleInstance {
 public:
  // Takes the lock in `folder`: the held lock, or null when another process
  // holds it. An error when the lock file can't be opened.
  static Result<std::unique_ptr<SingleInstance>> acquire(const std::filesystem::path& folder);
  // Releases the lock and stops listening.
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Starts the thread that receives signals and calls `handler` on it for
  // each one. Fails when the socket can't be made.
  Result<void> listen(std::function<void(InstanceSignal)> handler);

 private:
  SingleInstance(std::filesystem::path folder, UniqueFd lock) : folder_(std::move(folder)), lock_(std::move(lock)) {}
  std::filesystem::path folder_;
  UniqueFd lock_;
  UniqueFd socket_;
  UniqueFd wake_;  // write end: stops the thread
  std::thread thread_;
};

// Sends `signal` to the process that holds the lock in `folder`.
Result<void> send_instance_signal(const std::filesystem::path& folder, InstanceSignal signal);
// Sends `signal` to process `pid` through the instance socket it listens on,
// wherever its runtime folder is: found among the process's descriptors
// (which root may read for every user's process). Fails when the process
// holds none.
Result<void> send_instance_signal_to_process(int pid, InstanceSignal signal);

}  // namespace corvane::platform
