/*
 * Drives the console endpoint over real loopback sockets and checks what a page and the log get to
 * see. The fixture starts an endpoint on a single-threaded context and runs a test's coroutine
 * through `run`, which stops the endpoint when that coroutine ends so that the context runs out of
 * work. The fixture's time stands still until a test advances the manual clock, so a wait of a
 * minute costs no real time. Its relay connection only sleeps, which keeps the reported server
 * state at connecting. Separate tests cover a Python client, the bare session loop with a tiny
 * outbox, stopping under several threads, and the URL cell.
 */
#include "link/console/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/write.hpp>
#include <thread>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "base/log.h"
#include "link/console/dispatch.h"
#include "link/console/origin.h"
#include "link/secure/testing/python_peer.h"

namespace corvane::link::console {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;

// Holds the application state in two public watches. A test sets a new value on one of them to
// switch the service off or change the relay settings while connections are open.
class FakeConsoleApp final : public ConsoleApp {
 public:
  // The settings watch starts out null, so a real value is put in before an endpoint can be
  // started on this object. The server name set here is the one the `appInfo` replies are expected
  // to carry.
  FakeConsoleApp() {
    relay::RelaySettings s;
    s.server = "relay.example:443";
    settings_.set(std::make_shared<const relay::RelaySettings>(s));
  }
  std::optional<ConsoleIdentity> console_identity() override {
    if (!*enabled_.get()) return std::nullopt;
    secure::StaticKeypair keys{};
    // A fixed filler is enough for the keys, since the relay connection that would use them is
    // never established.
    keys.fill(7);
    return ConsoleIdentity(keys);
  }
  Watch<bool>& console_enabled() override { return enabled_; }
  Watch<std::shared_ptr<const relay::RelaySettings>>& relay_settings() override { return settings_; }
  nlohmann::json app_info(const relay::RelaySettings& s) override {
    // The order written here doesn't reach the wire: nlohmann::json keeps object members sorted by
    // key, so `configPath`, listed last, comes first in the reply.
    return {{"hostname", "pc"}, {"version", "0.4.4"}, {"server", s.server},
            {"pinned", false},  {"lang", "en"},       {"configPath", nullptr}};
  }

  Watch<bool> enabled_{true};
  Watch<std::shared_ptr<const relay::RelaySettings>> settings_{nullptr};
};

using Ws = websocket::stream<tcp::socket>;

// Reads (and so answers pings) until the stream fails; keeps the failure.
awaitable<void> keep_reading(std::shared_ptr<Ws> ws, std::shared_ptr<std::optional<std::string>> failure) {
  beast::flat_buffer b;
  // One read is enough: control frames are answered inside `async_read`, which completes only with
  // a whole message or a failure. Once the greeting has been read, no further message is expected,
  // so any completion means the connection didn't stay quiet and alive.
  auto [ec, n] = co_await ws->async_read(b, asio::as_tuple(use_awaitable));
  *failure = ec.message();
}

class ConsoleServiceTest : public ::testing::Test {
 protected:
  ConsoleServiceTest() {
    // Both clocks must be the manual one. The first drives the console's own limits and pings, the
    // second is handed to the controller client, and a system clock in either would run on while
    // the test's time stands still.
    env_.clock = &clock_;
    env_.client.clock = &clock_;
    // The console's relay connection never comes up in these tests.
    env_.client.connect_relay = [this](std::shared_ptr<const relay::RelaySettings>,
                                       CertMismatchFlag) -> awaitable<Result<relay::ConnectedRelay>> {
      // The tests advance this clock by a minute at most, so the sleep outlasts each of them and
      // the failure below is never reported as a state change.
      co_await clock_.sleep_for(std::chrono::hours(1000));
      co_return fail("unreachable");
    };
    auto started = ConsoleEndpoint::start(io_.get_executor(), app_, env_);
    EXPECT_TRUE(started.has_value());
    endpoint_ = std::move(*started);
  }

  void run(awaitable<void> body) {
    std::exception_ptr failure;
    // The handler runs whether the body finished or threw. Stopping the endpoint here is what lets
    // `io_.run()` return, as the accept loop would otherwise keep the context busy. The exception
    // is carried out and rethrown after the run, so a failed await fails the test instead of being
    // lost.
    asio::co_spawn(io_, std::move(body), [&](std::exception_ptr e) {
      failure = e;
      endpoint_->stop();
    });
    io_.run();
    if (failure) std::rethrow_exception(failure);
  }

