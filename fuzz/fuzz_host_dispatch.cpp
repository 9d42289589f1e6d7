// A run of host messages through the controller's dispatch: the input is a
// sequence of [u16 little-endian length][HostMsg body] records. Whatever
// the host sends, terminal text is valid UTF-8 standing for the bytes it
// says, and every pointer packet is a header with exactly its image behind.
#include <cstdio>
#include <cstdlib>
#include <span>

#include "link/controller/dispatch.h"
#include "link/controller/terminal_text.h"
#include "proto/media.h"

namespace {

using namespace corvane;
namespace ctl = corvane::link::controller;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
  }
}

bool event_ok(const ctl::SessionEvent& e) {
  if (const auto* out = std::get_if<ctl::event::TerminalOutput>(&e)) {
    // Valid UTF-8 decodes to itself, all of it.
    std::vector<std::uint8_t> bytes(out->data.begin(), out->data.end());
    const auto again = ctl::decode_terminal_output(bytes, true);
    check(again.text == out->data && bytes.empty(), "terminal text is not valid UTF-8");
    check(out->bytes > 0 || out->data.empty(), "terminal text stands for no bytes");
  }
  return true;
}

bool packet_ok(const std::vector<std::uint8_t>& p) {
  check(p.size() >= proto::kMediaHeaderLen && p[0] == 2 && p[3] == proto::kMediaHeaderLen, "bad pointer header");
  const bool image = (p[1] & proto::kCursorHasImage) != 0;
  const std::size_t w = p[8] | p[9] << 8;
  const std::size_t h = p[10] | p[11] << 8;
  check(p.size() == proto::kMediaHeaderLen + (image ? w * h * 4 : 0), "pointer image of the wrong size");
  check(image || (p[1] & proto::kCursorAlreadySent) || p[2] == 0, "a slot without an image");
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Terminals 0 to 7 are open, so that their output is decoded too.
  ctl::OpenedTerminals terminals;
  for (std::uint32_t term = 0; term < 8; ++term) terminals.add(term);
  ctl::DispatchContext context;
  context.terminals = &terminals;
  context.sink.event = event_ok;
  context.sink.media = packet_ok;
  ctl::HostMessageDispatch dispatch(std::move(context));
  std::size_t at = 0;
  while (at + 2 <= size) {
    const std::size_t len = data[at] | data[at + 1] << 8;
    at += 2;
    if (len > size - at) break;
    auto m = proto::decode_host_msg(std::span(data + at, len));
    at += len;
    if (m && !dispatch.dispatch(std::move(*m))) break;  // the session would end here
  }
  return 0;
}
