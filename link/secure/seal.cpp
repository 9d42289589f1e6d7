/*
 * Encrypts and decrypts session data one unit at a time, with one long-lived cipher context per
 * key object. The frame, message and datagram helpers only arrange the bytes around a unit and
 * check sizes; the cipher work happens in `seal_in_place` and `open_in_place`. Sealing takes the
 * next counter, derives the nonce from it and appends tag and counter. Opening reads that counter
 * back, tests it against the replay state, decrypts, and moves the replay state only once the tag
 * has verified. That order matters: a forged unit must not be able to advance the state and shut
 * out the genuine one.
 */
#include "link/secure/seal.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include <openssl/evp.h>

namespace corvane::link::secure {
namespace {

constexpr std::size_t kSealTagLen = 16;
// 2^30 is below INT_MAX, so the casts to int further down can't overflow. A 3 GiB buffer takes
// three updates, and GCM gives the same bytes however its input is split.
constexpr std::size_t kChunk = std::size_t{1} << 30;  // EVP lengths are ints

// The language runs the initializer of a function-local static once, even when several threads get
// here first together. The cipher isn't freed, so contexts may refer to it until the process ends.
const EVP_CIPHER* aes_gcm() {
  // Fetched once: an implicit fetch on every init would cost a lock per unit.
  static const EVP_CIPHER* cipher = [] {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (c == nullptr) std::abort();  // the default provider always has it
    return c;
  }();
  return cipher;
}

EVP_CIPHER_CTX* ctx_of(const detail::CipherCtx& ctx) {
  return static_cast<EVP_CIPHER_CTX*>(ctx.get());
}

// Sets the key but no nonce. The later inits pass null for cipher and key, which keeps this key
// schedule and changes only the nonce. The direction is fixed here as well.
detail::CipherCtx make_ctx(const AeadKey& key, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr ||
      EVP_CipherInit_ex(ctx, aes_gcm(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1) {
    std::abort();  // only an allocation failure can get here
  }
  return detail::CipherCtx(ctx);
}

// Both sides must build the same 12 bytes from a counter: 0x0102 gives four zeros, then 02 01 and
// six zeros.
void seal_nonce(std::uint64_t counter, std::uint8_t nonce[12]) {
  std::fill_n(nonce, 4, 0);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
}

void put_u64le(std::uint8_t* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t get_u64le(const std::uint8_t* in) {
  std::uint64_t v = 0;
  // Runs from the last byte down, so that in[0] ends up lowest: 08 07 06 05 04 03 02 01 reads as
  // 0x0102030405060708.
  for (int i = 7; i >= 0; --i) v = (v << 8) | in[i];
  return v;
}

}  // namespace

void detail::CipherCtxFree::operator()(void* ctx) const {
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx));  // also wipes the key schedule
}

std::string_view debug_name(FrameOpenError error) {
  switch (error) {
    case FrameOpenError::Short: return "Short";
    case FrameOpenError::Reordered: return "Reordered";
    case FrameOpenError::Authentication: return "Authentication";
  }
  return "Unknown";
}

std::string_view message(FrameOpenError error) {
  switch (error) {
    case FrameOpenError::Short: return "a session frame is too short";
    case FrameOpenError::Reordered: return "a session frame was dropped, reordered or replayed";
    case FrameOpenError::Authentication: return "a session frame failed authentication";
  }
  return "a session frame failed to open";
}

SealKey::SealKey(const AeadKey& key, std::uint64_t next) : ctx_(make_ctx(key, true)), next_(next) {}

Result<void> SealKey::seal_in_place(std::vector<std::uint8_t>& buffer, std::size_t header_len) {
  // Without this check the subtraction below would wrap around to a huge length.
  if (header_len > buffer.size()) return fail("the header is longer than the buffer");
  if (next_ == UINT64_MAX) return fail("nonce counter exhausted");
  // The counter is spent before encrypting, so a failed seal doesn't hand its nonce to the next
  // unit. Two units under one GCM key and nonce would expose their plaintexts' XOR and allow
  // forgeries.
  const std::uint64_t counter = next_++;
  std::uint8_t nonce[12];
  seal_nonce(counter, nonce);
  EVP_CIPHER_CTX* ctx = ctx_of(ctx_);
  bool ok = EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) == 1;
  std::uint8_t* p = buffer.data() + header_len;
  std::size_t left = buffer.size() - header_len;
  // An empty plaintext skips the loop and still gets a tag and a counter, 24 bytes in all.
  while (ok && left > 0) {
    const std::size_t n = std::min(left, kChunk);
    int out_len = 0;
    ok = EVP_EncryptUpdate(ctx, p, &out_len, p, static_cast<int>(n)) == 1;
    p += n;
    left -= n;
  }
  int final_len = 0;
  std::uint8_t trailer[kSealOverhead];
  // GCM's final step produces no output bytes, so the trailer can serve as its buffer before the
  // tag fills bytes 0 to 15.
  ok = ok && EVP_EncryptFinal_ex(ctx, trailer, &final_len) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kSealTagLen, trailer) == 1;
  if (!ok) return fail("encryption failed");
  put_u64le(trailer + kSealTagLen, counter);
  // May reallocate the buffer, which is why `p` isn't used after this.
  buffer.insert(buffer.end(), trailer, trailer + kSealOverhead);
  return {};
}

