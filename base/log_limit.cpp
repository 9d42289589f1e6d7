/*
 * Bounds log output in length and in rate. Admission and the held-back count share one mutex, and
 * the count outlives its window: a refusal stays counted until take_suppressed() collects it.
 */
#include "base/log_limit.h"

namespace corvane::log {

std::string cut(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  // text[keep] is the first byte dropped, so a continuation byte there means the cut falls inside
  // a character.
  std::size_t keep = max;
  // Back to the start of a UTF-8 sequence (continuation bytes are 10xxxxxx).
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  return fmt::format("{}...({} bytes)", text.substr(0, keep), text.size());
}

RateLimit::RateLimit(Clock& clock, std::size_t burst, Clock::duration period)
    : clock_(clock), burst_(burst), period_(period) {}

bool RateLimit::admit() {
  const auto now = clock_.now();
  std::lock_guard lock(mutex_);
  if (!started_ || now - window_start_ >= period_) {
    started_ = true;
    // The window starts at the call that opens it, not on a fixed grid.
    window_start_ = now;
    in_window_ = 0;
  }
  if (in_window_ < burst_) {
    ++in_window_;
    return true;
  }
  ++suppressed_;
  return false;
}

std::uint64_t RateLimit::take_suppressed() {
  std::lock_guard lock(mutex_);
  return std::exchange(suppressed_, 0);
}

}  // namespace corvane::log
