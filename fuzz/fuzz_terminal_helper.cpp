// The terminal helper's input loop reading the agent's pipe: messages of a
// kind byte, a u32 little-endian length and the payload, in a stream that
// may end anywhere. The first input byte is how many writes the shell's
// input takes before it fails (255: all of them); the rest is the stream.
// Beyond "no crash": the shell gets exactly the Input payloads in order and
// a resize (within the terminal's limits) for each 4-byte Resize, up to a
// Close, an oversized length, the stream's end or the first failed write,
// and the shell is killed once when the loop ends.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "platform/fd.h"
#include "platform/shell.h"
#include "src/host/terminal/helper.h"

namespace corvane::fuzz::terminal_helper {

struct Seen {
  std::vector<std::vector<std::uint8_t>> writes;
  std::vector<platform::TerminalSize> resizes;
  int kills = 0;
};

class Writer final : public link::host::TerminalWriter {
 public:
  Writer(Seen& seen, std::size_t accepted) : seen_(seen), accepted_(accepted) {}
  Result<void> write_all(std::span<const std::uint8_t> bytes) override {
    require(seen_.kills == 0, "a write after the kill");
    if (seen_.writes.size() == accepted_) return fail("the shell's input is closed");
    seen_.writes.emplace_back(bytes.begin(), bytes.end());
    return {};
  }

 private:
  Seen& seen_;
  std::size_t accepted_;
};

class Control final : public link::host::TerminalControl {
 public:
  explicit Control(Seen& seen) : seen_(seen) {}
  Result<void> resize(std::uint16_t cols, std::uint16_t rows) override {
    require(seen_.kills == 0, "a resize after the kill");
    seen_.resizes.push_back({cols, rows});
    return {};
  }
  std::optional<std::uint32_t> wait() override { return std::nullopt; }
  void kill() override { ++seen_.kills; }

 private:
  Seen& seen_;
};

// What the loop must do with `stream`, read message by message.
Seen expected(std::span<const std::uint8_t> stream, std::size_t accepted) {
  Seen want;
  while (stream.size() >= host::terminal::kHelperHeaderSize) {
    const std::uint8_t kind = stream[0];
    const std::uint64_t length = stream[1] | stream[2] << 8 | stream[3] << 16 | std::uint64_t{stream[4]} << 24;
    stream = stream.subspan(host::terminal::kHelperHeaderSize);
    if (length > host::terminal::kHelperMessageLimit || length > stream.size()) break;
    const auto payload = stream.first(length);
    stream = stream.subspan(length);
    if (kind == 1) {
      if (want.writes.size() == accepted) break;
      want.writes.emplace_back(payload.begin(), payload.end());
    } else if (kind == 2 && length == 4) {
      want.resizes.push_back(platform::clamp_terminal_size(payload[0] | payload[1] << 8, payload[2] | payload[3] << 8));
    } else if (kind == 3) {
      break;
    }
  }
  want.kills = 1;
  return want;
}

void run(std::span<const std::uint8_t> input) {
  if (input.empty()) return;
  const std::size_t accepted = input[0] == 255 ? SIZE_MAX : input[0];
  const auto stream = input.subspan(1);
  // A file in memory stands for the pipe: its reads end where the stream does.
  platform::UniqueFd in(::memfd_create("helper-input", MFD_CLOEXEC));
  require(in.get() >= 0, "can't create the input file");
  require(platform::write_all(in.get(), stream).has_value() && ::lseek(in.get(), 0, SEEK_SET) == 0,
          "can't write the input file");
  Seen seen;
  Writer writer(seen, accepted);
  Control control(seen);
  host::terminal::run_terminal_helper_input(in.get(), writer, control);
  const Seen want = expected(stream, accepted);
  require(seen.writes == want.writes, "the shell got other input than the stream holds");
  require(seen.resizes == want.resizes, "the shell got other sizes than the stream holds");
  require(seen.kills == 1, "the shell wasn't killed exactly once");
}

}  // namespace corvane::fuzz::terminal_helper

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::fuzz::terminal_helper::run(std::span(data, size));
  return 0;
}
