// Input injection: a burst of 100,000 mixed events (pointer moves, key
// presses and releases, wheel turns, short texts) from the session's side
// (queue_input_batch, batches of 50 as a controller sends them) through the
// corvane-inject thread and the desktop injector to the recording SendInput,
// beside calling the recorder directly with the same records, one call per
// event, in the same run. Target: the queue path at 80 % or more of the
// direct calls' rate.
//
// The same pair against the real X facility (XTest on an Xvfb display the
// benchmark starts), 10,000 events a burst: what the queue path costs beside
// a SendInput that does real work.
//
// Delay: one-event batches at 1,000 events per second; the median time from
// queue_input_batch to the record reaching SendInput, in µs (target: under
// 200 µs).
//
// Beside the rates: the share of the wall time each thread ran and the share
// it was ready but waited for a processor (`inject_*` the corvane-inject
// thread, `main_*` the benchmark's own), which tell a loaded machine from
// slow code.
//
//   corvane_bench_input [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/input_fixtures.h"
#include "bench/thread_usage.h"
#include "platform/linux/send_input_x11.h"
#include "platform/linux/xvfb_fixture.h"
#include "platform/send_input.h"
#include "platform/sim/send_input_sim.h"
#include "src/host/input/thread.h"
#include "src/host/input/windows.h"

namespace corvane {
namespace {

namespace ie = proto::input_event;
namespace pi = platform::input;
using namespace host::input;

constexpr std::size_t kEvents = 100'000;
constexpr std::size_t kBatch = 50;

std::vector<proto::InputEvent> mixed_events(std::size_t n = kEvents) {
  // Copied from named events: GCC 12 warns wrongly about the strings of
  // temporaries pushed straight into the list.
  const proto::InputEvent fixed[] = {ie::Key{"KeyA", true}, ie::Key{"KeyA", false}, ie::Wheel{0, 120},
                                     ie::Text{"ok"}};
  std::vector<proto::InputEvent> events;
  events.reserve(n + 4);
  for (std::size_t i = 0; events.size() < n; ++i) {
    const float f = static_cast<float>(i % 1000) / 1000.0f;
    events.push_back(ie::MouseMove{f, 1.0f - f, 0});
    events.insert(events.end(), std::begin(fixed), std::end(fixed));
  }
  events.resize(n);
  return events;
}

proto::DisplayInfo screen() {
  proto::DisplayInfo d;
  d.width = 1920;
  d.height = 1080;
  return d;
}

using bench::OwnedThread;

// The events as the session hands them over: batches of kBatch.
void queue_burst(InputLink& link, const std::vector<proto::InputEvent>& events,
                 const std::vector<proto::DisplayInfo>& displays) {
  for (std::size_t i = 0; i < events.size(); i += kBatch) {
    const auto end = std::min(events.size(), i + kBatch);
    queue_input_batch(link,
                      std::vector<proto::InputEvent>(events.begin() + static_cast<std::ptrdiff_t>(i),
                                                     events.begin() + static_cast<std::ptrdiff_t>(end)),
                      displays);
  }
}

// The records each event gives, as the injector makes them.
std::vector<std::vector<pi::Input>> records_per_event(const std::vector<proto::InputEvent>& events) {
  platform::sim::RecordingInput recorder;
  pi::testing::ScopedInputSystem scope(recorder);
  {
    InputInjector injector;
    for (const auto& e : events) injector.inject_event(e, screen());
  }
  auto calls = recorder.calls();
  calls.resize(events.size());
  return calls;
}

// Notes each thread's running and waiting over the timed rounds, as shares
// of their wall time, under the thread's name.
class ThreadShares {
 public:
  void start() {
    before_ = bench::thread_times();
    began_ = std::chrono::steady_clock::now();
  }
  void stop() {
    wall_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - began_).count();
    for (const auto& [tid, t] : bench::thread_times()) {
      auto& sum = by_name_[t.name == "corvane-inject" ? "inject" : "main"];
      const auto b = before_.find(tid);
      sum.ran += t.ran - (b == before_.end() ? 0 : b->second.ran);
      sum.waited += t.waited - (b == before_.end() ? 0 : b->second.waited);
    }
  }
  void report(benchmark::State& state) const {
    for (const auto& [name, t] : by_name_) {
      state.counters[name + "_ran_pct"] = 100 * t.ran / wall_;
      state.counters[name + "_waited_pct"] = 100 * t.waited / wall_;
    }
  }

 private:
  std::map<int, bench::TaskTimes> before_;
  std::chrono::steady_clock::time_point began_;
  double wall_ = 0;
  std::map<std::string, bench::TaskTimes> by_name_;
};

void BM_DirectCalls(benchmark::State& state) {
  const auto events = mixed_events();
  const auto calls = records_per_event(events);
  // One recorder for every round, as on the queue path.
  platform::sim::RecordingInput recorder;
  ThreadShares shares;
  for (auto _ : state) {
    state.PauseTiming();
    recorder.clear();
    shares.start();
    state.ResumeTiming();
    for (const auto& c : calls) recorder.send_input(c, pi::kInputSize);
    benchmark::DoNotOptimize(recorder.record_count());
    state.PauseTiming();
    shares.stop();
    state.ResumeTiming();
  }
  shares.report(state);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEvents));
}

