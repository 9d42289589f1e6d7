// Terminal output as text for the web UI: a terminal's output arrives in
// chunks cut anywhere, so a character may straddle two chunks. The decoder
// turns the bytes it holds into UTF-8 text up to the last whole character
// and keeps an incomplete tail (at most 3 bytes) for the next chunk; every
// invalid sequence becomes one U+FFFD (a lead byte with the continuation
// bytes that were valid for it counts as one sequence).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace corvane::link::controller {

struct DecodedOutput {
  std::string text;
  std::size_t consumed = 0;  // raw bytes that `text` stands for
};

// Decodes `pending`, removing the consumed bytes from it. With `final` the
// incomplete tail is taken too, as one U+FFFD.
DecodedOutput decode_terminal_output(std::vector<std::uint8_t>& pending, bool final);

}  // namespace corvane::link::controller
