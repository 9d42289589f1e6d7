/*
 * Lower-cases by way of UTF-16: converts, lets ICU map the text and converts back, answering the
 * unchanged input when ICU fails.
 */
#include "link/files/lower_case.h"

#include <unicode/ustring.h>

#include "base/encoding.h"
#include "base/utf16.h"

namespace corvane::link::files {

std::string full_lower_case(std::string_view utf8) {
  const std::u16string units = utf8_to_utf16(utf8);
  // Eight spare units, because a mapping can lengthen the text: İ becomes i plus a combining dot.
  std::u16string lower(units.size() + 8, u'\0');
  for (int round = 0; round < 2; ++round) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), units.data(),
                                   static_cast<int32_t>(units.size()), "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // ICU has put the needed length in `n`, so the second round fits.
      lower.assign(static_cast<std::size_t>(n), u'\0');
      continue;
    }
    if (U_FAILURE(status)) return std::string(utf8);
    lower.resize(static_cast<std::size_t>(n));
    return utf16_to_utf8(lower);
  }
  return std::string(utf8);
}

}  // namespace corvane::link::files
