// Long-term reference bookkeeping of one video stream: the encoder's slots,
// what the pipeline asks the encoder to do with them per frame, and what the
// encoder says it did. Sequence numbers are u32 compared with wrap-around.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::link {

// a is after b when (a - b), taken as a signed 32-bit value, is above 0.
constexpr bool seq_after(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b) > 0;
}
constexpr bool seq_at_or_before(std::uint32_t a, std::uint32_t b) { return !seq_after(a, b); }

enum class LtrState : std::uint8_t {
  Stale = 0,  // holds a frame that must not be used
  Held = 1,   // holds `seq`, usable for recovery
  Empty = 2,
};

struct LtrSlot {
  std::uint32_t seq = 0;
  LtrState state = LtrState::Empty;
  friend bool operator==(const LtrSlot&, const LtrSlot&) = default;
};

// At most one of keyframe, mark and use_ltr is set.
struct FramePlan {
  bool keyframe = false;
  bool mark = false;
  std::uint8_t mark_slot = 0;
  bool use_ltr = false;
  std::uint8_t use_slot = 0;
  friend bool operator==(const FramePlan&, const FramePlan&) = default;
};

// What the encoder did for one frame: the slot it stored the frame into as a
// long-term reference, and bit n of `used` when it predicted from slot n.
struct LtrReport {
  std::optional<std::uint8_t> marked;
  std::uint16_t used = 0;
  friend bool operator==(const LtrReport&, const LtrReport&) = default;
};
// "marked=2 used=0x1" style text for logs.
std::string describe(const std::optional<LtrReport>& report);

enum class RecoveryKind : std::uint8_t { Keyframe = 0, LongTermReference = 1, None = 2 };

// Index of the Held slot with the newest seq at or before `decoded` (on equal
// seqs the later index), if any.
std::optional<std::uint8_t> newest_held_at_or_before(const std::vector<LtrSlot>& slots,
                                                     std::uint32_t decoded);
// Index of the slot with the oldest seq (on equal seqs the first index).
std::optional<std::uint8_t> oldest_slot(const std::vector<LtrSlot>& slots);
// The newest seq among the slots.
std::optional<std::uint32_t> newest_slot_seq(const std::vector<LtrSlot>& slots);

}  // namespace corvane::link
