// The host's life at the relay server for one relay connection: connect and
// register under the saved control code (or for a new one), publish the
// connection state, accept the session lanes, then serve the relay's
// signalling, the session tasks it spawned, the local user's commands and the
// end of the connection, until the connection ends (an error) or a NewCode
// has given the code back (success). It never retries by itself: the host
// runner calls it again with back-off.
//
// One task; everything it starts (signalling reader, lane acceptor, session
// tasks) lives no longer than the call and is aborted, in a fixed order,
// however the call ends, also when the caller cancels it; the call returns
// once its session tasks have unwound (for up to kSessionUnwindWait).
//
// Log target "corvane_link::host".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/channel.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/watch.h"
#include "link/direct/host.h"
#include "link/host/pairing.h"
#include "link/host/status.h"
#include "link/lanes.h"
#include "link/relay/conn.h"
#include "link/relay/connect.h"
#include "link/relay/settings.h"
#include "proto/host_msg.h"
#include "proto/relay.h"

namespace corvane::link::direct {
class DirectHost;
}

namespace corvane::link::host {

// The local user's command to the host link.
enum class HostCommand : std::uint8_t { KickAll = 0, NewCode = 1 };
std::string_view command_name(HostCommand command);  // "KickAll", "NewCode"

// Unbounded in practice: the application never waits to send a command.
inline constexpr std::size_t kHostCommandDepth = 1024;
using HostCommandChannel = Channel<HostCommand>;

inline constexpr auto kRegistrationWait = std::chrono::seconds(10);
inline constexpr auto kRegistrationCloseWait = std::chrono::seconds(2);
inline constexpr auto kNewCodeDrain = std::chrono::milliseconds(800);
inline constexpr auto kReleaseWait = std::chrono::seconds(2);
inline constexpr auto kSessionUnwindWait = std::chrono::seconds(5);
inline constexpr std::string_view kNewCodeReason = "new code";

// What must outlive one connection; owned by the runner, lent to each call,
// changed only inside the call.
struct RegistrationRecord {
  bool has_code = false;
  proto::RelaySecret secret{};
  std::uint32_t code = 0;
  // A Rekey was asked for and its Rekeyed has not arrived yet.
  bool rekey_pending = false;
};

// The reason every session of the call says goodbye with after the local
// user's last command; `closed` once the call has ended.
struct CommandWatchState {
  proto::ByeReason reason = proto::ByeReason::Kicked;
  bool closed = false;
};
using CommandWatch = Watch<CommandWatchState>;

// What a session task starts from.
struct SessionStart {
  std::uint64_t session_id = 0;
  proto::Peer peer;
  proto::SocketAddr observed;
  std::vector<std::uint8_t> init;
  relay::RelayConnPtr conn;
  bool via_wss = false;
  std::shared_ptr<LaneRegistry> registry;
  // The session acts on versions after `commands_seen` only.
  std::shared_ptr<CommandWatch> commands;
  std::uint64_t commands_seen = 0;
  std::uint32_t control_code = 0;
  // The direct paths of the relay connection; null without them.
  std::shared_ptr<direct::DirectHost> direct;
};

// One controller's session task; returns when the session is over. May be
// cancelled at any suspension point (the connection ended).
using SessionRunner = std::function<boost::asio::awaitable<void>(SessionStart)>;

struct LinkHostContext {
  HostStatusCell* status = nullptr;
  std::shared_ptr<PairingState> pairing;  // renewed on NewCode
  SessionRunner run_session;
  // After Registered and Rekeyed: fills the code cell, saves the code when
  // `changed`, publishes it.
  std::function<boost::asio::awaitable<void>(proto::RelaySecret, std::uint32_t code, bool changed)> store_state;
  // NewCode: marks "no code" in the code cell and saves that.
  std::function<boost::asio::awaitable<void>()> forget_code;
  // KickAll and NewCode end every remote terminal; empty: none exist.
  std::function<void()> end_all_remote_terminals;
  Clock* clock = &Clock::system();
  relay::ConnectEnv connect_env = relay::default_connect_env();
  // The waits of the direct path's offer rounds.
  direct::DirectTimings direct_timings;
};

// Success after NewCode; otherwise the error that ended the connection:
// "registration timed out", "registration failed: {debug}", "the server
// refused to register: {}", "the server closed the connection before
// registering: {}", "the server closed the control stream before
// registering", "the server closed the control stream", a close reason, a
// Rekey's write error, or a Problem (certMismatch, incompatible,
// serverUnreachable) when connecting failed.
boost::asio::awaitable<Result<void>> run_link_host(std::shared_ptr<const relay::RelaySettings> settings,
                                                   RegistrationRecord& registration,
                                                   const LinkHostContext& context,
                                                   HostCommandChannel& commands, bool keeps_code);

// The Register a connection starts with.
proto::client_msg::Register make_register(const RegistrationRecord& registration, bool keeps_code);

}  // namespace corvane::link::host