OpenKey::OpenKey(const AeadKey& key, ReplayMode mode) : ctx_(make_ctx(key, false)) {
  replay_.mode = mode;
}

std::expected<std::span<std::uint8_t>, FrameOpenError> OpenKey::open_in_place(
    std::span<std::uint8_t> unit) {
  // 24 bytes are an empty plaintext and go on; 23 can't hold tag and counter.
  if (unit.size() < kSealOverhead) return std::unexpected(FrameOpenError::Short);
  const std::size_t n = unit.size() - kSealOverhead;
  // Not yet authenticated here. It feeds the nonce, though, so a changed counter makes the tag
  // check fail.
  const std::uint64_t c = get_u64le(unit.data() + n + kSealTagLen);
  std::uint64_t d = 0;
  if (replay_.mode == ReplayMode::Strict) {
    if (c != replay_.next) return std::unexpected(FrameOpenError::Reordered);
  } else if (c < replay_.top) {
    // With top = 201, counter 73 gives d = 127, the oldest still tracked, and 72 gives 128 and is
    // refused. The range test must come first, because shifting a 128-bit value by 128 is
    // undefined.
    d = replay_.top - 1 - c;
    if (d > 127 || ((replay_.seen >> d) & 1) != 0) return std::unexpected(FrameOpenError::Reordered);
  }

  std::uint8_t nonce[12];
  seal_nonce(c, nonce);
  EVP_CIPHER_CTX* ctx = ctx_of(ctx_);
  bool ok = EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) == 1;
  std::uint8_t* p = unit.data();
  std::size_t left = n;
  while (ok && left > 0) {
    const std::size_t len = std::min(left, kChunk);
    int out_len = 0;
    ok = EVP_DecryptUpdate(ctx, p, &out_len, p, static_cast<int>(len)) == 1;
    p += len;
    left -= len;
  }
  int final_len = 0;
  std::uint8_t scratch[16];
  // The expected tag has to be set before the final step, which does the comparison.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kSealTagLen, unit.data() + n) == 1 &&
       EVP_DecryptFinal_ex(ctx, scratch, &final_len) == 1;
  if (!ok) {
    // The bytes were decrypted before the tag could be checked: never leave
    // unauthenticated plaintext behind.
    wipe(unit.first(n));
    return std::unexpected(FrameOpenError::Authentication);
  }

  const std::uint64_t next = c == UINT64_MAX ? c : c + 1;
  if (replay_.mode == ReplayMode::Strict) {
    replay_.next = next;
  } else if (c < replay_.top) {
    replay_.seen |= static_cast<unsigned __int128>(1) << d;
  } else {
    // With top = 201 and c = 203, s is 3: counter 200 moves from bit 0 to bit 3, bits 1 and 2 stay
    // clear for the skipped 202 and 201, and bit 0 marks 203. From s = 128 on, every old bit would
    // fall off.
    const std::uint64_t s = c - replay_.top + 1;
    replay_.seen = s > 127 ? 0 : replay_.seen << s;
    replay_.seen |= 1;
    replay_.top = next;
  }
  return unit.first(n);
}