  tcp::endpoint where() const { return {asio::ip::address_v4::loopback(), endpoint_->port()}; }

  // Sends a raw upgrade request and reads the whole answer up to the close.
  awaitable<std::string> raw_upgrade(std::string target, std::optional<std::string> origin) {
    tcp::socket s(io_);
    co_await s.async_connect(where(), use_awaitable);
    // The request is written by hand so that the test controls every header and can compare the
    // exact bytes of the answer, which a WebSocket client would parse away.
    std::string request = "GET " + target +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    // Without a value the header is left out altogether, which is a different case from an Origin
    // that is present but wrong.
    if (origin) request += "Origin: " + *origin + "\r\n";
    request += "\r\n";
    co_await asio::async_write(s, asio::buffer(request), use_awaitable);
    std::string answer;
    // Read to the end of the connection, whatever ends it.
    co_await asio::async_read(s, asio::dynamic_buffer(answer), asio::as_tuple(use_awaitable));
    co_return answer;
  }

  awaitable<std::shared_ptr<Ws>> open(std::string origin = std::string(kSchemeOrigin)) {
    auto ws = std::make_shared<Ws>(io_);
    co_await ws->next_layer().async_connect(where(), use_awaitable);
    // Beast sends no Origin of its own, so the decorator adds it. It has to be set before the
    // handshake, because the request is built there.
    ws->set_option(websocket::stream_base::decorator(
        [origin](websocket::request_type& r) { r.set(http::field::origin, origin); }));
    co_await ws->async_handshake("127.0.0.1", "/" + std::string(endpoint_->token()), use_awaitable);
    co_return ws;
  }

  static awaitable<std::string> read_text(Ws& ws) {
    beast::flat_buffer buffer;
    // Reads one whole message and throws on failure, so it fits only where a message is due. Tests
    // that expect the connection to end call `async_read` with `as_tuple` instead.
    co_await ws.async_read(buffer, use_awaitable);
    co_return beast::buffers_to_string(buffer.data());
  }

  ManualClock clock_;  // outlives the coroutines still parked in the context
  asio::io_context io_;
  std::shared_ptr<FakeConsoleApp> app_ = std::make_shared<FakeConsoleApp>();
  ConsoleEnv env_;
  std::shared_ptr<ConsoleEndpoint> endpoint_;
};

TEST_F(ConsoleServiceTest, UrlHasTheAssignedPortAndALowerHexToken) {
  const std::string& url = endpoint_->url();
  EXPECT_EQ(url, fmt::format("ws://127.0.0.1:{}/{}", endpoint_->port(), endpoint_->token()));
  EXPECT_NE(endpoint_->port(), 0);
  EXPECT_THAT(std::string(endpoint_->token()), ::testing::MatchesRegex("[0-9a-f]{32}"));
  // Two tokens of 16 random bytes agree by chance once in 2^128 tries, so equal ones would mean
  // the source isn't random.
  EXPECT_NE(make_console_token(), make_console_token());
  endpoint_->stop();
}

TEST_F(ConsoleServiceTest, RefusedRequestsGetABare403) {
  log::Capture capture;
  const std::string token(endpoint_->token());
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string target;
    std::optional<std::string> origin;
  };
  // Each case spoils one half of a good request. The first four pair an admitted origin with a
  // wrong path; the other seven pair the right token with a missing origin or a near miss, such as
  // an added port, a trailing slash or upper case.
  const Case cases[] = {
      {"/" + std::string(32, '0'), std::string(kSchemeOrigin)},  // wrong token
      {"/" + token + "/", std::string(kSchemeOrigin)},
      {"/" + upper, std::string(kSchemeOrigin)},
      {"/", std::string(kSchemeOrigin)},
      {"/" + token, std::nullopt},
      {"/" + token, "corvane://localhost:8080"},
      {"/" + token, "corvane://localhost/"},
      {"/" + token, "http://corvane.localhost/"},
      {"/" + token, "https://corvane.localhost:443"},
      {"/" + token, "https://example.com"},
      {"/" + token, "CORVANE://localhost"},
  };
  // The lambda is a temporary, yet its captures stay valid throughout: it lives to the end of the
  // full expression, and `run` returns only after the coroutine has finished.
  run([&]() -> awaitable<void> {
    for (const Case& c : cases) {
      const std::string answer = co_await raw_upgrade(c.target, c.origin);
      // The whole answer is compared, so an added header or body would fail too. A wrong path and
      // a wrong origin must look the same to the caller.
      EXPECT_EQ(answer, "HTTP/1.1 403 Forbidden\r\n\r\n") << c.target << " " << c.origin.value_or("-");
    }
  }());
  EXPECT_EQ(capture.count("corvane_lib::console", log::Level::warn, "rejected a console connection"),
            std::size(cases));
  EXPECT_TRUE(capture.contains("corvane_lib::console", log::Level::warn, "origin=none"));
  // Seven of the refused requests carried the real token in their path, so a log line that quoted
  // the path would show up here.
  EXPECT_FALSE(capture.any_contains(token));
}

