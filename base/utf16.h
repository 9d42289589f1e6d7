// UTF-8 to UTF-16, for the texts the Windows-shaped interfaces take.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// UTF-8 as UTF-16 units; invalid sequences become U+FFFD.
std::u16string utf8_to_utf16(std::string_view s);

}  // namespace corvane
