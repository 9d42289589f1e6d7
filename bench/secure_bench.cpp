// Sealing and opening throughput beside raw OpenSSL AES-256-GCM on the same
// buffers, and handshakes per second for each Noise pattern.
//
// Opening consumes a unit (it is decrypted in place and its counter is spent),
// so both opening benchmarks walk a ring of units sealed beforehand and reseal
// the ring, untimed, each time it is used up.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "link/secure/keys.h"
#include "link/secure/labels.h"
#include "link/secure/noise.h"
#include "link/secure/seal.h"
#include "link/secure/spake2.h"

namespace corvane::link::secure {
namespace {

// Target size of the sealed ring: large enough that refills are rare, small enough that the units
// stay around 1 MiB in total.
constexpr std::size_t kRingBytes = 1 << 20;

// One fixed key for every side, so that whatever a sealing object produces, the matching opening
// object can authenticate.
AeadKey bench_key() {
  AeadKey k;
  k.fill(0x5a);
  return k;
}

// Units per ring for a payload size: 1 KiB gives 1024, 16 KiB gives 64 and 64 KiB gives 16. The
// floor of 16 takes over for anything larger, and the ring then outgrows kRingBytes. Integer
// division, so `frame` must not be zero.
std::size_t ring_size(std::size_t frame) { return std::max<std::size_t>(16, kRingBytes / frame); }

// --- raw OpenSSL: one context with its key set, the nonce per unit --------

struct RawGcm {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  explicit RawGcm(bool encrypt) {
    AeadKey key = bench_key();
    // The cipher and key are set here once, with the IV left null, so the key schedule stays out
    // of the per-unit cost. The flag fixes the direction: 1 encrypts, 0 decrypts.
    if (EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nullptr, encrypt) != 1) {
      std::abort();
    }
  }
  ~RawGcm() { EVP_CIPHER_CTX_free(ctx); }
  // The context is a raw pointer freed in the destructor, so a copy would free it twice.
  RawGcm(const RawGcm&) = delete;
  RawGcm& operator=(const RawGcm&) = delete;

