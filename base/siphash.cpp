/*
 * Hashes a message that arrives in pieces. Four 64-bit words of state and a tail of at most seven
 * unhashed bytes carry over between writes, and each block is mixed in once it has eight bytes, so
 * the places where the message is cut don't affect the result.
 */
#include "base/siphash.h"

namespace corvane {
namespace {

// `b` must lie in 1..63: a shift by 64 is undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void sip_round(std::uint64_t (&v)[4]) {
  v[0] += v[1];
  v[1] = rotl(v[1], 13);
  v[1] ^= v[0];
  v[0] = rotl(v[0], 32);
  v[2] += v[3];
  v[3] = rotl(v[3], 16);
  v[3] ^= v[2];
  v[0] += v[3];
  v[3] = rotl(v[3], 21);
  v[3] ^= v[0];
  v[2] += v[1];
  v[1] = rotl(v[1], 17);
  v[1] ^= v[2];
  v[2] = rotl(v[2], 32);
}

void absorb(std::uint64_t (&v)[4], std::uint64_t m) {
  v[3] ^= m;
  sip_round(v);
  v[0] ^= m;
}

std::uint64_t load_le64(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

}  // namespace

SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1)
    : v_{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
         k1 ^ 0x7465646279746573ULL} {}

void SipHasher13::write(std::span<const std::uint8_t> data) {
  total_ += data.size();
  std::size_t i = 0;
  if (tail_len_ > 0) {
    while (tail_len_ < 8 && i < data.size()) tail_[tail_len_++] = data[i++];
    // The piece ended before the block was full, so its bytes wait for the next write.
    if (tail_len_ < 8) return;
    absorb(v_, load_le64(tail_, 8));
    tail_len_ = 0;
  }
  for (; i + 8 <= data.size(); i += 8) absorb(v_, load_le64(data.data() + i, 8));
  // Fewer than 8 bytes are left; the bound says so to the compiler too.
  while (i < data.size() && tail_len_ < 8) tail_[tail_len_++] = data[i++];
}

void SipHasher13::write_u64(std::uint64_t value) {
  std::uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  write(bytes);
}

std::uint64_t SipHasher13::finish() const {
  std::uint64_t v[4] = {v_[0], v_[1], v_[2], v_[3]};
  // The tail fills at most seven bytes, which leaves the top one free for the length modulo 256:
  // "abc" gives 0x0300000000636261. Working on a copy lets writing continue afterwards.
  absorb(v, load_le64(tail_, tail_len_) | (std::uint64_t{total_ & 0xff} << 56));
  v[2] ^= 0xff;
  sip_round(v);
  sip_round(v);
  sip_round(v);
  return v[0] ^ v[1] ^ v[2] ^ v[3];
}

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data) {
  SipHasher13 h(k0, k1);
  h.write(data);
  return h.finish();
}

}  // namespace corvane
