// Strict UTF-8 validation (no overlong forms, no surrogates, at most U+10FFFF)
// for texts from peers and child processes.
#pragma once

#include <string_view>

namespace corvane::dock {

bool is_valid_utf8(std::string_view text);

}  // namespace corvane::dock
