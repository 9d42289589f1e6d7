// Relay transport on loopback: one 256 MiB stream and a burst of 1,000-byte
// datagrams from a host to a controller through the test relay, over QUIC and
// over the WebSocket link, beside a plain TLS-over-TCP stream between two
// local sockets (Asio SSL, TLS 1.3 with AES-GCM like the QUIC handshake
// picks), the ceiling a single TLS hop reaches on this machine, and beside a
// direct QUIC connection from a client to a server with no relay between
// (our QUIC adapter alone, one hop like TLS).
//
// The relay, the host and the controller each run an io_context on a thread
// of their own, as three processes would. Every figure is one timed run with
// a fresh relay and fresh connections; set-up is not timed. The harness
// prepares every chunk it writes before the clock starts, so the stream
// figures hold no copy of the harness's own.
//
// The datagrams go once as fast as the host's send buffer takes them and
// once paced at 110,000 a second, just above the goal.
//
// Breakdowns, printed in the summary: each thread's CPU time over the run
// (user and kernel), page faults and context switches, and bytes moved per
// CPU second; the thread that is busy all the time is the limit. For the
// datagrams, where each lost one went: the relay's UDP socket (the kernel's
// drops, where a network loses them), the relay's queue towards the
// controller, the controller's socket, and inside the QUIC connections
// (what is left when those are counted).
//
//   corvane_bench_transport [--benchmark_filter=...] [--stream_mib=N] [--datagrams=N]
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "bench/relay_pair.h"
#include "base/clock.h"
#include "base/log.h"
#include "link/lanes.h"
#include "link/quic/conn.h"
#include "link/relay/connect.h"
#include "link/wire.h"
#include "link/ws/tls.h"
#include "proto/relay.h"
#include "tools/relay/server.h"