Result<void> seal_frame(SealKey& key, std::vector<std::uint8_t>& frame) {
  if (frame.size() < kFrameHeaderSize) return fail("not a frame");
  if (auto r = key.seal_in_place(frame, kFrameHeaderSize); !r) return r;
  // Measured after sealing, so it includes the overhead: a 5-byte frame becomes 29 bytes with the
  // prefix 25.
  const std::size_t body = frame.size() - kFrameHeaderSize;
  if (body > UINT32_MAX) return fail("the frame is too large");
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<std::uint8_t>(body >> (8 * i));
  return {};
}

Result<std::vector<std::uint8_t>> seal_message(SealKey& key, ByteView message) {
  std::vector<std::uint8_t> out;
  out.reserve(message.size() + kSealOverhead);
  out.assign(message.begin(), message.end());
  if (auto r = key.seal_in_place(out, 0); !r) return std::unexpected(std::move(r.error()));
  return out;
}

void append_datagram_header(std::vector<std::uint8_t>& out, std::uint64_t session_id,
                            DatagramKind kind) {
  std::uint8_t header[kDatagramHeaderSize];
  put_u64le(header, session_id);
  header[8] = static_cast<std::uint8_t>(kind);
  out.insert(out.end(), header, header + kDatagramHeaderSize);
}

Result<std::vector<std::uint8_t>> seal_audio_datagram(SealKey& key, std::uint64_t session_id,
                                                      ByteView payload) {
  // Refused before a counter is spent. The largest payload gives 967 + 9 + 24 = 1000 bytes.
  if (payload.size() > kMaxDatagramPayload) return fail("datagram payload too large");
  std::vector<std::uint8_t> out;
  out.reserve(payload.size() + kDatagramHeaderSize + kSealOverhead);
  append_datagram_header(out, session_id, DatagramKind::Audio);
  out.insert(out.end(), payload.begin(), payload.end());
  if (auto r = key.seal_in_place(out, kDatagramHeaderSize); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return out;
}

Result<void> seal_control_datagram_in_place(SealKey& key, std::vector<std::uint8_t>& datagram) {
  if (datagram.size() < kDatagramHeaderSize) return fail("not a datagram");
  if (datagram.size() > kMaxControlDatagramPlain) return fail("datagram payload too large");
  datagram.reserve(datagram.size() + kSealOverhead);
  return key.seal_in_place(datagram, kDatagramHeaderSize);
}

std::optional<DatagramHeader> read_datagram_header(ByteView datagram) {
  if (datagram.size() < kDatagramHeaderSize) return std::nullopt;
  // The kind is passed on as the raw byte, without checking that it names a `DatagramKind`.
  return DatagramHeader{get_u64le(datagram.data()), datagram[8]};
}

std::expected<void, FrameOpenError> open_datagram_in_place(OpenKey& key,
                                                           std::vector<std::uint8_t>& buffer) {
  auto opened = key.open_in_place(buffer);
  if (!opened) return std::unexpected(opened.error());
  // The plaintext is the front of this same buffer, so cutting off the trailer is enough.
  buffer.resize(opened->size());
  return {};
}

std::expected<std::span<std::uint8_t>, FrameOpenError> open_datagram_body(
    OpenKey& key, std::span<std::uint8_t> datagram) {
  if (datagram.size() < kDatagramHeaderSize) return std::unexpected(FrameOpenError::Short);
  return key.open_in_place(datagram.subspan(kDatagramHeaderSize));
}

}  // namespace corvane::link::secure
