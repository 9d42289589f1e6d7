// The device dock over loopback, two figures, each followed by every
// thread's share of the time running and waiting for a processor (on a busy
// machine a high waiting share tells a loaded figure from a regression):
//
// (1) Isochronous pacing of the virtual microphone for 10 s: the test host
//     keeps 20 one-packet IN requests standing, as an audio driver does; the
//     delay from each packet's due instant (the pacing start plus its frame
//     number in milliseconds) to the device being asked for it, p50 and p99
//     in µs. Target: p99 under 1 ms.
// (2) A key press from the input queue (queue_input_batch) to its HID report
//     at the test host, beside the same press to the SendInput recorder,
//     1,000 presses at 1,000 per second each. Target: the HID report's median
//     under twice the recorder's.
//
//   corvane_bench_dock [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/relay_pair.h"
#include "bench/input_fixtures.h"
#include "dock/backend/loopback_importer.h"
#include "dock/devices/microphone.h"
#include "dock/usbip/server.h"
#include "dock/usbip/test_host.h"
#include "platform/sim/send_input_sim.h"
#include "src/host/input/thread.h"
#include "src/host/input/usb.h"
#include "src/host/input/windows.h"

namespace corvane::dock_bench {
namespace {

using SteadyClock = std::chrono::steady_clock;
namespace ie = proto::input_event;
namespace pi = platform::input;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  const auto at = static_cast<std::ptrdiff_t>(static_cast<double>(v.size() - 1) * p);
  std::nth_element(v.begin(), v.begin() + at, v.end());
  return v[static_cast<std::size_t>(at)];
}

void print_dock_threads(const std::map<int, bench::TaskTimes>& before, double wall) {
  for (const auto& line : bench::thread_lines(before, bench::thread_times(), wall)) std::printf("%s\n", line.c_str());
}

// The microphone, noting when each packet was asked for.
class TimedMicrophone final : public dock::DockDevice {
 public:
  explicit TimedMicrophone(std::shared_ptr<dock::devices::MicrophoneDevice> mic) : mic_(std::move(mic)) {}
  const dock::UsbDescriptors& descriptors() const override { return mic_->descriptors(); }
  dock::ControlResult control(const dock::SetupPacket& s, std::span<const std::uint8_t> out,
                              std::span<std::uint8_t> in) override {
    return mic_->control(s, out, in);
  }
  std::size_t iso_in(std::uint8_t ep, std::uint64_t frame, std::span<std::uint8_t> buffer) override {
    const auto now = SteadyClock::now();
    std::lock_guard lock(mutex_);
    delays_us.push_back(std::chrono::duration<double, std::micro>(now - (connected + std::chrono::milliseconds(frame))).count());
    return mic_->iso_in(ep, frame, buffer);
  }
  void event(const dock::LinkEvent& e) override {
    // The link starts its pacing clock right after Connected.
    if (e.kind == dock::LinkEvent::Kind::Connected) connected = SteadyClock::now();
    mic_->event(e);
  }
  std::mutex mutex_;
  std::vector<double> delays_us;
  SteadyClock::time_point connected;

