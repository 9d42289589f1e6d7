// The body of a page's bridge call, read as the shell's server reads it. A
// body that reads gives a command and an object of arguments, which the
// shell copies and writes back out (both recurse once per level).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "src/shell/webview/bridge_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using corvane::fuzz::require;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto request = corvane::shell::webview::read_bridge_request(body);
  if (!request) return 0;
  require(request->args.is_object(), "the arguments aren't an object");
  const nlohmann::json copy = request->args;
  const std::string text = copy.dump();
  require(nlohmann::json::parse(text, nullptr, false) == request->args, "the arguments read back differently");
  return 0;
}
