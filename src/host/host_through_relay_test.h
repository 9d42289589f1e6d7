// Test support (test code only): the test relay and the real host at it: the
// host link's main loop and its session tasks, each running the host's own
// session loop, with the parts `loop_env` makes. The host keeps a code a
// controller can type and notes the safety code of each session it admits.
#pragma once

#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "link/ws/test_support.h"
#include "src/host/relay_host.h"
#include "tools/relay/server.h"

namespace corvane::host::testing {

class HostThroughRelay : public link::ws::testing::LinkTest {
 protected:
  static constexpr std::string_view kPairingCode = "112233";

  // `quic`: the host and the controllers reach the relay over QUIC.
  void start_relay_and_host(bool quic) {
    quic_ = quic;
    start_relay({});
    pairing = link::host::PairingState::create(link::host::PairingFields{std::string(kPairingCode), {}, false},
                                               nullptr, clock);
    gate = std::make_shared<link::host::HostGate>(identity, pairing, link::host::GateRules{});
    context = relay_host_context(
        {clock, status, pairing, gate, [this](std::uint32_t code) { host_code = code; },
         // Notes the host's side of each session.
         [this](const HostSession& s) { host_safety.push_back(s.admitted.safety); }},
        loop_env ? loop_env() : default_session_loop_env(status, clock));
    start_host_link();
  }
  // The controllers go first (the caller's part), then the relay, and the
  // host link is given time to see it gone.
  void stop_relay_and_host() {
    using namespace std::chrono_literals;
    if (test_relay) test_relay->stop();
    for (int i = 0; i < 200 && host_link && host_link->wait_for(0s) != std::future_status::ready; ++i) {
      settle();
      clock.advance(100ms);
    }
    settle();
  }

  void start_relay(tools::relay::TestRelayConfig config) {
    auto r = tools::relay::TestRelay::start(io.get_executor(), config, clock);
    ASSERT_TRUE(r) << r.error().chain();
    test_relay = std::move(*r);
  }
  std::shared_ptr<const link::relay::RelaySettings> settings(std::string name) const {
    return test_relay->client_settings(quic_, std::move(name));
  }
  // The host keeps a code a controller can type (the relay may hand out
  // codes below 100000, which nobody can dial).
  void start_host_link() {
    host_code = 0;
    record = {true, {}, 246810};
    host_link.emplace(start(link::host::run_link_host(settings("HostPC"), record, context, commands, true)));
    run_until([&] { return host_code != 0; });
  }
  std::string host_key() const { return encode_hex(link::secure::public_key_of(identity)); }

  // The session loop's surroundings; empty: the host's defaults.
  std::function<SessionLoopEnv()> loop_env;
  std::unique_ptr<tools::relay::TestRelay> test_relay;
  link::secure::StaticKeypair identity = link::secure::generate_static_keypair();
  std::shared_ptr<link::host::PairingState> pairing;
  std::shared_ptr<link::host::HostGate> gate;
  link::host::HostStatusCell status{link::host::HostStatus{}};
  link::host::LinkHostContext context;
  link::host::RegistrationRecord record;
  link::host::HostCommandChannel commands{io.get_executor(), link::host::kHostCommandDepth};
  std::optional<std::future<Result<void>>> host_link;
  std::uint32_t host_code = 0;
  std::vector<std::string> host_safety;

 private:
  bool quic_ = false;
};

}  // namespace corvane::host::testing
