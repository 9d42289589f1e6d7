// The host's control code and the relay's secret for it, kept in [code].
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "base/error.h"

namespace corvane::config {

struct SavedControlCode {
  std::uint32_t code = 0;
  std::array<std::uint8_t, 16> secret{};
  bool operator==(const SavedControlCode&) const = default;
};

// Writes the record into [code] (`code` and the protected `secret`), or with
// none removes both keys and keeps the table. Other keys of [code] and the
// comments stay. Blocking (run it on a blocking pool).
Result<void> save_control_code(const std::optional<SavedControlCode>& record);

// The record the settings loaded at start, with its secret opened and
// checked; none (with a warning) when it can't be used. Never opens the file.
std::optional<SavedControlCode> read_saved_control_code();

}  // namespace corvane::config
