// Writing a file whole: the bytes go to a temporary file beside it, which
// then takes the file's place in one step, so a reader sees the old file or
// the new one and never a part of one, and a failure at any step leaves the
// old file as it was and no temporary behind.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace corvane::platform {

struct AtomicWrite {
  // Where the bytes go first, in the file's folder. A regular file or a
  // link of that name (the leftover of a write that was cut short) is
  // removed first, never followed; anything else there fails the write.
  std::filesystem::path temporary;
  // The new file's mode, less the process's umask as open(2) applies it;
  // `exact_mode` sets it as it is.
  mode_t mode = 0666;
  bool exact_mode = false;
  // On disk before it takes the file's place, so that a crash leaves the
  // old file or the new one, never an empty one.
  bool durable = false;
};

// Writes `bytes` as `path`, renamed over whatever is there. Fails with
// "can't create <temporary>: <cause>", "can't write <temporary>: <cause>" or
// "can't replace <path>: <cause>".
Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes, const AtomicWrite& how);

// Writes `bytes` as `path` when nothing is there (linked into place), so that
// of two writers one wins and the other finds the winner's whole file:
// true when this call's file took the place, false when a file was there
// already, which stays. Fails as `replace_file`, the last step with
// "can't create <path>: <cause>".
Result<bool> create_file_unless_present(const std::filesystem::path& path, std::string_view bytes,
                                        const AtomicWrite& how);

}  // namespace corvane::platform
