// The saved devices where outside text meets them: the JSON list the web UI
// hands over to be saved, and the [[device]] tables of a config.toml edited
// by hand, read and normalised as loading does. Beyond "no crash": a
// normalised list has at most 50 entries with distinct valid codes and
// texts of at most 200 characters, normalising it again changes nothing, and
// the JSON the UI gets of it reads back as the same list.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "src/config/toml_edit.h"
#include "src/devices/devices.h"

namespace corvane::fuzz::saved_devices {

using devices::Device;

[[noreturn]] void fault(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t n = b < 0x80 ? 1 : (b & 0xe0) == 0xc0 ? 2 : (b & 0xf0) == 0xe0 ? 3 : (b & 0xf8) == 0xf0 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return n;
}

void check_normalised(const std::vector<Device>& list) {
  if (list.size() > devices::kMaxDevices) fault("more than 50 devices", std::to_string(list.size()));
  std::set<std::string> codes;
  for (const Device& d : list) {
    if (!devices::is_valid_plain_code(d.code)) fault("a normalised device has an invalid code", d.code);
    if (!codes.insert(d.code).second) fault("a code is saved twice", d.code);
    const bool utf8 = valid_utf8(d.name) && valid_utf8(d.os) && valid_utf8(d.alias.value_or(""));
    if (utf8 && (chars(d.name) > 200 || chars(d.os) > 200 || chars(d.alias.value_or("")) > 200)) {
      fault("a text is longer than 200 characters", d.name);
    }
    if (d.alias && d.alias->empty()) fault("an empty alias is kept", d.code);
  }
  if (devices::normalize_saved_devices(list) != list) {
    fault("normalising twice changes the list", list.empty() ? "" : list.front().code);
  }

  bool utf8 = true;
  for (const Device& d : list) {
    utf8 = utf8 && valid_utf8(d.name) && valid_utf8(d.os) && valid_utf8(d.alias.value_or(""));
  }
  const std::string json = devices::serialize_saved_devices_json(list);
  auto back = devices::parse_saved_devices_json(json);
  if (!back) fault("the UI's JSON of a list doesn't read back", back.error().chain());
  // Text that isn't UTF-8 reaches the UI with replacement characters.
  if (utf8 && *back != list) fault("the UI's JSON reads back as another list", json);
}

}  // namespace corvane::fuzz::saved_devices

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)corvane::log::set_filter("off");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto list = devices::parse_saved_devices_json(text)) {
    fuzz::saved_devices::check_normalised(devices::normalize_saved_devices(std::move(*list)));
  }
  if (auto document = config::parse_toml(text)) {
    const auto tables = devices::read_device_tables(*document);
    if (tables.size() > devices::kMaxDeviceTables) {
      fuzz::saved_devices::fault("more than 200 device tables read", std::to_string(tables.size()));
    }
    // Codes protected for an account stay out: opening them needs its key.
    fuzz::saved_devices::check_normalised(devices::normalize_saved_devices(tables));
  }
  return 0;
}
