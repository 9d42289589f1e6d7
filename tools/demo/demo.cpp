#include "tools/demo/demo.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/channel.h"
#include "base/clock.h"
#include "link/lanes.h"
#include "link/merge.h"
#include "link/problem.h"
#include "link/relay/conn.h"
#include "link/relay/connect.h"
#include "link/relay/control.h"
#include "link/secure/controller_handshake.h"
#include "link/secure/host_gate.h"
#include "link/secure/host_handshake.h"
#include "link/secure/keys.h"
#include "link/secure/seal.h"
#include "link/transport.h"
#include "link/trust.h"
#include "link/wire.h"
#include "proto/controller_msg.h"
#include "proto/handshake.h"
#include "proto/host_lanes.h"
#include "proto/host_msg.h"
#include "proto/input.h"
#include "proto/relay.h"
#include "tools/relay/relay_process.h"

namespace corvane::tools::demo {
namespace {

namespace asio = boost::asio;
namespace cm = proto::client_msg;
namespace sm = proto::server_msg;
namespace ie = proto::input_event;
using namespace boost::asio::experimental::awaitable_operators;
using link::relay::Role;
using link::secure::Bytes32;
using link::secure::StaticKeypair;

constexpr std::string_view kHostName = "demo-host";
constexpr std::string_view kControllerName = "demo-controller";
constexpr std::string_view kOs = "Linux";
// Every step has a deadline of its own; this one bounds the whole session in
// case a step waits for a message that never comes.
constexpr auto kSessionLimit = std::chrono::seconds(60);
constexpr auto kCloseLimit = std::chrono::seconds(2);

// One line of the demo's own output: who speaks, then what happened.
template <class... Args>
void say(std::string_view who, fmt::format_string<Args...> format, Args&&... args) {
  fmt::print("{:<11} {}\n", who, fmt::format(format, std::forward<Args>(args)...));
  std::fflush(stdout);
}

// The host's admission rules in the demo: its own identity and one paired
// controller (paired on an earlier day). Pairing by code is off, so any other
// controller is refused with PairingRequired.
class DemoHostGate final : public link::secure::HostGate {
 public:
  explicit DemoHostGate(Bytes32 paired_controller)
      : identity_(link::secure::generate_static_keypair()), paired_(paired_controller) {}

  StaticKeypair host_identity_keypair() override { return identity_; }
  std::unique_ptr<link::secure::PairingAttempt> take_pairing_attempt() override { return nullptr; }
  bool is_paired_controller(const Bytes32& controller_key) override { return controller_key == paired_; }
  // Nothing behind these yet: no terminal and no window capture on this host.
  bool remote_terminal_allowed() override { return false; }
  bool window_capture_supported() override { return false; }

