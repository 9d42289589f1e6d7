// SipHash-1-3 against Python's own (an independent implementation), and
// the same hash fed in pieces.
#include "base/siphash.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane {
namespace {

// hash(b) of CPython 3.11 with PYTHONHASHSEED=0 (SipHash-1-3 with zero keys),
// as an unsigned 64-bit value.
TEST(SipHash13, MatchesPythonsHashOfBytes) {
  std::vector<std::uint8_t> range15(15), range64(64);
  for (std::size_t i = 0; i < range64.size(); ++i) range64[i] = static_cast<std::uint8_t>(i);
  std::copy_n(range64.begin(), 15, range15.begin());
  const std::string a = "a", abcdefgh = "abcdefgh";
  auto bytes = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  EXPECT_EQ(siphash13(0, 0, bytes(a)), 4644417185603328019ULL);
  EXPECT_EQ(siphash13(0, 0, bytes(abcdefgh)), 4574395652268504554ULL);
  EXPECT_EQ(siphash13(0, 0, range15), 17514137373579004394ULL);
  EXPECT_EQ(siphash13(0, 0, range64), 8493894268803903686ULL);
}

// The clipboard's text fingerprint: "abc" followed by 0xFF.
TEST(SipHash13, PiecesHashAsTheJoinedMessage) {
  const std::uint8_t abc_ff[] = {'a', 'b', 'c', 0xFF};
  EXPECT_EQ(siphash13(0, 0, abc_ff) | 1, 0xEF09E0F4895A251DULL);
  std::vector<std::uint8_t> joined;
  SipHasher13 h(0, 0);
  for (std::size_t n = 0; n < 20; ++n) {  // pieces of 0 to 19 bytes cross every block boundary
    std::vector<std::uint8_t> piece(n, static_cast<std::uint8_t>(n));
    h.write(piece);
    joined.insert(joined.end(), piece.begin(), piece.end());
  }
  h.write_u64(0x0102030405060708ULL);
  for (std::uint8_t b : {8, 7, 6, 5, 4, 3, 2, 1}) joined.push_back(b);
  EXPECT_EQ(h.finish(), siphash13(0, 0, joined));
}

}  // namespace
}  // namespace corvane
