// The console's road through the test relay: a page (Beast) drives the
// console service, whose controller client connects through the relay to a
// scripted host built from the host's own handshake and lanes. Connect by
// pairing code and then by the known key, the reply's values against the
// host's, commands reaching the host in order, the host's messages reaching
// the page as events of the session's channel, disconnect releasing
// everything, and each refused connect giving its Problem.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "base/encoding.h"
#include "link/console/origin.h"
#include "link/console/service.h"
#include "link/relay/connect.h"
#include "link/secure/fake_host_gate.h"
#include "link/secure/host_handshake.h"
#include "link/wire.h"
#include "link/ws/test_support.h"
#include "proto/host_lanes.h"
#include "proto/relay.h"
#include "tools/relay/server.h"

namespace corvane::link::console {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace cm = proto::client_msg;
namespace sm = proto::server_msg;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using Ws = websocket::stream<tcp::socket>;

constexpr std::uint32_t kCode = 135790;

class RelayApp final : public ConsoleApp {
 public:
  explicit RelayApp(std::shared_ptr<const relay::RelaySettings> s) : settings_(std::move(s)) {}
  std::optional<ConsoleIdentity> console_identity() override { return ConsoleIdentity(keys_); }
  Watch<bool>& console_enabled() override { return enabled_; }
  Watch<std::shared_ptr<const relay::RelaySettings>>& relay_settings() override { return settings_; }
  nlohmann::json app_info(const relay::RelaySettings& s) override { return {{"server", s.server}}; }