 private:
  StaticKeypair identity_;
  Bytes32 paired_;
};

// What both ends share: the running relay, the clock, and the control code
// that the host shows and the controller's user types in.
struct Stage {
  asio::any_io_executor executor;
  Clock& clock;
  const relay::ReadyLine& relay;
  StaticKeypair controller_key;
  Channel<std::uint32_t> shown_code;
};

// One end's relay connection with its control stream and lane acceptor.
struct RelayClient {
  link::relay::ConnectedRelay relay;
  std::shared_ptr<link::LaneRegistry> registry;
  std::unique_ptr<link::AcceptorHandle> acceptor;
};

// How one end's part of the session ended: the safety code it computed, and
// its relay connection, still open. Closing a connection drops whatever it
// has not delivered yet (over QUIC, a lane's end too), so the connections are
// closed only once both ends have seen the session end.
struct SessionEnd {
  std::string safety;
  RelayClient client;
};

// The relay's addresses as the configuration would hold them, the
// certificate pinned to the fingerprint the relay printed: its QUIC listener
// with the WebSocket listener as the fallback, or the WebSocket listener
// alone when the relay has no QUIC listener.
Result<std::shared_ptr<const link::relay::RelaySettings>> relay_settings(const relay::ReadyLine& ready,
                                                                        std::string_view computer_name) {
  auto pin = link::parse_server_fingerprint(ready.fingerprint);
  if (!pin) return fail(std::move(pin.error()).context("can't read the relay's fingerprint"));
  if (!*pin) return fail("can't pin the relay's certificate: the relay printed no fingerprint");
  std::string wss = fmt::format("{}{}:{}", link::relay::kWssPrefix, ready.address, ready.wss_port);
  link::relay::RelaySettings settings{wss, std::string(computer_name), std::string(kOs), std::nullopt,
                                      link::PinnedSha256{**pin}};
  if (ready.quic_port) {
    settings.server = fmt::format("{}:{}", ready.address, *ready.quic_port);
    settings.fallback = std::move(wss);
  }
  return std::make_shared<const link::relay::RelaySettings>(std::move(settings));
}

asio::awaitable<Result<RelayClient>> connect_to_relay(Stage& stage, std::string_view who, Role role,
                                                      std::optional<proto::ClientMsg> first) {
  auto settings = relay_settings(stage.relay, role == Role::Host ? kHostName : kControllerName);
  if (!settings) co_return fail(std::move(settings.error()));
  link::relay::ConnectEnv env = link::relay::default_connect_env();
  env.clock = &stage.clock;
  // Arguments are named first: GCC 12 mishandles temporaries with
  // destructors inside a co_await expression.
  auto mismatch = std::make_shared<std::atomic<bool>>(false);
  auto connected =
      co_await link::relay::connect_relay_server(role, std::move(*settings), mismatch, std::move(first), env);
  if (!connected) co_return fail(std::move(connected.error()).context("can't reach the relay"));
  say(who, "connected to the relay over {}, certificate matches the pin, relay protocol version {}",
      connected->via_wss ? "WebSocket over TLS" : "QUIC", connected->version);
  RelayClient client;
  client.relay = std::move(*connected);
  std::tie(client.registry, client.acceptor) =
      link::spawn_lane_acceptor(stage.executor, client.relay.conn, stage.clock);
  co_return client;
}

// The next relay control message of type M; newer variants are passed over.
template <class M>
asio::awaitable<Result<M>> next_from_relay(RelayClient& client) {
  for (;;) {
    auto frame = co_await link::read_frame(*client.relay.control_recv, proto::kRelayControlFrameLimit);
    if (!frame) co_return fail("the relay's control stream failed: {}", frame.error());
    if (!*frame) co_return fail("the relay closed its control stream");
    auto message = proto::decode_server_msg(**frame);
    if (!message) co_return fail(message.error().to_error().context("the relay sent an unreadable message"));
    if (message->is_newer()) continue;
    if (auto* wanted = std::get_if<M>(&*message->message)) co_return std::move(*wanted);
    co_return fail("the relay sent another message than {}", M::kName);
  }
}

// Closes the relay connection and waits (briefly) for its end.
asio::awaitable<void> leave_relay(Stage& stage, std::string_view who, RelayClient& client) {
  client.acceptor.reset();
  client.relay.conn->close(0, "session over");
  auto closed = client.relay.conn->closed();
  auto limit = stage.clock.sleep_for(kCloseLimit);
  co_await (std::move(closed) || std::move(limit));
  say(who, "closed its relay connection");
}

// Seals one frame (length prefix and body) with the lane's key and writes it.
asio::awaitable<Result<void>> send_sealed(link::LaneSendStream& lane, link::secure::SealKey& key, Clock& clock,
                                          std::vector<std::uint8_t> frame) {
  if (auto sealed = link::secure::seal_frame(key, frame); !sealed) co_return fail(std::move(sealed.error()));
  co_return co_await link::write_session_frame(lane, clock, std::move(frame));
}

std::string_view button_name(proto::MouseButton button) {
  switch (button) {
    case proto::MouseButton::Left: return "left";
    case proto::MouseButton::Right: return "right";
    case proto::MouseButton::Middle: return "middle";
    case proto::MouseButton::Back: return "back";
    case proto::MouseButton::Forward: return "forward";
  }
  return "another";
}

std::string describe(const proto::InputEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ie::MouseMove>) {
          return fmt::format("pointer to ({:.2f}, {:.2f})", e.x, e.y);
        } else if constexpr (std::is_same_v<E, ie::MouseButton>) {
          return fmt::format("{} button {}", button_name(e.button), e.down ? "down" : "up");
        } else if constexpr (std::is_same_v<E, ie::Wheel>) {
          return fmt::format("wheel {} {} notch", e.dy < 0 ? "down" : "up", std::abs(e.dy) / 120.0);
        } else if constexpr (std::is_same_v<E, ie::Key>) {
          return fmt::format("key {} {}", e.code, e.down ? "down" : "up");
        } else if constexpr (std::is_same_v<E, ie::Text>) {
          return fmt::format("text \"{}\"", e.text);
        } else {
          return std::string(E::kName);
        }
      },
      proto::cbor::variant_base(event));
}

