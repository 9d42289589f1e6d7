/*
 * Runs the IK, XX and XXpsk3 Noise handshakes from token tables. Both sides start from the same
 * protocol name and prologue, then alternate write_message and read_message, each taking the next
 * row and feeding its tokens into the state: h_ hashes what was exchanged, ck_ collects the key
 * agreements, and k_ with n_ encrypts once a key exists. The two sides must make the same changes
 * in the same order, or the next tag fails to verify. After the last row, split gives one key per
 * direction; an error while a message is processed ends the handshake for good.
 */
#include "link/secure/noise.h"

#include <algorithm>
#include <span>

#include <sodium.h>

namespace corvane::link::secure {

enum class NoiseHandshake::Token : std::uint8_t { E, S, EE, ES, SE, SS, Psk };

namespace {

using Token = NoiseHandshake::Token;

using Message = std::span<const Token>;

// Tokens are processed left to right, so a row's order is part of the protocol: in kXx2 the EE
// before S gives the key that encrypts the static key.
constexpr Token kIk1[] = {Token::E, Token::ES, Token::S, Token::SS};
constexpr Token kIk2[] = {Token::E, Token::EE, Token::SE};
constexpr Token kXx1[] = {Token::E};
constexpr Token kXx2[] = {Token::E, Token::EE, Token::S, Token::ES};
constexpr Token kXx3[] = {Token::S, Token::SE};
constexpr Token kXxPsk3[] = {Token::S, Token::SE, Token::Psk};

constexpr Message kIk[] = {kIk1, kIk2};
constexpr Message kXx[] = {kXx1, kXx2, kXx3};
constexpr Message kXxPsk[] = {kXx1, kXx2, kXxPsk3};

std::span<const Message> messages_of(NoisePattern pattern) {
  switch (pattern) {
    case NoisePattern::IK: return kIk;
    case NoisePattern::XX: return kXx;
    case NoisePattern::XXpsk3: return kXxPsk;
  }
  return {};
}

bool is_psk_pattern(NoisePattern pattern) { return pattern == NoisePattern::XXpsk3; }

constexpr std::size_t kTagLen = crypto_aead_chacha20poly1305_IETF_ABYTES;
static_assert(kTagLen == 16);

struct Hkdf3 {
  Bytes32 o1, o2, o3;
  ~Hkdf3() {
    wipe(o1);
    wipe(o2);
    wipe(o3);
  }
};

// The Noise HKDF: HMAC-BLAKE2s keyed by the chaining key.
void noise_hkdf(const Bytes32& ck, ByteView ikm, Hkdf3& out, int outputs) {
  // Each output after the first is the HMAC of the one before it plus a counter byte. With outputs
  // at 2, o3 stays unset and must not be read.
  Bytes32 temp = hmac_blake2s(ck, {ikm});
  const std::uint8_t one = 1, two = 2, three = 3;
  out.o1 = hmac_blake2s(temp, {ByteView(&one, 1)});
  out.o2 = hmac_blake2s(temp, {out.o1, ByteView(&two, 1)});
  if (outputs == 3) out.o3 = hmac_blake2s(temp, {out.o2, ByteView(&three, 1)});
  wipe(temp);
}

// Four zero bytes, then the counter in little-endian: n = 258 gives 00 00 00 00 02 01 and six more
// zeros.
void make_nonce(std::uint64_t n, std::uint8_t nonce[12]) {
  std::fill_n(nonce, 4, 0);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
}

}  // namespace

std::string_view noise_protocol_name(NoisePattern pattern) {
  switch (pattern) {
    case NoisePattern::IK: return "Noise_IK_25519_ChaChaPoly_BLAKE2s";
    case NoisePattern::XX: return "Noise_XX_25519_ChaChaPoly_BLAKE2s";
    case NoisePattern::XXpsk3: return "Noise_XXpsk3_25519_ChaChaPoly_BLAKE2s";
  }
  return {};
}

Bytes32 x25519_public_key(const Bytes32& private_key) {
  ensure_sodium();
  Bytes32 pub{};
  crypto_scalarmult_base(pub.data(), private_key.data());
  return pub;
}

Result<NoiseHandshake> NoiseHandshake::initiator(NoisePattern pattern,
                                                 const StaticKeypair& local_static,
                                                 ByteView prologue,
                                                 std::optional<Bytes32> remote_static) {
  if (pattern == NoisePattern::IK && !remote_static) {
    return fail("the IK pattern needs the responder's static key");
  }
  // Outside IK the peer's key arrives in an S token, so a key given here is dropped and
  // remote_static stays empty until then.
  if (pattern != NoisePattern::IK) remote_static.reset();
  return create(pattern, true, local_static, prologue, remote_static);
}

Result<NoiseHandshake> NoiseHandshake::responder(NoisePattern pattern,
                                                 const StaticKeypair& local_static,
                                                 ByteView prologue) {
  return create(pattern, false, local_static, prologue, std::nullopt);
}

Result<NoiseHandshake> NoiseHandshake::create(NoisePattern pattern, bool initiator,
                                              const StaticKeypair& local_static,
                                              ByteView prologue,
                                              std::optional<Bytes32> remote_static) {
  ensure_sodium();
  NoiseHandshake hs;
  hs.pattern_ = pattern;
  hs.initiator_ = initiator;
  std::copy_n(local_static.begin(), 32, hs.s_priv_.begin());
  std::copy_n(local_static.begin() + 32, 32, hs.s_pub_.begin());
  hs.rs_ = remote_static;

  std::string_view name = noise_protocol_name(pattern);
  // The names are 33 bytes (IK, XX) and 37 (XXpsk3) long, so with a 32-byte hash they are hashed,
  // not padded.
  if (name.size() <= kNoiseHashLen) {
    hs.h_.fill(0);
    std::copy(name.begin(), name.end(), hs.h_.begin());
  } else {
    hs.h_ = blake2s({as_bytes(name)});
  }
  hs.ck_ = hs.h_;
  // Mixed in even when empty. Differing prologues make the hashes differ, which shows at the first
  // message part that is decrypted under a key.
  hs.mix_hash(prologue);
  if (pattern == NoisePattern::IK) {
    // Pre-message "<- s": the responder's static key, known to both sides.
    hs.mix_hash(initiator ? ByteView(*hs.rs_) : ByteView(hs.s_pub_));
  }
  return hs;
}

NoiseHandshake::NoiseHandshake(NoiseHandshake&& other) noexcept { *this = std::move(other); }

NoiseHandshake& NoiseHandshake::operator=(NoiseHandshake&& other) noexcept {
  if (this == &other) return *this;
  pattern_ = other.pattern_;
  initiator_ = other.initiator_;
  finished_ = other.finished_;
  failed_ = other.failed_;
  step_ = other.step_;
  h_ = other.h_;
  ck_ = other.ck_;
  k_ = other.k_;
  has_k_ = other.has_k_;
  n_ = other.n_;
  s_priv_ = other.s_priv_;
  s_pub_ = other.s_pub_;
  e_priv_ = other.e_priv_;
  e_pub_ = other.e_pub_;
  has_e_ = other.has_e_;
  rs_ = other.rs_;
  re_ = other.re_;
  psk_ = other.psk_;
  has_psk_ = other.has_psk_;
  // The moved-from object loses its secrets and counts as failed, so it can't write or read
  // messages with zeroed keys.
  other.wipe_all();
  other.failed_ = true;
  return *this;
}

NoiseHandshake::~NoiseHandshake() { wipe_all(); }

void NoiseHandshake::wipe_all() {
  wipe(ck_);
  wipe(k_);
  wipe(s_priv_);
  wipe(e_priv_);
  wipe(psk_);
  has_k_ = false;
  has_psk_ = false;
}

bool NoiseHandshake::is_my_turn() const {
  // Even steps belong to the initiator: at step 1 the responder writes. Once finished or failed,
  // it is neither side's turn.
  return !finished_ && !failed_ && ((step_ % 2 == 0) == initiator_);
}

// The key is used only at the Psk token of the third message, so it can be set after the first
// two, but must be there before that one is processed.
Result<void> NoiseHandshake::set_psk(ByteView psk) {
  if (psk.size() != 32) return fail("a pre-shared key must be 32 bytes, not {}", psk.size());
  if (!is_psk_pattern(pattern_)) return fail("{} takes no pre-shared key", noise_protocol_name(pattern_));
  std::copy(psk.begin(), psk.end(), psk_.begin());
  has_psk_ = true;
  return {};
}

void NoiseHandshake::mix_hash(ByteView data) { h_ = blake2s({h_, data}); }

void NoiseHandshake::mix_key(ByteView ikm) {
  Hkdf3 out;
  noise_hkdf(ck_, ikm, out, 2);
  ck_ = out.o1;
  k_ = out.o2;
  has_k_ = true;
  n_ = 0;
}

void NoiseHandshake::mix_key_and_hash(ByteView ikm) {
  Hkdf3 out;
  noise_hkdf(ck_, ikm, out, 3);
  ck_ = out.o1;
  // The middle output goes into the hash, so later tags and the final hash also depend on the
  // pre-shared key.
  mix_hash(out.o2);
  k_ = out.o3;
  has_k_ = true;
  n_ = 0;
}

// Appends to out. Before a key exists the bytes go out as they are; afterwards h_ is the
// associated data, which ties the tag to everything earlier.
Result<void> NoiseHandshake::encrypt_and_hash(ByteView plaintext, std::vector<std::uint8_t>& out) {
  const std::size_t start = out.size();
  if (!has_k_) {
    out.insert(out.end(), plaintext.begin(), plaintext.end());
  } else {
    if (n_ == UINT64_MAX) return fail("nonce counter exhausted");
    std::uint8_t nonce[12];
    make_nonce(n_, nonce);
    out.resize(start + plaintext.size() + kTagLen);
    unsigned long long len = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + start, &len, plaintext.data(),
                                              plaintext.size(), h_.data(), h_.size(), nullptr,
                                              nonce, k_.data());
    ++n_;
  }
  // Hashes the ciphertext, tag included, and only after encrypting, since the reader needs the
  // earlier h_ to check the tag.
  mix_hash(ByteView(out.data() + start, out.size() - start));
  return {};
}

