// The clip pipe as root's agent reads it from a user's tray process: frames
// one after another until the end or the first refusal. Every message that
// reads writes back to JSON that reads to the same JSON, and a frame written
// again reads back to the same message and data.
#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "src/winsvc/clip/link.h"
#include "src/winsvc/clip/message.h"

// A namespace of its own: the replay build compiles every target in one batch.
namespace clip_frame_fuzz {

using namespace corvane::winsvc::clip;
using corvane::fuzz::require;

// The input as a pipe that hands out at most `chunk` bytes per read, so that
// frames split across reads are read as they are from a real pipe.
class InputPipe final : public ByteReader {
 public:
  InputPipe(std::span<const std::uint8_t> bytes, std::size_t chunk) : bytes_(bytes), chunk_(chunk) {}
  corvane::Result<std::size_t> read_some(std::span<std::uint8_t> buffer) override {
    const std::size_t n = std::min({buffer.size(), bytes_.size() - at_, chunk_});
    if (n > 0) std::memcpy(buffer.data(), bytes_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t chunk_;
  std::size_t at_ = 0;
};

class MemoryPipe final : public ByteReader, public ByteWriter {
 public:
  corvane::Result<void> write_all(std::span<const std::uint8_t> bytes) override {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return {};
  }
  corvane::Result<std::size_t> read_some(std::span<std::uint8_t> buffer) override {
    const std::size_t n = std::min(buffer.size(), bytes_.size() - at_);
    if (n > 0) std::memcpy(buffer.data(), bytes_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

void check_message(const ClipPipeFrame& frame) {
  (void)debug_form(frame.message);
  (void)reply_req(frame.message);
  auto json = msg_to_json(frame.message);
  // Only a local path that isn't UTF-8 can't be written, and JSON text can't carry one.
  require(json.has_value(), "a message that was read can't be written");
  auto again = msg_from_json(*json);
  require(again.has_value(), "a written message doesn't read back");
  auto json_again = msg_to_json(*again);
  require(json_again.has_value() && *json_again == *json, "a message changed on a second round trip");

  MemoryPipe pipe;
  require(write_clip_frame(pipe, frame.message, frame.data).has_value(), "a frame can't be written to memory");
  auto back = read_clip_frame(pipe);
  require(back.has_value() && back->has_value(), "a written frame doesn't read back");
  require((*back)->data == frame.data, "a frame's data changed on a round trip");
  auto back_json = msg_to_json((*back)->message);
  require(back_json.has_value() && *back_json == *json, "a frame's message changed on a round trip");
}

}  // namespace clip_frame_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace clip_frame_fuzz;
  if (size == 0) return 0;
  // The first byte chooses how the pipe splits its bytes: 1 to 256 per read.
  InputPipe pipe(std::span(data + 1, size - 1), std::size_t{data[0]} + 1);
  for (;;) {
    auto frame = read_clip_frame(pipe);
    if (!frame || !frame->has_value()) break;
    check_message(**frame);
  }
  (void)msg_from_json(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
