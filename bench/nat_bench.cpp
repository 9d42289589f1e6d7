// The direct path against the relay path across the NAT topology of the
// direct-path tests (tests/nat/topology, port-keeping NATs on both sides),
// in one run:
//   1. the real host and the console's controller client (as in the tests'
//      first scenario): the time from the host's offer to the controller's
//      media moving (MediaPath{direct:true}), and the round trips the host's
//      own probes had measured on each path when it switched;
//   2. in fresh namespaces, transport pairs over both paths: the test relay in
//      the public namespace with a registered host and a controller in a
//      granted session, and a direct QUIC connection with the program's
//      direct-path certificates and settings, dialled through the NATs
//      after the host's punch. Media throughput: 64 KiB frames from the host,
//      each on a stream of its own (as the media writer sends video), read to
//      the end on the controller; round trip: datagrams the host echoes.
// Needs root (network namespaces); without it prints why and exits 0.
// Wall-clock figures: on a busy machine they vary from run to run.
//
//   corvane_bench_nat [--frames=N] [--pings=N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "bench/relay_pair.h"
#include "base/log.h"
#include "link/direct/cert.h"
#include "link/direct/host.h"
#include "link/lanes.h"
#include "link/secure/seal.h"
#include "tests/e2e/nat_test_support.h"

// A named namespace: the test build compiles every benchmark into one batch.
namespace corvane::nat_bench {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using asio::awaitable;
using bench::IoThread;
using bench::must;
using link::Bytes;
using SteadyClock = std::chrono::steady_clock;

std::size_t g_frames = 1000;
std::size_t g_pings = 200;

// A thread of the pair that enters the namespace `ns` before it runs; a
// thread that can't is a broken set-up, so the tool stops there.
std::function<void()> enter(std::string ns) {
  return [ns = std::move(ns)] {
    if (auto r = testing::enter_namespace(ns); !r) {
      std::fprintf(stderr, "%s\n", r.error().chain().c_str());
      std::_Exit(1);
    }
  };
}

// ---------------------------------------------------------------- the real session

struct SessionFigures {
  double offer_to_direct_ms = 0;
  std::string probe_line;  // the host's switch line, with both paths' round trips
};

// Scenario 1 with the real host and controller; polls every millisecond.
SessionFigures session_figures() {
  log::Capture capture;
  auto session = must(testing::NatSession::start("keep", "keep"), "can't start the session");
  if (auto c = session->connect(); !c) throw std::runtime_error(c.error().chain());
  const auto offered = [&] {
    return capture.contains("corvane_link::direct::host", log::Level::debug, "offering a direct path");
  };
  if (!testing::wait_until(offered, 20s, 1ms)) throw std::runtime_error("the host never offered a direct path");
  const auto offer = SteadyClock::now();
  if (!testing::wait_until([&] { return session->media_on_direct(); }, 20s, 1ms)) {
    throw std::runtime_error("the media never moved to the direct path");
  }
  SessionFigures f;
  f.offer_to_direct_ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - offer).count();
  for (const auto& line : capture.lines()) {
    if (line.text.find("to=Direct") != std::string::npos) f.probe_line = line.text;
  }
  return f;
}

// ---------------------------------------------------------------- transport pairs

// Frames of 64 KiB from the host, each on a video lane of its own.
awaitable<Result<void>> send_frames(link::ConnPtr conn, std::uint64_t session_id, std::size_t frames) {
  const Bytes frame = bench::pattern(bench::kFramePayload);
  for (std::size_t i = 0; i < frames; ++i) {
    auto lane = co_await link::open_session_lane(*conn, Clock::system(), session_id, link::LaneKind::video(0));
    if (!lane) co_return fail(lane.error());
    if (auto w = co_await (*lane)->write_chunk(frame); !w) co_return fail(w.error().to_error());
    if (auto f = (*lane)->finish(); !f) co_return fail(f.error().to_error());
  }
  co_return Result<void>{};
}

