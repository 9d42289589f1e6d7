// One text frame from the web UI, decoded as the console decodes it. Every
// string the reader took out of the text is written back by the console's
// writer and must read back to the same string; a frame the decoder refuses
// must not crash the id reader either.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "link/console/json.h"
#include "link/console/json_writer.h"
#include "link/console/request.h"

namespace {

using namespace corvane::link::console;
using corvane::fuzz::require;

void check_strings(const JsonValue& value) {
  auto round_trip = [](const std::string& s) {
    std::string written;
    write_json_string(written, s);
    auto again = parse_json(written);
    require(again.has_value() && again->kind == JsonValue::Kind::String && again->text == s,
            "a string read back differently");
  };
  if (value.kind == JsonValue::Kind::String) round_trip(value.text);
  for (const JsonValue& item : value.items) check_strings(item);
  for (const JsonMember& m : value.members) {
    round_trip(m.key);
    check_strings(m.value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto doc = parse_json(text)) check_strings(*doc);
  auto request = decode_console_request(text);
  auto id = decode_console_request_id(text);
  // A frame that decodes has an id the id reader finds too.
  if (request) require(id.has_value() && *id == request->id, "the id reader disagrees with the decoder");
  return 0;
}