// Replaces the contents of out, where encrypt_and_hash appends. On an error h_ and n_ are
// unchanged.
Result<void> NoiseHandshake::decrypt_and_hash(ByteView ciphertext, std::vector<std::uint8_t>& out) {
  if (!has_k_) {
    out.assign(ciphertext.begin(), ciphertext.end());
  } else {
    if (ciphertext.size() < kTagLen) return fail("the handshake message is too short");
    if (n_ == UINT64_MAX) return fail("nonce counter exhausted");
    std::uint8_t nonce[12];
    make_nonce(n_, nonce);
    out.resize(ciphertext.size() - kTagLen);
    unsigned long long len = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, ciphertext.data(),
                                                  ciphertext.size(), h_.data(), h_.size(), nonce,
                                                  k_.data()) != 0) {
      wipe(std::span<std::uint8_t>(out));
      out.clear();
      return fail("the handshake message failed authentication");
    }
    ++n_;
  }
  mix_hash(ciphertext);
  return {};
}

Result<void> NoiseHandshake::dh_mix(const Bytes32& private_key, const Bytes32& public_key) {
  Bytes32 shared{};
  // libsodium refuses a public key that gives the all-zero result (a point of
  // small order); a peer that sends one is not doing a real handshake.
  if (crypto_scalarmult(shared.data(), private_key.data(), public_key.data()) != 0) {
    return fail("bad public key in the handshake");
  }
  mix_key(shared);
  wipe(shared);
  return {};
}

