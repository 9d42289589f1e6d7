// Small wrappers over the OpenSSL and libsodium primitives the session
// security is built from: HKDF-SHA256, SHA-256, BLAKE2s and HMAC-BLAKE2s,
// secure random bytes and wiping. Every function is thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

namespace corvane::link::secure {

using Bytes32 = std::array<std::uint8_t, 32>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Makes sure libsodium is initialised; cheap after the first call.
void ensure_sodium();

// Fills `out` from the system's secure random source.
void random_bytes(std::span<std::uint8_t> out);

// Overwrites `bytes` with zeros in a way the compiler keeps.
void wipe(std::span<std::uint8_t> bytes);
template <std::size_t N>
void wipe(std::array<std::uint8_t, N>& bytes) {
  wipe(std::span<std::uint8_t>(bytes));
}

// RFC 5869 HKDF with SHA-256; an empty salt is a salt of 32 zero bytes.
// `out` may be up to 255 * 32 bytes long.
void hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out);

// SHA-256 of the concatenation of `parts`.
Bytes32 sha256(std::initializer_list<ByteView> parts);

// BLAKE2s-256 of the concatenation of `parts`.
Bytes32 blake2s(std::initializer_list<ByteView> parts);

// HMAC with BLAKE2s-256 (block size 64) over the concatenation of `parts`.
Bytes32 hmac_blake2s(ByteView key, std::initializer_list<ByteView> parts);

}  // namespace corvane::link::secure
