// The device dock over loopback, three figures, each followed by every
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
//     1,000 presses at 1,000 per second each. Target: the HID report handed
//     to the system (`handover_median_us`: the link's writer begins its
//     send, as the recorder's figure ends where SendInput is called) in
//     under twice the recorder's median; `handover_x_sendinput` is the
//     ratio (when the recorder's figure ran first). Each is followed by the
//     median of its stages: the queue (until the input thread has the batch
//     and asks the device path), the injector (key table, held inputs), and
//     on the USB path the HID report with the interrupt completion (until
//     the link's writer sends the reply), the writer's send, and the
//     delivery (from the send to the test host's reader having the reply;
//     `median_us` ends there). Both figures take their instants on the
//     threads that pass them and wake the benchmark's thread by its pacing
//     alone (see paced_presses).
// (3) The floor that design sets, for comparison: a thread woken through a
//     condition variable sends the same 70 bytes over loopback TCP to a
//     reader blocked in recv, at the same pace; `handover_median_us` ends
//     where the thread begins its send, `median_us` at the reader.
//
//   corvane_bench_dock [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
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

// Presses 1,000 times at 1,000 per second: `press(i)` at the press's
// instant, then `collect(i)` half a period later, which answers the press's
// delay in µs (from the stages the path's threads noted), or none to stop.
// The benchmark's thread is woken by its pacing alone, as the session's
// thread is by the network, never by the path it measures: whichever thread
// woke it would also choose the processor it and the next press start on,
// and the figures' paths end in different threads (the recorder in the
// input thread, the HID report in the test host's reader). Prints the
// threads' shares afterwards.
std::vector<double> paced_presses(const std::function<void(int)>& press,
                                  const std::function<std::optional<double>(int)>& collect) {
  std::vector<double> delays;
  const auto before = bench::thread_times();
  const auto begin = SteadyClock::now();
  auto next = begin;
  for (int i = 0; i < 1000; ++i) {
    std::this_thread::sleep_until(next);
    press(i);
    std::this_thread::sleep_until(next + std::chrono::microseconds(500));
    next += std::chrono::milliseconds(1);
    auto delay = collect(i);
    if (!delay) break;
    delays.push_back(*delay);
  }
  print_dock_threads(before, std::chrono::duration<double>(SteadyClock::now() - begin).count());
  return delays;
}

// When one press passed each stage, in steady-clock counts; 0: not reached.
struct PressStages {
  std::atomic<std::int64_t> taken{0};    // the input thread asked the device path (the queue is behind)
  std::atomic<std::int64_t> offered{0};  // the device path got the key (the injector is behind)
  std::atomic<std::int64_t> writing{0};  // the link's writer began its send on the input thread
  std::atomic<std::int64_t> written{0};  // ... and the send returned
  std::atomic<std::int64_t> returned{0};  // the device path's key() returned
  void clear() {
    for (auto* a : {&taken, &offered, &writing, &written, &returned}) a->store(0);
  }
};
PressStages stages;
std::int64_t now_count() { return SteadyClock::now().time_since_epoch().count(); }

// The link's writer sends through send(2): this definition notes when a send
// made inside the device path's key() begins and ends, and makes the system
// call itself.
thread_local bool noting_sends = false;

// A device path that notes the stages around the real one; without one
// (the SendInput figure) it refuses every event, as a device that is not on.
class StagedDevicePath final : public host::input::InjectionDevice {
 public:
  explicit StagedDevicePath(std::unique_ptr<host::input::UsbInjectionDevice> real = nullptr) : real_(std::move(real)) {}
  bool usb_allowed(bool on_input_desktop) override {
    stages.taken.store(now_count());
    return real_ && real_->usb_allowed(on_input_desktop);
  }
  bool absolute(std::int32_t nx, std::int32_t ny) override { return real_ && real_->absolute(nx, ny); }
  bool relative(std::int32_t dx, std::int32_t dy) override { return real_ && real_->relative(dx, dy); }
  bool wheel(std::int16_t dy, std::int16_t dx) override { return real_ && real_->wheel(dy, dx); }
  bool key(std::uint32_t code, bool down) override {
    stages.offered.store(now_count());
    if (!real_) return false;
    noting_sends = true;
    const bool took = real_->key(code, down);
    noting_sends = false;
    stages.returned.store(now_count());
    return took;
  }
  bool button(int n, bool down) override { return real_ && real_->button(n, down); }
  void release_all() override {
    if (real_) real_->release_all();
  }
  void flush(std::chrono::milliseconds limit) override {
    if (real_) real_->flush(limit);
  }
  host::input::UsbInjectionDevice* real() const { return real_.get(); }