TEST_F(ConsoleServiceTest, EachPageOriginIsAdmittedAndGreetedWithTheServerState) {
  run([&]() -> awaitable<void> {
    for (std::string_view origin : kConsoleOrigins) {
      auto ws = co_await open(std::string(origin));
      // The greeting arrives although the page has sent nothing yet.
      EXPECT_EQ(co_await read_text(*ws), R"({"type":"server","state":{"state":"connecting"}})");
    }
    // A query string is not part of the path.
    auto ws = std::make_shared<Ws>(io_);
    co_await ws->next_layer().async_connect(where(), use_awaitable);
    ws->set_option(websocket::stream_base::decorator(
        [](websocket::request_type& r) { r.set(http::field::origin, kHttpsOrigin); }));
    co_await ws->async_handshake("127.0.0.1", "/" + std::string(endpoint_->token()) + "?x=1", use_awaitable);
    EXPECT_EQ(co_await read_text(*ws), R"({"type":"server","state":{"state":"connecting"}})");
  }());
}

TEST_F(ConsoleServiceTest, CallsAreAnsweredAndBadFramesOnlyWhenTheyHaveAnId) {
  run([&]() -> awaitable<void> {
    auto ws = co_await open();
    co_await read_text(*ws);
    // All ten frames are sent before any reply is read. The first three have no id and must stay
    // unanswered, which shows in the first reply read being the one for id 3.
    for (std::string_view text : {R"({"cmd":"ping"})", "not json", R"({"cmd":"nothing"})", R"({"id":3,"cmd":"ping"})",
                                  R"({"id":4,"cmd":"nothing"})", R"({"id":5,"cmd":"appInfo"})",
                                  R"({"id":6,"cmd":"chat","sid":99,"text":"x"})", R"({"id":7,"cmd":"disconnect","sid":99})",
                                  R"({"id":8,"cmd":"fileListed","req":1})",
                                  R"({"id":9,"cmd":"connect","code":"123456","ch":4294967295})"}) {
      co_await ws->async_write(asio::buffer(text), use_awaitable);
    }
    EXPECT_EQ(co_await read_text(*ws), R"({"type":"reply","id":3,"ok":null})");
    EXPECT_EQ(co_await read_text(*ws),
              R"({"type":"reply","id":4,"err":{"kind":"failed","detail":"data did not match any variant of untagged enum Call"}})");
    EXPECT_EQ(co_await read_text(*ws),
              R"({"type":"reply","id":5,"ok":{"configPath":null,"hostname":"pc","lang":"en","pinned":false,"server":"relay.example:443","version":"0.4.4"}})");
    EXPECT_EQ(co_await read_text(*ws), R"({"type":"reply","id":6,"err":{"kind":"noSession"}})");
    EXPECT_EQ(co_await read_text(*ws), R"({"type":"reply","id":7,"ok":null})");
    // Reading id 9 straight after id 7 also proves that `fileListed` with id 8 gets no reply,
    // since replies arrive in order. The channel number is 2^32 - 1, the largest a 32-bit field
    // can hold.
    EXPECT_EQ(co_await read_text(*ws),
              R"({"type":"reply","id":9,"err":{"kind":"failed","detail":"channel 4294967295 is reserved for remote reads"}})");
  }());
}

