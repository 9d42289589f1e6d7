// Test support (test code only): a controller built from the program's own
// relay client and controller-side handshake, which dials a host's code at
// the test relay and runs the end-to-end handshake with it. It keeps its
// relay connection and lanes until it is destroyed.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "link/lanes.h"
#include "link/merge.h"
#include "link/relay/connect.h"
#include "link/secure/controller_handshake.h"
#include "link/secure/handshake_io.h"
#include "link/secure/keys.h"
#include "link/wire.h"
#include "proto/controller_msg.h"
#include "proto/relay.h"

namespace corvane::host::testing {

struct TestControllerOptions {
  std::optional<link::secure::Bytes32> host_key = std::nullopt;        // Known (IK) when set
  std::optional<std::string_view> pairing_digits = std::nullopt;  // Pairing (XXpsk3) when set
  proto::ControllerIntro intro = default_intro();
  // Sent in place of the handshake's own first message.
  std::optional<link::Bytes> init = std::nullopt;
  // False: the controller stops after reading the verdict and never sends
  // its confirmation (Known, with `host_key`, only).
  bool confirm = true;

  static proto::ControllerIntro default_intro() {
    proto::ControllerIntro intro;
    intro.name = "laptop";
    intro.settings.fps = 30;
    intro.settings.bitrate_kbps = 4000;
    return intro;
  }
};

class TestController {
 public:
  TestController(boost::asio::any_io_executor executor, std::shared_ptr<const link::relay::RelaySettings> settings,
                 link::relay::ConnectEnv env, Clock& clock,
                 link::secure::StaticKeypair key = link::secure::generate_static_keypair())
      : executor_(executor), settings_(std::move(settings)), env_(std::move(env)), clock_(clock), key_(key) {}

  const link::secure::StaticKeypair& key() const { return key_; }
  link::secure::Bytes32 public_key() const { return link::secure::public_key_of(key_); }

  // Relay, connect request, grant, handshake. Fails with "refused: {reason}"
  // when the relay refuses, else with the handshake's error.
  boost::asio::awaitable<Result<link::secure::ControllerHandshakeOutcome>> connect(std::uint32_t code,
                                                                                  TestControllerOptions options) {
    namespace cm = proto::client_msg;
    namespace sm = proto::server_msg;
    auto c = co_await link::relay::connect_relay_server(link::relay::Role::Controller, settings_,
                                                        link::make_cert_mismatch_flag(), std::nullopt, env_);
    if (!c) co_return std::unexpected(c.error());
    relay_ = std::move(*c);
    const auto intro = proto::encode_controller_intro(options.intro);
    auto started = link::secure::start_controller_handshake(key_, options.host_key, options.pairing_digits, code, intro);
    if (!started) co_return std::unexpected(started.error());
    // The handshake of a controller that won't confirm, run by hand.
    std::optional<link::secure::ControllerHandshake::Started> unconfirmed;
    if (!options.confirm) {
      auto s = link::secure::ControllerHandshake::start(key_, options.host_key, std::nullopt, code, intro);
      if (!s) co_return std::unexpected(s.error());
      unconfirmed.emplace(std::move(*s));
      started->init = proto::cbor::encode_to_vec(link::secure::to_record(unconfirmed->init));
    }
    link::Bytes frame;
    proto::encode_client_msg_frame(frame, cm::Connect{1, code, std::nullopt, options.init.value_or(started->init)});
    if (!co_await relay_->control_send->write_all(frame)) co_return fail("can't send the connect request");
    std::optional<sm::ConnectResult> result;
    while (!result) {
      auto body = co_await link::read_frame(*relay_->control_recv, proto::kRelayControlFrameLimit);
      if (!body || !*body) co_return fail("the relay ended the control stream");
      auto m = proto::decode_server_msg(**body);
      if (!m) co_return fail(m.error().to_error());
      if (m->message) {
        if (auto* r = std::get_if<sm::ConnectResult>(&*m->message)) result = *r;
      }
    }
    if (!result->grant) co_return fail("refused: {}", result->reason ? proto::connect_refusal_name(*result->reason) : std::string());
    session_id_ = result->grant->session_id;
    std::tie(registry_, acceptor_) = link::spawn_lane_acceptor(executor_, relay_->conn, clock_);
    lanes_ = std::make_unique<link::LaneSet>(executor_, registry_, session_id_);
    if (unconfirmed) co_return co_await read_verdict_only(unconfirmed->handshake);
    link::secure::ControllerLanes granted{*relay_->conn, *lanes_, clock_};
    co_return co_await link::secure::finish_controller_handshake(std::move(started->pending), granted);
  }

  // The host's session messages after a successful connect: its control
  // lane, opened with the session's key.
  std::unique_ptr<link::Merge> host_messages(link::secure::ControllerHandshakeOutcome& outcome) {
    auto merge = std::make_unique<link::Merge>(executor_, clock_, link::LaneKind::control(),
                                               std::move(outcome.keys.control.open), std::move(lanes_->control));
    if (outcome.control_in) (void)merge->add_source(std::move(outcome.control_in), false);
    return merge;
  }

  // The host's bulk lane after a successful connect, opened with the
  // session's key.
  std::unique_ptr<link::Merge> host_bulk_messages(link::secure::ControllerHandshakeOutcome& outcome) {
    return std::make_unique<link::Merge>(executor_, clock_, link::LaneKind::bulk(), std::move(outcome.keys.bulk.open),
                                         std::move(lanes_->bulk));
  }

  // Video stream `n` after a successful connect: its lane's ordering stage,
  // opened with the session's key.
  std::unique_ptr<link::Merge> video(link::secure::ControllerHandshakeOutcome& outcome, std::uint8_t n) {
    return std::make_unique<link::Merge>(executor_, clock_, link::LaneKind::video(n),
                                         std::move(outcome.keys.video[n].open), std::move(lanes_->video[n]));
  }

  std::uint64_t session_id() const { return session_id_; }

  // Known (IK): opens the control lane and reads the verdict; the
  // confirmation that should follow is never written.
  boost::asio::awaitable<Result<link::secure::ControllerHandshakeOutcome>> read_verdict_only(
      link::secure::ControllerHandshake& handshake) {
    using namespace std::chrono_literals;
    auto in = co_await link::wait_for_peer_lane(lanes_->control, clock_, 10s);
    if (!in) co_return std::unexpected(in.error());
    auto out = co_await link::open_session_lane(*relay_->conn, clock_, session_id_, link::LaneKind::control());
    if (!out) co_return std::unexpected(out.error());
    auto reply = co_await link::secure::read_handshake_reply(**in, clock_);
    if (!reply) co_return std::unexpected(reply.error());
    if (auto r = handshake.on_first_reply(*reply); !r) co_return std::unexpected(r.error());
    auto opened = handshake.open_verdict(std::move(*reply));
    if (!opened) co_return std::unexpected(opened.error());
    co_return link::secure::ControllerHandshakeOutcome{std::move(opened->keys), 1, handshake.pattern(),
                                                       std::move(*out), std::move(*in)};
  }
  const link::relay::RelayConnPtr& conn() const { return relay_->conn; }

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<const link::relay::RelaySettings> settings_;
  link::relay::ConnectEnv env_;
  Clock& clock_;
  link::secure::StaticKeypair key_;
  std::optional<link::relay::ConnectedRelay> relay_;
  std::uint64_t session_id_ = 0;
  std::shared_ptr<link::LaneRegistry> registry_;
  std::unique_ptr<link::AcceptorHandle> acceptor_;
  std::unique_ptr<link::LaneSet> lanes_;
};

}  // namespace corvane::host::testing
