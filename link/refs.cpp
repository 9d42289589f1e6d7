/*
 * Answers questions about a list of long-term reference slots in one pass each, ordering sequence
 * numbers with wrap-around and returning no value when no slot qualifies, and formats an encoder
 * report for logs.
 */
#include "link/refs.h"

#include <fmt/format.h>

namespace corvane::link {

std::string describe(const std::optional<LtrReport>& report) {
  if (!report) return "none";
  return fmt::format("marked={} used={:#x}",
                     report->marked ? fmt::to_string(*report->marked) : std::string("none"),
                     report->used);
}

std::optional<std::uint8_t> newest_held_at_or_before(const std::vector<LtrSlot>& slots,
                                                     std::uint32_t decoded) {
  std::optional<std::uint8_t> best;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const LtrSlot& s = slots[i];
    if (s.state != LtrState::Held || !seq_at_or_before(s.seq, decoded)) continue;
    // "Not after" lets an equal seq replace the pick: Held seqs 5, 9, 9 with decoded 10 give index
    // 2.
    if (!best || !seq_after(slots[*best].seq, s.seq)) best = static_cast<std::uint8_t>(i);
  }
  return best;
}

std::optional<std::uint8_t> oldest_slot(const std::vector<LtrSlot>& slots) {
  std::optional<std::uint8_t> best;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    // State is ignored here. Across the wrap, 0xFFFFFFFE counts as older than 1, since 1 -
    // 0xFFFFFFFE is 3.
    if (!best || seq_after(slots[*best].seq, slots[i].seq)) best = static_cast<std::uint8_t>(i);
  }
  return best;
}

std::optional<std::uint32_t> newest_slot_seq(const std::vector<LtrSlot>& slots) {
  std::optional<std::uint32_t> best;
  for (const LtrSlot& s : slots) {
    if (!best || seq_after(s.seq, *best)) best = s.seq;
  }
  return best;
}

}  // namespace corvane::link