TEST_F(ConsoleServiceTest, ASilentPageIsDroppedAfter45SecondsAndALivePageStays) {
  log::Capture capture;
  run([&]() -> awaitable<void> {
    auto live = co_await open();
    auto silent = co_await open();
    co_await read_text(*live);
    co_await read_text(*silent);
    // The live page keeps reading, so its WebSocket answers every ping.
    auto live_failure = std::make_shared<std::optional<std::string>>();
    asio::co_spawn(io_, keep_reading(live, live_failure), asio::detached);
    // Twelve steps of 5 s make 60 s, past the 45 s limit for the silent page. The steps must be
    // small: in one jump of 60 s the live page would be overdue as well, before it had seen a ping
    // to answer. With steps, each answered ping moves its deadline on.
    for (int i = 0; i < 12; ++i) {
      // Let the pings and pongs of the last step go through first.
      for (int k = 0; k < 50; ++k) co_await asio::post(io_, use_awaitable);
      clock_.advance(std::chrono::seconds(5));
    }
    for (int k = 0; k < 200; ++k) co_await asio::post(io_, use_awaitable);
    // The silent page read nothing, so it never answered a ping.
    beast::flat_buffer b;
    // Reading only now, the silent page first works through the pings waiting in its socket and
    // then meets the end of the connection.
    auto [ec, n] = co_await silent->async_read(b, asio::as_tuple(use_awaitable));
    EXPECT_TRUE(ec) << beast::buffers_to_string(b.data());
    // The streamed message is evaluated only when the expectation fails, that is when the optional
    // holds a value, so the double dereference never touches an empty one.
    EXPECT_FALSE(live_failure->has_value()) << **live_failure;
    boost::system::error_code ignored;
    // Closing the socket completes the read still pending in `keep_reading`, which lets that
    // detached coroutine end.
    live->next_layer().close(ignored);
  }());
  EXPECT_EQ(capture.count("corvane_lib::console", log::Level::info,
                          "console disconnected: the console stopped responding"),
            1u);
}

TEST_F(ConsoleServiceTest, SwitchingTheServiceOffOrChangingTheRelayEndsConnections) {
  log::Capture capture;
  run([&]() -> awaitable<void> {
    auto a = co_await open();
    auto b = co_await open();
    co_await read_text(*a);
    co_await read_text(*b);
    relay::RelaySettings next;
    next.server = "other.example:443";
    app_->settings_.set(std::make_shared<const relay::RelaySettings>(next));
    // A single new settings value must end both connections, not just the first one to notice it.
    for (auto* ws : {a.get(), b.get()}) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws->async_read(buffer, asio::as_tuple(use_awaitable));
      EXPECT_TRUE(ec);
    }
    // The reconnected page sees the new server.
    auto c = co_await open();
    co_await read_text(*c);
    co_await c->async_write(asio::buffer(std::string_view(R"({"id":1,"cmd":"appInfo"})")), use_awaitable);
    EXPECT_THAT(co_await read_text(*c), ::testing::HasSubstr(R"("server":"other.example:443")"));

    app_->enabled_.set(false);
    beast::flat_buffer buffer;
    auto [ec, n] = co_await c->async_read(buffer, asio::as_tuple(use_awaitable));
    EXPECT_TRUE(ec);
    // While the service is off, a connection is closed right after its handshake.
    auto d = co_await open();
    auto [dec, dn] = co_await d->async_read(buffer, asio::as_tuple(use_awaitable));
    EXPECT_TRUE(dec);
  }());
  EXPECT_EQ(capture.count("corvane_lib::console", log::Level::info,
                          "the relay server settings changed, reconnecting the console"),
            2u);
  // The three are `a`, `b` and `c`. The fourth connection completes its handshake while the
  // service is off and is closed before a session begins, so it doesn't count.
  EXPECT_EQ(capture.count("corvane_lib::console", log::Level::info, "console connected"), 3u);
  // Neither a settings change nor switching off may be logged as an ordinary disconnect.
  EXPECT_EQ(capture.count("corvane_lib::console", log::Level::info, "console disconnected"), 0u);
}

