// Replays inputs through a fuzz target's entry function without libFuzzer, so
// the ordinary (GCC, sanitizer) test build checks every known input on each
// run: the committed seed corpus and every crash input kept under fuzz/.
// One executable holds every target (they share most of their code).
//
//   corvane_fuzz_replay <target> <file or directory>...
//
// Directories are read recursively in sorted order; a missing directory is
// skipped (a target may have no crash inputs). A fault aborts as it would
// under libFuzzer; the last "replaying" line names the input.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fuzz/replay_targets.h"

namespace {

namespace fs = std::filesystem;

bool read_whole(const fs::path& path, std::vector<std::uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

const ReplayTarget* find_target(std::string_view name) {
  for (std::size_t i = 0; i < kReplayTargetCount; ++i) {
    if (kReplayTargets[i].name == name) return &kReplayTargets[i];
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <target> <file or directory>...\n", argv[0]);
    return 2;
  }
  const ReplayTarget* target = find_target(argv[1]);
  if (target == nullptr) {
    std::fprintf(stderr, "can't replay: no fuzz target %s\n", argv[1]);
    return 2;
  }
  // As libFuzzer does, before the first input.
  if (target->initialize != nullptr) target->initialize(&argc, &argv);
  std::vector<fs::path> inputs;
  for (int i = 2; i < argc; ++i) {
    const fs::path arg(argv[i]);
    std::error_code ec;
    if (fs::is_directory(arg, ec)) {
      for (const auto& entry : fs::recursive_directory_iterator(arg, ec)) {
        if (entry.is_regular_file()) inputs.push_back(entry.path());
      }
      if (ec) {
        std::fprintf(stderr, "can't list %s: %s\n", arg.c_str(), ec.message().c_str());
        return 2;
      }
    } else if (fs::is_regular_file(arg, ec)) {
      inputs.push_back(arg);
    } else if (fs::exists(arg, ec)) {
      std::fprintf(stderr, "can't replay %s: not a file or directory\n", arg.c_str());
      return 2;
    }
  }
  std::sort(inputs.begin(), inputs.end());

  std::vector<std::uint8_t> bytes;
  for (const auto& path : inputs) {
    if (!read_whole(path, bytes)) {
      std::fprintf(stderr, "can't read %s\n", path.c_str());
      return 2;
    }
    std::fprintf(stderr, "replaying %s (%zu bytes)\n", path.c_str(), bytes.size());
    // Each input in a buffer of its own exact size, so reads past the end
    // are caught as they are under libFuzzer.
    std::vector<std::uint8_t> exact(bytes.begin(), bytes.end());
    target->entry(exact.data(), exact.size());
  }
  std::printf("%zu inputs replayed\n", inputs.size());
  return 0;
}
