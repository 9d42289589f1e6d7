// A scriptable HostGate for tests: an identity, a pairing code, a paired list
// and switches, with counters of what the handshake did.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "link/secure/host_gate.h"
#include "link/secure/keys.h"

namespace corvane::link::secure {

// Plays the host's part in handshake tests: its answers come from a shared, freely editable
// `State`, and what the handshake does is written back into the same object. Each pairing attempt
// holds a share of that state, so it can still record its outcome after the gate is gone.
class FakeHostGate : public HostGate {
 public:
  struct State {
    StaticKeypair identity = generate_static_keypair();
    std::string pairing_code = "123456";
    bool pairing_on = true;
    bool revoke_before_complete = false;
    bool terminal_allowed = true;
    bool window_capture = true;
    std::vector<Bytes32> paired;
    std::vector<std::string> paired_names;
    int attempts_taken = 0;
    int attempts_failed = 0;
  };

  class Attempt : public PairingAttempt {
   public:
    Attempt(std::shared_ptr<State> state, std::string code)
        : state_(std::move(state)), code_(std::move(code)) {}
    // An attempt dropped without a successful `complete` counts as failed, so taking one and
    // letting it go adds one to both counters.
    ~Attempt() override {
      if (!completed_) ++state_->attempts_failed;
    }
    std::string pairing_code() const override { return code_; }
    bool complete(const Bytes32& key, std::string_view name) override {
      // Returns before `completed_` is set, so the destructor still counts this attempt as failed.
      if (state_->revoke_before_complete) return false;
      completed_ = true;
      state_->paired.push_back(key);
      state_->paired_names.emplace_back(name);
      return true;
    }

   private:
    std::shared_ptr<State> state_;
    std::string code_;
    bool completed_ = false;
  };

  std::shared_ptr<State> state = std::make_shared<State>();

  StaticKeypair host_identity_keypair() override { return state->identity; }
  // With pairing off nothing is counted. An attempt keeps its own copy of the code, so changing
  // `pairing_code` affects only attempts taken later.
  std::unique_ptr<PairingAttempt> take_pairing_attempt() override {
    if (!state->pairing_on) return nullptr;
    ++state->attempts_taken;
    return std::make_unique<Attempt>(state, state->pairing_code);
  }
  bool is_paired_controller(const Bytes32& key) override {
    return std::find(state->paired.begin(), state->paired.end(), key) != state->paired.end();
  }
  bool remote_terminal_allowed() override { return state->terminal_allowed; }
  bool window_capture_supported() override { return state->window_capture; }
};

}  // namespace corvane::link::secure
