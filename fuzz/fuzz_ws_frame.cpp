// One binary message of the WebSocket relay link, parsed as the link's reader
// does. Every frame that parses is built again with the link's own frame
// builders and must parse to the same frame; content views must lie inside
// the message.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>
#include <variant>

#include "fuzz/fuzz_check.h"
#include "link/ws/frame.h"

namespace {

using namespace corvane::link::ws;
using corvane::fuzz::require;

// An empty view passes wherever it points, since a frame without content need not hold a pointer
// into the message. Otherwise both ends are checked, and the end may equal the message's end, as
// it does for content that runs to the last byte.
bool inside(std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

// The four-iterator form of std::equal compares lengths too, so a view that is just a prefix of
// the other counts as different.
bool same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// The frame's own encoding: what this side would send for it.
Bytes rebuild(const WssFrame& f) {
  // std::visit needs a call that fits each alternative of the variant, so a new frame type needs
  // its overload here as well as its branch in equal().
  struct Build {
    Bytes operator()(const frame::ControlData& x) { return wss_control_data_frame(x.bytes); }
    Bytes operator()(const frame::ControlEnd&) { return wss_control_end_frame(); }
    Bytes operator()(const frame::Open& x) { return wss_open_stream_frame(x.id); }
    Bytes operator()(const frame::Data& x) { return wss_data_frame(x.id, x.bytes); }
    Bytes operator()(const frame::Fin& x) { return wss_fin_frame(x.id); }
    Bytes operator()(const frame::Reset& x) { return wss_reset_frame(x.id, x.code); }
    Bytes operator()(const frame::StopSending& x) { return wss_stop_frame(x.id, x.code); }
    Bytes operator()(const frame::Datagram& x) { return wss_datagram_frame(x.bytes); }
    // The reason is passed with its length, so a zero byte inside it doesn't cut it short.
    Bytes operator()(const frame::Close& x) {
      return wss_close_frame(x.code, {reinterpret_cast<const char*>(x.reason.data()), x.reason.size()});
    }
    // Just the tag is written, so the rebuilt frame can be shorter than the message it came from.
    Bytes operator()(const frame::Unknown& x) { return Bytes{x.tag}; }
  };
  return std::visit(Build{}, f);
}

bool equal(const WssFrame& a, const WssFrame& b) {
  // With the same alternative in both, the std::get calls on b below can't throw.
  if (a.index() != b.index()) return false;
  if (auto* x = std::get_if<frame::ControlData>(&a)) return same(x->bytes, std::get<frame::ControlData>(b).bytes);
  if (auto* x = std::get_if<frame::Open>(&a)) return x->id == std::get<frame::Open>(b).id;
  if (auto* x = std::get_if<frame::Data>(&a)) {
    auto& y = std::get<frame::Data>(b);
    return x->id == y.id && same(x->bytes, y.bytes);
  }
  if (auto* x = std::get_if<frame::Fin>(&a)) return x->id == std::get<frame::Fin>(b).id;
  if (auto* x = std::get_if<frame::Reset>(&a)) {
    auto& y = std::get<frame::Reset>(b);
    return x->id == y.id && x->code == y.code;
  }
  if (auto* x = std::get_if<frame::StopSending>(&a)) {
    auto& y = std::get<frame::StopSending>(b);
    return x->id == y.id && x->code == y.code;
  }
  if (auto* x = std::get_if<frame::Datagram>(&a)) return same(x->bytes, std::get<frame::Datagram>(b).bytes);
  if (auto* x = std::get_if<frame::Close>(&a)) {
    auto& y = std::get<frame::Close>(b);
    return x->code == y.code && same(x->reason, y.reason);
  }
  if (auto* x = std::get_if<frame::Unknown>(&a)) return x->tag == std::get<frame::Unknown>(b).tag;
  return true;  // ControlEnd
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> message(data, size);
  const auto f = parse_wss_frame(message);
  if (!f) {
    // Only an empty message or a payload too short for its tag is dropped.
    const bool short_payload = size > 0 && data[0] >= 3 && data[0] <= 7 &&
                               size - 1 < (data[0] == 4 || data[0] == 5 ? 4u : 8u);
    // Tags 4 and 5 need 4 bytes after the tag, tags 3, 6 and 7 need 8. So {4, 1, 2, 3} may be
    // dropped, with 3 bytes left, but a fourth payload byte makes a drop a failure.
    require(size == 0 || short_payload, "a well-formed frame was dropped");
    return 0;
  }
  // Checking for an empty message first keeps message[0] from reading past the end. This is the
  // one comparison of the encoding with the input itself; the later ones compare parsed frames and
  // rebuilt bytes.
  require(!message.empty() && message[0] == rebuild(*f)[0], "tag changed");
  if (auto* x = std::get_if<frame::ControlData>(&*f)) require(inside(x->bytes, message), "view outside the message");
  if (auto* x = std::get_if<frame::Data>(&*f)) require(inside(x->bytes, message), "view outside the message");
  if (auto* x = std::get_if<frame::Datagram>(&*f)) require(inside(x->bytes, message), "view outside the message");
  if (auto* x = std::get_if<frame::Close>(&*f)) require(inside(x->reason, message), "view outside the message");

  // Kept in a variable because the views in g point into it: it must outlive the comparison and
  // the second rebuild.
  const Bytes again = rebuild(*f);
  const auto g = parse_wss_frame(again);
  require(g.has_value(), "our own encoding doesn't parse");
  require(equal(*f, *g), "a frame changed on a round trip");
  // Compares whole encodings, so it also catches a difference in bytes that equal() doesn't look
  // at.
  require(rebuild(*g) == again, "encoding changed on a second round trip");
  return 0;
}
