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
#include "link/console/page_client.h"
#include "link/controller/scripted_host_test.h"

namespace corvane::link::console {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using Ws = PageSocket;

class ConsoleRoad : public controller::testing::ScriptedHostThroughRelay {
 protected:
  void SetUp() override {
    ScriptedHostThroughRelay::SetUp();
    start_host();
    ConsoleEnv env;
    env.clock = &clock;
    env.client.clock = &clock;
    auto e = ConsoleEndpoint::start(io.get_executor(), std::make_shared<RelayConsoleApp>(relay_settings("CtlPC")), env);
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
    ScriptedHostThroughRelay::TearDown();
  }

  awaitable<std::shared_ptr<Ws>> open_page() {
    return open_console_page(endpoint->port(), std::string(endpoint->token()));
  }
  std::string read_page() { return run(read_page_frame(page)).data; }
  void page_sends(std::string text) { run(write_page_frame(page, {false, std::move(text)})); }

  // One connect call answered while the host serves it.
  std::pair<std::string, Result<secure::HostHandshakeOutcome>> connect(std::string call) {
    auto hosted = start(serve_one(gate));
    page_sends(std::move(call));
    auto host_side = wait(hosted);
    // A session's first statistics may come before its reply.
    std::string text = read_page();
    while (text.starts_with(R"({"type":"event")")) text = read_page();
    return {std::move(text), std::move(host_side)};
  }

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