TEST_F(ConsoleServiceTest, AClientThatSendsNothingIsClosedAfterTheHandshakeLimit) {
  log::Capture capture;
  run([&]() -> awaitable<void> {
    tcp::socket s(io_);
    co_await s.async_connect(where(), use_awaitable);
    // Gives the server time to accept and start its handshake timer. If the clock moved first, the
    // limit would be counted from the later time and never run out.
    for (int k = 0; k < 50; ++k) co_await asio::post(io_, use_awaitable);
    clock_.advance(kConsoleHandshakeLimit);
    std::array<char, 16> sink;
    auto [ec, n] = co_await s.async_read_some(asio::buffer(sink), asio::as_tuple(use_awaitable));
    // End of file with no bytes before it: the client is dropped without any HTTP answer.
    EXPECT_EQ(ec, asio::error::eof);
  }());
  // Every captured line is checked rather than one known text, because such a client must leave no
  // trace at all under the console's target.
  for (const auto& line : capture.lines()) EXPECT_NE(line.target, "corvane_lib::console") << line.text;
}

// Python's websockets and json as the page: admission, the first message,
// replies and the sorted keys of "ok", all read by an independent stack.
TEST(ConsoleServiceWithPython, AdmissionRepliesAndKeyOrder) {
  asio::io_context io;
  auto app = std::make_shared<FakeConsoleApp>();
  ConsoleEnv env;
  auto relay_never = [](std::shared_ptr<const relay::RelaySettings>,
                        CertMismatchFlag) -> awaitable<Result<relay::ConnectedRelay>> {
    co_await Clock::system().sleep_for(std::chrono::hours(1000));
    co_return fail("unreachable");
  };
  env.client.connect_relay = relay_never;
  auto endpoint = ConsoleEndpoint::start(io.get_executor(), app, env);
  ASSERT_TRUE(endpoint.has_value());
  auto guard = asio::make_work_guard(io);
  // `read_line` blocks the test thread until the peer prints, so the context needs a thread of its
  // own. The work guard keeps `run` from returning before the endpoint is stopped.
  std::thread runner([&io] { io.run(); });
  {
    link::secure::testing::PythonPeer peer("console_peer.py", {(*endpoint)->url(), std::string(kHttpOrigin)},
                                           "link/console/testing");
    EXPECT_EQ(peer.read_line(), "refused 403");
    EXPECT_EQ(peer.read_line(), R"({"type":"server","state":{"state":"connecting"}})");
    EXPECT_EQ(peer.read_line(), R"({"type":"reply","id":1,"ok":null})");
    EXPECT_EQ(peer.read_line(), "2 ['configPath', 'hostname', 'lang', 'pinned', 'server', 'version']");
    EXPECT_EQ(peer.read_line(), "{'kind': 'noSession'}");
    EXPECT_EQ(peer.read_line(),
              R"({"type":"reply","id":5,"err":{"kind":"failed","detail":"data did not match any variant of untagged enum Call"}})");
  }
  // The stop is posted, so it runs on the context's own thread. Only then is the guard dropped;
  // `join` returns once the remaining coroutines have finished.
  asio::post(io, [&] { (*endpoint)->stop(); });
  guard.reset();
  runner.join();
}

