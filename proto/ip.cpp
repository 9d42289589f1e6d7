/*
 * Writes an address as a pair whose first number tells the length of the bytes that follow, and
 * reads it back by branching on that number.
 */
#include "proto/ip.h"

namespace corvane::proto::cbor {

void Wire<boost::asio::ip::address>::encode(Writer& w, const boost::asio::ip::address& a) {
  w.array(2);
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    w.u64(0).bytes(b);
  } else {
    const auto b = a.to_v6().to_bytes();
    w.u64(1).bytes(b);
  }
}

DecodeResult<boost::asio::ip::address> Wire<boost::asio::ip::address>::decode(Reader& r) {
  // Taken before the read, so that a shape error points at the array head rather than past it.
  const std::size_t head_at = r.position();
  auto len = CORVANE_CBOR_TRY(r.array());
  // A head that yields no length is refused just like a length other than 2.
  if (!len || *len != 2)
    return std::unexpected(DecodeError::message(std::string(kExpectedEnum), head_at));
  const std::size_t number_at = r.position();
  const Int family = CORVANE_CBOR_TRY(r.integer());
  if (family == Int{0, false}) {
    // The fixed-size array decoder checks the length, so a 16-byte string under family 0 fails
    // here.
    auto b = CORVANE_CBOR_TRY(Wire<std::array<std::uint8_t, 4>>::decode(r));
    return boost::asio::ip::address(boost::asio::ip::address_v4(b));
  }
  if (family == Int{1, false}) {
    auto b = CORVANE_CBOR_TRY(Wire<std::array<std::uint8_t, 16>>::decode(r));
    return boost::asio::ip::address(boost::asio::ip::address_v6(b));
  }
  return std::unexpected(DecodeError::unknown_variant(family, number_at));
}

}  // namespace corvane::proto::cbor
