// The console over the shell's state: the identity taken from AppState, the
// switch and the relay settings mirrored into the cells the connections wait
// on, the application information, and the service a page reaches.
#include "src/shell/console.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "link/console/origin.h"
#include "src/config/test_fixture.h"
#include "tests/support/eventually.h"

namespace corvane::shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using ::testing::HasSubstr;
using corvane::testing::eventually;

config::RelaySettings settings_with(std::string server, link::ServerTrust trust) {
  config::RelaySettings s;
  s.server = std::move(server);
  s.trust = std::move(trust);
  return s;
}

class ShellConsoleTest : public config::testing::ConfigTest {
 protected:
  std::shared_ptr<AppState> make_state() {
    return std::make_shared<AppState>(UiState::create(), Theme{}, InstallKind::PerUser, nullptr);
  }
  static void set_identity(AppState& state, std::uint8_t fill) {
    std::lock_guard lock(state.host_lock);
    state.console_identity.emplace();
    state.console_identity->keypair.fill(fill);
  }
  // Runs the context's ready handlers until `done` holds (the mirroring
  // tasks need a few hops after a write).
  static bool settle(asio::io_context& io, const std::function<bool()>& done) {
    for (int i = 0; i < 100 && !done(); ++i) {
      io.restart();
      io.poll();
    }
    return done();
  }

  Watch<config::RelaySettings> relay_{settings_with("relay.example:443", link::WebPki{})};
};

TEST_F(ShellConsoleTest, IdentityIsACopyOfTheStatesWhileItHasOne) {
  asio::io_context io;
  auto state = make_state();
  ShellConsoleApp app(state, io.get_executor(), relay_);
  EXPECT_FALSE(app.console_identity());
  set_identity(*state, 5);
  auto identity = app.console_identity();
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->keys(), state->console_identity->keypair);
  // A copy: wiping the state's identity leaves the copy as it was.
  {
    std::lock_guard lock(state->host_lock);
    state->console_identity.reset();
  }
  EXPECT_EQ(identity->keys()[0], 5);
  EXPECT_FALSE(app.console_identity());
  set_identity(*state, 6);
  state.reset();
  EXPECT_FALSE(app.console_identity());
}

TEST_F(ShellConsoleTest, SwitchFollowsTheUiStateAndGoesOffWhenTheStateCloses) {
  asio::io_context io;
  auto state = make_state();
  state->ui->modify([](UiValue& v) { v.console_enabled = true; });
  ShellConsoleApp app(state, io.get_executor(), relay_);
  // Taken at construction, without waiting for the task.
  EXPECT_TRUE(*app.console_enabled().get());
  const auto v0 = app.console_enabled().version();

  // Writes that leave the flag as it is publish nothing: a connection wakes
  // only for a real change.
  state->ui->touch();
  state->ui->modify([](UiValue& v) { v.autostart = true; });
  settle(io, [] { return false; });
  EXPECT_EQ(app.console_enabled().version(), v0);

  state->ui->modify([](UiValue& v) { v.console_enabled = false; });
  EXPECT_TRUE(settle(io, [&] { return !*app.console_enabled().get(); }));
  state->ui->modify([](UiValue& v) { v.console_enabled = true; });
  EXPECT_TRUE(settle(io, [&] { return *app.console_enabled().get(); }));

  // The last handle of the UI state goes: the console reads off.
  state.reset();
  EXPECT_TRUE(settle(io, [&] { return !*app.console_enabled().get(); }));
}

TEST_F(ShellConsoleTest, RelaySettingsFollowEveryNewValueOfTheProcess) {
  asio::io_context io;
  auto state = make_state();
  ShellConsoleApp app(state, io.get_executor(), relay_);
  EXPECT_EQ(app.relay_settings().get()->get(), relay_.get().get());
  const auto seen = app.relay_settings().version();

  relay_.set(settings_with("other.example:443", link::TrustOnFirstUse{}));
  EXPECT_TRUE(settle(io, [&] { return app.relay_settings().version() != seen; }));
  EXPECT_EQ(app.relay_settings().get()->get(), relay_.get().get());
  EXPECT_EQ((*app.relay_settings().get())->server, "other.example:443");

  // A value set while no one runs the context is not lost.
  relay_.set(settings_with("third.example:443", link::WebPki{}));
  relay_.set(settings_with("fourth.example:443", link::WebPki{}));
  EXPECT_TRUE(settle(io, [&] { return (*app.relay_settings().get())->server == "fourth.example:443"; }));
}