std::string describe(const std::vector<proto::InputEvent>& events) {
  std::string out;
  for (const auto& e : events) {
    if (!out.empty()) out += ", ";
    out += describe(e);
  }
  return out;
}

// A batch like the web UI sends for a click and a few keys.
std::vector<proto::InputEvent> sample_input() {
  return {ie::MouseMove{0.5f, 0.25f, 0},
          ie::MouseButton{proto::MouseButton::Left, true},
          ie::MouseButton{proto::MouseButton::Left, false},
          ie::Wheel{0, -120},
          ie::Key{"KeyA", true},
          ie::Key{"KeyA", false},
          ie::Text{"hi"}};
}

// The host: registers, shows its code, admits the controller and answers it.
// Gives the safety code it computed.
asio::awaitable<Result<SessionEnd>> host_task(Stage& stage) {
  std::optional<proto::ClientMsg> registration = proto::ClientMsg{cm::Register{std::nullopt, false, false}};
  auto client = co_await connect_to_relay(stage, "host", Role::Host, std::move(registration));
  if (!client) co_return fail(std::move(client.error()).context("can't connect the host"));
  auto registered = co_await next_from_relay<sm::Registered>(*client);
  if (!registered) co_return fail(std::move(registered.error()).context("can't register the host"));
  const std::uint32_t code = registered->code;
  say("host", "registered; control code {}", proto::format_control_code(code));
  (void)co_await stage.shown_code.send(code);

  auto incoming = co_await next_from_relay<sm::Incoming>(*client);
  if (!incoming) co_return fail(std::move(incoming.error()).context("can't receive the controller's session"));
  say("host", "incoming session {} from \"{}\"", incoming->session_id, incoming->peer.name);

  DemoHostGate gate(link::secure::public_key_of(stage.controller_key));
  link::LaneSet lanes(stage.executor, client->registry, incoming->session_id);
  link::secure::HostHandshakeRequest request{std::move(incoming->init), *client->relay.conn, lanes, gate, code,
                                             stage.clock};
  auto handshake = co_await link::secure::host_handshake(std::move(request));
  if (!handshake) co_return fail(std::move(handshake.error()).context("can't admit the controller"));
  auto& hs = *handshake;
  say("host", "end-to-end handshake done: admitted \"{}\" (a paired controller); safety code {}", hs.intro.name,
      hs.keys.safety);

  link::Merge from_controller(stage.executor, stage.clock, link::LaneKind::control(),
                              std::move(hs.keys.control.open), std::move(lanes.control));
  if (auto added = from_controller.add_source(std::move(hs.control_in), false); !added)
    co_return fail(std::move(added.error()).context("can't read the controller's lane"));
  auto& seal = hs.keys.control.seal;

  proto::HostHello hello;
  hello.hostname = std::string(kHostName);
  hello.os = std::string(kOs);
  hello.version = CORVANE_VERSION;
  hello.platform = proto::HostPlatform::Linux;
  std::vector<std::uint8_t> frame = *proto::encode_host_msg_frame(proto::host_msg::Hello{hello}).frame;
  auto sent = co_await send_sealed(*hs.control_out, seal, stage.clock, std::move(frame));
  if (!sent) co_return fail(std::move(sent.error()).context("can't send the host's hello"));
  say("host", "sent Hello: \"{}\", {}, version {}, no displays (nothing is captured yet)", hello.hostname,
      hello.os, hello.version);

  auto input = co_await link::recv_controller_message(from_controller);
  if (!input) co_return fail(std::move(input.error()).context("can't read the controller's input"));
  if (!*input) co_return fail("can't read the controller's input: the controller ended the session");
  const auto* batch = std::get_if<proto::controller_msg::Input>(&**input);
  if (batch == nullptr)
    co_return fail("can't read the controller's input: it sent {}", proto::controller_msg_name(**input));
  say("host", "received Input, {} events: {}", batch->events.size(), describe(batch->events));

  proto::host_msg::Chat chat{std::string(kHostName),
                             fmt::format("got your {} input events (no input is injected yet)", batch->events.size())};
  frame = *proto::encode_host_msg_frame(chat).frame;
  sent = co_await send_sealed(*hs.control_out, seal, stage.clock, std::move(frame));
  if (!sent) co_return fail(std::move(sent.error()).context("can't answer the controller"));
  say("host", "sent Chat: \"{}\"", chat.text);

  // The controller ends the session by finishing its control lane.
  auto end = co_await link::recv_controller_message(from_controller);
  if (!end) co_return fail(std::move(end.error()).context("can't close the session"));
  if (*end) co_return fail("can't close the session: the controller sent {}", proto::controller_msg_name(**end));
  if (auto finished = hs.control_out->finish(); !finished)
    co_return fail(finished.error().to_error().context("can't close the host's lane"));
  say("host", "the controller ended the session; closed the host's lane");
  co_return SessionEnd{std::move(hs.keys.safety), std::move(*client)};
}