void BM_QueuePath(benchmark::State& state) {
  const auto events = mixed_events();
  const std::vector<proto::DisplayInfo> displays{screen()};
  std::size_t expected = 0;
  for (const auto& c : records_per_event(events)) expected += c.size();
  // The thread runs for the whole run, as it does for a session; each round
  // is one burst.
  platform::sim::RecordingInput recorder;
  pi::testing::ScopedInputSystem scope(recorder);
  OwnedThread t;
  ThreadShares shares;
  for (auto _ : state) {
    state.PauseTiming();
    recorder.clear();
    shares.start();
    state.ResumeTiming();
    queue_burst(t.link, events, displays);
    recorder.wait_for_records(expected);
    state.PauseTiming();
    shares.stop();
    state.ResumeTiming();
  }
  shares.report(state);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEvents));
}

using bench::TimedInput;

// An Xvfb display and XTest on it, for the whole run (stopped at exit);
// none without Xvfb.
pi::InputSystem* xtest() {
  struct XDisplay {
    platform::testing::Xvfb xvfb{640, 360};
    std::unique_ptr<pi::InputSystem> input;
  };
  static XDisplay* x = [] {
    static XDisplay d;
    if (d.xvfb.running()) {
      if (auto made = pi::make_xtest_input(d.xvfb.display())) d.input = std::move(*made);
    }
    return &d;
  }();
  return x->input.get();
}

// Counts the records it passes on to the system it wraps. Wakes the waiter
// only once the count it waits for is reached: a wake-up per call would
// charge the queue path a context switch per event that it doesn't make.
class CountingInput final : public pi::InputSystem {
 public:
  explicit CountingInput(pi::InputSystem& inner) : inner_(inner) {}
  std::uint32_t send_input(std::span<const pi::Input> records, int size) override {
    const auto n = inner_.send_input(records, size);
    bool reached = false;
    {
      std::lock_guard lock(mutex_);
      count_ += records.size();
      reached = waiting_for_ != 0 && count_ >= waiting_for_;
    }
    if (reached) changed_.notify_all();
    return n;
  }
  int get_system_metrics(int index) override { return inner_.get_system_metrics(index); }
  void wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    waiting_for_ = n;
    changed_.wait(lock, [&] { return count_ >= n; });
    waiting_for_ = 0;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    count_ = 0;
  }

 private:
  pi::InputSystem& inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t count_ = 0;
  std::size_t waiting_for_ = 0;
};

constexpr std::size_t kXEvents = 10'000;

pi::InputSystem* xtest_or_skip(benchmark::State& state) {
  pi::InputSystem* x = xtest();
  if (x == nullptr) state.SkipWithError("Xvfb is not installed");
  return x;
}

void BM_DirectCallsXTest(benchmark::State& state) {
  pi::InputSystem* x = xtest_or_skip(state);
  if (x == nullptr) return;
  const auto events = mixed_events(kXEvents);
  const auto calls = records_per_event(events);
  for (auto _ : state) {
    for (const auto& c : calls) x->send_input(c, pi::kInputSize);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kXEvents));
}

void BM_QueuePathXTest(benchmark::State& state) {
  pi::InputSystem* x = xtest_or_skip(state);
  if (x == nullptr) return;
  const auto events = mixed_events(kXEvents);
  const std::vector<proto::DisplayInfo> displays{screen()};
  std::size_t expected = 0;
  for (const auto& c : records_per_event(events)) expected += c.size();
  CountingInput counting(*x);
  pi::testing::ScopedInputSystem scope(counting);
  OwnedThread t;
  for (auto _ : state) {
    state.PauseTiming();
    counting.reset();
    state.ResumeTiming();
    queue_burst(t.link, events, displays);
    counting.wait_for(expected);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kXEvents));
}


void BM_DelayAt1000PerSecond(benchmark::State& state) {
  const std::vector<proto::DisplayInfo> displays{screen()};
  std::vector<double> delays;
  for (auto _ : state) {
    TimedInput timed;
    pi::testing::ScopedInputSystem scope(timed);
    OwnedThread t;
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) {
      std::this_thread::sleep_until(next);
      next += std::chrono::milliseconds(1);
      const auto before = timed.count.load();
      const auto sent = std::chrono::steady_clock::now();
      queue_input_batch(t.link, {ie::MouseMove{static_cast<float>(i % 100) / 100.0f, 0.5f, 0}}, displays);
      while (timed.count.load() == before) std::this_thread::yield();
      delays.push_back(std::chrono::duration<double, std::micro>(
                           std::chrono::steady_clock::duration(timed.last.load()) - sent.time_since_epoch())
                           .count());
    }
  }
  std::nth_element(delays.begin(), delays.begin() + static_cast<std::ptrdiff_t>(delays.size() / 2), delays.end());
  state.counters["median_us"] = delays[delays.size() / 2];
  std::nth_element(delays.begin(), delays.begin() + static_cast<std::ptrdiff_t>(delays.size() * 99 / 100),
                   delays.end());
  state.counters["p99_us"] = delays[delays.size() * 99 / 100];
}

// Wall-clock rates: the queue path spends its time on two threads.
BENCHMARK(BM_DirectCalls)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QueuePath)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirectCallsXTest)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QueuePathXTest)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DelayAt1000PerSecond)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace corvane
