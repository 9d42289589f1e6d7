#include "link/secure/keys.h"

#include <gtest/gtest.h>

#include <set>
#include <string_view>
#include <utility>

#include <sodium.h>

#include "link/secure/handshake.h"
#include "link/secure/labels.h"
#include "link/secure/testing/python_peer.h"

namespace corvane::link::secure {
namespace {

struct Finished {
  NoiseHandshake controller;
  NoiseHandshake host;
};

Finished run_xx(ByteView prologue_c, ByteView prologue_h) {
  const StaticKeypair c = generate_static_keypair();
  const StaticKeypair h = generate_static_keypair();
  auto ci = NoiseHandshake::initiator(NoisePattern::XX, c, prologue_c);
  auto hr = NoiseHandshake::responder(NoisePattern::XX, h, prologue_h);
  EXPECT_TRUE(ci && hr);
  while (!ci->is_finished() || !hr->is_finished()) {
    NoiseHandshake& w = ci->is_my_turn() ? *ci : *hr;
    NoiseHandshake& r = ci->is_my_turn() ? *hr : *ci;
    auto msg = w.write_message({});
    EXPECT_TRUE(msg);
    EXPECT_TRUE(r.read_message(*msg));
  }
  return {std::move(*ci), std::move(*hr)};
}

TEST(Keys, StaticKeypairHoldsItsPublicKey) {
  StaticKeypair pair = generate_static_keypair();
  Bytes32 priv{};
  std::copy_n(pair.begin(), 32, priv.begin());
  EXPECT_EQ(public_key_of(pair), x25519_public_key(priv));
  EXPECT_NE(generate_static_keypair(), pair);
}

TEST(Keys, SafetyCodeFormat) {
  EXPECT_EQ(format_safety_code(7), "000-007");
  EXPECT_EQ(format_safety_code(123456), "123-456");
  EXPECT_EQ(format_safety_code(1000000 + 999999), "999-999");
  EXPECT_EQ(format_safety_code(UINT64_MAX), "551-615");
}

TEST(Keys, LabelsAreDistinctWithTheirLengths) {
  std::set<std::string> all = {std::string(labels::kControlLane), std::string(labels::kBulkLane),
                               video_label(0), video_label(1), video_label(2), video_label(3),
                               std::string(labels::kAudio), std::string(labels::kControlDatagram),
                               std::string(labels::kFiles), std::string(labels::kSafetyCode),
                               file_fetch_label(1)};
  EXPECT_EQ(all.size(), 11u);
  EXPECT_EQ(video_label(0).size(), 13u);
  EXPECT_EQ(video_label(3), std::string(labels::kVideo) + " 3");
  EXPECT_EQ(file_fetch_label(4000000000u).size(), 19u + 10u);
}

// Both sides derive the same code and mirrored keys: what one seals on a
// channel the other opens, in both directions, and the files secrets cross.
TEST(Keys, BothSidesDeriveMatchingKeys) {
  auto f = run_xx(as_bytes("p"), as_bytes("p"));
  auto cs = derive_safety_code(KeyRole::Controller, f.controller);
  auto hs = derive_safety_code(KeyRole::Host, f.host);
  ASSERT_TRUE(cs && hs);
  EXPECT_EQ(cs->safety, hs->safety);
  EXPECT_EQ(cs->safety.size(), 7u);
  EXPECT_EQ(cs->safety[3], '-');
  SessionKeys c = derive_session_keys(std::move(*cs));
  SessionKeys h = derive_session_keys(std::move(*hs));
  EXPECT_EQ(c.safety, h.safety);
  EXPECT_EQ(c.files_send_secret, h.files_receive_secret);
  EXPECT_EQ(c.files_receive_secret, h.files_send_secret);
  EXPECT_NE(c.files_send_secret, c.files_receive_secret);

  auto check = [](ChannelKeys& from, ChannelKeys& to, ReplayMode mode) {
    EXPECT_EQ(to.open.replay().mode, mode);
    std::vector<std::uint8_t> buf = {1, 2, 3};
    ASSERT_TRUE(from.seal.seal_in_place(buf, 0));
    EXPECT_TRUE(to.open.open_in_place(buf));
    // A key of the same side's other direction does not open it.
    std::vector<std::uint8_t> buf2 = {1, 2, 3};
    ASSERT_TRUE(from.seal.seal_in_place(buf2, 0));
    OpenKey wrong = std::move(from.open);
    EXPECT_FALSE(wrong.open_in_place(buf2));
  };
  check(c.control, h.control, ReplayMode::Strict);
  check(h.bulk, c.bulk, ReplayMode::Strict);
  for (unsigned i = 0; i < kVideoStreams; ++i) check(h.video[i], c.video[i], ReplayMode::Window);
  check(c.audio, h.audio, ReplayMode::Window);
  check(h.control_datagram, c.control_datagram, ReplayMode::Window);

  // Channels are independent: video 0's key does not open video 1's units.
  std::vector<std::uint8_t> v = {5};
  ASSERT_TRUE(h.video[1].seal.seal_in_place(v, 0));
  OpenKey other = std::move(c.video[0].open);
  EXPECT_FALSE(other.open_in_place(v));
}

TEST(Keys, EveryHandshakeHasItsOwnTranscript) {
  auto a = run_xx(as_bytes("p"), as_bytes("p"));
  auto b = run_xx(as_bytes("p"), as_bytes("p"));
  auto sa = derive_safety_code(KeyRole::Host, a.host);
  auto sb = derive_safety_code(KeyRole::Host, b.host);
  ASSERT_TRUE(sa && sb);
  EXPECT_NE(sa->h, sb->h);  // fresh keys, fresh transcript
}

// While it lives, libsodium's random bytes are a fixed sequence, so two
// handshakes draw the same static and ephemeral keys and differ only where
// the test makes them differ.
class FixedRandomBytes {
 public:
  FixedRandomBytes() {
    // Initialised first: its start-up draws random bytes of its own, which
    // would shift the sequence of the first run only.
    EXPECT_GE(sodium_init(), 0);
    // Whatever was in use before; libsodium can't be asked for the pointer.
    const std::string_view before = randombytes_implementation_name();
    previous_ = before == randombytes_sysrandom_implementation.implementation_name()
                    ? &randombytes_sysrandom_implementation
                    : &randombytes_internal_implementation;
    counter_ = 0;
    randombytes_set_implementation(&fixed_);
  }
  ~FixedRandomBytes() { randombytes_set_implementation(previous_); }
  FixedRandomBytes(const FixedRandomBytes&) = delete;
  FixedRandomBytes& operator=(const FixedRandomBytes&) = delete;