// A page that stops reading: the first message that doesn't fit the outbox
// ends the connection with its own error, and later offers fail at once.
TEST(ConsoleSessionLoop, AnOverflowingOutboxEndsTheConnection) {
  ManualClock clock;  // outlives the coroutines parked in the context
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  tcp::socket a(io);
  a.connect(acceptor.local_endpoint());
  ConsoleWebSocket server(acceptor.accept());
  Ws page(std::move(a));
  bool accepted = false;
  bool shook = false;
  // One thread plays both ends of the handshake, so both sides are started asynchronously and
  // stepped in turn. A blocking call on either side would wait forever for the other.
  server.async_accept([&](boost::system::error_code) { accepted = true; });
  page.async_handshake("127.0.0.1", "/", [&](boost::system::error_code) { shook = true; });
  while (!accepted || !shook) io.run_one();

  ConsoleEnv env;
  env.clock = &clock;
  env.client.clock = &clock;
  env.client.connect_relay = [&clock](std::shared_ptr<const relay::RelaySettings>,
                                      CertMismatchFlag) -> awaitable<Result<relay::ConnectedRelay>> {
    co_await clock.sleep_for(std::chrono::hours(1000));
    co_return fail("unreachable");
  };
  auto client = std::make_shared<controller::ControllerClient>(
      io.get_executor(), std::make_shared<const relay::RelaySettings>(), secure::StaticKeypair{},
      [](std::uint32_t) {}, env.client);
  auto handle = std::make_shared<controller::ControllerClientHandle>(client, [](const controller::ServerState&) {});
  // Room for four messages, so that a fifth overflows it.
  auto [outbox, queue] = ConsoleOutbox::create(io.get_executor(), 4);
  std::optional<Result<void>> ended;
  {
    ConsoleContext context(io.get_executor(), nlohmann::json(), handle, outbox, env);
    io.restart();  // the handshake's steps ran it out of work
    asio::co_spawn(io, serve_console_socket(server, context, queue),
                   [&](std::exception_ptr, Result<void> r) { ended = std::move(r); });
    // Offered faster than anything is written: the fifth doesn't fit.
    const std::vector<std::uint8_t> packet(100, 1);
    // Nothing runs the context between the spawn above and these offers, so the writer can't take
    // anything out of the queue and the fifth offer is certain to find it full.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(forward_media_to_console(outbox, 1, packet), OutboxSend::Queued);
    EXPECT_EQ(forward_media_to_console(outbox, 1, packet), OutboxSend::Refused);
    while (!ended && io.run_one() > 0) {
    }
  }
  ASSERT_TRUE(ended.has_value());
  ASSERT_FALSE(ended->has_value());
  // Four messages were still waiting to be written, yet the overflow decides the outcome and its
  // own text comes back.
  EXPECT_EQ(ended->error().message(), kNotReceiving);
  handle.reset();
  client.reset();
  io.restart();
  // Gives whatever the released client left on the context a chance to finish. The time limit ends
  // the test even if a coroutine stays parked on the manual clock.
  io.run_for(std::chrono::milliseconds(10));
}

// The program runs the console on a context with several threads and stops
// it from yet another: the accept loop's cancellation and the closing of its
// socket must not meet inside the reactor (they did, as a null descriptor in
// the reactor's cancellation, when the program quit).
TEST(ConsoleEndpointThreads, StoppingWhileOtherThreadsRunTheContextIsSafe) {
  auto app = std::make_shared<FakeConsoleApp>();
  // The outcome depends on how the threads interleave, so one round proves little; many short
  // rounds make a bad overlap likely to show.
  for (int round = 0; round < 300; ++round) {
    asio::io_context io(2);
    auto work = asio::make_work_guard(io);
    std::thread a([&] { io.run(); });
    std::thread b([&] { io.run(); });
    auto started = ConsoleEndpoint::start(io.get_executor(), app);
    ASSERT_TRUE(started.has_value());
    // The accept is pending once a connection to the port is refused by
    // nothing: connecting proves the listener is up, and the loop accepts it.
    tcp::socket probe(io);
    boost::system::error_code ec;
    probe.connect({asio::ip::address_v4::loopback(), (*started)->port()}, ec);
    EXPECT_FALSE(ec) << ec.message();
    (*started)->stop();
    // Drops the test's reference while both threads are still running the context, so the
    // endpoint's release is put to the same trial as its stop.
    started->reset();
    probe.close(ec);
    // Until the guard goes, both threads stay in `run`. They must be joined before `io`, which
    // they use by reference, is destroyed at the end of the round.
    work.reset();
    a.join();
    b.join();
  }
}

TEST(ConsoleUrlCell, OneEndpointForEveryCall) {
  asio::io_context io;
  ConsoleUrlCell cell;
  auto app = std::make_shared<FakeConsoleApp>();
  auto first = cell.console_url(io.get_executor(), app);
  ASSERT_TRUE(first.has_value());
  // The URL contains the port and the random token, so an equal URL means that no second endpoint
  // was made.
  EXPECT_EQ(cell.console_url(io.get_executor(), app), first);
  cell.endpoint()->stop();
  // This is the first time the context runs. It returns only when no work is left, so the test
  // also shows that a stopped accept loop really ends.
  io.run();
}

}  // namespace
}  // namespace corvane::link::console
