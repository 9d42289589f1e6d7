/*
 * Hands out pairing attempts and turns each one into a paired controller or a counted failure.
 * `take_attempt` reserves a slot and returns an attempt with the code and generation of that
 * moment; the attempt later calls back into `complete`, or its destructor calls `drop`, and either
 * one settles the slot. Raising the generation cuts off the attempts already handed out, so their
 * late calls change nothing. Fields, generation and counters share one mutex, and a change to the
 * fields reaches the persist callback before that mutex is released.
 */
#include "link/host/pairing.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/log.h"

namespace corvane::link::host {

namespace {

constexpr std::string_view kPairingLogTarget = "corvane_link::host::pairing";

std::int64_t unix_ms(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // A time before 1970 has a negative count and becomes 0, the value for an unknown time.
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace

std::string to_hex_string(std::span<const std::uint8_t> bytes) { return encode_hex(bytes); }

std::string new_pairing_code() {
  secure::ensure_sodium();
  // The bound is exclusive, so the draw is 0 to 999,999 and the padding brings each code to six
  // digits.
  return fmt::format("{:06}", randombytes_uniform(1'000'000));
}

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < text.size() && count < n) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead byte alone gives the step. For "é" (c3 a9), 0xc3 matches the two-byte form, so i
    // moves by 2 and the character is kept whole.
    i += b < 0x80 ? 1 : (b & 0xe0) == 0xc0 ? 2 : (b & 0xf0) == 0xe0 ? 3 : 4;
    ++count;
  }
  // A sequence cut off at the end moves i past the text: a lone 0xc3 gives i = 2 for a size of 1,
  // and the cut then ends at the text's end.
  return std::string(text.substr(0, std::min(i, text.size())));
}

// One try, holding the code and generation it was handed out with. It keeps
// the state alive, so an attempt that outlives its gate still ends cleanly.
class PairingState::Attempt final : public secure::PairingAttempt {
 public:
  Attempt(std::shared_ptr<PairingState> state, std::string code, std::uint64_t generation)
      : state_(std::move(state)), code_(std::move(code)), generation_(generation) {}
  // A refused `complete` leaves `completed_` false, so the attempt still goes through `drop`.
  ~Attempt() override {
    if (!completed_) state_->drop(*this);
  }
  std::string pairing_code() const override { return code_; }
  bool complete(const secure::Bytes32& key, std::string_view name) override {
    completed_ = state_->complete(*this, key, name);
    return completed_;
  }
  std::uint64_t generation() const { return generation_; }

 private:
  std::shared_ptr<PairingState> state_;
  std::string code_;
  std::uint64_t generation_;
  bool completed_ = false;
};

std::shared_ptr<PairingState> PairingState::create(PairingFields fields, PairingPersist persist,
                                                   Clock& clock) {
  // The constructor is private, out of reach for `std::make_shared`. The shared owner made here is
  // what `shared_from_this` in `take_attempt` relies on.
  return std::shared_ptr<PairingState>(new PairingState(std::move(fields), std::move(persist), clock));
}

PairingState::PairingState(PairingFields fields, PairingPersist persist, Clock& clock)
    : clock_(clock), persist_(std::move(persist)), fields_(std::move(fields)) {}

std::unique_ptr<secure::PairingAttempt> PairingState::take_attempt(bool unattended) {
  if (unattended) return nullptr;
  std::lock_guard lock(mutex_);
  // Running attempts count as if they had failed, so parallel tries can't pass the limit: 3
  // failures and 2 running make 5, and no further attempt is handed out.
  if (fields_.pairing_locked || failures_ + in_progress_ >= kMaxPairingFailures) return nullptr;
  ++in_progress_;
  return std::make_unique<Attempt>(shared_from_this(), fields_.code, generation_);
}