// Bytes per second from the host's first stream to the controller's last
// frame read.
double throughput(IoThread& host, link::ConnPtr host_conn, IoThread& controller, link::LaneConn& controller_conn,
                  std::uint64_t session_id) {
  auto receiving = controller.start(bench::receive_video(controller_conn, g_frames));
  const auto start = SteadyClock::now();
  auto sending = host.start(send_frames(std::move(host_conn), session_id, g_frames));
  if (auto s = sending.get(); !s) throw std::runtime_error(s.error().chain());
  auto r = must(receiving.get(), "the controller didn't get every frame");
  return static_cast<double>(r.first) / std::chrono::duration<double>(r.second - start).count();
}

// Echoes every datagram until the connection ends.
awaitable<void> echo(link::ConnPtr conn) {
  for (;;) {
    auto d = co_await conn->read_datagram();
    if (!d) co_return;
    (void)conn->send_datagram(*d);
  }
}

// Round trips of `count` datagrams sent one at a time (a lost one waits
// 500 ms and is not counted), in milliseconds, sorted.
awaitable<std::vector<double>> ping(link::ConnPtr conn, std::uint64_t session_id, std::size_t count) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::vector<double> rtts;
  for (std::uint32_t seq = 0; seq < count; ++seq) {
    Bytes d;
    link::secure::append_datagram_header(d, session_id, link::secure::DatagramKind::Control);
    for (int i = 0; i < 4; ++i) d.push_back(static_cast<std::uint8_t>(seq >> (8 * i)));
    const auto sent = SteadyClock::now();
    if (!conn->send_datagram(d)) break;
    for (;;) {
      timer.expires_after(500ms);
      auto got = co_await (conn->read_datagram() || timer.async_wait(asio::use_awaitable));
      if (got.index() == 1) break;
      auto& echoed = std::get<0>(got);
      if (!echoed) co_return rtts;
      if (*echoed != d) continue;  // a late echo of an earlier one
      rtts.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - sent).count());
      break;
    }
  }
  std::sort(rtts.begin(), rtts.end());
  co_return rtts;
}

struct PathFigures {
  double bytes_per_s = 0;
  std::vector<double> rtts;
  std::vector<std::string> threads;  // each thread's share of the throughput run
};

PathFigures measure(IoThread& host, link::ConnPtr host_conn, IoThread& controller, link::ConnPtr controller_conn,
                    std::uint64_t session_id) {
  PathFigures f;
  const auto before = bench::thread_times();
  const auto start = SteadyClock::now();
  f.bytes_per_s = throughput(host, host_conn, controller, *controller_conn, session_id);
  f.threads = bench::thread_lines(before, bench::thread_times(),
                                  std::chrono::duration<double>(SteadyClock::now() - start).count());
  host.start([](link::ConnPtr c) -> awaitable<void> { co_await echo(std::move(c)); }(host_conn));
  f.rtts = controller.run(ping(controller_conn, session_id, g_pings));
  return f;
}

PathFigures relay_path(const testing::Topology& t) {
  bench::RelayPlacement where{enter(t.ns("pub")), enter(t.ns("host")), enter(t.ns("ctl")),
                                    asio::ip::make_address(testing::kNatRelayAddress)};
  bench::RelayPair pair(true, where);
  auto figures = measure(pair.host_thread(), pair.host_conn(), pair.controller_thread(), pair.controller_conn(),
                         pair.session_id());
  return figures;
}

