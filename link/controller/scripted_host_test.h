// Test support (test code only): the test relay with a scripted host built
// from the host's own registration, handshake and lane code, and a
// controller client of the console's kind connecting to it; with a session
// open, the host's side of it (its keys and lanes) for the test to play.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "link/controller/connect.h"
#include "link/controller/session.h"
#include "link/relay/connect.h"
#include "link/secure/fake_host_gate.h"
#include "link/secure/host_handshake.h"
#include "link/wire.h"
#include "link/ws/test_support.h"
#include "proto/host_lanes.h"
#include "proto/relay.h"
#include "tools/relay/server.h"

namespace corvane::link::controller::testing {

namespace asio = boost::asio;
namespace cm = proto::client_msg;
namespace sm = proto::server_msg;

// The test relay with a scripted host registered under kCode, its lanes
// accepted; each session the host serves is played by the test through its
// handshake outcome.
class ScriptedHostThroughRelay : public ws::testing::LinkTest {
 protected:
  static constexpr std::uint32_t kCode = 135790;

  void SetUp() override;
  void start_relay(tools::relay::TestRelayConfig config);
  void TearDown() override;

  std::shared_ptr<const relay::RelaySettings> relay_settings(std::string name);

  // The scripted host: registered under kCode, its lanes accepted.
  void start_host();
  asio::awaitable<std::optional<proto::ServerMsg>> next_server_msg();
  // Takes the next Incoming and answers it with the host's handshake.
  asio::awaitable<Result<secure::HostHandshakeOutcome>> serve_one(std::shared_ptr<secure::FakeHostGate> gate);

  // The host's side of one session: a message sent, the next one read.
  void host_sends(secure::HostHandshakeOutcome& host, const proto::HostMsg& m);
  std::optional<proto::ControllerMsg> host_reads(secure::HostHandshakeOutcome& host);

  std::unique_ptr<tools::relay::TestRelay> test_relay;
  relay::RelayConnPtr host_conn;
  std::unique_ptr<relay::RelaySendStream> host_send;
  std::unique_ptr<relay::RelayRecvStream> host_recv;
  std::shared_ptr<LaneRegistry> host_registry;
  std::unique_ptr<AcceptorHandle> host_acceptor;
  std::vector<std::unique_ptr<LaneSet>> host_lanes;
};

// The scripted host and a controller client of the console's kind.
class ConnectThroughRelay : public ScriptedHostThroughRelay {
 protected:
  void TearDown() override;

  void start_controller();

  secure::StaticKeypair controller_key = secure::generate_static_keypair();
  // The sending ends of the latest session's inboxes, as its lanes feed them
  // (a test delivers what a direct connection would).
  std::optional<LaneSenders> session_senders;
  std::shared_ptr<ControllerClient> client;
  std::unique_ptr<ControllerClientHandle> handle;
  std::vector<ServerState> states;
};

class SessionThroughRelay : public ConnectThroughRelay {
 protected:
  void SetUp() override;
  // One session, with the host's end of it.
  void open_session();
  void host_sends(const proto::HostMsg& m) { ScriptedHostThroughRelay::host_sends(*host, m); }
  std::optional<proto::ControllerMsg> host_reads() { return ScriptedHostThroughRelay::host_reads(*host); }
  std::vector<event::Closed> closed_events() const { return events_of<event::Closed>(events); }

  std::optional<secure::HostHandshakeOutcome> host;
  std::uint32_t sid = 0;
  std::vector<SessionEvent> events;
  std::vector<Bytes> media;
  bool console_open = true;
  // When set, the session's way to the console instead of the recording one.
  std::optional<ConsoleSink> sink;
};

}  // namespace corvane::link::controller::testing
