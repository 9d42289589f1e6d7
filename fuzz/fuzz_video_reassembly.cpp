// The controller's receiving side of a video lane after each frame opened:
// the media header check and classification, the reassembly into frame
// order with its waits, losses and skips, as the merge drives it, and the
// media header the session reads from each frame handed out.
//
// The input is a list of steps, each one byte `op` and its arguments:
//   op % 4 == 0  a frame arrives: a byte `d` (its frame counter is the next
//                awaited one plus d), a u16 little-endian length and its
//                opened bytes; bit 2 of op: over the direct path;
//   op % 4 == 1  the same, but a late copy: the next awaited counter less
//                one less d;
//   op % 4 == 2  a byte `t`: t * 4 ms pass, then everything ready is taken;
//                bit 2 of op: the readers in flight last made progress
//                (op >> 3) ms ago;
//   op % 4 == 3  a byte: the round trip becomes that many 4 ms.
// Beyond "no crash": frames come out once each, in counter order, as they
// arrived; a frame handed out as decodable is a keyframe, the next frame
// after the last one handed out, or refers to a frame handed out lately; a
// frame's header reads the same way the classification read it; and while
// frames wait, the merge has a wake-up time still to come.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "base/log.h"
#include "fuzz/fuzz_check.h"
#include "link/merge.h"
#include "proto/media.h"

namespace corvane::fuzz::video_reassembly {

using link::VideoClass;

struct Arrived {
  link::Bytes bytes;
  link::VideoFrameInfo info;
};

class Lane {
 public:
  // False when the frame would end the session (not a video packet).
  bool arrive(bool late, std::uint8_t d, std::span<const std::uint8_t> bytes, bool direct) {
    const std::uint64_t next = video_.next_frame();
    if (late && next <= d) return true;
    const std::uint64_t counter = late ? next - 1 - d : next + d;
    // The merge's own filters: a late or repeated copy is never inserted.
    if (counter < next || video_.is_pending(counter)) return true;
    auto info = link::classify_video_frame(bytes);
    if (!info) return false;
    const auto header = proto::MediaHeader::parse(bytes);
    require(header && header->kind == proto::MediaKind::Video && header->seq == info->seq,
            "the header reads otherwise than the classification");
    link::Bytes copy(bytes.begin(), bytes.end());
    auto again = header->to_bytes();
    std::copy(again.begin(), again.end(), copy.begin());
    require(proto::MediaHeader::parse(copy) == header, "a header written back reads differently");
    arrived_[counter] = Arrived{link::Bytes(bytes.begin(), bytes.end()), *info};
    video_.insert(counter, {link::Bytes(bytes.begin(), bytes.end()), *info, now_us(), direct});
    return true;
  }

  void pass(Clock::duration d, std::optional<Clock::duration> progress_age) {
    now_ += d;
    std::optional<Clock::time_point> earliest;
    if (progress_age) earliest = now_ - *progress_age;
    while (auto out = video_.next_ready(now_, now_us(), earliest)) take(*out);
    if (video_.pending_count() > 0) {
      const auto wake = video_.wake_deadline(earliest);
      require(wake && *wake > now_, "frames wait, but the merge would never wake up for them");
    }
    std::uint64_t bytes = 0;
    for (const auto& [counter, a] : arrived_) bytes += a.bytes.size();
    require(video_.pending_bytes() == bytes, "the pending bytes are miscounted");
  }

  void set_round_trip_ms(double ms) { video_.set_round_trip_ms(ms); }

 private:
  std::uint64_t now_us() const { return static_cast<std::uint64_t>((now_ - start_) / std::chrono::microseconds(1)); }

  void take(link::MergeOutput& out) {
    if (std::holds_alternative<link::LostFrame>(out) || std::holds_alternative<link::StalledFrame>(out)) {
      require(video_.pending_count() > 0, "a loss reported with nothing waiting");
      return;
    }
    const std::uint64_t counter = video_.next_frame() - 1;
    require(!handed_out_ || counter > *handed_out_, "a frame came out twice or out of order");
    handed_out_ = counter;
    auto it = arrived_.find(counter);
    require(it != arrived_.end(), "a frame came out that never arrived");
    const Arrived a = std::move(it->second);
    arrived_.erase(arrived_.begin(), std::next(it));
    if (auto* dropped = std::get_if<link::DroppedFrame>(&out)) {
      require(dropped->seq == a.info.seq, "a dropped frame has another sequence number");
      return;
    }
    auto* frame = std::get_if<link::MergedFrame>(&out);
    require(frame != nullptr && frame->plaintext == a.bytes, "a frame came out with other bytes");
    require(frame->time_us <= now_us() && frame->time_us >= last_time_us_, "a frame's time went back");
    last_time_us_ = frame->time_us;
    switch (a.info.cls) {
      case VideoClass::Keyframe: break;
      case VideoClass::Delta:
        require(last_shown_ && counter == *last_shown_ + 1, "a delta frame shown after a gap");
        break;
      case VideoClass::LongTermReference:
        require(std::find(shown_seqs_.begin(), shown_seqs_.end(), a.info.reference) != shown_seqs_.end(),
                "a frame shown whose reference was never shown");
        break;
    }
    last_shown_ = counter;
    shown_seqs_.push_back(a.info.seq);
    if (shown_seqs_.size() > link::kRecentSeqs) shown_seqs_.pop_front();
    // What the session reads of it.
    const auto header = proto::MediaHeader::parse(frame->plaintext);
    require(header && header->kind == proto::MediaKind::Video, "a frame came out without a video header");
  }

  const Clock::time_point start_ = Clock::time_point() + std::chrono::hours(1);
  Clock::time_point now_ = start_;
  link::VideoReassembly video_{link::LaneKind::video(0), 0};
  std::map<std::uint64_t, Arrived> arrived_;  // inserted, not handed out yet
  std::optional<std::uint64_t> handed_out_;
  std::optional<std::uint64_t> last_shown_;
  std::deque<std::uint32_t> shown_seqs_;
  std::uint64_t last_time_us_ = 0;
};

}  // namespace corvane::fuzz::video_reassembly

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)corvane::log::set_filter("off");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace std::chrono;
  corvane::fuzz::video_reassembly::Lane lane;
  std::size_t at = 0;
  while (at + 2 <= size) {
    const std::uint8_t op = data[at];
    const std::uint8_t arg = data[at + 1];
    at += 2;
    if (op % 4 >= 2) {
      if (op % 4 == 2) {
        std::optional<corvane::Clock::duration> age;
        if (op & 4) age = milliseconds(op >> 3);
        lane.pass(milliseconds(4 * arg), age);
      } else {
        lane.set_round_trip_ms(4.0 * arg);
      }
      continue;
    }
    if (at + 2 > size) break;
    const std::size_t len = data[at] | data[at + 1] << 8;
    at += 2;
    if (len > size - at) break;
    if (!lane.arrive(op % 4 == 1, arg, std::span(data + at, len), (op & 4) != 0)) break;
    at += len;
  }
  lane.pass(seconds(0), std::nullopt);
  return 0;
}
