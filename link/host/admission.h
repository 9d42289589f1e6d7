// Admission of one incoming controller on the host: its lanes are registered
// under the session id, the end-to-end handshake runs against the host's
// gate (known key, first contact or pairing code, each refusal sent to the
// controller before the call fails), the intro is normalised for the session
// and the host's bulk lane is opened.
//
// Runs inside the controller's session task. Every wait is bounded (lane
// opens 5 s, handshake steps 10 s); cancelling the call releases the lanes
// and drops a held pairing attempt, which counts as a failed attempt.
//
// Log target "corvane_link::host::streams" (the handshake's own lines go to
// "corvane_link::secure").
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "link/lane_conn.h"
#include "link/lanes.h"
#include "link/secure/handshake.h"
#include "link/secure/host_gate.h"
#include "link/secure/keys.h"
#include "proto/handshake.h"

namespace corvane::link::host {

// How an admitted controller got in: it paired in this handshake, or its key
// was already in the paired list.
enum class Admission : std::uint8_t { Paired, Known };
std::string_view admission_name(Admission a);  // "Paired", "Known"

// What the session task hands the admission.
struct IncomingSession {
  std::uint64_t session_id = 0;
  std::vector<std::uint8_t> init;  // HandshakeInit, as the relay delivered it
  ConnPtr conn;                     // the relay connection it came in on
  std::shared_ptr<LaneRegistry> registry;  // that connection's lane routing
  std::uint32_t control_code = 0;   // the host's current control code
};

// Everything the session needs of its admission. Owns the session's lanes:
// dropping it removes the session from the registry.
struct AdmittedSession {
  std::uint64_t session_id = 0;
  Admission admission = Admission::Known;
  proto::SessionMode kind = proto::SessionMode::Desktop;
  secure::Bytes32 controller_key{};
  std::string safety;
  proto::ControllerIntro intro;  // normalised
  secure::SessionKeys keys;
  std::unique_ptr<LaneSet> lanes;
  SendStreamPtr control_out;  // the host's control lane; next frame counter 1
  RecvStreamPtr control_in;   // the controller's, when opened during the handshake; null for Known
  SendStreamPtr bulk_out;     // the host's bulk lane
};

// Name and OS cut to 64 characters; settings clamped (fps 1..120, bit rate
// 100..100000 kbit/s, unknown codec H.264); at most four views.
proto::ControllerIntro normalize_intro(proto::ControllerIntro intro);

// Fails with the handshake's texts ("refused the controller: PairingRequired",
// "a controller entered a wrong pairing code", ...) or a lane's error.
boost::asio::awaitable<Result<AdmittedSession>> accept_controller_session(
    boost::asio::any_io_executor executor, IncomingSession incoming, secure::HostGate& gate, Clock& clock);

}  // namespace corvane::link::host
