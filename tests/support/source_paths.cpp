#include "tests/support/source_paths.h"

namespace corvane::testing {

const std::filesystem::path& source_dir() {
  static const std::filesystem::path dir(CORVANE_SOURCE_DIR);
  return dir;
}

const std::filesystem::path& binary_dir() {
  static const std::filesystem::path dir(CORVANE_BINARY_DIR);
  return dir;
}

}  // namespace corvane::testing
