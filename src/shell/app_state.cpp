/*
 * Carries out the shell-state work that needs more than a field access: stopping the host back
 * end, running queued jobs on one thread, switching the console identity and clearing temporary
 * folders. The back end and the identity change under `host_lock`, which `set_console_enabled`
 * takes itself and `stop_host_backend` leaves to its caller. Of the two folder functions, one
 * retries and reports failure; the other makes a single pass and only logs.
 */
#include "src/shell/app_state.h"

#include <cstdlib>

#include "base/log.h"

namespace corvane::shell {

void stop_host_backend(HostBackend& backend) {
  if (auto* h = std::get_if<InProcessBackend>(&backend)) h->host->stop();
  if (auto* p = std::get_if<PipeBackend>(&backend)) p->pipe->stop();
  backend = NoBackend{};
}

SerialWorker::~SerialWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SerialWorker::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  ++posted_;
  if (!thread_.joinable()) {
    thread_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      for (;;) {
        cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        // Queued jobs win over stopping: the wait ends with an empty queue only when `stopping_`
        // is set, so nothing posted is lost.
        if (jobs_.empty()) return;
        auto next = std::move(jobs_.front());
        jobs_.pop_front();
        // Released while the job runs, so `post` doesn't block on it, not even when the job itself
        // posts.
        lock.unlock();
        next();
        lock.lock();
        ++done_;
        cv_.notify_all();
      }
    });
  }
  cv_.notify_all();
}

void SerialWorker::drain() {
  std::unique_lock lock(mutex_);
  // With 5 posted and 3 done this waits for `done_` to reach 5; jobs posted meanwhile don't extend
  // the wait.
  const auto target = posted_;
  cv_.wait(lock, [&] { return done_ >= target; });
}

void set_console_enabled(AppState& app, bool on) {
  if (app.ui->read().value->console_enabled == on) return;
  log::get("corvane_lib")->info("console service console={}", on);
  std::lock_guard lock(app.host_lock);
  app.console_identity.reset();  // wipes the secret
  if (on) {
    config::ConsoleIdentity identity = config::load_console_identity();
    // A key still to be saved goes to the agent when there is a pipe, otherwise to a background
    // save.
    if (identity.to_save) {
      if (auto* pipe = std::get_if<PipeBackend>(&app.backend)) {
        pipe->pipe->send({{"type", "saveControllerKey"}, {"key", *identity.to_save}});
      } else {
        config::save_console_identity_in_background(*identity.to_save);
      }
      identity.to_save.reset();
    }
    app.console_identity = std::move(identity);
  }
  app.ui->modify([&](UiValue& v) { v.console_enabled = on; });
}

Result<void> remove_temp_dir(const std::filesystem::path& path, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (!ec || ec == std::errc::no_such_file_or_directory) return {};
    // Tested after the attempt: with a limit of 400 ms and quick failures, attempts start near 0,
    // 150, 300 and 450 ms, and the last one reports the error.
    if (std::chrono::steady_clock::now() >= deadline) {
      log::get("corvane_lib::ephemeral")->warn("can't remove temporary directory {}: {}", path.string(), ec.message());
      return fail(Error::from_code(ec));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
}

std::filesystem::path temp_folder() {
  if (const char* v = std::getenv("TMPDIR"); v != nullptr && *v == '/') return v;
  return "/tmp";
}

void remove_leftover_webview_dirs(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  if (ec) return;
  const auto logger = log::get("corvane_lib::ephemeral");
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    const auto name = it->path().filename().string();
    if (!name.starts_with(kWebviewPrefix)) continue;
    std::error_code rec;
    std::filesystem::remove_all(it->path(), rec);
    if (rec) {
      logger->debug("can't remove leftover directory {}: {}", it->path().string(), rec.message());
    } else {
      logger->debug("removed leftover directory {}", it->path().string());
    }
  }
}

}  // namespace corvane::shell
