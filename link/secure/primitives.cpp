#include "link/secure/primitives.h"

#include <cstdlib>
#include <algorithm>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <sodium.h>

namespace corvane::link::secure {
namespace {

// Both digests are fetched once: a fetch costs a lock and a table search,
// which would dominate the hashing of the handshake's short inputs.
const EVP_MD* blake2s_md() {
  static const EVP_MD* md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    if (fetched == nullptr) std::abort();  // the OpenSSL default provider always has it
    return fetched;
  }();
  return md;
}

// A MAC context with its digest already chosen, duplicated for each use: setting
// the digest by name on every call would fetch it again each time.
EVP_MAC_CTX* hmac_template(const char* digest_name) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) std::abort();  // the default provider always has HMAC
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  EVP_MAC_free(mac);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest_name), 0),
      OSSL_PARAM_construct_end()};
  if (ctx == nullptr || EVP_MAC_CTX_set_params(ctx, params) != 1) std::abort();
  return ctx;
}

EVP_MAC_CTX* hmac_sha256_template() {
  static EVP_MAC_CTX* ctx = hmac_template("SHA256");
  return ctx;
}

EVP_MAC_CTX* hmac_blake2s_template() {
  static EVP_MAC_CTX* ctx = hmac_template("BLAKE2S-256");
  return ctx;
}

void hmac_into(EVP_MAC_CTX* templ, ByteView key, std::initializer_list<ByteView> parts,
               std::uint8_t* out) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(templ);
  if (ctx == nullptr) std::abort();
  // HMAC refuses a null key pointer even for an empty key.
  static const std::uint8_t empty = 0;
  bool ok = EVP_MAC_init(ctx, key.empty() ? &empty : key.data(), key.size(), nullptr) == 1;
  for (ByteView p : parts) ok = ok && EVP_MAC_update(ctx, p.data(), p.size()) == 1;
  std::size_t len = 0;
  ok = ok && EVP_MAC_final(ctx, out, &len, 32) == 1 && len == 32;
  EVP_MAC_CTX_free(ctx);
  if (!ok) std::abort();  // MACs over memory buffers do not fail
}

Bytes32 digest(const EVP_MD* md, std::initializer_list<ByteView> parts) {
  Bytes32 out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) std::abort();
  bool ok = EVP_DigestInit_ex(ctx, md, nullptr) == 1;
  for (ByteView p : parts) ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
  unsigned len = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 && len == out.size();
  EVP_MD_CTX_free(ctx);
  if (!ok) std::abort();
  return out;
}

}  // namespace

void ensure_sodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) std::abort();  // no usable random source: nothing secure can run
    return true;
  }();
  (void)ready;
}

void random_bytes(std::span<std::uint8_t> out) {
  ensure_sodium();
  if (!out.empty()) randombytes_buf(out.data(), out.size());
}

void wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

void hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out) {
  if (out.size() > 255 * 32) std::abort();
  const std::uint8_t zeros[32] = {};
  std::uint8_t prk[32];
  hmac_into(hmac_sha256_template(), salt.empty() ? ByteView(zeros, 32) : salt, {ikm}, prk);
  std::uint8_t t[32];
  std::size_t t_len = 0;
  std::size_t done = 0;
  for (std::uint8_t counter = 1; done < out.size(); ++counter) {
    hmac_into(hmac_sha256_template(), ByteView(prk, 32),
              {ByteView(t, t_len), info, ByteView(&counter, 1)}, t);
    t_len = 32;
    std::size_t n = std::min<std::size_t>(32, out.size() - done);
    std::copy_n(t, n, out.data() + done);
    done += n;
  }
  sodium_memzero(prk, sizeof prk);
  sodium_memzero(t, sizeof t);
}

Bytes32 sha256(std::initializer_list<ByteView> parts) { return digest(EVP_sha256(), parts); }

Bytes32 blake2s(std::initializer_list<ByteView> parts) { return digest(blake2s_md(), parts); }

Bytes32 hmac_blake2s(ByteView key, std::initializer_list<ByteView> parts) {
  Bytes32 out{};
  hmac_into(hmac_blake2s_template(), key, parts, out.data());
  return out;
}

}  // namespace corvane::link::secure