 private:
  std::shared_ptr<dock::devices::MicrophoneDevice> mic_;
};

void BM_MicrophonePacing(benchmark::State& state) {
  for (auto _ : state) {
    auto started = dock::UsbipServer::start({dock::SocketAddress::loopback_v4(0)});
    auto mic = dock::devices::MicrophoneDevice::create({});
    auto device = std::make_shared<TimedMicrophone>(*mic);
    started->server->add_device(1, 1, device);
    auto imported = dock::testing::import_device(started->address, "1-1");
    auto& host = *imported->connection;
    (void)host.enumerate();
    (void)host.control_out_sync(0x01, 11, 1, 1);
    const auto before = bench::thread_times();
    const auto begin = SteadyClock::now();
    std::deque<std::uint32_t> standing;
    for (int i = 0; i < 20; ++i) standing.push_back(host.iso_in(0x81, 1, 96));
    while (SteadyClock::now() - begin < std::chrono::seconds(10)) {
      if (!host.wait(standing.front())) break;
      standing.pop_front();
      standing.push_back(host.iso_in(0x81, 1, 96));
    }
    const double wall = std::chrono::duration<double>(SteadyClock::now() - begin).count();
    std::vector<double> delays;
    {
      std::lock_guard lock(device->mutex_);
      delays = device->delays_us;
    }
    state.counters["packets"] = static_cast<double>(delays.size());
    state.counters["p50_us"] = percentile(delays, 0.50);
    state.counters["p99_us"] = percentile(delays, 0.99);
    std::printf("microphone pacing over %.1f s:\n", wall);
    print_dock_threads(before, wall);
    imported->connection.reset();
    started->server->stop();
  }
}

using bench::OwnedThread;

using bench::TimedInput;

const std::vector<proto::DisplayInfo>& displays() {
  static const std::vector<proto::DisplayInfo> d{proto::DisplayInfo{0, "", 0, 0, 1920, 1080, true}};
  return d;
}

// Calls `press(i)` 1,000 times at 1,000 per second; it answers the press's
// delay in µs, or none to stop. Prints the threads' shares afterwards.
std::vector<double> paced_presses(const std::function<std::optional<double>(int)>& press) {
  std::vector<double> delays;
  const auto before = bench::thread_times();
  const auto begin = SteadyClock::now();
  auto next = begin;
  for (int i = 0; i < 1000; ++i) {
    std::this_thread::sleep_until(next);
    next += std::chrono::milliseconds(1);
    auto delay = press(i);
    if (!delay) break;
    delays.push_back(*delay);
  }
  print_dock_threads(before, std::chrono::duration<double>(SteadyClock::now() - begin).count());
  return delays;
}

void BM_KeyToSendInputRecorder(benchmark::State& state) {
  for (auto _ : state) {
    TimedInput timed;
    pi::testing::ScopedInputSystem scope(timed);
    OwnedThread t;
    const auto delays = paced_presses([&](int i) -> std::optional<double> {
      const auto count = timed.count.load();
      const auto sent = SteadyClock::now();
      queue_input_batch(t.link, {ie::Key{"KeyA", i % 2 == 0}}, displays());
      while (timed.count.load() == count) std::this_thread::yield();
      return std::chrono::duration<double, std::micro>(SteadyClock::duration(timed.last.load()) - sent.time_since_epoch()).count();
    });
    state.counters["median_us"] = percentile(delays, 0.5);
    state.counters["p99_us"] = percentile(delays, 0.99);
  }
}

void BM_KeyToHidReport(benchmark::State& state) {
  for (auto _ : state) {
    TimedInput timed;
    pi::testing::ScopedInputSystem scope(timed);
    auto importer = std::make_shared<dock::backend::LoopbackImporter::Shared>();
    auto dock = dock::open_dock(dock::backend::loopback_dock_setup(importer));
    host::input::UsbInputEnv env;
    env.open_dock = [d = *dock]() -> dock::DockResult<std::shared_ptr<dock::Dock>> { return d; };
    env.process_session = [] { return std::optional<std::uint32_t>(1); };
    env.console_session = [] { return 1u; };
    env.local_input_blocked = [] { return false; };
    host::input::UsbInjectionDevice* path = nullptr;
    host::input::set_device_path_factory([&] {
      auto d = std::make_unique<host::input::UsbInjectionDevice>(env);
      path = d.get();
      return d;
    });
    {
      OwnedThread t;
      send_input_command(t.link, host::input::input_command::Prepare{});
      const std::string busid = fmt::format("{}-1", (*dock)->bus());
      std::shared_ptr<dock::testing::TestHostConnection> connection;
      while (!(connection = importer->connection(busid))) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      auto standing = connection->interrupt_in(0x81, 32);
      while (!path->device()->on()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const auto delays = paced_presses([&](int i) -> std::optional<double> {
        const auto sent = SteadyClock::now();
        queue_input_batch(t.link, {ie::Key{"KeyA", i % 2 == 0}}, displays());
        auto report = connection->wait(standing);
        if (!report) return std::nullopt;
        standing = connection->interrupt_in(0x81, 32);
        return std::chrono::duration<double, std::micro>(report->arrived - sent).count();
      });
      state.counters["median_us"] = percentile(delays, 0.5);
      state.counters["p99_us"] = percentile(delays, 0.99);
      state.counters["sendinput_records"] = static_cast<double>(timed.count.load());
    }
    host::input::set_device_path_factory(nullptr);
  }
}

BENCHMARK(BM_MicrophonePacing)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_KeyToSendInputRecorder)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_KeyToHidReport)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace corvane::dock_bench
