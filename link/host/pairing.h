// The host's pairing state: the six-digit pairing code, the list of paired
// controllers, the lock that turns pairing off after repeated failures and
// the bookkeeping of attempts in flight, all under one mutex, with a persist
// callback that stores every lasting change.
//
// Shared by reference counting between the host's gate, every admission
// task (one attempt each), the host link (renewal on a new control code) and
// the local user's actions (a new pairing code, forgetting the paired list),
// which run on threads of their own. Every operation holds the mutex from its
// first check to its last change; the persist callback runs under it and may
// take the configuration lock and then the UI state's lock, never the other
// way round.
//
// Log target "corvane_link::host::pairing"; neither the code nor a key is
// ever logged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "link/secure/host_gate.h"
#include "link/secure/primitives.h"

namespace corvane::link::host {

inline constexpr std::size_t kMaxPairedControllers = 64;
inline constexpr std::size_t kMaxPairedNameChars = 64;
// Unfinished attempts (failed or in flight) after which no attempt is handed out.
inline constexpr std::uint32_t kMaxPairingFailures = 5;

struct PairedController {
  std::string key;  // 64 lower-case hexadecimal digits
  std::string name;  // at most 64 characters
  std::int64_t since_ms = 0;  // Unix milliseconds; 0 when unknown
  friend bool operator==(const PairedController&, const PairedController&) = default;
};

// What is persisted of the state.
struct PairingFields {
  std::string code;
  std::vector<PairedController> paired;
  bool pairing_locked = false;
  friend bool operator==(const PairingFields&, const PairingFields&) = default;
};

// Called with the guarded fields while the mutex is held. Handles its own
// failures (the state in memory keeps the change whatever it does).
using PairingPersist = std::function<void(const PairingFields&)>;

// Two lower-case hexadecimal digits per byte, in byte order.
std::string to_hex_string(std::span<const std::uint8_t> bytes);

// Six decimal digits drawn uniformly with the secure random source; 42 is
// "000042".
std::string new_pairing_code();

// The first `n` Unicode scalar values of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n);

class PairingState : public std::enable_shared_from_this<PairingState> {
 public:
  // `fields` as loaded; the counters start at 0. Nothing is persisted here.
  static std::shared_ptr<PairingState> create(PairingFields fields, PairingPersist persist,
                                              Clock& clock = Clock::system());

  // An attempt, or none when `unattended`, while pairing is locked, or when
  // failed plus running attempts reach 5. The attempt holds the code and
  // generation of now; destroying it unfinished counts a failure.
  std::unique_ptr<secure::PairingAttempt> take_attempt(bool unattended);
  // Whether the key is in the paired list; always false when `assisted`.
  bool is_paired(std::span<const std::uint8_t> key, bool assisted) const;

  // A new code, pairing unlocked, counters cleared.
  void reset_code();
  // An empty paired list; the code, the lock and the failure count stay.
  void forget_paired();
  // Both at once (a new control code).
  void renew();
  // Calls the persist callback with the current fields (start-up with a new code).
  void persist_now();

  struct Snapshot {
    PairingFields fields;
    std::uint64_t generation = 0;
    std::uint32_t failures = 0;
    std::uint32_t in_progress = 0;
  };
  Snapshot snapshot() const;

 private:
  class Attempt;
  PairingState(PairingFields fields, PairingPersist persist, Clock& clock);

  // Both take the mutex themselves; the attempt calls them.
  bool complete(const Attempt& attempt, std::span<const std::uint8_t> key, std::string_view name);
  void drop(const Attempt& attempt);
  void persist_locked();

  Clock& clock_;
  PairingPersist persist_;
  mutable std::mutex mutex_;
  PairingFields fields_;
  std::uint64_t generation_ = 0;
  std::uint32_t failures_ = 0;
  std::uint32_t in_progress_ = 0;
};

}  // namespace corvane::link::host
