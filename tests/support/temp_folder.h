// A folder of a test's own under the system's temporary folder, removed
// with everything in it when the object goes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace corvane::testing {

struct TempFolder {
  explicit TempFolder(const std::string& prefix = "corvane-test")
      : path((std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string()),
        made(::mkdtemp(path.data()) != nullptr) {}
  ~TempFolder() {
    std::error_code ec;
    if (made) std::filesystem::remove_all(path, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  std::string path;
  bool made;
};

}  // namespace corvane::testing
