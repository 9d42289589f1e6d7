// IP addresses on the wire: [0, 4-byte string] for IPv4 and [1, 16-byte
// string] for IPv6; the address bytes stand directly in the second element.
#pragma once

#include <boost/asio/ip/address.hpp>

#include "proto/rules.h"

namespace corvane::proto::cbor {

template <>
struct Wire<boost::asio::ip::address> {
  static void encode(Writer& w, const boost::asio::ip::address& a);
  // Another family number is an unknown variant at the position of the
  // number; an address of the wrong length fails with "byte slice length does
  // not match expected array length".
  static DecodeResult<boost::asio::ip::address> decode(Reader& r);
};

}  // namespace corvane::proto::cbor
