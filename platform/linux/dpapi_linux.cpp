// The DPAPI stand-in on Linux: AES-256-GCM under a per-account key file.
//
// Blob layout (all integers little-endian):
//   "CVDP" | version 1 | key id (16) | salt (16) | nonce (12) |
//   description length in bytes (u32) | description (UTF-16LE) | ciphertext | tag (16)
// The key id names the account key (the first 16 bytes of SHA-256 over a
// label and the key), so a blob of another account or computer is told apart
// from a damaged one, as DPAPI tells NTE_BAD_KEY_STATE from ERROR_INVALID_DATA.
// The content key is HKDF-SHA256 of the account key with the salt; the whole
// header and the caller's entropy are authenticated.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <mutex>
#include <optional>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include "platform/atomic_file.h"
#include "platform/dpapi.h"

namespace corvane::platform {
namespace {

constexpr std::array<std::uint8_t, 4> kMagic{'C', 'V', 'D', 'P'};
constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kKeyIdLen = 16, kSaltLen = 16, kNonceLen = 12, kTagLen = 16;
constexpr std::size_t kFixedHeader = kMagic.size() + 1 + kKeyIdLen + kSaltLen + kNonceLen + 4;

using Key = std::array<std::uint8_t, 32>;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Result<Key> read_key(const std::filesystem::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (f.fd < 0) return fail(errno_error(fmt::format("can't open {}", path.string()), errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return fail(errno_error("can't inspect the key file", errno));
  if (st.st_uid != ::geteuid()) return fail("{} belongs to another account", path.string());
  if ((st.st_mode & 077) != 0) return fail("{} is readable by other accounts", path.string());
  Key key{};
  std::size_t got = 0;
  while (got < key.size()) {
    const ssize_t n = ::read(f.fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("{} is damaged", path.string());
    got += static_cast<std::size_t>(n);
  }
  return key;
}

// Creates the key file atomically (a private temporary linked into place), so
// a concurrent creator either wins or reads the complete key of the winner.
Result<void> create_key(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail(Error::from_code(ec).context("can't create the folder of the key file"));
  ::chmod(path.parent_path().c_str(), 0700);
  Key key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return fail("no random bytes");
  const std::string_view bytes(reinterpret_cast<const char*>(key.data()), key.size());
  auto made = create_file_unless_present(
      path, bytes, {.temporary = path.string() + fmt::format(".{}.tmp", ::getpid()), .mode = 0600, .durable = true});
  if (!made) return fail(made.error().context("can't create the key file"));
  return {};
}

class EvpCtx {
 public:
  EvpCtx() : ctx_(EVP_CIPHER_CTX_new()) {}
  ~EvpCtx() { EVP_CIPHER_CTX_free(ctx_); }
  EVP_CIPHER_CTX* get() { return ctx_; }

 private:
  EVP_CIPHER_CTX* ctx_;
};

Result<Key> derive(const Key& account_key, std::span<const std::uint8_t> salt) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return fail("HKDF is unavailable");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return fail("HKDF is unavailable");
  char digest[] = "SHA256";
  char info[] = "corvane data protection v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(account_key.data()),
                                        account_key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, sizeof(info) - 1),
      OSSL_PARAM_construct_end(),
  };
  Key out{};
  const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) return fail("HKDF failed");
  return out;
}

std::array<std::uint8_t, kKeyIdLen> key_id(const Key& key) {
  static constexpr std::string_view label = "corvane data protection key id";
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  EVP_DigestUpdate(md, label.data(), label.size());
  EVP_DigestUpdate(md, key.data(), key.size());
  EVP_DigestFinal_ex(md, digest.data(), &len);
  EVP_MD_CTX_free(md);
  std::array<std::uint8_t, kKeyIdLen> id{};
  std::memcpy(id.data(), digest.data(), id.size());
  return id;
}

class KeyFileProtection final : public DataProtection {
 public:
  explicit KeyFileProtection(std::filesystem::path path) : path_(std::move(path)) {}

  Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> plain,
                                            std::u16string_view description,
                                            std::span<const std::uint8_t> entropy) override {
    auto key = account_key(true);
    if (!key) return fail(hresult_error(kHresultFail).context(key.error().chain()));
    const auto desc_len = static_cast<std::uint32_t>(description.size() * 2);
    // The whole blob in one allocation.
    std::vector<std::uint8_t> blob;
    blob.reserve(kMagic.size() + 1 + kKeyIdLen + kSaltLen + kNonceLen + 4 + desc_len + plain.size() + kTagLen);
    blob.insert(blob.end(), kMagic.begin(), kMagic.end());
    blob.push_back(kVersion);
    const auto id = key_id(*key);
    blob.insert(blob.end(), id.begin(), id.end());
    std::array<std::uint8_t, kSaltLen + kNonceLen> random{};
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
      return fail(hresult_error(kHresultFail));
    }
    blob.insert(blob.end(), random.begin(), random.end());
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<std::uint8_t>(desc_len >> (8 * i)));
    for (char16_t c : description) {
      blob.push_back(static_cast<std::uint8_t>(c & 0xff));
      blob.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    const std::size_t header_len = blob.size();
    auto content_key = derive(*key, std::span(random).first(kSaltLen));
    if (!content_key) return fail(hresult_error(kHresultFail));

    EvpCtx ctx;
    int len = 0;
    blob.resize(header_len + plain.size() + kTagLen);
    const std::uint8_t* nonce = random.data() + kSaltLen;
    bool ok = EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, content_key->data(), nonce) == 1 &&
              EVP_EncryptUpdate(ctx.get(), nullptr, &len, blob.data(), static_cast<int>(header_len)) == 1 &&
              (entropy.empty() ||
               EVP_EncryptUpdate(ctx.get(), nullptr, &len, entropy.data(), static_cast<int>(entropy.size())) == 1) &&
              (plain.empty() || EVP_EncryptUpdate(ctx.get(), blob.data() + header_len, &len, plain.data(),
                                                  static_cast<int>(plain.size())) == 1) &&
              EVP_EncryptFinal_ex(ctx.get(), blob.data() + header_len + plain.size(), &len) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen,
                                  blob.data() + header_len + plain.size()) == 1;
    if (!ok) return fail(hresult_error(kHresultFail));
    return blob;
  }

  Result<std::vector<std::uint8_t>> unprotect(std::span<const std::uint8_t> blob,
                                              std::span<const std::uint8_t> entropy) override {
    if (blob.size() < kFixedHeader + kTagLen || !std::equal(kMagic.begin(), kMagic.end(), blob.begin()) ||
        blob[4] != kVersion) {
      return fail(hresult_error(kHresultInvalidData));
    }
    std::uint32_t desc_len = 0;
    for (int i = 0; i < 4; ++i) desc_len |= std::uint32_t{blob[kFixedHeader - 4 + i]} << (8 * i);
    if (desc_len > blob.size() - kFixedHeader - kTagLen) return fail(hresult_error(kHresultInvalidData));
    const std::size_t header_len = kFixedHeader + desc_len;
    const std::size_t cipher_len = blob.size() - header_len - kTagLen;

    // Opening never creates a key: without one nothing sealed here can exist.
    auto key = account_key(false);
    if (!key) return fail(hresult_error(kHresultBadKeyState));
    const auto id = key_id(*key);
    if (!std::equal(id.begin(), id.end(), blob.begin() + 5)) return fail(hresult_error(kHresultBadKeyState));
    auto content_key = derive(*key, blob.subspan(5 + kKeyIdLen, kSaltLen));
    if (!content_key) return fail(hresult_error(kHresultFail));
    const std::uint8_t* nonce = blob.data() + 5 + kKeyIdLen + kSaltLen;

    std::vector<std::uint8_t> plain(cipher_len);
    std::array<std::uint8_t, kTagLen> tag{};
    std::memcpy(tag.data(), blob.data() + header_len + cipher_len, kTagLen);
    EvpCtx ctx;
    int len = 0;
    bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, content_key->data(), nonce) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &len, blob.data(), static_cast<int>(header_len)) == 1 &&
              (entropy.empty() ||
               EVP_DecryptUpdate(ctx.get(), nullptr, &len, entropy.data(), static_cast<int>(entropy.size())) == 1) &&
              (cipher_len == 0 || EVP_DecryptUpdate(ctx.get(), plain.data(), &len, blob.data() + header_len,
                                                    static_cast<int>(cipher_len)) == 1) &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) == 1;
    ok = ok && EVP_DecryptFinal_ex(ctx.get(), plain.data() + cipher_len, &len) == 1;
    if (!ok) return fail(hresult_error(kHresultInvalidData));
    return plain;
  }

 private:
  Result<Key> account_key(bool create) {
    std::lock_guard lock(mutex_);
    if (key_) return *key_;
    auto key = read_key(path_);
    if (!key && create && !std::filesystem::exists(path_)) {
      if (auto made = create_key(path_); !made) return fail(made.error());
      key = read_key(path_);
    }
    if (!key) return fail(key.error());
    key_ = *key;
    return *key_;
  }

  std::filesystem::path path_;
  std::mutex mutex_;
  std::optional<Key> key_;
};

}  // namespace

std::unique_ptr<DataProtection> make_key_file_protection(std::filesystem::path key_file) {
  return std::make_unique<KeyFileProtection>(std::move(key_file));
}

}  // namespace corvane::platform
