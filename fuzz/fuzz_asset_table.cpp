// The web UI's asset table as the shell reads it: the index's text, then
// "\n--\n" and the bytes every stream named in it reads as. Beyond "no
// crash": a table that loads serves each of its paths with exactly the
// number of bytes its index gives.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/log.h"
#include "src/shell/webview/assets.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)corvane::log::set_filter("off");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using corvane::shell::webview::AssetTable;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto cut = input.find("\n--\n");
  const std::string_view index = input.substr(0, cut);
  const std::string stream(cut == std::string_view::npos ? std::string_view() : input.substr(cut + 4));
  auto table = AssetTable::from_index(index, [&](std::string_view, std::size_t limit) -> corvane::Result<std::string> {
    if (stream.size() > limit) return corvane::fail("longer than its index says");
    return stream;
  });
  if (!table) return 0;
  for (const auto* path : {"/", "/index.html", "/missing"}) {
    const auto found = table->lookup(path);
    if (!found) {
      std::fprintf(stderr, "a loaded table doesn't serve %s\n", path);
      std::abort();
    }
    auto bytes = AssetTable::contents(*found->asset);
    if (!bytes || bytes->size() != found->asset->size) {
      std::fprintf(stderr, "a loaded table serves %s with another size than its index gives\n", path);
      std::abort();
    }
  }
  return 0;
}
