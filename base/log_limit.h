// Keeping log lines that a peer can cause within bounds: long texts are cut,
// and a line the peer can repeat at will is let through a few times per
// period, the next one saying how many were left out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/log.h"

namespace corvane::log {

// Texts that come from a peer or a file (error messages quoting input, request
// targets) are cut to this many bytes in log lines.
inline constexpr std::size_t kMaxLoggedText = 200;

// `text` itself when it has at most `max` bytes; else its first bytes (never
// splitting a UTF-8 sequence) followed by "...(N bytes)" with the whole size.
std::string cut(std::string_view text, std::size_t max = kMaxLoggedText);

// Lets at most `burst` lines through per `period` and counts what it held
// back. Safe from any thread.
class RateLimit {
 public:
  explicit RateLimit(Clock& clock, std::size_t burst = 10, Clock::duration period = std::chrono::seconds(10));

  // True when a line may be logged now.
  bool admit();
  // How many lines were held back since the last call; resets the count.
  std::uint64_t take_suppressed();

 private:
  Clock& clock_;
  const std::size_t burst_;
  const Clock::duration period_;
  std::mutex mutex_;
  Clock::time_point window_start_{};
  std::size_t in_window_ = 0;
  bool started_ = false;
  std::uint64_t suppressed_ = 0;
};

// Logs the line when `limit` admits it, with " suppressed=N" appended when
// lines were held back before it.
template <class... Args>
void limited(RateLimit& limit, spdlog::logger& logger, Level level, fmt::format_string<Args...> format,
             Args&&... args) {
  if (!logger.should_log(level) || !limit.admit()) return;
  std::string text = fmt::format(format, std::forward<Args>(args)...);
  if (const auto n = limit.take_suppressed(); n > 0) {
    fmt::format_to(std::back_inserter(text), " suppressed={}", n);
  }
  logger.log(level, "{}", text);
}

}  // namespace corvane::log
