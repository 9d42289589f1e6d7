// Where a test finds the tree's files (scripts, test data) and the build's
// outputs. Kept out of compile definitions so that the test sources compile to
// the same objects in every clone, and ccache serves them across clones.
#pragma once

#include <filesystem>

namespace corvane::testing {

// The source tree's root, absolute.
const std::filesystem::path& source_dir();

// The build tree's root, absolute.
const std::filesystem::path& binary_dir();

}  // namespace corvane::testing