 private:
  std::unique_ptr<host::input::UsbInjectionDevice> real_;
};

struct StageSamples {
  std::vector<double> queue, injector, report_and_completion, send, delivery;
  std::vector<double> handover;  // from the queue to the writer's send: the report handed to the system
};
double us_between(std::int64_t from, std::int64_t to) {
  return std::chrono::duration<double, std::micro>(SteadyClock::duration(to - from)).count();
}
void print_stages(const StageSamples& s, std::size_t presses) {
  std::printf("  stages (median µs): queue %.1f, injector %.1f", percentile(s.queue, 0.5), percentile(s.injector, 0.5));
  if (!s.send.empty()) {
    std::printf(", HID report and interrupt completion %.1f, the link's writer's send %.1f, delivery to the test host %.1f",
                percentile(s.report_and_completion, 0.5), percentile(s.send, 0.5), percentile(s.delivery, 0.5));
    if (s.send.size() < presses) {
      std::printf(" (%zu of %zu reports left later, when their request came)", presses - s.send.size(), presses);
    }
  }
  std::printf("\n");
}

// The SendInput figure's median, for the HID figure's ratio to it.
double sendinput_median_us = 0;

void BM_KeyToSendInputRecorder(benchmark::State& state) {
  for (auto _ : state) {
    TimedInput timed;
    pi::testing::ScopedInputSystem scope(timed);
    host::input::set_device_path_factory([] { return std::make_unique<StagedDevicePath>(); });
    StageSamples samples;
    {
      OwnedThread t;
      std::uint64_t count = 0;
      std::int64_t sent = 0;
      const auto delays = paced_presses(
          [&](int i) {
            count = timed.count.load();
            stages.clear();
            sent = now_count();
            queue_input_batch(t.link, {ie::Key{"KeyA", i % 2 == 0}}, displays());
          },
          [&](int) -> std::optional<double> {
            timed.count.wait(count);  // a record later than half a period
            const auto recorded = timed.last.load();
            samples.queue.push_back(us_between(sent, stages.taken.load()));
            samples.injector.push_back(us_between(stages.taken.load(), recorded));
            return us_between(sent, recorded);
          });
      sendinput_median_us = percentile(delays, 0.5);
      state.counters["median_us"] = sendinput_median_us;
      state.counters["p99_us"] = percentile(delays, 0.99);
      print_stages(samples, delays.size());
    }
    host::input::set_device_path_factory(nullptr);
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
      auto d = std::make_unique<StagedDevicePath>(std::make_unique<host::input::UsbInjectionDevice>(env));
      path = d->real();
      return d;
    });
    StageSamples samples;
    {
      OwnedThread t;
      send_input_command(t.link, host::input::input_command::Prepare{});
      const std::string busid = fmt::format("{}-1", (*dock)->bus());
      std::shared_ptr<dock::testing::TestHostConnection> connection;
      while (!(connection = importer->connection(busid))) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      auto standing = connection->interrupt_in(0x81, 32);
      while (!path->device()->on()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::int64_t sent = 0;
      const auto delays = paced_presses(
          [&](int i) {
            stages.clear();
            sent = now_count();
            queue_input_batch(t.link, {ie::Key{"KeyA", i % 2 == 0}}, displays());
          },
          [&](int) -> std::optional<double> {
            auto report = connection->wait(standing);  // a reply later than half a period
            if (!report) return std::nullopt;
            // The reply may arrive before the writer's send returns.
            while (stages.returned.load() == 0) std::this_thread::yield();
            // Asked for again half a period before the next press, as the
            // system's HID driver asks again when a read completes.
            standing = connection->interrupt_in(0x81, 32);
            const auto arrived = report->arrived.time_since_epoch().count();
            samples.queue.push_back(us_between(sent, stages.taken.load()));
            samples.injector.push_back(us_between(stages.taken.load(), stages.offered.load()));
            if (const auto writing = stages.writing.load(); writing != 0) {
              samples.handover.push_back(us_between(sent, writing));
              samples.report_and_completion.push_back(us_between(stages.offered.load(), writing));
              samples.send.push_back(us_between(writing, stages.written.load()));
              samples.delivery.push_back(us_between(writing, arrived));
            }
            return us_between(sent, arrived);
          });
      state.counters["median_us"] = percentile(delays, 0.5);
      state.counters["p99_us"] = percentile(delays, 0.99);
      const double handover = percentile(samples.handover, 0.5);
      state.counters["handover_median_us"] = handover;
      if (sendinput_median_us > 0) state.counters["handover_x_sendinput"] = handover / sendinput_median_us;
      print_stages(samples, delays.size());
      state.counters["sendinput_records"] = static_cast<double>(timed.count.load());
    }
    host::input::set_device_path_factory(nullptr);
  }
}