 private:
  secure::StaticKeypair keys_ = secure::generate_static_keypair();
  Watch<bool> enabled_{true};
  Watch<std::shared_ptr<const relay::RelaySettings>> settings_;
};

class ConsoleRoad : public ws::testing::LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    tools::relay::TestRelayConfig config;
    config.udp = false;
    auto r = tools::relay::TestRelay::start(io.get_executor(), config, clock);
    ASSERT_TRUE(r) << r.error().chain();
    test_relay = std::move(*r);
    start_host();
    ConsoleEnv env;
    env.clock = &clock;
    env.client.clock = &clock;
    auto e = ConsoleEndpoint::start(io.get_executor(), std::make_shared<RelayApp>(relay_settings("CtlPC")), env);
    ASSERT_TRUE(e) << e.error().chain();
    endpoint = std::move(*e);
    page = run(open_page());
    EXPECT_EQ(read_page(), R"({"type":"server","state":{"state":"connecting"}})");
    EXPECT_EQ(read_page(), R"({"type":"server","state":{"state":"connected"}})");
  }
  void TearDown() override {
    if (page) {
      boost::system::error_code ignored;
      page->next_layer().close(ignored);
    }
    if (endpoint) endpoint->stop();
    host_acceptor.reset();
    if (host_conn) host_conn->close(0, "done");
    if (test_relay) test_relay->stop();
    settle();
    LinkTest::TearDown();
  }

  std::shared_ptr<const relay::RelaySettings> relay_settings(std::string name) {
    return std::make_shared<const relay::RelaySettings>(
        relay::RelaySettings{fmt::format("wss://127.0.0.1:{}", test_relay->wss_endpoint().port()),
                             std::move(name), "TestOS", std::nullopt, PinnedSha256{test_relay->fingerprint()}});
  }

  // The scripted host: registered under kCode, its lanes accepted.
  void start_host() {
    relay::ConnectEnv env;
    env.clock = &clock;
    const proto::ClientMsg reg{cm::Register{proto::SavedCode{kCode, proto::RelaySecret{}}, true, false}};
    auto connected = run(relay::connect_relay_server(relay::Role::Host, relay_settings("HostPC"),
                                                     make_cert_mismatch_flag(), reg, env));
    ASSERT_TRUE(connected) << connected.error().chain();
    host_conn = connected->conn;
    host_send = std::move(connected->control_send);
    host_recv = std::move(connected->control_recv);
    std::tie(host_registry, host_acceptor) = spawn_lane_acceptor(io.get_executor(), host_conn, clock);
    auto registered = run(next_server_msg());
    ASSERT_TRUE(registered);
  }
  awaitable<std::optional<proto::ServerMsg>> next_server_msg() {
    for (;;) {
      auto frame = co_await read_frame(*host_recv, proto::kRelayControlFrameLimit);
      if (!frame || !*frame) co_return std::nullopt;
      auto m = proto::decode_server_msg(**frame);
      if (!m) co_return std::nullopt;
      if (!m->is_newer()) co_return std::move(*m->message);
    }
  }
  awaitable<Result<secure::HostHandshakeOutcome>> serve_one() {
    auto m = co_await next_server_msg();
    if (!m) co_return fail("no message from the relay");
    auto* in = std::get_if<sm::Incoming>(&*m);
    if (!in) co_return fail("not an Incoming");
    host_lanes.push_back(std::make_unique<LaneSet>(io.get_executor(), host_registry, in->session_id));
    // Named: GCC 12 destroys a temporary in a co_await expression twice.
    secure::HostHandshakeRequest request{in->init, *host_conn, *host_lanes.back(), *gate, kCode, clock};
    auto outcome = co_await secure::host_handshake(std::move(request));
    co_return outcome;
  }
  void host_sends(secure::HostHandshakeOutcome& host, const proto::HostMsg& m) {
    auto queued = proto::encode_host_msg_frame(m);
    Bytes frame(*queued.frame);
    ASSERT_TRUE(secure::seal_frame(host.keys.control.seal, frame));
    ASSERT_TRUE(run(host.control_out->write_all(frame)));
  }
  std::optional<proto::ControllerMsg> host_reads(secure::HostHandshakeOutcome& host) {
    return run([](secure::HostHandshakeOutcome& h) -> awaitable<std::optional<proto::ControllerMsg>> {
      auto frame = co_await read_frame(*h.control_in, 65536);
      if (!frame || !*frame) co_return std::nullopt;
      auto plain = h.keys.control.open.open_in_place(**frame);
      if (!plain) co_return std::nullopt;
      auto m = proto::decode_controller_msg(*plain);
      if (!m || m->is_newer()) co_return std::nullopt;
      co_return std::move(*m->message);
    }(host));
  }

  awaitable<std::shared_ptr<Ws>> open_page() {
    auto ws = std::make_shared<Ws>(io);
    co_await ws->next_layer().async_connect({asio::ip::address_v4::loopback(), endpoint->port()}, use_awaitable);
    ws->set_option(websocket::stream_base::decorator(
        [](websocket::request_type& r) { r.set(http::field::origin, kSchemeOrigin); }));
    co_await ws->async_handshake("127.0.0.1", "/" + std::string(endpoint->token()), use_awaitable);
    co_return ws;
  }
  static awaitable<std::string> read_text(std::shared_ptr<Ws> ws) {
    beast::flat_buffer buffer;
    co_await ws->async_read(buffer, use_awaitable);
    co_return beast::buffers_to_string(buffer.data());
  }
  std::string read_page() { return run(read_text(page)); }
  void page_sends(std::string text) {
    run([](std::shared_ptr<Ws> ws, std::string t) -> awaitable<void> {
      co_await ws->async_write(asio::buffer(t), use_awaitable);
    }(page, std::move(text)));
  }

  // One connect call answered while the host serves it.
  std::pair<std::string, Result<secure::HostHandshakeOutcome>> connect(std::string call) {
    auto hosted = start(serve_one());
    page_sends(std::move(call));
    auto host_side = wait(hosted);
    return {read_page(), std::move(host_side)};
  }

  std::unique_ptr<tools::relay::TestRelay> test_relay;
  relay::RelayConnPtr host_conn;
  std::unique_ptr<relay::RelaySendStream> host_send;
  std::unique_ptr<relay::RelayRecvStream> host_recv;
  std::shared_ptr<LaneRegistry> host_registry;
  std::unique_ptr<AcceptorHandle> host_acceptor;
  std::vector<std::unique_ptr<LaneSet>> host_lanes;
  std::shared_ptr<secure::FakeHostGate> gate = [] {
    auto g = std::make_shared<secure::FakeHostGate>();
    g->state->pairing_code = "246810";
    return g;
  }();
  std::shared_ptr<ConsoleEndpoint> endpoint;
  std::shared_ptr<Ws> page;
};

