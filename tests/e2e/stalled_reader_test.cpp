// A controller that stops reading costs only its own sessions: through the
// test relay's process over QUIC, a host pushes bulk lanes at five sessions
// of a controller that never reads them until those lanes can take no more,
// while a second controller's session of the same host keeps receiving what
// the host sends it. All of the host's sessions share its one connection to
// the relay, and four such lanes once held that connection's whole window.
#include <gtest/gtest.h>

#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/task_set.h"
#include "link/lanes.h"
#include "link/relay/connect.h"
#include "link/relay/quic_transport.h"
#include "link/wire.h"
#include "proto/relay.h"
#include "tools/relay/control_reader.h"
#include "tools/relay/relay_process.h"

namespace corvane::stalled_reader_test {
namespace {

namespace asio = boost::asio;
namespace cm = proto::client_msg;
namespace sm = proto::server_msg;
using asio::awaitable;
using link::Bytes;
using tools::relay::next_server_msg;
using link::relay::ConnectedRelay;
using link::relay::Role;
using namespace std::chrono_literals;

// The sessions of the controller that stops reading. From five on, their
// unsent bytes used to fill the host's send window for the whole connection;
// from about seven, their unread bytes at the relay the relay's window for
// the host's connection. Either ended the other controller's session.
constexpr int kStalledSessions = 8;
// A file-manager download's chunk.
constexpr std::size_t kChunk = 256 * 1024;
// The honest session's answers, each read whole before the next is sent.
constexpr std::size_t kAnswer = 4096;
// Answers in a row during which no stalled lane moved: they are all stuck.
constexpr int kQuietAnswers = 20;

struct Scenario {
  explicit Scenario(const tools::relay::ReadyLine& ready) {
    link::PinnedSha256 pin;
    auto fp = decode_hex(ready.fingerprint);
    if (fp && fp->size() == pin.fingerprint.size()) std::copy(fp->begin(), fp->end(), pin.fingerprint.begin());
    server = ready.address + ":" + std::to_string(*ready.quic_port);
    trust = pin;
    env.clock = &Clock::system();
    env.quic = link::relay::quic_relay_connector(Clock::system());
  }

  awaitable<Result<ConnectedRelay>> connect(Role role, std::optional<proto::ClientMsg> first, std::string_view name) {
    auto settings = std::make_shared<const link::relay::RelaySettings>(
        link::relay::RelaySettings{server, std::string(name), "Test OS", std::nullopt, trust});
    auto mismatch = link::make_cert_mismatch_flag();
    auto c = co_await link::relay::connect_relay_server(role, settings, mismatch, std::move(first), env);
    if (!c) co_return std::unexpected(c.error());
    if (c->via_wss) co_return fail("the relay was reached over the WebSocket, not QUIC");
    co_return std::move(*c);
  }

  // A session of `controller` with the host: its id.
  awaitable<Result<std::uint64_t>> open_session(ConnectedRelay& host, ConnectedRelay& controller, std::uint32_t code,
                                                std::uint32_t req_id) {
    Bytes request;
    proto::encode_client_msg_frame(request, cm::Connect{req_id, code, std::nullopt, Bytes{1}});
    if (!co_await controller.control_send->write_all(request)) co_return fail("can't ask for a session");
    auto incoming = co_await next_server_msg(*host.control_recv);
    if (!incoming) co_return std::unexpected(incoming.error());
    auto result = co_await next_server_msg(*controller.control_recv);
    if (!result) co_return std::unexpected(result.error());
    const auto* granted = std::get_if<sm::ConnectResult>(&*result);
    if (granted == nullptr || !granted->grant) co_return fail("no session granted");
    co_return granted->grant->session_id;
  }

  // The host's bulk lane of `session`.
  awaitable<Result<link::SendStreamPtr>> open_bulk_lane(ConnectedRelay& host, std::uint64_t session) {
    auto lane = co_await host.conn->open_uni();
    if (!lane) co_return fail(lane.error());
    (void)(*lane)->set_priority(link::lane_priority(link::LaneKind::bulk()));
    const auto header = link::encode_lane_header(session, *link::lane_code(link::LaneKind::bulk()));
    if (!co_await (*lane)->write_all(header)) co_return fail("can't open a lane");
    co_return std::move(*lane);
  }