 private:
  static void buf(void* const out, const size_t size) {
    std::uint8_t seed[randombytes_SEEDBYTES] = {};
    seed[0] = static_cast<std::uint8_t>(counter_++);
    randombytes_buf_deterministic(out, size, seed);
  }
  static std::uint32_t random() {
    std::uint32_t v = 0;
    buf(&v, sizeof v);
    return v;
  }
  static const char* name() { return "fixed"; }

  static inline unsigned counter_ = 0;
  static inline randombytes_implementation fixed_ = {name, random, nullptr, nullptr, buf, nullptr};
  randombytes_implementation* previous_ = nullptr;
};

TEST(Keys, TheSafetyCodeDependsOnThePrologue) {
  auto safety = [](ByteView prologue) {
    FixedRandomBytes same_keys;
    auto f = run_xx(prologue, prologue);
    auto host = derive_safety_code(KeyRole::Host, f.host);
    auto controller = derive_safety_code(KeyRole::Controller, f.controller);
    EXPECT_TRUE(host && controller);
    if (!host || !controller) return std::pair<Bytes32, std::string>{};
    EXPECT_EQ(host->safety, controller->safety);
    return std::pair(host->h, host->safety);
  };
  // The prologues of two patterns differ in the pattern number alone.
  const auto first = noise_prologue(HandshakePattern::First);
  const auto known = noise_prologue(HandshakePattern::Known);
  const auto p = safety(first);
  // The same keys and the same prologue give the same code: the runs
  // differ by nothing else.
  EXPECT_EQ(safety(first), p);
  const auto q = safety(known);
  EXPECT_NE(q.first, p.first);
  EXPECT_NE(q.second, p.second);
}

TEST(Keys, SafetyCodeNeedsAFinishedHandshakeWithAPeerKey) {
  const StaticKeypair h = generate_static_keypair();
  auto r = NoiseHandshake::responder(NoisePattern::XX, h, {});
  ASSERT_TRUE(r);
  auto s = derive_safety_code(KeyRole::Host, *r);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "the peer has no static key");
}

TEST(Keys, FileFetchKeysMatchAcrossSides) {
  auto f = run_xx({}, {});
  SessionKeys c = derive_session_keys(*derive_safety_code(KeyRole::Controller, f.controller));
  SessionKeys h = derive_session_keys(*derive_safety_code(KeyRole::Host, f.host));
  // The host serves fetch 7 that the controller makes.
  SealKey serve(derive_file_fetch_key(h.files_send_secret, 7));
  OpenKey fetch(derive_file_fetch_key(c.files_receive_secret, 7), ReplayMode::Strict);
  std::vector<std::uint8_t> chunk = {1, 2};
  ASSERT_TRUE(serve.seal_in_place(chunk, 0));
  EXPECT_TRUE(fetch.open_in_place(chunk));
  EXPECT_NE(derive_file_fetch_key(h.files_send_secret, 7),
            derive_file_fetch_key(h.files_send_secret, 8));
  c.wipe_file_secrets();
  EXPECT_EQ(c.files_send_secret, Bytes32{});
  EXPECT_EQ(c.files_receive_secret, Bytes32{});
}

// The schedule as a Python reading of the same definition computes it, from
// the handshake's h and split keys.
TEST(Keys, ScheduleMatchesAnIndependentHkdf) {
  HandshakeSecrets s;
  s.role = KeyRole::Controller;
  s.k1.fill(0x11);
  s.k2.fill(0x22);
  s.h.fill(0x33);
  AeadKey seal = derive_channel_key(s, labels::kControlLane, KeyDirection::Seal);
  AeadKey open = derive_channel_key(s, labels::kControlLane, KeyDirection::Open);
  testing::PythonPeer py(
      "hkdf_peer.py",
      {testing::to_hex(s.h), testing::to_hex(s.k1), testing::to_hex(as_bytes(labels::kControlLane))});
  EXPECT_EQ(py.read_line(), testing::to_hex(seal));
  testing::PythonPeer py2(
      "hkdf_peer.py",
      {testing::to_hex(s.h), testing::to_hex(s.k2), testing::to_hex(as_bytes(labels::kControlLane))});
  EXPECT_EQ(py2.read_line(), testing::to_hex(open));
}

}  // namespace
}  // namespace corvane::link::secure
