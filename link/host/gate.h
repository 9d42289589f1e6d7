// The host's gate: its end-to-end identity, its pairing state and the
// admission rules that the handshake of every incoming controller consults.
// Built once by the host start and shared by reference counting with the
// runner, every session task and the local user's pairing actions. The
// identity never changes after start; the pairing state has its own mutex;
// the rules are read through the callbacks on every use, so a changed
// setting applies to the next controller.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "link/host/pairing.h"
#include "link/secure/host_gate.h"
#include "link/secure/keys.h"

namespace corvane::link::host {

// The host's access mode (`access_mode` of config.toml), numbered as stored.
enum class AccessMode : std::uint8_t { Hybrid = 0, Assisted = 1, Unattended = 2 };

struct GateRules {
  AccessMode access_mode = AccessMode::Hybrid;
  // The remote-terminal setting now.
  std::function<bool()> terminals_allowed = [] { return true; };
  // Whether application windows can be captured on this system.
  std::function<bool()> applications_available = [] { return false; };
};

class HostGate final : public secure::HostGate {
 public:
  HostGate(secure::StaticKeypair identity, std::shared_ptr<PairingState> pairing, GateRules rules)
      : identity_(identity), pairing_(std::move(pairing)), rules_(std::move(rules)) {}

  const std::shared_ptr<PairingState>& pairing() const { return pairing_; }
  secure::Bytes32 public_key() const { return secure::public_key_of(identity_); }
  AccessMode access_mode() const { return rules_.access_mode; }

  secure::StaticKeypair host_identity_keypair() override { return identity_; }
  std::unique_ptr<secure::PairingAttempt> take_pairing_attempt() override {
    return pairing_->take_attempt(rules_.access_mode == AccessMode::Unattended);
  }
  bool is_paired_controller(const secure::Bytes32& key) override {
    return pairing_->is_paired(key, rules_.access_mode == AccessMode::Assisted);
  }
  bool remote_terminal_allowed() override { return rules_.terminals_allowed(); }
  bool window_capture_supported() override { return rules_.applications_available(); }

 private:
  secure::StaticKeypair identity_;
  std::shared_ptr<PairingState> pairing_;
  GateRules rules_;
};

}  // namespace corvane::link::host