bool PairingState::is_paired(std::span<const std::uint8_t> key, bool assisted) const {
  if (assisted) return false;
  const std::string k = to_hex_string(key);
  std::lock_guard lock(mutex_);
  return std::any_of(fields_.paired.begin(), fields_.paired.end(),
                     [&](const PairedController& p) { return p.key == k; });
}

bool PairingState::complete(const Attempt& attempt, std::span<const std::uint8_t> key,
                            std::string_view name) {
  std::lock_guard lock(mutex_);
  // Refused: the attempt is released unfinished, which counts a failure only
  // when the generation is still its own (pairing got locked meanwhile).
  if (generation_ != attempt.generation() || fields_.pairing_locked) return false;
  --in_progress_;
  const std::string k = to_hex_string(key);
  // Removing the key's old entry before appending leaves one entry per paired key and keeps the
  // latest pairing at the back.
  std::erase_if(fields_.paired, [&](const PairedController& p) { return p.key == k; });
  fields_.paired.push_back(
      PairedController{k, first_chars(name, kMaxPairedNameChars), unix_ms(clock_.wall_now())});
  if (fields_.paired.size() > kMaxPairedControllers) {
    // The surplus goes from the front, where the oldest pairings are: 65 entries lose the first
    // one.
    fields_.paired.erase(fields_.paired.begin(),
                         fields_.paired.end() - static_cast<std::ptrdiff_t>(kMaxPairedControllers));
  }
  failures_ = 0;
  persist_locked();
  return true;
}

void PairingState::drop(const Attempt& attempt) {
  std::lock_guard lock(mutex_);
  // A generation change has already set `in_progress_` to 0. Subtracting for an older attempt
  // would wrap the unsigned counter or take the slot of a newer one.
  if (generation_ != attempt.generation()) return;  // stale: not counted
  ++failures_;
  --in_progress_;
  log::get(kPairingLogTarget)->warn("a pairing attempt did not complete failures={}", failures_);
  // The lock is part of the persisted fields and the failure count is not, so a state created
  // again from them stays locked.
  if (failures_ >= kMaxPairingFailures && !fields_.pairing_locked) {
    fields_.pairing_locked = true;
    persist_locked();
  }
}

void PairingState::reset_code() {
  std::lock_guard lock(mutex_);
  fields_.code = new_pairing_code();
  fields_.pairing_locked = false;
  failures_ = 0;
  in_progress_ = 0;
  // Goes together with clearing `in_progress_`: the attempts in flight are written off, and their
  // later `drop` must not be subtracted again.
  ++generation_;
  persist_locked();
  log::get(kPairingLogTarget)->info("new pairing code");
}

void PairingState::forget_paired() {
  std::lock_guard lock(mutex_);
  fields_.paired.clear();
  in_progress_ = 0;
  // Also keeps an attempt begun before the forgetting from adding its controller afterwards.
  ++generation_;
  persist_locked();
  log::get(kPairingLogTarget)->info("forgot all paired controllers");
}

void PairingState::renew() {
  // One lock spans both changes, so no attempt can start between them and the callback sees a
  // single new state. Calling the two methods from here would deadlock, as the mutex is not
  // recursive.
  std::lock_guard lock(mutex_);
  fields_.code = new_pairing_code();
  fields_.paired.clear();
  fields_.pairing_locked = false;
  failures_ = 0;
  in_progress_ = 0;
  ++generation_;
  persist_locked();
  log::get(kPairingLogTarget)->info("new pairing code, forgot all paired controllers");
}

void PairingState::persist_now() {
  std::lock_guard lock(mutex_);
  persist_locked();
}

void PairingState::persist_locked() {
  // The caller holds `mutex_`, so the callback must not call this object's public operations. An
  // empty callback stores nothing.
  if (persist_) persist_(fields_);
}

PairingState::Snapshot PairingState::snapshot() const {
  std::lock_guard lock(mutex_);
  return Snapshot{fields_, generation_, failures_, in_progress_};
}

}  // namespace corvane::link::host
