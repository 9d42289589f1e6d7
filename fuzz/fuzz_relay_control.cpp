// The relay control stream: the hellos and messages the relay reads from a
// client and a client reads from the relay. The first byte picks the reader,
// the rest is one frame body. What decodes also goes through the checks the
// link makes of the relay's answers (the hello's version, a connect result's
// outcome) and the relay's version check of a client's hello.
#include <span>

#include "fuzz/fuzz_check.h"
#include "link/relay/control.h"
#include "proto/relay.h"

namespace {

using namespace corvane::proto;

// A message of a newer version decodes to nothing to re-encode; what does
// decode must come back the same.
template <class Msg, class Decode>
void check_top_level(const cbor::DecodeResult<cbor::TopLevel<Msg>>& r, Decode decode) {
  if (!r || r->is_newer()) return;
  corvane::fuzz::check_round_trip(*r->message, [&](std::span<const std::uint8_t> b) {
    auto again = decode(b);
    using Out = cbor::DecodeResult<Msg>;
    if (!again) return Out(std::unexpected(again.error()));
    if (again->is_newer()) return Out(std::unexpected(cbor::DecodeError::message("read back as newer")));
    return Out(*again->message);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> body(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto hello = decode_client_hello(body);
      if (!hello) break;
      corvane::fuzz::check_round_trip(*hello, [](std::span<const std::uint8_t> b) { return decode_client_hello(b); });
      (void)negotiate_with_client(*hello, kRelayProtocolVersion, kRelayProtocolVersion);
      (void)relay_role_name(hello->role);
      break;
    }
    case 1: {
      auto hello = decode_server_hello(body);
      if (!hello) break;
      corvane::fuzz::check_round_trip(*hello, [](std::span<const std::uint8_t> b) { return decode_server_hello(b); });
      (void)corvane::link::relay::check_server_hello(*hello);
      break;
    }
    case 2: {
      auto r = decode_client_msg(body);
      check_top_level<ClientMsg>(r, [](std::span<const std::uint8_t> b) { return decode_client_msg(b); });
      break;
    }
    case 3: {
      auto r = decode_server_msg(body);
      check_top_level<ServerMsg>(r, [](std::span<const std::uint8_t> b) { return decode_server_msg(b); });
      if (r && !r->is_newer()) {
        if (const auto* result = std::get_if<server_msg::ConnectResult>(&*r->message)) {
          auto outcome = corvane::link::relay::connect_outcome(*result);
          if (outcome.has_value() != result->grant.has_value()) std::abort();
        }
      }
      break;
    }
  }
  return 0;
}
