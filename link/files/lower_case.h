// The full Unicode lower case of a UTF-8 text, for comparing names the way a
// file system that ignores letter case does.
#pragma once

#include <string>
#include <string_view>

namespace corvane::link::files {

// ICU's root locale, so ß and İ map as the standard says rather than as one
// language would; ill-formed UTF-8 becomes U+FFFD first.
std::string full_lower_case(std::string_view utf8);

}  // namespace corvane::link::files