// The floor of the USB path's design beside it: the same two hand-overs
// without the injector, the device or the link. The benchmark's thread
// wakes a thread through a condition variable (the input queue), which
// sends a 70-byte reply (a RET_SUBMIT with a keyboard report) over a
// loopback TCP connection to a reader blocked in recv (the importer).
void BM_BareQueueAndLoopbackReply(benchmark::State& state) {
  for (auto _ : state) {
    platform::UniqueFd listening(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto any_port = dock::SocketAddress::loopback_v4(0);
    const auto address = ::bind(listening.get(), any_port.get(), any_port.length()) == 0 && ::listen(listening.get(), 1) == 0
                             ? dock::local_address(listening.get())
                             : std::nullopt;
    if (!address) {
      state.SkipWithError("can't listen on loopback");
      return;
    }
    auto importer_end = dock::connect_with_timeout(*address, std::chrono::seconds(5));
    platform::UniqueFd link_end(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!importer_end || !link_end) {
      state.SkipWithError("can't connect over loopback");
      return;
    }
    (void)dock::set_no_delay(link_end.get());
    (void)dock::set_no_delay(importer_end->get());
    std::atomic<std::int64_t> arrived{0};
    std::thread reader([&, fd = importer_end->get()] {
      std::uint8_t buffer[256];
      while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        arrived.store(now_count());
        arrived.notify_all();
      }
    });
    std::mutex mutex;
    std::condition_variable ready;
    int asked = 0;
    bool done = false;
    std::atomic<std::int64_t> sending{0};  // the sender began its send
    std::thread sender([&] {
      const std::uint8_t reply[70] = {};
      int sent = 0;
      std::unique_lock lock(mutex);
      for (;;) {
        ready.wait(lock, [&] { return asked != sent || done; });
        if (done) return;
        ++sent;
        lock.unlock();
        sending.store(now_count());
        (void)dock::send_all(link_end.get(), reply);
        lock.lock();
      }
    });
    std::int64_t before = 0, sent = 0;
    std::vector<double> handovers;
    const auto delays = paced_presses(
        [&](int) {
          before = arrived.load();
          sent = now_count();
          {
            std::lock_guard lock(mutex);
            ++asked;
          }
          ready.notify_one();
        },
        [&](int) -> std::optional<double> {
          arrived.wait(before);  // a reply later than half a period
          handovers.push_back(us_between(sent, sending.load()));
          return us_between(sent, arrived.load());
        });
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    ready.notify_one();
    sender.join();
    ::shutdown(importer_end->get(), SHUT_RDWR);
    reader.join();
    state.counters["median_us"] = percentile(delays, 0.5);
    state.counters["p99_us"] = percentile(delays, 0.99);
    state.counters["handover_median_us"] = percentile(handovers, 0.5);
  }
}

BENCHMARK(BM_MicrophonePacing)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_KeyToSendInputRecorder)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_KeyToHidReport)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_BareQueueAndLoopbackReply)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace corvane::dock_bench

// See noting_sends above.
extern "C" ssize_t send(int fd, const void* buffer, size_t length, int flags) {
  using corvane::dock_bench::stages;
  const bool noting = corvane::dock_bench::noting_sends;
  if (noting && stages.writing.load() == 0) stages.writing.store(corvane::dock_bench::now_count());
  const auto n = ::syscall(SYS_sendto, fd, buffer, length, flags, nullptr, 0);
  if (noting) stages.written.store(corvane::dock_bench::now_count());
  return static_cast<ssize_t>(n);
}
