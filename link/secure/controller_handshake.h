// The controller's side of the end-to-end handshake, run by the controller
// link for each connect call: `start_controller_handshake` before the
// connect request (its HandshakeInit bytes ride in that request), then
// `finish_controller_handshake` once the relay has granted the session, over
// the session's lanes.
//
// The pattern follows from what the caller holds: a pairing code (already
// normalised to six digits) gives Pairing, else a stored host key gives
// Known, else First.
//
// Failures that users see as a particular Problem kind (the host's key
// changed, a wrong pairing code, the host's refusals...) carry that Problem;
// every other failure is a text error. `error_to_connect_problem` turns
// either into the Problem the controller link reports.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "link/lane_conn.h"
#include "link/lanes.h"
#include "link/problem.h"
#include "link/secure/handshake.h"
#include "link/secure/keys.h"

namespace corvane::link::secure {

struct ControllerLanes {
  LaneConn& conn;  // the relay connection the grant came on
  LaneSet& lanes;  // the granted session's lanes on it
  Clock& clock;
};

struct ControllerHandshakeOutcome {
  SessionKeys keys;
  std::uint16_t host_version = 0;  // the HostVerdict's version
  HandshakePattern pattern = HandshakePattern::First;
  // The controller's control lane, after the confirmation (counter 0); the
  // next frame written on it is sealed with control counter 1.
  SendStreamPtr control_out;
  // The host's control lane, after the verdict (its counter 0); the next
  // frame on it is the host's first session message.
  RecvStreamPtr control_in;
};

// The handshake between the connect request and the relay's grant.
class PendingControllerHandshake {
 public:
  explicit PendingControllerHandshake(ControllerHandshake handshake)
      : handshake_(std::move(handshake)) {}
  HandshakePattern pattern() const { return handshake_.pattern(); }

 private:
  friend boost::asio::awaitable<Result<ControllerHandshakeOutcome>> finish_controller_handshake(
      PendingControllerHandshake pending, ControllerLanes lanes);
  ControllerHandshake handshake_;
};

struct ControllerHandshakeStart {
  PendingControllerHandshake pending;
  std::vector<std::uint8_t> init;  // HandshakeInit, at most 16,384 bytes
};

inline constexpr std::size_t kPairingCodeDigits = 6;

// "the handshake message is too large" when HandshakeInit would exceed
// 16,384 bytes (an intro that large); pairing digits other than six ASCII
// digits fail with the PairingFailed problem.
Result<ControllerHandshakeStart> start_controller_handshake(
    const StaticKeypair& own, std::optional<Bytes32> host_key,
    std::optional<std::string_view> pairing_digits, std::uint32_t dialled_code,
    std::span<const std::uint8_t> encoded_intro);

boost::asio::awaitable<Result<ControllerHandshakeOutcome>> finish_controller_handshake(
    PendingControllerHandshake pending, ControllerLanes lanes);

// The Problem that the handshake's states map to.
Problem to_problem(const HandshakeProblem& problem);

// A Problem carried by the error is kept; any other error becomes `Failed`
// with the error's whole chain as its detail.
Problem error_to_connect_problem(const Error& error);

}  // namespace corvane::link::secure