// The tokens that only mix keys (the Diffie-Hellman ones and the pre-shared
// key) read and write alike.
Result<void> NoiseHandshake::mix_key_token(Token token) {
  // The first letter stands for the initiator's key and the second for the responder's, so each
  // side pairs its own private half with the other's public one. The tables put the E or S that
  // fills re_ or rs_ before the token that reads it; IK's initiator has rs_ from the start.
  switch (token) {
    case Token::EE: return dh_mix(e_priv_, *re_);
    case Token::ES: return initiator_ ? dh_mix(e_priv_, *rs_) : dh_mix(s_priv_, *re_);
    case Token::SE: return initiator_ ? dh_mix(s_priv_, *re_) : dh_mix(e_priv_, *rs_);
    case Token::SS: return dh_mix(s_priv_, *rs_);
    case Token::Psk:
      if (!has_psk_) return fail("the pre-shared key is missing");
      mix_key_and_hash(psk_);
      return {};
    case Token::E:
    case Token::S: break;
  }
  return fail("a handshake token that carries bytes");
}

Result<std::vector<std::uint8_t>> NoiseHandshake::write_message(ByteView payload) {
  if (failed_) return fail("the handshake already failed");
  if (finished_) return fail("the handshake is already finished");
  if (!is_my_turn()) return fail("it is the peer's turn to write a handshake message");
  auto messages = messages_of(pattern_);
  Message tokens = messages[step_];
  std::vector<std::uint8_t> out;
  out.reserve(96 + payload.size() + kTagLen);
  // One exit for all the steps: after a partial run the hash and keys can't be wound back, so an
  // error here marks the handshake failed.
  auto result = [&]() -> Result<void> {
    for (Token token : tokens) {
      switch (token) {
        case Token::E: {
          random_bytes(e_priv_);
          e_pub_ = x25519_public_key(e_priv_);
          has_e_ = true;
          out.insert(out.end(), e_pub_.begin(), e_pub_.end());
          mix_hash(e_pub_);
          // With a pre-shared key pattern the ephemeral key is mixed into the cipher key too, so
          // even the first message's payload carries a tag: an empty one makes 32 + 16 = 48 bytes,
          // against 32 in plain XX.
          if (is_psk_pattern(pattern_)) mix_key(e_pub_);
          break;
        }
        case Token::S:
          if (auto r = encrypt_and_hash(s_pub_, out); !r) return r;
          break;
        default:
          if (auto r = mix_key_token(token); !r) return r;
          break;
      }
    }
    if (out.size() + payload.size() + (has_k_ ? kTagLen : 0) > kNoiseBufferSize) {
      return fail("the handshake message is too large");
    }
    return encrypt_and_hash(payload, out);
  }();
  if (!result) {
    failed_ = true;
    return std::unexpected(std::move(result.error()));
  }
  if (++step_ == messages.size()) finished_ = true;
  return out;
}

