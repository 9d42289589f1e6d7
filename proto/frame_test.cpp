/*
 * Checks the exact bytes encode_frame writes: a four-byte length, lowest byte first, then the CBOR
 * body.
 */
#include "proto/frame.h"

#include <gtest/gtest.h>

namespace corvane::proto {
namespace {

struct Tiny {
  std::uint32_t n = 0;
  static constexpr std::string_view kName = "Tiny";
  static constexpr auto fields() { return std::tuple{cbor::field(&Tiny::n, "n")}; }
};

TEST(EncodeFrame, AppendsFramesBackToBack) {
  // The 0xee already there must survive, since each call appends to the buffer.
  std::vector<std::uint8_t> buf{0xee};
  encode_frame(buf, Tiny{5});
  encode_frame(buf, Tiny{1000});
  EXPECT_EQ(buf, (std::vector<std::uint8_t>{0xee, 0x02, 0, 0, 0, 0x81, 0x05, 0x04, 0, 0, 0, 0x81,
                                            0x19, 0x03, 0xe8}));
}

}  // namespace
}  // namespace corvane::proto
