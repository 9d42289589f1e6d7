// Trust on first use against the test relay with the configuration's store:
// the first connection writes [server_trust] to config.toml, later ones pin
// what it holds.
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "link/relay/connect.h"
#include "src/config/relay.h"
#include "src/config/test_fixture.h"
#include "tools/relay/server.h"

namespace corvane {
namespace {

namespace asio = boost::asio;

class RelayTrustFile : public config::testing::ConfigTest {
 protected:
  void SetUp() override {
    auto r = tools::relay::TestRelay::start(io.get_executor(), {}, clock);
    ASSERT_TRUE(r) << r.error().chain();
    relay = std::move(*r);
  }
  void TearDown() override {
    relay->stop();
    for (int i = 0; i < 10; ++i) {
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
    }
  }

  // Drives the context until `a` completes (a hang fails after 20 s).
  template <class T>
  T run(asio::awaitable<T> a) {
    auto promise = std::make_shared<std::promise<T>>();
    auto fut = promise->get_future();
    asio::co_spawn(io, std::move(a), [promise](std::exception_ptr e, T v) {
      if (e) promise->set_exception(e);
      else promise->set_value(std::move(v));
    });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      io.restart();
      io.run_one_for(std::chrono::milliseconds(20));
      if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("operation did not complete");
    }
    return fut.get();
  }

  Result<link::relay::ConnectedRelay> connect(const link::relay::RelaySettings& s, link::CertMismatchFlag flag) {
    link::relay::ConnectEnv env;
    env.clock = &clock;
    return run(link::relay::connect_relay_server(link::relay::Role::Controller,
                                                 std::make_shared<const link::relay::RelaySettings>(s), flag,
                                                 std::nullopt, env));
  }

  std::string server() const { return "wss://localhost:" + std::to_string(relay->wss_endpoint().port()); }

  ManualClock clock;
  asio::io_context io;
  std::unique_ptr<tools::relay::TestRelay> relay;
};

TEST_F(RelayTrustFile, FirstConnectionWritesServerTrustAndLaterOnesPinIt) {
  const auto settings = config::build_relay_settings(server(), "", "");
  ASSERT_TRUE(std::holds_alternative<link::TrustOnFirstUse>(settings.trust));
  auto first = connect(settings, link::make_cert_mismatch_flag());
  ASSERT_TRUE(first) << first.error().chain();

  auto doc = toml::parse(text());
  EXPECT_EQ(doc["server_trust"]["server"].value<std::string>(), server());
  EXPECT_EQ(doc["server_trust"]["fp"].value<std::string>(), link::hex_encode_fingerprint(relay->fingerprint()));

  // A later process (fresh settings and store) pins what the file holds.
  auto again = connect(config::build_relay_settings(server(), "", ""), link::make_cert_mismatch_flag());
  ASSERT_TRUE(again) << again.error().chain();

  // A certificate other than the remembered one is refused as a mismatch.
  write("[server_trust]\nserver = \"" + server() + "\"\nfp = \"" + std::string(64, 'a') + "\"\n");
  auto flag = link::make_cert_mismatch_flag();
  auto refused = connect(config::build_relay_settings(server(), "", ""), flag);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(*flag);
  // And the record stays as it was.
  EXPECT_NE(text().find(std::string(64, 'a')), std::string::npos);
}

}  // namespace
}  // namespace corvane