Result<std::vector<std::uint8_t>> NoiseHandshake::read_message(ByteView message) {
  if (failed_) return fail("the handshake already failed");
  if (finished_) return fail("the handshake is already finished");
  if (is_my_turn()) return fail("it is this side's turn to write a handshake message");
  auto messages = messages_of(pattern_);
  Message tokens = messages[step_];
  std::vector<std::uint8_t> payload;
  auto result = [&]() -> Result<void> {
    if (message.size() > kNoiseBufferSize) return fail("the handshake message is too large");
    ByteView rest = message;
    for (Token token : tokens) {
      switch (token) {
        case Token::E: {
          if (rest.size() < kNoiseDhLen) return fail("the handshake message is too short");
          Bytes32 re{};
          std::copy_n(rest.begin(), kNoiseDhLen, re.begin());
          re_ = re;
          rest = rest.subspan(kNoiseDhLen);
          mix_hash(re);
          if (is_psk_pattern(pattern_)) mix_key(re);
          break;
        }
        case Token::S: {
          // An encrypted static key takes 32 + 16 = 48 bytes; in all three patterns a key exists
          // by the time S comes.
          const std::size_t len = kNoiseDhLen + (has_k_ ? kTagLen : 0);
          if (rest.size() < len) return fail("the handshake message is too short");
          std::vector<std::uint8_t> key;
          if (auto r = decrypt_and_hash(rest.first(len), key); !r) return r;
          Bytes32 rs{};
          std::copy_n(key.begin(), kNoiseDhLen, rs.begin());
          // So far this is only what the message claims; the sender shows that it holds the
          // private half when a later ES, SE or SS is mixed and the tag after it verifies.
          rs_ = rs;
          rest = rest.subspan(len);
          break;
        }
        default:
          if (auto r = mix_key_token(token); !r) return r;
          break;
      }
    }
    // What is left is the payload. With a key set, even an empty one needs its 16-byte tag, which
    // confirms the tokens just mixed.
    return decrypt_and_hash(rest, payload);
  }();
  if (!result) {
    failed_ = true;
    return std::unexpected(std::move(result.error()));
  }
  if (++step_ == messages.size()) finished_ = true;
  return payload;
}

Result<NoiseHandshake::SplitKeys> NoiseHandshake::split() const {
  if (!finished_) return fail("the handshake didn't finish");
  Hkdf3 out;
  // Both sides end with the same ck_, so they get the same pair in the same order: o1 for
  // initiator to responder, o2 for the way back. The returned copies are the caller's to wipe.
  noise_hkdf(ck_, {}, out, 2);
  return SplitKeys{out.o1, out.o2};
}

}  // namespace corvane::link::secure
