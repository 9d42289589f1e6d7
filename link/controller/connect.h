// One attempt of the controller to open a session with a host: the typed
// options are checked, the first handshake message rides in the relay's
// connect request, the grant is awaited through the pending-connect table,
// the controller's half of the end-to-end handshake runs over the session's
// lanes, and the established session enters the client's session table with
// its task running.
//
// Every failure is a Problem. A connect that fails or is cancelled leaves no
// pending entry, no lane registration and no session behind, and moves the
// session-id counter only when a session is established.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "link/controller/link.h"
#include "link/controller/session.h"
#include "link/problem.h"
#include "proto/handshake.h"
#include "proto/relay.h"

namespace corvane::link::controller {

// Waiting for the relay's answer to a connect request.
inline constexpr auto kConnectAnswerWait = std::chrono::seconds(10);

inline constexpr std::string_view kAnswerLost = "the connection closed while waiting for the answer";

// What the console's connect call asks for.
struct ConnectOptions {
  std::optional<proto::ResumeTokenBytes> resume;  // from an earlier grant for the same host
  std::optional<std::string> host_key;            // a saved host key, 64 hex digits
  std::optional<std::string> pairing;             // a pairing code as typed
  proto::QualitySettings settings;
  bool audio = false;
  std::vector<proto::StreamView> view;
  bool privacy = false;
  bool terminal = false;
  bool application = false;
  bool view_only = false;
};

// What a successful connect returns to the console.
struct ConnectReply {
  std::uint32_t sid = 0;
  std::string code;  // "123 456"
  std::string host_name;
  std::string host_os;
  proto::ResumeTokenBytes resume{};
  std::string host_key;  // 64 lower-case hex digits
  std::string safety;    // "123-456"
  friend bool operator==(const ConnectReply&, const ConnectReply&) = default;
};

// What the checks make of the options before anything is sent.
struct CheckedConnect {
  std::uint32_t code = 0;
  std::optional<std::string> pairing_digits;
  std::optional<std::array<std::uint8_t, 32>> host_key;
  proto::ControllerIntro intro;
};

// The checks in their order: the code (invalidCode), the pairing code
// (pairingFailed), the host key ("invalid saved host key"), the intro, the
// modes ("conflicting session modes").
std::expected<CheckedConnect, Problem> check_connect(std::string_view typed_code, const ConnectOptions& options,
                                                     std::string_view name, std::string_view os);

boost::asio::awaitable<std::expected<ConnectReply, Problem>> connect_controller_session(
    std::shared_ptr<ControllerClient> client, std::string typed_code, ConnectOptions options,
    ConsoleSink sink = {}, std::shared_ptr<ClipboardBridge> clipboard = nullptr);

}  // namespace corvane::link::controller
