// A controller at the test relay for the host's tests (test code only),
// built from the program's own relay client, handshake and lane code.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "link/lanes.h"
#include "link/relay/connect.h"
#include "link/secure/controller_handshake.h"
#include "link/secure/keys.h"
#include "link/trust.h"
#include "link/wire.h"
#include "proto/handshake.h"
#include "proto/relay.h"

namespace corvane::host::testing {

// What a test controller holds once the relay granted its session.
struct TestControllerConn {
  link::relay::ConnectedRelay relay;
  std::shared_ptr<link::LaneRegistry> registry;
  std::unique_ptr<link::AcceptorHandle> acceptor;
  std::unique_ptr<link::LaneSet> lanes;
};

struct TestControllerDial {
  boost::asio::any_io_executor executor;
  std::shared_ptr<const link::relay::RelaySettings> settings;
  link::relay::ConnectEnv env;
  Clock* clock = nullptr;
  link::secure::StaticKeypair key;
  std::optional<link::secure::Bytes32> host_key;
  std::uint32_t host_code = 0;
  proto::ControllerIntro intro;
};

// A controller's whole connect: relay, connect request, grant, handshake.
// `conn` receives the connection at the grant and must outlive the call.
inline boost::asio::awaitable<Result<link::secure::ControllerHandshakeOutcome>> connect_test_controller(
    const TestControllerDial& dial, TestControllerConn& conn) {
  namespace cm = proto::client_msg;
  namespace sm = proto::server_msg;
  auto c = co_await link::relay::connect_relay_server(link::relay::Role::Controller, dial.settings,
                                                      link::make_cert_mismatch_flag(), std::nullopt, dial.env);
  if (!c) co_return std::unexpected(c.error());
  auto started = link::secure::start_controller_handshake(dial.key, dial.host_key, std::nullopt, dial.host_code,
                                                          proto::encode_controller_intro(dial.intro));
  if (!started) co_return std::unexpected(started.error());
  link::Bytes frame;
  proto::encode_client_msg_frame(frame, cm::Connect{1, dial.host_code, std::nullopt, started->init});
  if (!co_await c->control_send->write_all(frame)) co_return fail("can't send the connect request");
  std::optional<sm::ConnectResult> result;
  while (!result) {
    auto body = co_await link::read_frame(*c->control_recv, proto::kRelayControlFrameLimit);
    if (!body || !*body) co_return fail("the relay ended the control stream");
    auto m = proto::decode_server_msg(**body);
    if (!m) co_return fail(m.error().to_error());
    if (m->message) {
      if (auto* r = std::get_if<sm::ConnectResult>(&*m->message)) result = *r;
    }
  }
  if (!result->grant) co_return fail("refused");
  conn.relay = std::move(*c);
  std::tie(conn.registry, conn.acceptor) = link::spawn_lane_acceptor(dial.executor, conn.relay.conn, *dial.clock);
  conn.lanes = std::make_unique<link::LaneSet>(dial.executor, conn.registry, result->grant->session_id);
  co_return co_await link::secure::finish_controller_handshake(
      std::move(started->pending), link::secure::ControllerLanes{*conn.relay.conn, *conn.lanes, *dial.clock});
}

}  // namespace corvane::host::testing
