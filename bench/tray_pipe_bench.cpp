// Status updates from the agent to 8 trays: the agent's tray pipe server on
// a runtime of two threads (as in the agent) and 8 tray pipe clients, each on
// a thread of its own as 8 processes would be, each writing what it gets into
// its own UI state. The host's control code changes; a change has arrived
// when every tray's UI state shows it.
//
// Two runs: one change at a time, waiting for all 8 trays before the next
// (the delay from a change to the last tray having it: median, 95th
// percentile, and how many such changes go through per second), then changes
// as fast as the agent makes them for the same time (how many changes per
// second the trays see: a connection sends only the newest status, so a
// burst arrives as fewer, later statuses). Then every thread's share of the
// time running and waiting for a processor: on a busy machine a high waiting
// share tells a loaded figure from a slow one. Target: median delay under 5 ms.
//
//   corvane_bench_tray_pipe [--seconds=N]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "bench/relay_pair.h"
#include "platform/session.h"
#include "src/shell/fake_in_process_host.h"
#include "src/winsvc/ipc.h"

// A namespace of its own: the test build compiles every benchmark in one batch.
namespace corvane::tray_pipe_bench {
namespace {

namespace asio = boost::asio;
using Steady = std::chrono::steady_clock;
constexpr int kTrays = 8;
constexpr std::uint32_t kSession = 1;

class NoSettings final : public winsvc::AgentSettings {
 public:
  Result<void> apply_autostart(bool) override { return {}; }
  Result<void> save_devices(const std::vector<devices::Device>&) override { return {}; }
  Result<void> save_console_identity(const std::string&) override { return {}; }
  Result<void> save_language(config::UiLanguage) override { return {}; }
  Result<void> save_theme(config::Theme) override { return {}; }
  Result<void> save_update(config::UpdateChannel, bool) override { return {}; }
  Result<void> apply_server(const std::string&, const std::string&) override { return {}; }
};

// The newest control code each tray shows, and when it arrived.
class Arrivals {
 public:
  void arrived(int tray, std::uint32_t code) {
    const auto at = Steady::now();
    {
      std::lock_guard lock(mutex_);
      if (code_[tray] == code) return;
      code_[tray] = code;
      at_[tray] = at;
      ++statuses_;
    }
    changed_.notify_all();
  }
  // When the last tray came to show `code`; none after 10 s.
  std::optional<Steady::time_point> all_have(std::uint32_t code) {
    std::unique_lock lock(mutex_);
    const bool all = changed_.wait_for(lock, std::chrono::seconds(10), [&] {
      return std::all_of(std::begin(code_), std::end(code_), [&](std::uint32_t c) { return c == code; });
    });
    if (!all) return std::nullopt;
    return *std::max_element(std::begin(at_), std::end(at_));
  }
  long statuses() {
    std::lock_guard lock(mutex_);
    return statuses_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint32_t code_[kTrays] = {};
  Steady::time_point at_[kTrays];
  long statuses_ = 0;
};

// The agent's async runtime: one io_context on two threads.
class AgentRuntime {
 public:
  AgentRuntime() : work_(asio::make_work_guard(io_)) {
    for (auto& t : threads_) {
      t = std::thread([this] {
        pthread_setname_np(pthread_self(), "agent-rt");
        io_.run();
      });
    }
  }
  ~AgentRuntime() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread threads_[2];
};

asio::awaitable<void> watch_tray(shell::UiHandle ui, int tray, Arrivals& arrivals) {
  auto watcher = ui->watch();
  while (auto snapshot = co_await watcher.changed()) {
    watcher.seen(snapshot->version);
    if (snapshot->value->host.code) arrivals.arrived(tray, *snapshot->value->host.code);
  }
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int run(int seconds) {
  char pattern[] = "/tmp/corvane-tray-bench-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(pattern);
  std::filesystem::create_directories(dir / "machine");
  ::chmod((dir / "machine").c_str(), 0755);
  ::setenv("CORVANE_MACHINE_DIR", (dir / "machine").c_str(), 1);
  auto sessions = platform::sim::make_session_provider(dir / "sessions");
  if (!sessions->assign_session(static_cast<int>(::getpid()), kSession)) {
    std::fprintf(stderr, "can't place the benchmark in session %u\n", kSession);
    return 1;
  }
  Watch<link::relay::RelaySettings> relay{link::relay::RelaySettings{}};
  winsvc::TrayPipeShared shared;
  shared.ui = shell::UiState::create();
  shared.host = std::make_shared<shell::FakeInProcessHost>();
  shared.autostart = std::make_shared<Watch<bool>>(true);
  shared.settings = std::make_shared<NoSettings>();
  shared.relay = &relay;
  shared.sessions = sessions.get();

  Arrivals arrivals;
  int result = 0;
  {
    AgentRuntime agent;
    asio::co_spawn(agent.io(), winsvc::run_tray_pipe_server(shared, kSession), asio::detached);
    std::vector<std::unique_ptr<bench::IoThread>> tray_threads;
    std::vector<shell::UiHandle> tray_uis;
    std::vector<std::shared_ptr<shell::AgentPipe>> clients;
    for (int i = 0; i < kTrays; ++i) {
      tray_threads.push_back(std::make_unique<bench::IoThread>("tray"));
      auto ui = shell::UiState::create();
      ui->modify([](shell::UiValue& v) { v.agent = shell::AgentLink{}; });
      winsvc::TrayClientEnv env;
      env.session = kSession;
      env.owner = platform::PipeOwner{::geteuid()};
      env.query_service = [] { return std::pair{winsvc::ServiceState::Running, kSession}; };
      env.request_exit = [](int) {};
      asio::co_spawn(tray_threads.back()->io(), watch_tray(ui, i, arrivals), asio::detached);
      clients.push_back(winsvc::spawn_tray_ipc_client(ui, tray_threads.back()->io().get_executor(), env));
      tray_uis.push_back(std::move(ui));
    }

    std::uint32_t code = 100000;
    shared.ui->modify([&](shell::UiValue& v) { v.host.code = code; });
    if (!arrivals.all_have(code)) {
      std::fprintf(stderr, "the trays never got the agent's first status\n");
      result = 1;
    }

    const auto before = bench::thread_times();
    const auto started = Steady::now();
    const auto run_for = std::chrono::seconds(seconds);
    std::vector<double> delays_ms;
    // One change at a time.
    for (auto end = Steady::now() + run_for; result == 0 && Steady::now() < end;) {
      ++code;
      const auto changed_at = Steady::now();
      shared.ui->modify([&](shell::UiValue& v) { v.host.code = code; });
      auto last = arrivals.all_have(code);
      if (!last) {
        std::fprintf(stderr, "change %u never reached every tray\n", code);
        result = 1;
        break;
      }
      delays_ms.push_back(std::chrono::duration<double, std::milli>(*last - changed_at).count());
    }
    const double one_at_a_time_s = std::chrono::duration<double>(Steady::now() - started).count();

    // As fast as the agent changes.
    const long statuses_before = arrivals.statuses();
    const auto burst_start = Steady::now();
    long made = 0;
    for (auto end = burst_start + run_for; result == 0 && Steady::now() < end; ++made) {
      ++code;
      shared.ui->modify([&](shell::UiValue& v) { v.host.code = code; });
    }
    if (result == 0 && !arrivals.all_have(code)) {
      std::fprintf(stderr, "the burst's last change never reached every tray\n");
      result = 1;
    }
    const double burst_s = std::chrono::duration<double>(Steady::now() - burst_start).count();
    const long seen = arrivals.statuses() - statuses_before;
    const double wall = std::chrono::duration<double>(Steady::now() - started).count();
    const auto after = bench::thread_times();

    if (result == 0 && !delays_ms.empty()) {
      std::printf("one change at a time, %zu changes in %.1f s:\n", delays_ms.size(), one_at_a_time_s);
      std::printf("  delay from a change to all %d trays having it: median %.3f ms, 95th percentile %.3f ms, "
                  "max %.3f ms (target: median under 5 ms)\n",
                  kTrays, percentile(delays_ms, 0.5), percentile(delays_ms, 0.95), percentile(delays_ms, 1.0));
      std::printf("  changes delivered to all %d trays: %.0f per second\n", kTrays,
                  static_cast<double>(delays_ms.size()) / one_at_a_time_s);
      std::printf("changes as fast as the agent makes them, %.1f s:\n", burst_s);
      std::printf("  changes made: %.0f per second; statuses the trays showed: %.0f per second per tray "
                  "(%.0f in all)\n",
                  static_cast<double>(made) / burst_s, static_cast<double>(seen) / burst_s / kTrays,
                  static_cast<double>(seen) / burst_s);
      std::printf("threads over the whole run (%.1f s):\n", wall);
      for (const auto& line : bench::thread_lines(before, after, wall)) std::printf("%s\n", line.c_str());
    }
    for (auto& c : clients) c->stop();
    clients.clear();
    tray_threads.clear();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return result;
}

}  // namespace corvane::tray_pipe_bench

int main(int argc, char** argv) {
  int seconds = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) seconds = std::max(1, std::atoi(argv[i] + 10));
  }
  return corvane::tray_pipe_bench::run(seconds);
}