  std::string server;
  link::ServerTrust trust;
  link::relay::ConnectEnv env;
};

// Writes chunks on `lane` for as long as it takes them, counting the bytes.
awaitable<void> push_chunks(link::SendStreamPtr lane, std::uint64_t& written) {
  for (;;) {
    // Named first, here and below: GCC 12 destroys a temporary in a
    // co_await expression twice.
    Bytes chunk(kChunk, 0x5a);
    if (!co_await lane->write_chunk(std::move(chunk))) co_return;
    written += kChunk;
  }
}

TEST(StalledReader, AControllerThatStopsReadingCostsOnlyItsOwnSessions) {
  auto relay = tools::relay::RelayProcess::start({});
  ASSERT_TRUE(relay) << relay.error().chain();
  ASSERT_TRUE((*relay)->ready().quic_port);
  Scenario scenario((*relay)->ready());
  std::array<std::uint64_t, kStalledSessions> stalled_written{};
  int quiet_answers = 0;
  int answers = 0;
  // What the scenario was waiting for when it stopped, for the failure's message.
  std::string_view stage = "the host's registration";
  // Last, so that its tasks go before what they refer to.
  asio::io_context io;

  auto test = [&]() -> awaitable<Result<void>> {
    const std::optional<proto::ClientMsg> registration = cm::Register{std::nullopt, true, false};
    auto host = co_await scenario.connect(Role::Host, registration, "PC");
    if (!host) co_return std::unexpected(host.error());
    auto registered = co_await next_server_msg(*host->control_recv);
    if (!registered) co_return std::unexpected(registered.error());
    const std::uint32_t code = std::get<sm::Registered>(*registered).code;
    // The controller that stops reading: it never takes a lane, so every
    // byte for it waits in its flow control, then at the relay.
    auto stalled = co_await scenario.connect(Role::Controller, std::nullopt, "stalled");
    if (!stalled) co_return std::unexpected(stalled.error());
    auto honest = co_await scenario.connect(Role::Controller, std::nullopt, "honest");
    if (!honest) co_return std::unexpected(honest.error());

    // Every session is open before the stalled lanes start: once they fill
    // the stalled controller's own window, its control stream can't take
    // another session's grant either (that one is its own to lose).
    stage = "the stalled controller's sessions";
    std::vector<link::SendStreamPtr> stalled_lanes;
    for (int i = 0; i < kStalledSessions; ++i) {
      auto session = co_await scenario.open_session(*host, *stalled, code, static_cast<std::uint32_t>(i + 1));
      if (!session) co_return std::unexpected(session.error());
      auto lane = co_await scenario.open_bulk_lane(*host, *session);
      if (!lane) co_return std::unexpected(lane.error());
      stalled_lanes.push_back(std::move(*lane));
    }
    stage = "the honest controller's session";
    auto session = co_await scenario.open_session(*host, *honest, code, 99);
    if (!session) co_return std::unexpected(session.error());
    auto to_honest = co_await scenario.open_bulk_lane(*host, *session);
    if (!to_honest) co_return std::unexpected(to_honest.error());
    auto from_host = co_await honest->conn->accept_uni();
    if (!from_host) co_return fail("the honest controller got no lane: {}", from_host.error().text());
    std::array<std::uint8_t, link::kLaneHeaderSize> header{};
    if (!co_await (*from_host)->read_exact(header)) co_return fail("no lane header");

    TaskSet pushers(co_await asio::this_coro::executor, "stalled lanes");
    for (std::size_t i = 0; i < stalled_lanes.size(); ++i) {
      pushers.spawn("stalled lane", push_chunks(std::move(stalled_lanes[i]), stalled_written[i]));
    }
    stage = "an answer to the honest session";

    // The honest session is answered while the stalled lanes fill, until
    // none of them has moved for a while, and after that.
    std::uint64_t last_total = 0;
    Bytes answer(kAnswer);
    while (quiet_answers < 2 * kQuietAnswers) {
      Bytes sent(kAnswer, 0x33);
      if (!co_await (*to_honest)->write_chunk(std::move(sent))) co_return fail("can't answer the honest session");
      if (!co_await (*from_host)->read_exact(answer)) co_return fail("the honest session's answer didn't arrive");
      ++answers;
      std::uint64_t total = 0;
      for (auto w : stalled_written) total += w;
      quiet_answers = total == last_total ? quiet_answers + 1 : 0;
      last_total = total;
    }
    pushers.stop();
    co_await pushers.join();
    host->conn->close(0, "done");
    stalled->conn->close(0, "done");
    honest->conn->close(0, "done");
    co_return Result<void>{};
  };
  std::optional<Result<void>> result;
  asio::co_spawn(io, test(), [&](std::exception_ptr e, Result<void> r) {
    result = e ? Result<void>(fail("the scenario threw")) : std::move(r);
  });
  // Bounded: before the fix the honest session's answers stopped for good.
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  while (!result && std::chrono::steady_clock::now() < give_up) io.run_one_for(20ms);
  std::uint64_t total = 0;
  for (auto w : stalled_written) total += w;
  ASSERT_TRUE(result) << "the honest session got " << answers << " answers, then none while the stalled lanes took "
                      << total << " bytes; waiting for " << stage;
  ASSERT_TRUE(*result) << result->error().chain();
  // Each stalled lane took at least the relay's window for it (16 MiB a
  // stream) before it stopped: the back-pressure is its own.
  for (auto w : stalled_written) EXPECT_GE(w, 16u << 20) << "of " << total << " bytes in all";
  EXPECT_EQ((*relay)->stop(), 0);
}

}  // namespace
}  // namespace corvane::stalled_reader_test
