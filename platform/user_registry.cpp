#include "platform/user_registry.h"

#include "platform/graphics.h"

namespace corvane::platform {

bool registry_not_found(const Error& error) {
  const auto hr = gfx::hresult_of(error);
  return hr && static_cast<std::uint32_t>(*hr) == 0x80070002u;
}

RegValue registry_string(std::u16string_view text) {
  RegValue value;
  value.type = RegType::Sz;
  for (char16_t c : text) {
    value.data.push_back(static_cast<std::uint8_t>(c & 0xff));
    value.data.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  value.data.push_back(0);
  value.data.push_back(0);
  return value;
}

Result<std::u16string> registry_string_of(const RegValue& value) {
  if (value.type != RegType::Sz && value.type != RegType::ExpandSz) return fail("the value is not a string");
  std::u16string text;
  for (std::size_t i = 0; i + 1 < value.data.size(); i += 2) {
    const char16_t c = static_cast<char16_t>(value.data[i] | (value.data[i + 1] << 8));
    if (c == 0) break;
    text.push_back(c);
  }
  return text;
}

}  // namespace corvane::platform