// The controller: dials the shown code by first contact (it holds no key of
// that host), sends input and ends the session. Gives its safety code.
asio::awaitable<Result<SessionEnd>> controller_task(Stage& stage) {
  auto code = co_await stage.shown_code.receive();
  if (!code) co_return fail("can't dial the host: it showed no control code");
  std::optional<proto::ClientMsg> nothing_first;
  auto client = co_await connect_to_relay(stage, "controller", Role::Controller, std::move(nothing_first));
  if (!client) co_return fail(std::move(client.error()).context("can't connect the controller"));

  proto::ControllerIntro intro;
  intro.name = std::string(kControllerName);
  intro.os = std::string(kOs);
  const auto encoded_intro = proto::encode_controller_intro(intro);
  auto started = link::secure::start_controller_handshake(stage.controller_key, std::nullopt, std::nullopt, *code,
                                                         encoded_intro);
  if (!started) co_return fail(std::move(started.error()).context("can't start the end-to-end handshake"));
  {
    std::vector<std::uint8_t> out;
    proto::encode_client_msg_frame(out, proto::ClientMsg{cm::Connect{1, *code, std::nullopt, started->init}});
    auto written = co_await client->relay.control_send->write_all(out);
    if (!written) co_return fail(written.error().to_error().context("can't ask the relay for the host"));
  }
  say("controller", "dialled {} by first contact (no key of that host stored yet)",
      proto::format_control_code(*code));

  auto result = co_await next_from_relay<sm::ConnectResult>(*client);
  if (!result) co_return fail(std::move(result.error()).context("can't reach the host"));
  auto grant = link::relay::connect_outcome(*result);
  if (!grant) co_return fail(grant.error().to_error().context("can't reach the host"));
  say("controller", "the relay granted session {} with \"{}\"", grant->session_id, grant->host_name);

  link::LaneSet lanes(stage.executor, client->registry, grant->session_id);
  auto handshake = co_await link::secure::finish_controller_handshake(
      std::move(started->pending), link::secure::ControllerLanes{*client->relay.conn, lanes, stage.clock});
  if (!handshake)
    co_return fail(link::secure::error_to_connect_problem(handshake.error()).to_error().context(
        "can't finish the end-to-end handshake"));
  auto& hs = *handshake;
  say("controller", "end-to-end handshake done ({} pattern, Noise XX); safety code {}",
      link::secure::debug_name(hs.pattern), hs.keys.safety);

  link::Merge from_host(stage.executor, stage.clock, link::LaneKind::control(), std::move(hs.keys.control.open),
                        std::move(lanes.control));
  if (auto added = from_host.add_source(std::move(hs.control_in), false); !added)
    co_return fail(std::move(added.error()).context("can't read the host's lane"));
  auto& seal = hs.keys.control.seal;

  auto hello = co_await link::recv_host_message(from_host);
  if (!hello) co_return fail(std::move(hello.error()).context("can't read the host's hello"));
  if (!*hello) co_return fail("can't read the host's hello: the host ended the session");
  const auto* h = std::get_if<proto::host_msg::Hello>(&**hello);
  if (h == nullptr) co_return fail("can't read the host's hello: it sent {}", proto::host_msg_name(**hello));
  say("controller", "received Hello: \"{}\", {}, version {}, {} displays", h->hello.hostname, h->hello.os,
      h->hello.version, h->hello.displays.size());

  proto::controller_msg::Input input{link::micros_since_origin(stage.clock.now()), sample_input()};
  std::vector<std::uint8_t> frame = proto::encode_controller_msg_frame(input);
  auto sent = co_await send_sealed(*hs.control_out, seal, stage.clock, std::move(frame));
  if (!sent) co_return fail(std::move(sent.error()).context("can't send input"));
  say("controller", "sent Input, {} events: {}", input.events.size(), describe(input.events));

  auto answer = co_await link::recv_host_message(from_host);
  if (!answer) co_return fail(std::move(answer.error()).context("can't read the host's answer"));
  if (!*answer) co_return fail("can't read the host's answer: the host ended the session");
  const auto* chat = std::get_if<proto::host_msg::Chat>(&**answer);
  if (chat == nullptr) co_return fail("can't read the host's answer: it sent {}", proto::host_msg_name(**answer));
  say("controller", "received Chat from \"{}\": \"{}\"", chat->sender, chat->text);

  if (auto finished = hs.control_out->finish(); !finished)
    co_return fail(finished.error().to_error().context("can't end the session"));
  auto end = co_await link::recv_host_message(from_host);
  if (!end) co_return fail(std::move(end.error()).context("can't end the session"));
  if (*end) co_return fail("can't end the session: the host sent {}", proto::host_msg_name(**end));
  say("controller", "ended the session; the host closed its lane too");
  co_return SessionEnd{std::move(hs.keys.safety), std::move(*client)};
}

