// Remote terminal throughput: a shell printing 64 MiB (`head -c` of a file)
// read straight from its pty, beside the same output going through the
// terminal service (output thread, buffer, forwarder, send queue) to a test
// controller that decodes every Output and acknowledges it at once. The
// service run also reports the most output the terminal held at any time,
// which flow control keeps within its window.
//
//   corvane_bench_terminal [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/clock.h"
#include "link/host/terminal.h"
#include "proto/host_msg.h"
#include "src/host/terminal/conpty.h"
#include "src/host/terminal/terminal.h"

namespace corvane {
namespace {

namespace asio = boost::asio;
constexpr std::size_t kOutputBytes = 64u << 20;

// A file of printable lines, made once.
const std::string& output_file() {
  static const std::string path = [] {
    std::string p = "/tmp/corvane-terminal-bench-" + std::to_string(::getpid());
    std::ofstream out(p, std::ios::binary);
    std::string line;
    for (int i = 0; i < 99; ++i) line += static_cast<char>('!' + i % 90);
    line += '\n';
    for (std::size_t n = 0; n < kOutputBytes; n += line.size()) out << line;
    return p;
  }();
  // Registered after `path` is made, so it runs before `path` goes.
  static const bool removed_at_exit = std::atexit([] { std::remove(output_file().c_str()); }) == 0;
  (void)removed_at_exit;
  return path;
}

std::string command() { return "head -c " + std::to_string(kOutputBytes) + " " + output_file(); }

void BM_RawPty(benchmark::State& state) {
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto io = host::terminal::spawn_shell_in_pseudo_console(200, 50, command());
    if (!io) {
      state.SkipWithError(io.error().detail.value_or("").c_str());
      return;
    }
    std::thread waiter([&] { io->control->wait(); });
    std::vector<std::uint8_t> buffer(32768);
    for (;;) {
      auto n = io->output->read(buffer);
      if (!n || *n == 0) break;
      bytes += *n;
    }
    waiter.join();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_RawPty)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TerminalService(benchmark::State& state) {
  std::uint64_t bytes = 0;
  std::uint64_t peak = 0;
  for (auto _ : state) {
    asio::io_context io;
    host::terminal::SpawnerEnv env;
    env.allowed = [] { return true; };
    env.command = command();
    env.agent = [] { return false; };
    env.helper_program = [] { return std::optional<std::string>(); };
    env.console_user = [] { return std::optional<platform::UserAccount>(); };
    auto registry = link::host::TerminalRegistry::create(std::make_shared<host::terminal::TerminalSpawner>(env),
                                                         io.get_executor(), Clock::system());
    auto [queue, drain] = link::SessionSendQueue::create(io.get_executor());
    link::host::SessionTerminals terminals(registry, {}, 1, queue, Clock::system());
    bool exited = false;
    std::uint64_t received = 0;
    std::shared_ptr<link::host::RemoteTerminal> terminal;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          proto::TermRequest open = proto::term_request::Open{1, {200, 50}, std::nullopt};
          co_await terminals.serve(std::move(open));
          while (auto frame = co_await drain.next_frame(0)) {
            auto msg = proto::decode_host_msg(std::span(**frame).subspan(4));
            auto* t = msg ? std::get_if<proto::host_msg::Terminal>(&*msg) : nullptr;
            if (t == nullptr || !t->event) continue;
            if (auto* opened = std::get_if<proto::term_event::Opened>(&*t->event)) {
              terminal = registry->find(opened->token);
            } else if (auto* out = std::get_if<proto::term_event::Output>(&*t->event)) {
              received += out->data.size();
              if (terminal) {
                std::lock_guard lock(terminal->mutex);
                peak = std::max<std::uint64_t>(peak, terminal->state.pending.size());
              }
              proto::TermRequest ack = proto::term_request::Ack{1, received};
              co_await terminals.serve(std::move(ack));
            } else if (std::holds_alternative<proto::term_event::Exited>(*t->event)) {
              exited = true;
              co_return;
            }
          }
        },
        asio::detached);
    while (!exited) io.run_one();
    bytes += received;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["peak_kept_bytes"] = static_cast<double>(peak);
}
BENCHMARK(BM_TerminalService)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane
