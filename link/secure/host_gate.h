// What the host's end-to-end handshake needs of the host: its identity and
// its admission rules. The host session core implements HostGate; each
// handshake calls it from its own session task, so implementations guard
// their state with their own locks.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "link/secure/noise.h"
#include "link/secure/primitives.h"

namespace corvane::link::secure {

// One pairing attempt, held from the moment a controller asks to pair until
// the handshake decides. Destroying an attempt that was not completed counts
// one failed attempt (five lock pairing until a new code is made).
class PairingAttempt {
 public:
  virtual ~PairingAttempt() = default;
  // The pairing code (six ASCII digits) as it was when the attempt was taken.
  virtual std::string pairing_code() const = 0;
  // Records the controller as paired. False when a new pairing code was made
  // since the attempt was taken, or pairing was locked meanwhile.
  virtual bool complete(const Bytes32& controller_key, std::string_view name) = 0;
};

class HostGate {
 public:
  virtual ~HostGate() = default;
  virtual StaticKeypair host_identity_keypair() = 0;
  // Nothing when pairing is off, locked, or too many attempts are running
  // or have failed.
  virtual std::unique_ptr<PairingAttempt> take_pairing_attempt() = 0;
  virtual bool is_paired_controller(const Bytes32& controller_key) = 0;
  virtual bool remote_terminal_allowed() = 0;
  virtual bool window_capture_supported() = 0;
};

}  // namespace corvane::link::secure