// Runs both ends at once; the first to fail stops the other.
asio::awaitable<Result<void>> run_session(Stage& stage) {
  auto stop_the_other_on_failure = [](std::exception_ptr e, const Result<SessionEnd>& r) {
    return e || !r ? asio::cancellation_type::all : asio::cancellation_type::none;
  };
  auto both = asio::experimental::make_parallel_group(
                  asio::co_spawn(stage.executor, host_task(stage), asio::deferred),
                  asio::co_spawn(stage.executor, controller_task(stage), asio::deferred))
                  .async_wait(stop_the_other_on_failure, asio::use_awaitable);
  auto limit = stage.clock.sleep_for(kSessionLimit);
  auto done = co_await (std::move(both) || std::move(limit));
  if (done.index() == 1) co_return fail("can't run the session: it didn't end within {} s", kSessionLimit.count());
  auto& [order, host_e, host, controller_e, controller] = std::get<0>(done);
  // The end that failed first holds the cause; the other was stopped.
  for (std::size_t which : order) {
    const bool is_host = which == 0;
    const Result<SessionEnd>& r = is_host ? host : controller;
    if (!(is_host ? host_e : controller_e) && !r) co_return fail(r.error());
  }
  if (host_e || controller_e) co_return fail("can't run the session: one end ended with an exception");
  const bool same_keys = host->safety == controller->safety;
  if (same_keys) say("demo", "both ends show safety code {}: they hold the same session keys", host->safety);
  // The controller hangs up first; the host goes offline as the demo ends.
  co_await leave_relay(stage, "controller", controller->client);
  co_await leave_relay(stage, "host", host->client);
  if (!same_keys)
    co_return fail("can't trust the session: the safety codes differ (host {}, controller {})", host->safety,
                   controller->safety);
  co_return Result<void>{};
}

}  // namespace

Result<void> run_demo(const DemoOptions& options) {
  std::vector<std::string> switches{"--address", "127.0.0.1"};
  switches.insert(switches.end(), options.relay_switches.begin(), options.relay_switches.end());
  auto started = relay::RelayProcess::start(std::move(switches), options.relay_binary);
  if (!started) return fail(std::move(started.error()).context("can't start the test relay"));
  auto& relay = **started;
  const auto& ready = relay.ready();
  say("relay", "started (pid {}) on {}: {}WebSocket over TLS on tcp port {}", relay.pid(), ready.address,
      ready.quic_port ? fmt::format("QUIC on udp port {}, ", *ready.quic_port) : std::string("no QUIC, "),
      ready.wss_port);
  say("relay", "certificate SHA-256 {} (both ends pin it)", ready.fingerprint);

  Result<void> outcome = fail("can't run the session: it didn't finish");
  {
    asio::io_context io(1);
    Stage stage{io.get_executor(), Clock::system(), ready, link::secure::generate_static_keypair(),
                Channel<std::uint32_t>(io.get_executor(), 1)};
    bool finished = false;
    asio::co_spawn(io, run_session(stage), [&](std::exception_ptr e, Result<void> r) {
      finished = true;
      outcome = e ? fail("can't run the session: an unexpected exception") : std::move(r);
    });
    while (!finished && io.run_one() > 0) {
    }
    // Lets the connections' closing frames go out and the stopped tasks end.
    io.restart();
    io.run_for(std::chrono::milliseconds(300));
  }

  const int status = relay.stop();
  say("relay", "stopped (exit status {})", status);
  if (!outcome) return outcome;
  if (status != 0) return fail("can't stop the test relay cleanly: exit status {}", status);
  return {};
}

}  // namespace corvane::tools::demo
