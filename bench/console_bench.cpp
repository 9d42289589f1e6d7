// The console's JSON beside nlohmann-json on the same documents: reading a
// typical input command and a connect call (ours decodes them fully, the
// library only builds its tree), and writing a "stats" and a "hello" event
// message (ours from the event values, the library dumping an ordered tree
// built beforehand). And 64 KiB media frames from a session's sink out
// through the console's WebSocket loop to a loopback Beast client, beside a
// bare Beast WebSocket writing the same frames, in the same run.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "link/console/dispatch.h"
#include "link/console/message.h"
#include "link/console/request.h"
#include "link/console/session.h"

namespace corvane::link::console {
namespace {

// One command with eight events of five kinds. The adjacent raw literals join into a single JSON
// text, so a cut must not fall where a character would be lost or doubled.
constexpr std::string_view kInput =
    R"({"cmd":"input","sid":1,"events":[{"type":"mouseMove","x":0.51234,"y":0.25},{"type":"mouseButton","button":"left","down":true},)"
    R"({"type":"mouseMove","x":0.5125,"y":0.2501},{"type":"key","code":"KeyA","down":true},{"type":"key","code":"KeyA","down":false},)"
    R"({"type":"wheel","dx":0,"dy":-120},{"type":"text","text":"hello"},{"type":"mouseButton","button":"left","down":false}]})";
// Exercises what the input command lacks: nested objects, a number array, a long hex string and an
// array of objects whose second entry has an optional field.
constexpr std::string_view kConnect =
    R"({"id":12,"cmd":"connect","code":"123 456","ch":3,"clipboard":true,"hostKey":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",)"
    R"("resume":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16],"settings":{"fps":60,"bitrateKbps":8000,"maxShort":1080,"adaptive":true,"codec":"h264"},)"
    R"("audio":true,"view":[{"display":0},{"display":1,"maxShort":720}]})";

// DoNotOptimize keeps the decoded result observable, so the compiler can't drop the work being
// timed.
void read_ours(benchmark::State& state, std::string_view text) {
  for (auto _ : state) {
    auto r = decode_console_request(text);
    benchmark::DoNotOptimize(r);
  }
  // The rate is in bytes of JSON read. read_nlohmann() counts the same way, so the two rates
  // compare directly for the same text.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
void read_nlohmann(benchmark::State& state, std::string_view text) {
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
void BM_ReadInput(benchmark::State& s) { read_ours(s, kInput); }
void BM_ReadInputNlohmann(benchmark::State& s) { read_nlohmann(s, kInput); }
void BM_ReadConnect(benchmark::State& s) { read_ours(s, kConnect); }
void BM_ReadConnectNlohmann(benchmark::State& s) { read_nlohmann(s, kConnect); }
BENCHMARK(BM_ReadInput);
BENCHMARK(BM_ReadInputNlohmann);
BENCHMARK(BM_ReadConnect);
BENCHMARK(BM_ReadConnectNlohmann);

// Must carry the same values as stats_tree(), field for field, or the two writers would be timed
// on different documents. The outer 3 is the tree's "ch".
ConsoleMessage stats_message() {
  return message::Event{3, event::Stats{59.94F, 7843.5F, 12.25F, 1.5F, 0.0F, 1920, 1080, 123456, false}};
}
nlohmann::ordered_json stats_tree() {
  // ordered_json dumps keys in the order they were inserted, where the plain json type would sort
  // them; the order of these assignments is therefore the order of the output.
  nlohmann::ordered_json e;
  e["type"] = "stats";
  // The library stores floating-point numbers as double, so 59.94F is widened and dumps with more
  // digits than the literal has. 7843.5F, 12.25F and 1.5F are exact in binary and stay short.
  e["fps"] = 59.94F;
  e["kbps"] = 7843.5F;
  e["rttMs"] = 12.25F;
  e["jitterMs"] = 1.5F;
  e["stallPct"] = 0.0F;
  e["width"] = 1920;
  e["height"] = 1080;
  e["frames"] = 123456;
  e["direct"] = false;
  nlohmann::ordered_json m;
  m["type"] = "event";
  m["ch"] = 3;
  m["event"] = std::move(e);
  return m;
}
// The counterpart of hello_tree(); a change to one needs the same change in the other. The second
// display starts at x = 2560, where the first, 2560 wide from 0, ends.
ConsoleMessage hello_message() {
  event::Hello h;
  h.hostname = "office-pc";
  h.os = "Windows 11 Pro 23H2";
  h.version = "0.4.4";
  h.displays = {proto::DisplayInfo{0, "\\\\.\\DISPLAY1", 0, 0, 2560, 1440, true},
                proto::DisplayInfo{1, "\\\\.\\DISPLAY2", 2560, 0, 1920, 1080, false}};
  h.shown = {0};
  h.max_streams = 4;
  h.codecs = {proto::Codec::H264, proto::Codec::H265};
  h.actions = {proto::SystemAction::LockScreen};
  return message::Event{3, std::move(h)};
}
nlohmann::ordered_json hello_tree() {
  // Takes no y, since both displays sit at 0.
  auto display = [](int index, const char* name, int x, int w, int h, bool primary) {
    nlohmann::ordered_json d;
    d["index"] = index;
    d["name"] = name;
    d["x"] = x;
    d["y"] = 0;
    d["width"] = w;
    d["height"] = h;
    d["primary"] = primary;
    return d;
  };
  nlohmann::ordered_json e;
  e["type"] = "hello";
  e["hostname"] = "office-pc";
  e["os"] = "Windows 11 Pro 23H2";
  e["version"] = "0.4.4";
  e["displays"] = {display(0, "\\\\.\\DISPLAY1", 0, 2560, 1440, true),
                   display(1, "\\\\.\\DISPLAY2", 2560, 1920, 1080, false)};
  // hello_message() sets no current, platform or touch of its own; the tree has to spell them out.
  e["current"] = 0;
  e["shown"] = {0};
  e["maxStreams"] = 4;
  // A brace list becomes a JSON array unless each element is itself a two-element list starting
  // with a string, so this is an array of two strings, not an object.
  e["codecs"] = {"h264", "h265"};
  e["platform"] = "windows";
  e["touch"] = false;
  e["actions"] = {"lockScreen"};
  nlohmann::ordered_json m;
  m["type"] = "event";
  m["ch"] = 3;
  m["event"] = std::move(e);
  return m;
}

void BM_WriteStats(benchmark::State& state) {
  const auto m = stats_message();
  for (auto _ : state) benchmark::DoNotOptimize(console_message_json(m));
}
void BM_WriteStatsNlohmann(benchmark::State& state) {
  const auto tree = stats_tree();
  // The dumped string is created and freed within the iteration, so its allocation is part of the
  // time.
  for (auto _ : state) benchmark::DoNotOptimize(tree.dump());
}
void BM_WriteHello(benchmark::State& state) {
  const auto m = hello_message();
  for (auto _ : state) benchmark::DoNotOptimize(console_message_json(m));
}
void BM_WriteHelloNlohmann(benchmark::State& state) {
  const auto tree = hello_tree();
  for (auto _ : state) benchmark::DoNotOptimize(tree.dump());
}
BENCHMARK(BM_WriteStats);
BENCHMARK(BM_WriteStatsNlohmann);
BENCHMARK(BM_WriteHello);
BENCHMARK(BM_WriteHelloNlohmann);

// ---- media frames ----

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

constexpr std::size_t kFrameBytes = 65536;
// One iteration moves 256 × 65,536 bytes, 16 MiB of packets.
constexpr int kFramesPerRound = 256;
// Bounds what the console benchmark has queued or on its way: 64 frames, 4 MiB of packets.
constexpr int kInFlight = 64;

// Both ends of one WebSocket connection on a single io_context. No thread runs it: handlers
// progress only while the constructor or a benchmark steps the context.
struct Loopback {
  asio::io_context io;
  // The context runs a step at a time and must not stop between steps.
  asio::executor_work_guard<asio::io_context::executor_type> busy{io.get_executor()};
  std::shared_ptr<ConsoleWebSocket> server;
  std::shared_ptr<websocket::stream<tcp::socket>> client;
  std::int64_t received = 0;

  Loopback() {
    // Port 0 lets the system pick a free port, which local_endpoint() then reports.
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    tcp::socket a(io);
    tcp::socket b(io);
    // A blocking connect before the accept can't deadlock on this one thread: the listening
    // socket's backlog completes the TCP connection.
    a.connect(acceptor.local_endpoint());
    acceptor.accept(b);
    a.set_option(tcp::no_delay(true));
    b.set_option(tcp::no_delay(true));
    server = std::make_shared<ConsoleWebSocket>(std::move(b));
    client = std::make_shared<websocket::stream<tcp::socket>>(std::move(a));
    server->write_buffer_bytes(131072);
    // Each message leaves as one WebSocket frame instead of being split at the write buffer's
    // size.
    server->auto_fragment(false);
    server->read_message_max(4'194'304);
    bool accepted = false;
    bool shook = false;
    // Each handshake waits for the other side, so both are started before either is driven. The
    // handlers refer to locals, which is why the constructor stays until both have run.
    server->async_accept([&](boost::system::error_code) { accepted = true; });
    client->async_handshake("127.0.0.1", "/", [&](boost::system::error_code) { shook = true; });
    while (!accepted || !shook) io.run_one();
    asio::co_spawn(io, read_all(client, &received), asio::detached);
  }
  static asio::awaitable<void> read_all(std::shared_ptr<websocket::stream<tcp::socket>> ws, std::int64_t* count) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      // Without this, each message would be appended to the last. The capacity is kept, so later
      // reads reuse it.
      buffer.clear();
      auto [ec, n] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Counts messages, not bytes; the benchmarks compare it with their frame targets.
      ++*count;
    }
  }
};

asio::awaitable<Result<relay::ConnectedRelay>> never_connect(std::shared_ptr<const relay::RelaySettings>,
                                                              CertMismatchFlag) {
  // Keeps a connection attempt pending far beyond any run, so no relay traffic mixes with the
  // media being timed.
  co_await Clock::system().sleep_for(std::chrono::hours(1000));
  co_return fail("unreachable");
}

// Packets enter through the outbox, serve_console_socket() writes them to the socket, and
// read_all() counts them at the client. The loopback is declared first so that its io_context
// outlives everything built on its executor.
void BM_MediaThroughConsole(benchmark::State& state) {
  Loopback loop;
  ConsoleEnv env;
  env.client.connect_relay = never_connect;
  auto client = std::make_shared<controller::ControllerClient>(
      loop.io.get_executor(), std::make_shared<const relay::RelaySettings>(), secure::StaticKeypair{},
      [](std::uint32_t) {}, env.client);
  auto handle = std::make_shared<controller::ControllerClientHandle>(client, [](const controller::ServerState&) {});
  auto [outbox, queue] = ConsoleOutbox::create(loop.io.get_executor());
  ConsoleContext context(loop.io.get_executor(), nlohmann::json(), handle, outbox, env);
  asio::co_spawn(loop.io, serve_console_socket(*loop.server, context, queue),
                 [&state](std::exception_ptr e, Result<void> r) {
                   if (e || !r) state.SkipWithError("the console loop ended");
                 });
  const std::vector<std::uint8_t> packet(kFrameBytes, 0x5A);
  std::int64_t sent = 0;
  for (auto _ : state) {
    // A round ends when all its frames have arrived, so sent equals received between rounds: the
    // targets run 256, 512, 768.
    const std::int64_t target = sent + kFramesPerRound;
    while (loop.received < target && !loop.io.stopped()) {
      // Fills the window, then tops it up as frames arrive: 64 go out at first, and once one is
      // received a 65th may follow.
      while (sent < target && sent - loop.received < kInFlight) {
        if (forward_media_to_console(outbox, 7, packet) != OutboxSend::Queued) state.SkipWithError("refused");
        ++sent;
      }
      // Runs one handler, blocking until one is ready. At least one frame is outstanding here,
      // since received is still below the target.
      loop.io.run_one();
    }
  }
  // Counts packet bytes only, without the channel prefix, as the bare benchmark does.
  state.SetBytesProcessed(state.iterations() * kFramesPerRound * static_cast<std::int64_t>(kFrameBytes));
  boost::system::error_code ignored;
  // Closes the TCP socket with no WebSocket closing handshake, so pending operations on it end
  // with errors.
  loop.server->next_layer().close(ignored);
  // Gives the coroutines time to see the closed socket while the objects they use still exist. The
  // wait is bounded because the work guard would keep a plain run() from returning.
  loop.io.run_for(std::chrono::milliseconds(20));
}

// Takes its arguments by value because the spawned coroutine outlives the call that starts it.
asio::awaitable<void> write_bare(std::shared_ptr<ConsoleWebSocket> ws, std::vector<std::uint8_t> packet, int frames) {
  ws->binary(true);
  for (int i = 0; i < frames; ++i) {
    // The same bytes the console sends: the channel, then the packet.
    auto frame = std::make_shared<std::vector<std::uint8_t>>();
    frame->reserve(4 + packet.size());
    // Channel 7 as four little-endian bytes, the number the console benchmark passes; a message is
    // thus 65,540 bytes.
    frame->insert(frame->end(), {7, 0, 0, 0});
    frame->insert(frame->end(), packet.begin(), packet.end());
    // The coroutine holds the frame until the write completes, and starts the next write only
    // then.
    co_await ws->async_write(asio::buffer(*frame), asio::use_awaitable);
  }
}

void BM_MediaThroughBareBeast(benchmark::State& state) {
  Loopback loop;
  const std::vector<std::uint8_t> packet(kFrameBytes, 0x5A);
  std::int64_t target = 0;
  for (auto _ : state) {
    // The received count is never reset, so the target accumulates over the rounds.
    target += kFramesPerRound;
    asio::co_spawn(loop.io, write_bare(loop.server, packet, kFramesPerRound), asio::detached);
    while (loop.received < target && !loop.io.stopped()) loop.io.run_one();
  }
  state.SetBytesProcessed(state.iterations() * kFramesPerRound * static_cast<std::int64_t>(kFrameBytes));
  boost::system::error_code ignored;
  loop.server->next_layer().close(ignored);
  loop.io.run_for(std::chrono::milliseconds(20));
}
BENCHMARK(BM_MediaThroughConsole)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MediaThroughBareBeast)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane::link::console