  // Four zero bytes, then the counter in little-endian order: for c = 0x0102, out[4] is 0x02,
  // out[5] is 0x01 and the rest are zero.
  static void nonce(std::uint64_t c, unsigned char out[12]) {
    std::fill_n(out, 4, 0);
    for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<unsigned char>(c >> (8 * i));
  }
  void encrypt(std::uint64_t c, unsigned char* p, int n, unsigned char tag[16]) {
    unsigned char iv[12];
    nonce(c, iv);
    int len = 0;
    // Null cipher and key keep those from the constructor; only the IV changes.
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(ctx, p, &len, p, n);
    EVP_EncryptFinal_ex(ctx, p + len, &len);
    // The tag exists only after the final call. GCM adds no padding, so that call writes no bytes
    // and the ciphertext is as long as the plaintext.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
  }
  bool decrypt(std::uint64_t c, unsigned char* p, int n, unsigned char tag[16]) {
    unsigned char iv[12];
    nonce(c, iv);
    int len = 0;
    EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
    EVP_DecryptUpdate(ctx, p, &len, p, n);
    // The expected tag has to be in place before the final call, which is where it is compared. By
    // then `p` already holds the decrypted bytes, so only the return value tells whether they are
    // authentic.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag);
    return EVP_DecryptFinal_ex(ctx, p + len, &len) == 1;
  }
};

void BM_RawGcmEncrypt(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::vector<unsigned char> buf(size + kSealOverhead, 1);
  RawGcm gcm(true);
  std::uint64_t c = 0;
  for (auto _ : state) {
    // Each pass encrypts the previous pass's output in place, under the next counter.
    gcm.encrypt(c++, buf.data(), static_cast<int>(size), buf.data() + size);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_Seal(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> buf;
  // Room for payload and trailer up front, so sealing need not reallocate inside the timed loop.
  buf.reserve(size + kSealOverhead);
  SealKey key(bench_key());
  for (auto _ : state) {
    buf.resize(size);  // drops the previous trailer, keeps the bytes
    if (!key.seal_in_place(buf, 0)) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_RawGcmDecrypt(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::size_t ring = ring_size(size);
  std::vector<std::vector<unsigned char>> units(ring, std::vector<unsigned char>(size + 16, 2));
  RawGcm enc(true);
  RawGcm dec(false);
  // Two counters that must stay in step, since a unit opens only under the nonce it was sealed
  // with. With 64 KiB units the first fill uses 0 to 15; the loop opens those in the same order,
  // and the next fill starts at 16.
  std::uint64_t sealed = 0, opened = 0;
  auto refill = [&] {
    for (auto& u : units) enc.encrypt(sealed++, u.data(), static_cast<int>(size), u.data() + size);
  };
  refill();
  std::size_t i = 0;
  for (auto _ : state) {
    if (i == ring) {
      state.PauseTiming();
      refill();
      i = 0;
      state.ResumeTiming();
    }
    auto& u = units[i++];
    if (!dec.decrypt(opened++, u.data(), static_cast<int>(size), u.data() + size)) {
      state.SkipWithError("decrypt failed");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_Open(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::size_t ring = ring_size(size);
  std::vector<std::vector<std::uint8_t>> units(ring);
  for (auto& u : units) u.reserve(size + kSealOverhead);
  SealKey seal(bench_key());
  OpenKey open(bench_key(), ReplayMode::Strict);
  auto refill = [&] {
    for (auto& u : units) {
      // Opening works in place, so length and contents are set afresh before each reseal; the
      // reserved capacity is reused.
      u.assign(size, 2);
      if (!seal.seal_in_place(u, 0)) std::abort();
    }
  };
  refill();
  std::size_t i = 0;
  for (auto _ : state) {
    if (i == ring) {
      state.PauseTiming();
      refill();
      i = 0;
      state.ResumeTiming();
    }
    // Units are opened in exactly the order they were sealed, across refills too, which keeps the
    // counters rising as one `seal` and one `open` live through the whole run.
    auto plain = open.open_in_place(units[i++]);
    if (!plain) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(plain);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// Payload sizes of 1, 16 and 64 KiB, read back as state.range(0). The macro starts without an
// arrow because each use supplies it.
#define FRAME_SIZES Arg(1 << 10)->Arg(16 << 10)->Arg(64 << 10)
BENCHMARK(BM_RawGcmEncrypt)->FRAME_SIZES;
BENCHMARK(BM_Seal)->FRAME_SIZES;
BENCHMARK(BM_RawGcmDecrypt)->FRAME_SIZES;
BENCHMARK(BM_Open)->FRAME_SIZES;

// --- handshakes: both sides in one thread, up to the session keys ---------

void run_handshake(NoisePattern pattern, const StaticKeypair& c, const StaticKeypair& h,
                   bool with_spake2) {
  // Thirteen characters are given and the last four bytes are zero. Both sides must mix in the
  // same prologue, or the handshake fails to authenticate.
  const std::uint8_t prologue[17] = {'C', 'o', 'r', 'v', 'a', 'n', 'e', ' ', 'E', '2', 'E', '/', '1'};
  auto ci = NoiseHandshake::initiator(pattern, c, prologue, public_key_of(h));
  auto hr = NoiseHandshake::responder(pattern, h, prologue);
  if (pattern == NoisePattern::XXpsk3) {
    Bytes32 psk{};
    if (with_spake2) {
      // The literal is split because a hex escape takes every hex digit that follows: joined up,
      // \x04 would swallow the digits 123456.
      auto password = as_bytes("Corvane pairing/1\x01\x02\x03\x04" "123456");
      auto a = Spake2::start(Spake2Side::A, password, as_bytes(labels::kSpake2IdController),
                             as_bytes(labels::kSpake2IdHost));
      auto b = Spake2::start(Spake2Side::B, password, as_bytes(labels::kSpake2IdController),
                             as_bytes(labels::kSpake2IdHost));
      // Each side finishes with the other's message; equal passwords and identities are what make
      // the two keys agree.
      auto ka = a.finish(b.message());
      auto kb = b.finish(a.message());
      (void)ci->set_psk(*ka);
      (void)hr->set_psk(*kb);
    } else {
      (void)ci->set_psk(psk);
      (void)hr->set_psk(psk);
    }
  }
  while (!ci->is_finished() || !hr->is_finished()) {
    // Both references are chosen before anything is written, so the turn passing over inside
    // write_message can't swap them midway. IK takes two passes, the XX patterns three.
    NoiseHandshake& w = ci->is_my_turn() ? *ci : *hr;
    NoiseHandshake& r = ci->is_my_turn() ? *hr : *ci;
    auto msg = w.write_message({});
    if (!msg || !r.read_message(*msg)) std::abort();
  }
  // Both sides' key derivation is part of the measured time.
  auto ck = derive_session_keys(*derive_safety_code(KeyRole::Controller, *ci));
  auto hk = derive_session_keys(*derive_safety_code(KeyRole::Host, *hr));
  benchmark::DoNotOptimize(ck.safety.data());
  benchmark::DoNotOptimize(hk.safety.data());
}

// The static key pairs are made once, outside the timed loop. One item is a whole handshake, so
// the rate covers the work of both sides on one thread.
void BM_Handshake(benchmark::State& state, NoisePattern pattern, bool with_spake2) {
  const StaticKeypair c = generate_static_keypair();
  const StaticKeypair h = generate_static_keypair();
  for (auto _ : state) run_handshake(pattern, c, h, with_spake2);
  state.SetItemsProcessed(state.iterations());
}

// The second argument becomes the name suffix. The flag matters only for XXpsk3, so comparing the
// last two entries shows what the SPAKE2 exchange adds.
BENCHMARK_CAPTURE(BM_Handshake, IK, NoisePattern::IK, false);
BENCHMARK_CAPTURE(BM_Handshake, XX, NoisePattern::XX, false);
BENCHMARK_CAPTURE(BM_Handshake, XXpsk3, NoisePattern::XXpsk3, false);
BENCHMARK_CAPTURE(BM_Handshake, XXpsk3_with_SPAKE2, NoisePattern::XXpsk3, true);

}  // namespace
}  // namespace corvane::link::secure