// The host listens with the direct path's certificate and settings, punches
// toward the controller's public address (port-keeping NATs: the same port
// as its socket's), and the controller dials the host's public address.
PathFigures direct_path(const testing::Topology& t) {
  IoThread host("host", enter(t.ns("host")));
  IoThread controller("controller", enter(t.ns("ctl")));
  link::quic::Endpoint host_end, controller_end;
  link::Fingerprint host_fp{};
  auto own = must(link::direct::make_direct_path_certificate(), "no controller certificate");
  host.call([&] {
    host_end = must(link::quic::Endpoint::bind(host.executor(), {asio::ip::address_v4::any(), 0}, Clock::system()),
                    "can't bind the host's endpoint");
    auto cert = must(link::direct::make_direct_path_certificate(), "no host certificate");
    if (auto l = host_end.listen(link::direct::direct_server_config(cert)); !l) {
      throw std::runtime_error(l.error().chain());
    }
    host_fp = cert.fingerprint;
  });
  controller.call([&] {
    controller_end = must(link::quic::Endpoint::bind(controller.executor(), {asio::ip::address_v4::any(), 0}, Clock::system()),
                          "can't bind the controller's endpoint");
  });
  const asio::ip::udp::endpoint controller_public{asio::ip::make_address(testing::kControllerNatAddress),
                                                  controller_end.local_endpoint().port()};
  const asio::ip::udp::endpoint host_public{asio::ip::make_address(testing::kHostNatAddress),
                                            host_end.local_endpoint().port()};
  host.call([&] { host_end.send_raw(controller_public, link::direct::kProbeMagic); });
  auto accepted = host.start(host_end.accept());
  auto dialled = must(controller.run(controller_end.connect(host_public, link::direct::direct_client_config(own, host_fp))),
                      "can't dial the host");
  auto answered = must(accepted.get(), "the host didn't accept");
  auto host_conn = host.run(link::direct::direct_lane_conn(std::move(answered)));
  auto controller_conn = controller.run(link::direct::direct_lane_conn(std::move(dialled)));
  auto figures = measure(host, host_conn, controller, controller_conn, 0);
  // Each side's connection and endpoint go on its own thread.
  controller.call([&] {
    controller_conn->close(0, "done");
    controller_conn.reset();
    controller_end = {};
  });
  host.call([&] {
    host_conn->close(0, "done");
    host_conn.reset();
    host_end = {};
  });
  return figures;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
}

void print_path(const char* name, const PathFigures& f) {
  std::printf("  %-7s %9.1f MB/s   rtt min %6.3f ms  median %6.3f ms  p90 %6.3f ms  (%zu/%zu echoes)\n", name,
              f.bytes_per_s / 1e6, percentile(f.rtts, 0), percentile(f.rtts, 0.5), percentile(f.rtts, 0.9),
              f.rtts.size(), g_pings);
  for (const auto& line : f.threads) std::printf("%s\n", line.c_str());
}

int run() {
  const auto s = session_figures();
  std::printf("Real host and controller, port-keeping NATs\n");
  std::printf("  offer to MediaPath{direct:true}: %.1f ms (target < 2000 ms: %s)\n", s.offer_to_direct_ms,
              s.offer_to_direct_ms < 2000 ? "met" : "MISSED");
  std::printf("  host's switch: %s\n", s.probe_line.c_str());

  auto t = must(testing::Topology::up("keep", "keep"), "can't build the namespaces");
  const auto relay = relay_path(*t);
  const auto direct = direct_path(*t);
  std::printf("\nTransport pairs, %zu frames of %zu KiB, %zu datagram echoes\n", g_frames, bench::kFramePayload >> 10,
              g_pings);
  print_path("relay", relay);
  print_path("direct", direct);
  const double ratio = direct.bytes_per_s / relay.bytes_per_s;
  std::printf("  direct / relay throughput: %.2f x (target >= 1.5: %s)\n", ratio, ratio >= 1.5 ? "met" : "MISSED");
  const double direct_rtt = percentile(direct.rtts, 0.5), relay_rtt = percentile(relay.rtts, 0.5);
  std::printf("  median rtt direct %.3f ms vs relay %.3f ms (target direct <= relay: %s)\n", direct_rtt, relay_rtt,
              direct_rtt <= relay_rtt ? "met" : "MISSED");
  return 0;
}

}  // namespace corvane::nat_bench

int main(int argc, char** argv) {
  using namespace corvane::nat_bench;
  namespace log = corvane::log;
  log::init_from_env();
  if (const char* env = std::getenv("CORVANE_LOG"); env == nullptr || *env == '\0') (void)log::set_filter("warn");
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with("--frames=")) {
      g_frames = std::stoull(std::string(a.substr(9)));
    } else if (a.starts_with("--pings=")) {
      g_pings = std::stoull(std::string(a.substr(8)));
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (auto why = corvane::testing::nat_skip_reason()) {
    std::printf("skipped: %s\n", why->c_str());
    return 0;
  }
  try {
    return run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "corvane_bench_nat: %s\n", e.what());
    return 1;
  }
}
