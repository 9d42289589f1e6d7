// SipHash-1-3 (one compression round per 8-byte block, three finalisation
// rounds), as published for SipHash with c = 1 and d = 3. Used for
// in-process identities (pointer pictures, clipboard fingerprints), never
// as a keyed MAC against an attacker.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace corvane {

// A message given in pieces, hashed as if they were joined.
class SipHasher13 {
 public:
  SipHasher13(std::uint64_t k0, std::uint64_t k1);
  void write(std::span<const std::uint8_t> data);
  void write(std::string_view text) {
    write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  // An integer as 8 bytes little-endian.
  void write_u64(std::uint64_t value);
  void write_u8(std::uint8_t value) { write(std::span(&value, 1)); }
  std::uint64_t finish() const;

 private:
  std::uint64_t v_[4];
  std::uint8_t tail_[8] = {};
  std::size_t tail_len_ = 0;
  std::uint64_t total_ = 0;
};

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data);

}  // namespace corvane
