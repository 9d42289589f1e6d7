// Benchmark helpers shared by the relay benchmarks: an io_context on a
// thread of its own, and the test relay with a registered host and a
// controller in a granted session, each on its own thread as three
// processes would be. Used by benchmarks alone.
#pragma once

#include <algorithm>
#include <array>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "bench/thread_usage.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/heap.h"
#include "base/log.h"
#include "link/lanes.h"
#include "link/relay/connect.h"
#include "link/wire.h"
#include "proto/relay.h"
#include "tools/relay/control_reader.h"
#include "tools/relay/server.h"

namespace corvane::bench {

namespace asio = boost::asio;
namespace cm = proto::client_msg;
namespace sm = proto::server_msg;
using asio::awaitable;
using link::Bytes;
using tools::relay::next_server_msg;
using link::relay::ConnectedRelay;
using link::relay::RelaySettings;
using link::relay::Role;

// A repeatable byte pattern.
inline Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + i / 253);
  return b;
}

// One io_context on a thread of its own, kept running until destroyed;
// `enter`, when given, runs first on the thread (to enter a namespace).
class IoThread {
 public:
  // `name` (at most 15 characters) shows in profiles and top.
  explicit IoThread(const char* name = "io", std::function<void()> enter = {})
      : work_(asio::make_work_guard(io_)), thread_([this, name, enter = std::move(enter)] {
          pthread_setname_np(pthread_self(), name);
          if (enter) enter();
          io_.run();
        }) {}
  ~IoThread() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  asio::io_context& io() { return io_; }
  // This thread's CPU time and faults so far (asked on the thread).
  ThreadUsage usage() {
    ThreadUsage u;
    call([&] { u = ThreadUsage::now(); });
    return u;
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `a` on this thread and waits for its result.
  template <class T>
  T run(awaitable<T> a) {
    return start(std::move(a)).get();
  }
  template <class T>
  std::future<T> start(awaitable<T> a) {
    return asio::co_spawn(io_, std::move(a), asio::use_future);
  }
  // Runs `f` on this thread and waits for it.
  template <class F>
  void call(F f) {
    std::promise<void> done;
    asio::post(io_, [&] {
      f();
      done.set_value();
    });
    done.get_future().get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// ---------------------------------------------------------------- stream reading

using SteadyClock = std::chrono::steady_clock;
inline constexpr std::size_t kReadBuffer = 16 * 1024;

struct StreamRead {
  bool video = false;
  std::size_t bytes = 0;
};

inline awaitable<void> read_stream(link::RecvStreamPtr stream, std::shared_ptr<Channel<StreamRead>> done) {
  std::array<std::uint8_t, link::kLaneHeaderSize> header{};
  StreamRead r;
  if (co_await stream->read_exact(header)) {
    r.video = header[8] >= 2 && header[8] <= 5;
    Bytes buffer(kReadBuffer);
    for (;;) {
      auto n = co_await stream->read_some(buffer);
      if (!n || *n == 0) break;
      r.bytes += *n;
    }
  }
  (void)done->try_send(r);
}

// Reads every stream the relay opens to its end until `frames` video lanes
// have ended (counted in `ended_out` when given); answers the bytes of
// those frames and when the last ended.
inline awaitable<Result<std::pair<std::size_t, SteadyClock::time_point>>> receive_video(
    link::LaneConn& conn, std::size_t frames, std::atomic<std::size_t>* ended_out = nullptr) {
  auto ex = co_await asio::this_coro::executor;
  auto done = std::make_shared<Channel<StreamRead>>(ex, SIZE_MAX);
  auto accepting = [](link::LaneConn& conn, std::shared_ptr<Channel<StreamRead>> done) -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto in = co_await conn.accept_uni();
      if (!in) co_return;
      asio::co_spawn(ex, read_stream(std::move(*in), done), asio::detached);
    }
  };
  asio::co_spawn(ex, accepting(conn, done), asio::detached);
  std::size_t ended = 0;
  std::size_t bytes = 0;
  while (ended < frames) {
    auto r = co_await done->receive();
    if (!r) co_return fail("the streams ended early");
    if (!r->video) continue;
    ++ended;
    if (ended_out) ended_out->store(ended);
    bytes += r->bytes;
  }
  co_return std::pair{bytes, SteadyClock::now()};
}

// ---------------------------------------------------------------- relay set-up

template <class T>
T must(Result<T> r, const char* what) {
  if (!r) throw std::runtime_error(fmt::format("{}: {}", what, r.error().chain()));
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Where a relay pair's threads run (each `enter` runs first on its thread)
// and its relay's address; by default all on loopback.
struct RelayPlacement {
  std::function<void()> relay, host, controller;
  asio::ip::address relay_address = asio::ip::make_address("127.0.0.1");
};

// The test relay with a registered host and a controller in a granted
// session, each on its own thread.
class RelayPair {
 public:
  explicit RelayPair(bool quic, RelayPlacement where = {})
      : relay_thread_("relay", std::move(where.relay)),
        host_thread_("host", std::move(where.host)),
        controller_thread_("controller", std::move(where.controller)) {
    relay_thread_.call([&] {
      tools::relay::TestRelayConfig config;
      config.address = where.relay_address;
      relay_ = must(tools::relay::TestRelay::start(relay_thread_.executor(), config, Clock::system()),
                    "can't start the test relay");
    });
    std::string server;
    if (quic) {
      auto q = relay_->quic_endpoint();
      if (!q) throw std::runtime_error("the test relay has no QUIC listener");
      server = fmt::format("{}:{}", where.relay_address.to_string(), q->port());
    } else {
      server = fmt::format("wss://localhost:{}", relay_->wss_endpoint().port());
    }
    auto settings = [&](std::string name) {
      return std::make_shared<const RelaySettings>(RelaySettings{
          server, std::move(name), "bench", std::nullopt, link::PinnedSha256{relay_->fingerprint()}});
    };
    host_ = must(host_thread_.run(link::relay::connect_relay_server(
                     Role::Host, settings("PC"), link::make_cert_mismatch_flag(),
                     cm::Register{std::nullopt, true, false})),
                 "the host can't reach the relay");
    auto registered = must(host_thread_.run(next_server_msg(*host_.control_recv)), "no registration");
    const auto code = std::get<sm::Registered>(registered).code;
    controller_ = must(controller_thread_.run(link::relay::connect_relay_server(
                           Role::Controller, settings("console"), link::make_cert_mismatch_flag(),
                           std::nullopt)),
                       "the controller can't reach the relay");
    Bytes request;
    proto::encode_client_msg_frame(request, cm::Connect{1, code, std::nullopt, Bytes{}});
    if (!controller_thread_.run(controller_.control_send->write_all(request))) {
      throw std::runtime_error("can't ask for a session");
    }
    auto incoming = must(host_thread_.run(next_server_msg(*host_.control_recv)), "no incoming");
    session_id_ = std::get<sm::Incoming>(incoming).session_id;
    auto result = must(controller_thread_.run(next_server_msg(*controller_.control_recv)), "no answer");
    if (!std::get<sm::ConnectResult>(result).grant) throw std::runtime_error("no grant");
    if (host_.via_wss != !quic || controller_.via_wss != !quic) {
      throw std::runtime_error("a client reached the relay over the other transport");
    }
  }

  ~RelayPair() {
    host_thread_.call([&] {
      if (host_.conn) host_.conn->close(0, "");
      host_ = {};
    });
    controller_thread_.call([&] {
      if (controller_.conn) controller_.conn->close(0, "");
      controller_ = {};
    });
    relay_thread_.call([&] { relay_->stop(); });
    // The relay goes once its tasks have unwound.
    relay_thread_.run(relay_->join());
    relay_thread_.call([&] { relay_.reset(); });
  }

  std::uint64_t session_id() const { return session_id_; }
  link::relay::RelayConn& host() { return *host_.conn; }
  const link::relay::RelayConnPtr& host_conn() const { return host_.conn; }
  link::relay::RelayConn& controller() { return *controller_.conn; }
  const link::relay::RelayConnPtr& controller_conn() const { return controller_.conn; }
  IoThread& host_thread() { return host_thread_; }
  IoThread& relay_thread() { return relay_thread_; }
  tools::relay::Relay& relay() { return relay_->relay(); }
  std::uint16_t relay_quic_port() const {
    auto q = relay_->quic_endpoint();
    return q ? q->port() : 0;
  }
  IoThread& controller_thread() { return controller_thread_; }
  void close_controller() {
    controller_thread_.call([&] { controller_.conn->close(0, "done"); });
  }

 private:
  // Declared first so they are destroyed last.
  IoThread relay_thread_;
  IoThread host_thread_;
  IoThread controller_thread_;
  std::unique_ptr<tools::relay::TestRelay> relay_;
  ConnectedRelay host_;
  ConnectedRelay controller_;
  std::uint64_t session_id_ = 0;
};

// ---------------------------------------------------------------- bare streams

// A stream's chunks of `chunk` bytes, made before the clock starts:
// write_chunk takes each one over, so the timed run copies nothing of the
// harness's.
inline std::vector<Bytes> stream_chunks(std::size_t total, std::size_t chunk) {
  const Bytes block = pattern(chunk);
  std::vector<Bytes> chunks;
  for (std::size_t made = 0; made < total; made += chunk) {
    const std::size_t n = std::min(chunk, total - made);
    chunks.emplace_back(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return chunks;
}

// Usage of named threads from one moment to another.
class Usages {
 public:
  explicit Usages(std::vector<std::pair<std::string, IoThread*>> threads) : threads_(std::move(threads)) {
    for (auto& [name, t] : threads_) start_.push_back(t->usage());
  }
  // One line per thread over `wall` seconds, `bytes` moved by each.
  std::vector<std::string> lines(double wall, double bytes) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < threads_.size(); ++i) {
      out.push_back(usage_line(threads_[i].first, threads_[i].second->usage() - start_[i], wall, bytes));
    }
    return out;
  }

 private:
  std::vector<std::pair<std::string, IoThread*>> threads_;
  std::vector<ThreadUsage> start_;
};

// One relay lane of the session (kind bulk) carrying `chunks` and finished.
inline awaitable<Result<void>> send_stream(link::relay::RelayConn& conn, std::uint64_t session_id,
                                           std::vector<Bytes> chunks) {
  auto lane = co_await conn.open_uni();
  if (!lane) co_return fail(lane.error());
  const auto kind = link::LaneKind::bulk();
  (void)(*lane)->set_priority(link::lane_priority(kind));
  if (!co_await (*lane)->write_all(link::encode_lane_header(session_id, *link::lane_code(kind)))) {
    co_return fail("can't write the lane header");
  }
  for (auto& chunk : chunks) {
    auto w = co_await (*lane)->write_chunk(std::move(chunk));
    if (!w) co_return fail("can't write: {}", w.error().text());
  }
  if (auto f = (*lane)->finish(); !f) co_return fail("can't finish: {}", f.error().text());
  co_return Result<void>{};
}

struct Received {
  std::size_t bytes = 0;
  SteadyClock::time_point end;
};

// The next lane the relay opens, read to its end `buffer` bytes at a time.
inline awaitable<Result<Received>> receive_stream(link::relay::RelayConn& conn, std::size_t buffer_size) {
  auto in = co_await conn.accept_uni();
  if (!in) co_return fail(in.error().to_error());
  std::array<std::uint8_t, link::kLaneHeaderSize> header{};
  if (auto h = co_await (*in)->read_exact(header); !h) co_return fail("no lane header: {}", h.error().text());
  Bytes buffer(buffer_size);
  Received r;
  for (;;) {
    auto n = co_await (*in)->read_some(buffer);
    if (!n) co_return fail("can't read: {}", n.error().text());
    if (*n == 0) break;
    r.bytes += *n;
  }
  r.end = SteadyClock::now();
  co_return r;
}

// Start-up shared by the relay benchmarks: the heap set up as the program's
// and the relay's mains do, logging at "warn" unless CORVANE_LOG says
// otherwise (the relay's per-connection lines would bury the figures), our
// own flags taken out of argv (`own(arg)` answers whether it took one), then
// Google Benchmark's. False on an unknown flag.
inline bool start_benchmarks(int& argc, char** argv, const std::function<bool(std::string_view)>& own) {
  keep_heap_top();
  log::init_from_env();
  if (const char* env = std::getenv("CORVANE_LOG"); env == nullptr || *env == '\0') {
    (void)log::set_filter("warn");
  }
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    if (!own(argv[i])) argv[out++] = argv[i];
  }
  argc = out;
  benchmark::Initialize(&argc, argv);
  return !benchmark::ReportUnrecognizedArguments(argc, argv);
}

// Figures of this run by name, for the summary a benchmark prints after its runs.
inline std::map<std::string, double>& figures() {
  static std::map<std::string, double> f;
  return f;
}

// The payload of each video frame the media benchmarks send.
inline constexpr std::size_t kFramePayload = 64 * 1024;

// The `own` of `start_benchmarks` that takes "--frames=N" into `frames`.
inline std::function<bool(std::string_view)> frames_flag(std::size_t& frames) {
  return [&frames](std::string_view a) {
    if (!a.starts_with("--frames=")) return false;
    frames = std::stoull(std::string(a.substr(9)));
    return true;
  };
}

// A benchmark of one timed run, its time set by hand, shown in milliseconds.
template <class F>
void register_timed(const char* name, F fn) {
  benchmark::RegisterBenchmark(name, fn)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

}  // namespace corvane::bench