namespace corvane {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace cm = proto::client_msg;
namespace sm = proto::server_msg;
using asio::awaitable;
using asio::use_awaitable;
using link::Bytes;
using link::relay::ConnectedRelay;
using link::relay::RelaySettings;
using link::relay::Role;
using SteadyClock = std::chrono::steady_clock;
using bench::figures;
using bench::IoThread;
using bench::must;
using bench::next_server_msg;
using bench::pattern;
using bench::RelayPair;
using bench::ThreadUsage;
using bench::usage_line;
using bench::Received;
using bench::receive_stream;
using bench::send_stream;
using bench::stream_chunks;
using bench::Usages;

// Runs read this without locking because main sets it from --stream_mib before a benchmark can
// start. The shift turns MiB into bytes: 256 becomes 268,435,456.
std::size_t g_stream_bytes = std::size_t{256} << 20;
std::size_t g_datagrams = 300000;
// tls_send writes at most this much at a time, so the default 256 MiB goes out in 256 writes.
constexpr std::size_t kWriteChunk = std::size_t{1} << 20;
constexpr std::size_t kReadBuffer = std::size_t{256} << 10;
// Must stay at 16 or more: send_datagrams writes the session id into bytes 0 to 7 and a counter
// into bytes 8 to 15 of each datagram.
constexpr std::size_t kDatagramSize = 1000;
// A datagram burst counts as over once nothing has arrived for this long.
constexpr auto kDatagramQuiet = std::chrono::milliseconds(500);

// Text facts for the summary, by label. Another iteration that sets the same label replaces the
// earlier text.
std::map<std::string, std::string>& notes() {
  static std::map<std::string, std::string> n;
  return n;
}

// Lines of each figure's breakdown, printed in the summary.
std::map<std::string, std::vector<std::string>>& breakdowns() {
  // Keyed by the same names as figures(). relay_datagrams holds a reference to one entry while it
  // fills it, which works because std::map doesn't move its elements.
  static std::map<std::string, std::vector<std::string>> b;
  return b;
}

double seconds_between(SteadyClock::time_point a, SteadyClock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Waits for a timed stream's two ends and records its figure and breakdown.
template <class Sent, class Got>
void record_stream(benchmark::State& state, const std::string& name, const SteadyClock::time_point start,
                   std::future<Sent>& sending, std::future<Got>& receiving, Usages& usages) {
  // The sender's result is taken first, so a failed send throws its own error without waiting for
  // the receiver to finish.
  if (auto s = sending.get(); !s) throw std::runtime_error(s.error().chain());
  auto r = receiving.get();
  if (!r) throw std::runtime_error(r.error().chain());
  // A stream that ended early without an error would otherwise be recorded as a valid figure for
  // fewer bytes.
  if (r->bytes != g_stream_bytes) throw std::runtime_error("the stream arrived short");
  // The receiver stamped r->end on its own thread when the last byte was in, so the time this
  // thread takes to wake and collect both futures isn't counted.
  const double secs = seconds_between(start, r->end);
  state.SetIterationTime(secs);
  figures()[name] = static_cast<double>(r->bytes) / secs;
  breakdowns()[name] = usages.lines(secs, static_cast<double>(r->bytes));
}

// ---------------------------------------------------------------- relay stream

void relay_stream(benchmark::State& state, bool quic, const std::string& name) {
  for (auto _ : state) {
    try {
      RelayPair pair(quic);
      auto chunks = stream_chunks(g_stream_bytes, kWriteChunk);
      Usages usages({{"host (harness + link)", &pair.host_thread()},
                     {"relay (forwarding + link, both sides)", &pair.relay_thread()},
                     {"controller (harness + link)", &pair.controller_thread()}});
      // The receiver starts before the clock is read, so it can already be waiting when the first
      // chunk is sent.
      auto receiving = pair.controller_thread().start(receive_stream(pair.controller(), kReadBuffer));
      const auto start = SteadyClock::now();
      // The chunks are moved away here, which is why each iteration builds its own set.
      auto sending = pair.host_thread().start(send_stream(pair.host(), pair.session_id(), std::move(chunks)));
      record_stream(state, name, start, sending, receiving, usages);
    } catch (const std::exception& e) {
      // An error ends the whole benchmark, not just this iteration. The return also skips the byte
      // total below, which would claim a full stream for each iteration.
      state.SkipWithError(e.what());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(g_stream_bytes) * state.iterations());
}

// ---------------------------------------------------------------- direct QUIC

// A client and a server endpoint of our QUIC adapter on loopback, each on a
// thread of its own, with the relay connection's transport settings: one
// stream from the client to the server.
void direct_quic_stream(benchmark::State& state) {
  for (auto _ : state) {
    try {
      auto cert = must(link::ws::make_self_signed_cert({"localhost"}), "no certificate");
      // The threads are declared ahead of the endpoints and connections. Locals are destroyed in
      // reverse order, so the threads outlive the objects that run on them.
      IoThread server_thread("server");
      IoThread client_thread("client");
      link::quic::Endpoint server;
      link::quic::Endpoint client;
      link::quic::QuicConn server_conn;
      link::quic::QuicConn client_conn;
      server_thread.call([&] {
        // Port 0 lets the system choose a free port; local_endpoint() below then tells the client
        // which one it was.
        server = must(link::quic::Endpoint::bind(server_thread.executor(), {asio::ip::make_address("127.0.0.1"), 0},
                                                 Clock::system()),
                      "can't bind the server");
        link::quic::ServerConfig config;
        config.cert_pem = cert.cert_pem;
        config.key_pem = cert.key_pem;
        if (auto l = server.listen(std::move(config)); !l) throw std::runtime_error(l.error().chain());
      });
      const auto to = server.local_endpoint();
      // The accept is started but not waited for here. It can't complete until the client
      // connects, so waiting now would block this thread before it reaches connect().
      auto accepted = server_thread.start(server.accept());
      client_thread.call([&] {
        client = must(link::quic::Endpoint::for_target(client_thread.executor(), to, Clock::system()), "no client");
      });
      // The name given here is the one the certificate above was made for.
      client_conn = must(client_thread.run(client.connect(to, link::quic::relay_client_config("localhost", std::nullopt))),
                         "can't connect");
      server_conn = must(accepted.get(), "no server connection");
      auto chunks = stream_chunks(g_stream_bytes, kWriteChunk);
      Usages usages({{"client (harness + adapter)", &client_thread}, {"server (harness + adapter)", &server_thread}});
      // The connection comes in by value and nothing is captured, so the coroutine frame owns its
      // handle and doesn't depend on the lambda object while suspended.
      auto receive = [](link::quic::QuicConn conn) -> awaitable<Result<Received>> {
        auto in = co_await conn.accept_uni();
        if (!in) co_return fail("no stream: {}", in.error().reason);
        Bytes buffer(kReadBuffer);
        Received r;
        for (;;) {
          auto n = co_await in->read_some(buffer);
          if (!n) co_return fail("can't read: {}", n.error().text());
          // A read of zero bytes marks the end of the stream, which follows the sender's finish().
          // Record_stream checks afterwards that the count is complete.
          if (*n == 0) break;
          r.bytes += *n;
        }
        r.end = SteadyClock::now();
        co_return r;
      };
      // The chunks are handed over whole and each is moved into its write, so the harness copies
      // no payload while the clock runs.
      auto send = [](link::quic::QuicConn conn, std::vector<Bytes> chunks) -> awaitable<Result<void>> {
        auto out = co_await conn.open_uni();
        if (!out) co_return fail(out.error());
        for (auto& chunk : chunks) {
          auto w = co_await out->write_chunk(std::move(chunk));
          if (!w) co_return fail("can't write: {}", w.error().text());
        }
        // Without this the receiver would get every byte but never see the end of the stream, and
        // its loop would go on waiting.
        if (auto f = out->finish(); !f) co_return fail("can't finish: {}", f.error().text());
        co_return Result<void>{};
      };
      auto receiving = server_thread.start(receive(server_conn));
      const auto start = SteadyClock::now();
      auto sending = client_thread.start(send(client_conn, std::move(chunks)));
      record_stream(state, "direct quic stream", start, sending, receiving, usages);
      // Each side is taken down on the thread that runs it, the connection before the endpoint it
      // came from. The figure is already recorded, so none of this is timed.
      client_thread.call([&] {
        client_conn.close(0, "");
        client_conn = {};
        client = {};
      });
      server_thread.call([&] {
        server_conn.close(0, "");
        server_conn = {};
        server = {};
      });
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(g_stream_bytes) * state.iterations());
}

// ---------------------------------------------------------------- relay datagrams

// Datagrams the kernel dropped at each of this process's UDP sockets, by
// local port (the "drops" column of /proc/net/udp and udp6).
std::map<std::uint16_t, std::uint64_t> udp_drops_by_port() {
  // Inode numbers of the sockets this process holds. The kernel's UDP tables list other processes'
  // sockets too, and the inode is what ties a row to one of ours.
  std::set<std::string> ours;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    // A descriptor may be closed between listing and reading its link. That sets ec, and the entry
    // is skipped.
    const auto target = std::filesystem::read_symlink(fd.path(), ec);
    if (!ec && target.string().starts_with("socket:[")) {
      // Keeps the digits between the brackets: "socket:[12345]" has 14 characters, so this takes
      // 14 - 9 = 5 from position 8, giving "12345".
      ours.insert(target.string().substr(8, target.string().size() - 9));
    }
  }
  std::map<std::uint16_t, std::uint64_t> drops;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      // The kernel joins some columns with a colon, such as the two queue sizes, so a row splits
      // into 13 fields by whitespace, with the drop count last. A row that doesn't parse that far
      // is skipped.
      std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode, ref, pointer;
      std::uint64_t dropped = 0;
      fields >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode >> ref >> pointer >>
          dropped;
      if (!fields || !ours.contains(inode)) continue;
      const auto colon = local.rfind(':');
      // The port is the hexadecimal part after the last colon: "0100007F:1F90" gives 0x1F90, which
      // is 8080.
      const auto port = static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
      // Added rather than assigned, since an IPv4 and an IPv6 socket can have the same port
      // number.
      drops[port] += dropped;
    }
  }
  return drops;
}


// Sends `count` datagrams as fast as the host's send buffer takes them, or
// at `rate` a second (in bursts every millisecond) when it is not 0.
awaitable<Result<SteadyClock::time_point>> send_datagrams(link::relay::RelayConn& conn, std::uint64_t session_id,
                                                          std::size_t count, std::size_t rate) {
  Bytes d = pattern(kDatagramSize);
  // The session id goes first, lowest byte first: 0x0102 becomes 02 01 followed by six zero bytes.
  for (int i = 0; i < 8; ++i) d[i] = static_cast<std::uint8_t>(session_id >> (8 * i));
  asio::steady_timer tick(co_await asio::this_coro::executor);
  const auto began = SteadyClock::now();
  for (std::size_t n = 0; n < count; ++n) {
    if (rate != 0) {
      // Each due time is counted from the start, not from the previous send, so a late wake-up is
      // caught up instead of slowing the whole run. At 110,000 a second, datagram 110 is due after
      // 1 ms.
      const auto due = began + std::chrono::duration_cast<SteadyClock::duration>(
                                   std::chrono::duration<double>(static_cast<double>(n) / static_cast<double>(rate)));
      // Sleeping only when the due time is over 1 ms away avoids a timer wait per datagram. After
      // a wake-up, about 110 datagrams fall within the next millisecond at 110,000 a second and go
      // out back to back.
      if (due > SteadyClock::now() + std::chrono::milliseconds(1)) {
        tick.expires_at(due);
        co_await tick.async_wait(use_awaitable);
      }
    }
    // Only the counter changes between sends; the rest of the buffer is reused. It is written in
    // the machine's own byte order.
    std::memcpy(d.data() + 8, &n, sizeof n);
    auto s = co_await conn.send_datagram_wait(d);
    if (!s) co_return fail("can't send a datagram: {}", s.error().text());
  }
  // This is when the last datagram was accepted for sending, not when it arrived. It serves the
  // sent/s counter alone.
  co_return SteadyClock::now();
}

// Written on the controller's thread and polled from the benchmark's thread, hence the atomics.
// The last arrival is kept as a raw steady-clock tick count and turned back into a time point when
// read.
struct DatagramCount {
  std::atomic<std::size_t> received{0};
  std::atomic<SteadyClock::rep> last{0};
};

awaitable<void> count_datagrams(link::relay::RelayConn& conn, DatagramCount& count) {
  for (;;) {
    auto d = co_await conn.read_datagram();
    // A failed read is the normal way out: relay_datagrams closes the controller's connection once
    // the burst is over.
    if (!d) co_return;
    // Relaxed order is enough. The polling loop needs only a recent count, and the final values
    // are read after counting.get(), which synchronises with the end of this coroutine.
    count.last.store(SteadyClock::now().time_since_epoch().count(), std::memory_order_relaxed);
    count.received.fetch_add(1, std::memory_order_relaxed);
  }
}

void relay_datagrams(benchmark::State& state, bool quic, const std::string& name, std::size_t rate = 0) {
  for (auto _ : state) {
    try {
      RelayPair pair(quic);
      // The kernel's counts run for the life of a socket, so a snapshot from before the burst is
      // needed to find what this run lost.
      const auto drops_before = udp_drops_by_port();
      Usages usages({{"host (harness + link)", &pair.host_thread()},
                     {"relay (forwarding + link, both sides)", &pair.relay_thread()},
                     {"controller (harness + link)", &pair.controller_thread()}});
      DatagramCount count;
      auto counting = pair.controller_thread().start(count_datagrams(pair.controller(), count));
      const auto start = SteadyClock::now();
      auto sending = pair.host_thread().start(send_datagrams(pair.host(), pair.session_id(), g_datagrams, rate));
      auto sent_at = sending.get();
      if (!sent_at) throw std::runtime_error(sent_at.error().chain());
      // Wait for the stragglers.
      std::size_t seen = count.received.load();
      // The quiet period starts once sending is done, and each newly seen arrival restarts it. The
      // loop ends early when everything has arrived. This wait doesn't lower the figure, which is
      // timed to the last arrival.
      auto quiet_since = SteadyClock::now();
      while (seen < g_datagrams && SteadyClock::now() - quiet_since < kDatagramQuiet) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::size_t now_seen = count.received.load();
        if (now_seen != seen) {
          seen = now_seen;
          quiet_since = SteadyClock::now();
        }
      }
      // Closing makes the pending read fail, which ends count_datagrams; without it the next line
      // would wait forever. Once that future is ready, nothing writes to count any more.
      pair.close_controller();
      counting.get();
      const std::size_t received = count.received.load();
      // With no arrival, count.last would still be 0 and the elapsed time below would be
      // meaningless.
      if (received == 0) throw std::runtime_error("no datagram arrived");
      const auto last = SteadyClock::time_point(SteadyClock::duration(count.last.load()));
      const double secs = seconds_between(start, last);
      state.SetIterationTime(secs);
      state.counters["sent/s"] = static_cast<double>(g_datagrams) / seconds_between(start, *sent_at);
      state.counters["delivered/s"] = static_cast<double>(received) / secs;
      // For example, 285,000 received of 300,000 sent is 5 % lost.
      state.counters["lost%"] = 100.0 * static_cast<double>(g_datagrams - received) / static_cast<double>(g_datagrams);
      figures()[name] = static_cast<double>(received) / secs;
      figures()[name + " lost%"] = state.counters["lost%"];
      // Where the lost ones went.
      auto& lines = breakdowns()[name];
      lines = usages.lines(secs, static_cast<double>(received) * kDatagramSize);
      std::uint64_t relay_socket = 0, other_sockets = 0;
      auto drops_after = udp_drops_by_port();
      for (const auto& [port, n] : drops_after) {
        // A port absent from the first snapshot counts from zero. One that showed 120 before and
        // 150 after adds 30.
        const std::uint64_t d = n - (drops_before.contains(port) ? drops_before.at(port) : 0);
        (port == pair.relay_quic_port() ? relay_socket : other_sockets) += d;
      }
      const std::uint64_t forwarded = pair.relay().datagrams_forwarded();
      // Everything that reached the relay's forwarder, whether it was passed on or dropped there.
      const std::uint64_t at_relay = forwarded + pair.relay().datagrams_dropped();
      const std::uint64_t queue_full = pair.relay().datagrams_queue_full();
      const auto share = [](std::uint64_t n) { return 100.0 * static_cast<double>(n) / static_cast<double>(g_datagrams); };
      // The counters come from different layers and needn't agree exactly. Signed arithmetic shows
      // a small excess as, say, -3, where an unsigned difference would wrap to a huge number.
      const auto signed_gap = [](std::uint64_t a, std::uint64_t b) { return static_cast<std::int64_t>(a) - static_cast<std::int64_t>(b); };
      lines.push_back(fmt::format("    sent by the host {} ({:.0f}/s); where the {} lost ones went:", g_datagrams,
                                  state.counters["sent/s"], g_datagrams - received));
      if (quic) {
        lines.push_back(fmt::format("      relay's UDP socket (kernel)            {:8} ({:5.2f} %)", relay_socket,
                                    share(relay_socket)));
        // What remains once the kernel's drops are taken off, counting one dropped packet as one
        // datagram: 300,000 sent, 2,000 dropped at the socket and 297,500 at the forwarder leave
        // 500.
        lines.push_back(fmt::format("      inside QUIC, host to relay's forwarder {:8}",
                                    signed_gap(g_datagrams - relay_socket, at_relay)));
      } else {
        lines.push_back(fmt::format("      before the relay's forwarder           {:8}", signed_gap(g_datagrams, at_relay)));
      }
      lines.push_back(fmt::format("      relay's queue to the controller full   {:8} ({:5.2f} %)", queue_full,
                                  share(queue_full)));
      if (quic) {
        lines.push_back(fmt::format("      host's and controller's UDP sockets    {:8} ({:5.2f} %)", other_sockets,
                                    share(other_sockets)));
        // The min stops the unsigned subtraction from wrapping when the other sockets dropped more
        // packets than were forwarded. Those drops can include packets that carried no datagram.
        lines.push_back(fmt::format("      inside QUIC, relay to controller       {:8}",
                                    signed_gap(forwarded - std::min(forwarded, other_sockets), received)));
      } else {
        lines.push_back(fmt::format("      after the relay's forwarder            {:8}", signed_gap(forwarded, received)));
      }
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
}

// ---------------------------------------------------------------- TLS baseline

ssl::context tls_context(ssl::context::method method, const link::ws::SelfSignedCert* cert) {
  ssl::context ctx(method);
  // Both ends are built here, so neither can settle on an older protocol and change what the
  // baseline measures.
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_3_VERSION);
  // A certificate makes this the server's context. The client passes null and skips verification,
  // because the server's certificate is self-signed and made afresh for each iteration.
  if (cert) {
    ctx.use_certificate_chain(asio::buffer(cert->cert_pem));
    ctx.use_private_key(asio::buffer(cert->key_pem), ssl::context::pem);
  } else {
    ctx.set_verify_mode(ssl::verify_none);
  }
  return ctx;
}

using TlsStream = ssl::stream<asio::ip::tcp::socket>;

// The acceptor and the context are held by reference, so the caller must keep both alive until the
// returned future is ready.
awaitable<Received> tls_receive(asio::ip::tcp::acceptor& acceptor, ssl::context& ctx,
                                std::shared_ptr<std::promise<void>> handshaken, std::size_t total) {
  TlsStream stream(co_await acceptor.async_accept(use_awaitable), ctx);
  co_await stream.async_handshake(ssl::stream_base::server, use_awaitable);
  // In TLS 1.3 the client finishes its handshake before the server has processed the client's last
  // message. This signal lets the caller start the clock only when both ends are done.
  handshaken->set_value();
  Bytes buffer(kReadBuffer);
  Received r;
  // The end is found by counting, since tls_send doesn't close the stream. If the connection
  // breaks early, the read throws and the error reaches the caller through the future.
  while (r.bytes < total) {
    r.bytes += co_await stream.async_read_some(asio::buffer(buffer), use_awaitable);
  }
  r.end = SteadyClock::now();
  co_return r;
}

awaitable<std::string> tls_connect(TlsStream& stream, asio::ip::tcp::endpoint to) {
  co_await stream.next_layer().async_connect(to, use_awaitable);
  co_await stream.async_handshake(ssl::stream_base::client, use_awaitable);
  // The cipher is known only after the handshake, so the name is read here and shown in the
  // summary.
  co_return std::string(SSL_CIPHER_get_name(SSL_get_current_cipher(stream.native_handle())));
}

awaitable<void> tls_send(TlsStream& stream, std::size_t total) {
  // One block is made up front and sent again and again, so memory use doesn't grow with the
  // stream.
  const Bytes block = pattern(kWriteChunk);
  for (std::size_t sent = 0; sent < total;) {
    // The last write may be shorter: 2.5 MiB would go as 1, 1 and 0.5 MiB. Each async_write
    // completes only when all n bytes are written, so sent can advance by n.
    const std::size_t n = std::min(kWriteChunk, total - sent);
    co_await asio::async_write(stream, asio::buffer(block.data(), n), use_awaitable);
    sent += n;
  }
}

void tls_stream(benchmark::State& state) {
  for (auto _ : state) {
    try {
      auto cert = must(link::ws::make_self_signed_cert({"localhost"}), "no certificate");
      ssl::context server_ctx = tls_context(ssl::context::tls_server, &cert);
      ssl::context client_ctx = tls_context(ssl::context::tls_client, nullptr);
      // The acceptor and the stream below use these threads' io_contexts. Being declared later,
      // they are destroyed first.
      IoThread receiver("receiver");
      IoThread sender("sender");
      // This constructor already binds and listens, so a client that connects before async_accept
      // runs is queued, not refused.
      asio::ip::tcp::acceptor acceptor(receiver.io(), {asio::ip::make_address("127.0.0.1"), 0});
      auto handshaken = std::make_shared<std::promise<void>>();
      auto ready = handshaken->get_future();
      // The server side must be running before tls_connect, because sender.run blocks this thread
      // until the client's handshake is done, and that needs the server's replies.
      auto receiving = receiver.start(tls_receive(acceptor, server_ctx, handshaken, g_stream_bytes));
      TlsStream stream(sender.io(), client_ctx);
      notes()["TLS cipher"] = sender.run(tls_connect(stream, acceptor.local_endpoint()));
      ready.get();
      Usages usages({{"sender (harness + TLS)", &sender}, {"receiver (harness + TLS)", &receiver}});
      const auto start = SteadyClock::now();
      sender.run(tls_send(stream, g_stream_bytes));
      // tls_send returns once its last bytes are written, which may be before they are read, so
      // the time is taken from the receiver.
      auto r = receiving.get();
      const double secs = seconds_between(start, r.end);
      state.SetIterationTime(secs);
      figures()["tls stream"] = static_cast<double>(r.bytes) / secs;
      breakdowns()["tls stream"] = usages.lines(secs, static_cast<double>(r.bytes));
      // The socket is closed on the thread that used it; the error-code overload keeps a failed
      // close from throwing after the figure is recorded.
      sender.call([&] {
        boost::system::error_code ec;
        stream.next_layer().close(ec);
      });
      receiver.call([&] { acceptor.close(); });
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(g_stream_bytes) * state.iterations());
}

// ---------------------------------------------------------------- summary

void print_transport_summary() {
  auto& f = figures();
  // Rates use decimal megabytes (1e6 bytes), while the stream size in the heading is in MiB.
  auto mb = [](double bps) { return bps / 1e6; };
  std::printf("\nSummary (loopback, %zu MiB stream, %zu datagrams of %zu bytes)\n", g_stream_bytes >> 20,
              g_datagrams, kDatagramSize);
  for (const auto& [k, v] : notes()) std::printf("  %-26s %s\n", k.c_str(), v.c_str());
  for (const char* name : {"tls stream", "direct quic stream", "quic stream", "wss stream"}) {
    // A filter may have left some benchmarks out. The contains test comes before f[name] because
    // indexing a missing key would insert a zero figure.
    if (f.contains(name)) std::printf("  %-26s %10.1f MB/s\n", name, mb(f[name]));
  }
  for (const char* name : {"quic datagrams", "quic datagrams sent at 110,000/s", "wss datagrams"}) {
    if (f.contains(name)) {
      std::printf("  %-26s %10.0f /s delivered (%.2f %% lost)\n", name, f[name],
                  f[std::string(name) + " lost%"]);
    }
  }
  // Every ratio needs the TLS figure as its base, so none is printed when that benchmark didn't
  // run.
  if (f.contains("tls stream")) {
    const double base = f["tls stream"];
    if (f.contains("quic stream")) {
      // For example, 900 MB/s beside a TLS figure of 2,000 MB/s is 45 %, which meets the 40 %
      // target.
      const double ratio = f["quic stream"] / base;
      std::printf("  %-26s %10.1f %%  (target >= 40 %%: %s)\n", "QUIC stream / TLS", 100 * ratio,
                  ratio >= 0.40 ? "met" : "MISSED");
    }
    if (f.contains("direct quic stream")) {
      const double ratio = f["direct quic stream"] / base;
      std::printf("  %-26s %10.1f %%  (target >= 60 %%: %s)\n", "direct QUIC / TLS", 100 * ratio,
                  ratio >= 0.60 ? "met" : "MISSED");
    }
    if (f.contains("wss stream")) {
      std::printf("  %-26s %10.1f %%\n", "WSS stream / TLS", 100 * f["wss stream"] / base);
    }
  }
  // The goal is judged on datagrams delivered per second, not on the rate they were sent at.
  if (f.contains("quic datagrams")) {
    std::printf("  %-26s %10s\n", "QUIC datagrams > 100,000/s",
                f["quic datagrams"] > 100000 ? "met" : "MISSED");
  }
  if (f.contains("quic datagrams sent at 110,000/s")) {
    std::printf("  %-26s %10s\n", "  when sent at 110,000/s", f["quic datagrams sent at 110,000/s"] > 100000 ? "met" : "MISSED");
  }
  for (const auto& [name, lines] : breakdowns()) {
    std::printf("\n  %s, where the time went (CPU per thread over the timed run):\n", name.c_str());
    for (const auto& line : lines) std::printf("%s\n", line.c_str());
  }
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  using namespace corvane;
  const bool started = bench::start_benchmarks(argc, argv, [](std::string_view a) {
    if (a.starts_with("--stream_mib=")) {
      // 13 is the length of "--stream_mib=", so the rest is the number: --stream_mib=64 gives
      // 67,108,864 bytes.
      g_stream_bytes = std::stoull(std::string(a.substr(13))) << 20;
    } else if (a.starts_with("--datagrams=")) {
      g_datagrams = std::stoull(std::string(a.substr(12)));
    } else {
      // False tells the caller that the argument isn't one of this program's own.
      return false;
    }
    return true;
  });
  if (!started) return 1;
  using bench::register_timed;
  register_timed("tls_stream", [](benchmark::State& s) { tls_stream(s); });
  register_timed("direct_quic_stream", [](benchmark::State& s) { direct_quic_stream(s); });
  // The name is the key for figures() and breakdowns(), and print_transport_summary looks it up by
  // the same text. A change in one place must be made in the other, or the line drops out of the
  // summary.
  register_timed("quic_stream", [](benchmark::State& s) { relay_stream(s, true, "quic stream"); });
  register_timed("wss_stream", [](benchmark::State& s) { relay_stream(s, false, "wss stream"); });
  register_timed("quic_datagrams", [](benchmark::State& s) { relay_datagrams(s, true, "quic datagrams"); });
  // Paced just above the goal: what the path delivers when it is not
  // flooded, and where the loss is then.
  register_timed("quic_datagrams_paced", [](benchmark::State& s) {
    // The last argument sets the pace; the runs without it use 0, which means unpaced.
    relay_datagrams(s, true, "quic datagrams sent at 110,000/s", 110000);
  });
  register_timed("wss_datagrams", [](benchmark::State& s) { relay_datagrams(s, false, "wss datagrams"); });
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Must come after the runs, which fill the figures, notes and breakdowns it prints.
  print_transport_summary();
  return 0;
}