TEST_F(ConsoleRoad, PairingThenKnownKeyCommandsEventsAndDisconnect) {
  const std::string host_key = encode_hex(secure::public_key_of(gate->state->identity));
  auto [text, host] = connect(R"({"id":1,"cmd":"connect","code":"135 790","ch":7,"pairing":"246810"})");
  ASSERT_TRUE(host) << host.error().chain();
  const auto reply = nlohmann::json::parse(text);
  ASSERT_TRUE(reply.contains("ok")) << text;
  const auto& ok = reply["ok"];
  EXPECT_EQ(ok["sid"], 1);
  EXPECT_EQ(ok["code"], "135 790");
  EXPECT_EQ(ok["hostName"], "HostPC");
  EXPECT_EQ(ok["hostOs"], "TestOS");
  EXPECT_EQ(ok["hostKey"], host_key);
  EXPECT_EQ(ok["safety"], host->keys.safety);
  ASSERT_EQ(ok["resume"].size(), 16u);
  EXPECT_THAT(text, ::testing::MatchesRegex(
                        R"(\{"type":"reply","id":1,"ok":\{"code":.*,"hostKey":.*,"hostName":.*,"hostOs":.*,"resume":\[.*\],"safety":.*,"sid":1\}\})"));

  // Commands reach the host in order.
  page_sends(R"({"cmd":"input","sid":1,"events":[{"type":"key","code":"KeyA","down":true},{"type":"text","text":"hi"}]})");
  page_sends(R"({"id":2,"cmd":"chat","sid":1,"text":" hello host "})");
  EXPECT_EQ(read_page(), R"({"type":"reply","id":2,"ok":null})");
  auto input = host_reads(*host);
  ASSERT_TRUE(input);
  EXPECT_EQ(std::get<proto::controller_msg::Input>(*input).events,
            (std::vector<proto::InputEvent>{proto::input_event::Key{"KeyA", true}, proto::input_event::Text{"hi"}}));
  EXPECT_EQ(host_reads(*host), proto::ControllerMsg(proto::controller_msg::Chat{"hello host"}));

  // The host's messages reach the page as events of channel 7.
  proto::HostHello hello;
  hello.hostname = "HostPC";
  hello.os = "TestOS";
  hello.version = "0.4.4";
  hello.displays = {proto::DisplayInfo{0, "Main", 0, 0, 1920, 1080, true}};
  hello.codecs = {proto::Codec::H264, proto::Codec{9}};
  hello.platform = proto::HostPlatform::Windows;
  hello.max_streams = 2;
  host_sends(*host, proto::host_msg::Hello{hello});
  host_sends(*host, proto::host_msg::Chat{"alice", "hi there"});
  EXPECT_EQ(read_page(),
            R"({"type":"event","ch":7,"event":{"type":"hello","hostname":"HostPC","os":"TestOS","version":"0.4.4","displays":[{"index":0,"name":"Main","x":0,"y":0,"width":1920,"height":1080,"primary":true}],"current":0,"shown":[0],"maxStreams":2,"codecs":["h264"],"platform":"windows","touch":false,"actions":[]}})");
  EXPECT_EQ(read_page(), R"({"type":"event","ch":7,"event":{"type":"chat","sender":"alice","text":"hi there"}})");

  // Disconnect: the host hears a release of everything first.
  page_sends(R"({"id":3,"cmd":"disconnect","sid":1})");
  EXPECT_EQ(read_page(), R"({"type":"reply","id":3,"ok":null})");
  auto release = host_reads(*host);
  ASSERT_TRUE(release);
  EXPECT_EQ(std::get<proto::controller_msg::Input>(*release).events,
            std::vector<proto::InputEvent>{proto::input_event::ReleaseAll{}});

  // Known now: the saved key is enough.
  auto [again, known] =
      connect(fmt::format(R"({{"id":4,"cmd":"connect","code":"135790","ch":8,"hostKey":"{}"}})", host_key));
  ASSERT_TRUE(known) << known.error().chain();
  EXPECT_THAT(again, ::testing::HasSubstr(R"("sid":2})"));
  EXPECT_THAT(again, ::testing::HasSubstr(fmt::format(R"("safety":"{}")", known->keys.safety)));
}

TEST_F(ConsoleRoad, EachRefusedConnectGivesItsProblem) {
  page_sends(R"({"id":1,"cmd":"connect","code":"12","ch":1})");
  EXPECT_EQ(read_page(), R"({"type":"reply","id":1,"err":{"kind":"invalidCode"}})");
  page_sends(R"({"id":2,"cmd":"connect","code":"999999","ch":1})");
  EXPECT_EQ(read_page(), R"({"type":"reply","id":2,"err":{"kind":"codeNotFound"}})");
  page_sends(R"({"id":3,"cmd":"connect","code":"135790","ch":1,"terminal":true,"viewOnly":true})");
  EXPECT_EQ(read_page(), R"({"type":"reply","id":3,"err":{"kind":"failed","detail":"conflicting session modes"}})");
  auto [text, host] = connect(R"({"id":4,"cmd":"connect","code":"135790","ch":1,"pairing":"111111"})");
  EXPECT_EQ(text, R"({"type":"reply","id":4,"err":{"kind":"pairingFailed"}})");
  EXPECT_FALSE(host);
}

}  // namespace
}  // namespace corvane::link::console