TEST_F(ShellConsoleTest, AppInfoHasItsSixMembers) {
  link::PinnedSha256 pin;
  pin.fingerprint.fill(0xAB);
  struct Case {
    link::ServerTrust trust;
    bool pinned;
  } cases[] = {{pin, true}, {link::WebPki{}, false}, {link::TrustOnFirstUse{}, false}};
  for (const auto& c : cases) {
    const auto info = console_app_info(settings_with("relay.example:443", c.trust));
    EXPECT_EQ(info.dump(),
              nlohmann::json({{"hostname", "test-pc"},
                              {"version", "0.4.4"},
                              {"server", "relay.example:443"},
                              {"pinned", c.pinned},
                              {"lang", "en"},
                              {"configPath", (dir_.path / "config.toml").string()}})
                  .dump());
  }
  chinese();
  EXPECT_EQ(console_app_info(settings_with("a:1", link::WebPki{}))["lang"], "zh");
  // Bytes that aren't UTF-8 are replaced, so the answer can always be written.
  const auto odd = console_app_info(settings_with("relay\xFF.example:443", link::WebPki{}));
  EXPECT_EQ(odd["server"], "relay\xEF\xBF\xBD.example:443");
  EXPECT_NO_THROW((void)odd.dump());
}

// The service as the page reaches it: one URL for the process, the page's
// origin admitted, "appInfo" answered from the shell's state, and the
// connection ended when the shell switches the console off.
TEST_F(ShellConsoleTest, ServiceServesOneUrlAndEndsConnectionsWhenSwitchedOff) {
  link::console::ConsoleEnv env;
  // The console's relay connection never comes up here.
  env.client.connect_relay = [](std::shared_ptr<const link::relay::RelaySettings>,
                                link::CertMismatchFlag)
      -> asio::awaitable<Result<link::relay::ConnectedRelay>> {
    co_await Clock::system().sleep_for(std::chrono::hours(1000));
    co_return fail("unreachable");
  };
  auto service = std::make_shared<ShellConsoleService>(env);
  service->use_relay_cell(relay_);
  auto state = make_state();
  set_identity(*state, 9);
  state->ui->modify([](UiValue& v) { v.console_enabled = true; });

  asio::io_context io;
  auto ask = [&]() {
    std::optional<Result<std::string>> got;
    asio::co_spawn(io, service->url(state), [&](std::exception_ptr, Result<std::string> r) { got = std::move(r); });
    io.restart();
    io.run();
    EXPECT_TRUE(got && *got) << (got && !*got ? got->error().chain() : "no answer");
    return got && *got ? **got : std::string();
  };
  const auto url = ask();
  EXPECT_THAT(url, ::testing::MatchesRegex("ws://127\\.0\\.0\\.1:[0-9]+/[0-9a-f]{32}"));
  EXPECT_EQ(ask(), url);
  auto endpoint = service->endpoint();
  ASSERT_TRUE(endpoint);

  beast::websocket::stream<asio::ip::tcp::socket> ws(io);
  ws.next_layer().connect({asio::ip::address_v4::loopback(), endpoint->port()});
  ws.set_option(beast::websocket::stream_base::decorator([](beast::websocket::request_type& r) {
    r.set(beast::http::field::origin, link::console::kSchemeOrigin);
  }));
  ws.handshake("127.0.0.1", "/" + std::string(endpoint->token()));
  beast::flat_buffer buffer;
  ws.read(buffer);  // the server state
  buffer.clear();
  ws.write(asio::buffer(std::string_view(R"({"id":7,"cmd":"appInfo"})")));
  ws.read(buffer);
  const auto answer = beast::buffers_to_string(buffer.data());
  EXPECT_THAT(answer, HasSubstr(R"("hostname":"test-pc")"));
  EXPECT_THAT(answer, HasSubstr(R"("server":"relay.example:443","version":"0.4.4")"));

  state->ui->modify([](UiValue& v) { v.console_enabled = false; });
  boost::system::error_code ec;
  for (int i = 0; i < 10 && !ec; ++i) {
    buffer.clear();
    ws.read(buffer, ec);  // pings may come first
  }
  EXPECT_TRUE(ec);

  service->stop();
  std::optional<Result<std::string>> after;
  asio::co_spawn(io, service->url(state), [&](std::exception_ptr, Result<std::string> r) { after = std::move(r); });
  io.restart();
  io.run();
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
}

}  // namespace
}  // namespace corvane::shell
