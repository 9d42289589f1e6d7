// Logging: one spdlog logger per target, filtered by `CORVANE_LOG` directives.
//
// A target keeps its module-path text ("corvane_link::net"). Directives are
// "target=level" or a bare default "level", comma-separated; a directive for a
// target also covers the targets below it ("corvane_link" covers
// "corvane_link::net"), and the longest match wins.
//
// Structured fields are appended to the message as " name=value", in the order
// given: `log::get("corvane_proto::cbor")->debug("skipping an item from a newer
// version variant={}", n)`.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/error.h"

namespace corvane::log {

using Level = spdlog::level::level_enum;

// Used when `CORVANE_LOG` is unset or empty: "info", with the QUIC library's
// own targets at "warn".
inline constexpr std::string_view kDefaultFilter = "info,ngtcp2=warn";

// The logger of `target`, created on first use. Safe from any thread.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Replaces the filter. On a malformed directive nothing changes.
Result<void> set_filter(std::string_view directives);

// Reads `CORVANE_LOG` (else the default filter) and `NO_COLOR`; output goes to
// standard error. Call once at start-up; loggers work before it with defaults.
void init_from_env();

// The level a target logs at under the current filter.
Level level_for(std::string_view target);

struct Line {
  std::string target;
  Level level;
  std::string text;
};

// Records every log line of every target while it lives, whatever the filter
// (what reaches standard error is still filtered). For tests: many behaviours
// are specified as the lines they log.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Line> lines() const;
  // Lines of `target` at `level` whose text contains `text`.
  std::size_t count(std::string_view target, Level level, std::string_view text) const;
  bool contains(std::string_view target, Level level, std::string_view text) const {
    return count(target, level, text) > 0;
  }
  // True when any line of any target contains `text` (for "nothing secret is logged").
  bool any_contains(std::string_view text) const;
  void clear();

  struct Sink;

 private:
  std::shared_ptr<Sink> sink_;
};

}  // namespace corvane::log
