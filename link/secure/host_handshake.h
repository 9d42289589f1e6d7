// The host's side of the end-to-end handshake over the session's lanes, run
// by the host link once per incoming session, inside that session's task.
//
// In order: the host's control lane is opened (before HandshakeInit is looked
// at, so that even a refusal has a lane to go out on); HandshakeInit, which
// the relay delivered in its incoming-session message, is checked; the
// replies go out as the first frames of the host's control lane;
// HandshakeFinish (XX patterns) is read from the controller's control lane.
// The handshake ends with the verdict: the controller's sealed confirmation,
// its first control frame after it, is the session's to read. A refusal is one reply holding only its
// error, after which the session ends with the error of the step.
//
// Every wait has its own 10 s deadline on the given Clock; cancelling the
// task releases the lanes and drops a held pairing attempt (which counts as
// a failed attempt), like any other unfinished path.
#pragma once

#include <cstdint>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "link/lane_conn.h"
#include "link/lanes.h"
#include "link/secure/handshake.h"
#include "link/secure/host_gate.h"
#include "link/secure/keys.h"
#include "proto/handshake.h"

namespace corvane::link::secure {

struct HostHandshakeRequest {
  std::vector<std::uint8_t> init;  // HandshakeInit, as the relay delivered it
  // The caller's session task owns these and outlives the handshake.
  LaneConn& conn;  // the relay connection the session came in on
  LaneSet& lanes;  // the session's lanes on that connection
  HostGate& gate;
  std::uint32_t control_code;  // the host's current control code
  Clock& clock;
};

struct HostHandshakeOutcome {
  SessionKeys keys;
  proto::ControllerIntro intro;
  Admission admission = Admission::Paired;
  // The host's control lane, after its last handshake reply; the next frame
  // written on it is sealed with control counter 1.
  SendStreamPtr control_out;
  // The controller's control lane when it opened one during the handshake
  // (XX patterns; null for Known, which opens it after the verdict). Its
  // next frame is the confirmation, sealed with control counter 0.
  RecvStreamPtr control_in;
};

// Errors carry the texts of the step that failed: "the end-to-end handshake
// timed out", "refused the controller: PairingRequired", "a controller
// entered a wrong pairing code" and so on.
boost::asio::awaitable<Result<HostHandshakeOutcome>> host_handshake(HostHandshakeRequest request);

}  // namespace corvane::link::secure
