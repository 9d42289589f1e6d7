// The controller's command queue under a burst of user input: 10,000 pointer
// moves (each coalesced into the newest entry) and 10,000 events of moves and
// keys mixed with a sending side that takes a frame now and then, reported
// per event pushed.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include "base/clock.h"
#include "link/controller/queue.h"

namespace corvane::link::controller {
namespace {

namespace ie = proto::input_event;
namespace cmsg = proto::controller_msg;

constexpr int kBurst = 10'000;

void BM_PointerMoveBurst(benchmark::State& state) {
  boost::asio::io_context io;
  ManualClock clock;
  for (auto _ : state) {
    CommandQueue queue(io.get_executor(), clock);
    for (int i = 0; i < kBurst; ++i) {
      auto r = queue_controller_command(queue, cmsg::Input{std::uint64_t(i), {ie::MouseMove{i * 1e-4f, 0.5f}}});
      benchmark::DoNotOptimize(r);
    }
    benchmark::DoNotOptimize(queue.queued_bytes());
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_PointerMoveBurst)->Unit(benchmark::kMicrosecond);

void BM_MovesAndKeysWithASender(benchmark::State& state) {
  boost::asio::io_context io;
  ManualClock clock;
  for (auto _ : state) {
    CommandQueue queue(io.get_executor(), clock);
    for (int i = 0; i < kBurst; ++i) {
      proto::ControllerMsg m = (i % 3 == 0) ? proto::ControllerMsg(cmsg::Input{std::uint64_t(i), {ie::Key{"KeyA", (i & 1) != 0}}})
                                            : proto::ControllerMsg(cmsg::Input{std::uint64_t(i), {ie::MouseDelta{1, -1}}});
      auto r = queue_controller_command(queue, std::move(m));
      benchmark::DoNotOptimize(r);
      if (i % 16 == 0) benchmark::DoNotOptimize(queue.take_next(clock.now()));
    }
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_MovesAndKeysWithASender)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvane::link::controller
