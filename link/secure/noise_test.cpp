/*
 * Runs Noise handshakes and checks both that they complete and that they break at the expected
 * message. The parameterised test and the two tests with a wrong key talk to a Python process in
 * lines of hex words, so the C++ state machine is compared with another implementation. The
 * remaining tests build both ends in C++ through make_pair and hand messages over in memory.
 * Against the Python peer, each message sent is answered by one line, which has to be read before
 * the next step.
 */
#include "link/secure/noise.h"

#include <gtest/gtest.h>

#include "link/secure/keys.h"
#include "link/secure/testing/python_peer.h"

namespace corvane::link::secure {
namespace {

using testing::from_hex;
using testing::PythonPeer;
using testing::to_hex;
using testing::words;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Relies on the StaticKeypair layout, private key in bytes 0 to 31 and public key after it. The
// peer is given this half alone.
Bytes32 private_of(const StaticKeypair& pair) {
  Bytes32 p{};
  std::copy_n(pair.begin(), 32, p.begin());
  return p;
}

struct Case {
  NoisePattern pattern;
  bool cpp_initiates;
};

class NoiseInterop : public ::testing::TestWithParam<Case> {};

// A whole handshake against dissononce: every payload arrives, and both ends
// agree on the handshake hash, both split keys and each other's static key.
TEST_P(NoiseInterop, CompletesWithDissononce) {
  const Case c = GetParam();
  const StaticKeypair ours = generate_static_keypair();
  const StaticKeypair theirs = generate_static_keypair();
  const std::vector<std::uint8_t> prologue = bytes_of("Corvane E2E/1\x01\x00\x00\x00");
  Bytes32 psk{};
  random_bytes(psk);
  const bool psk_mode = c.pattern == NoisePattern::XXpsk3;

  // With IK the initiator knows the responder's key.
  std::string remote = "-";
  // Only a Python initiator in IK needs a key in advance; "-" marks an argument that does not
  // apply.
  if (c.pattern == NoisePattern::IK && !c.cpp_initiates) remote = to_hex(public_key_of(ours));
  // The peer takes the opposite role but the same protocol name and prologue, since both feed the
  // handshake hash and a difference would break authentication.
  PythonPeer py("noise_peer.py", {c.cpp_initiates ? "responder" : "initiator",
                                  std::string(noise_protocol_name(c.pattern)), to_hex(prologue),
                                  to_hex(private_of(theirs)), remote,
                                  psk_mode ? to_hex(psk) : "-"});

  // The peer's public key is passed for every pattern, but only IK uses it; in XX and XXpsk3 it
  // has to arrive in a message, which the last check relies on.
  auto hs = c.cpp_initiates
                ? NoiseHandshake::initiator(c.pattern, ours, prologue, public_key_of(theirs))
                : NoiseHandshake::responder(c.pattern, ours, prologue);
  ASSERT_TRUE(hs) << hs.error().chain();
  if (psk_mode) {
    // Set before the first message, which satisfies the rule that the key precedes the message
    // with the psk token.
    ASSERT_TRUE(hs->set_psk(psk));
  }

  // The index counts messages in both directions, and both sides name their payloads by it. With
  // C++ initiating XX the payloads are cc0, py1, cc2; with Python initiating they are py0, cc1,
  // py2.
  for (int i = 0; !hs->is_finished(); ++i) {
    if (hs->is_my_turn()) {
      std::string payload = "cc" + std::to_string(i);
      auto msg = hs->write_message(bytes_of(payload));
      ASSERT_TRUE(msg) << msg.error().chain();
      py.send_line(to_hex(*msg));
      // The peer reports the payload it decrypted before it sends anything else. Leaving this line
      // unread would make the next read_line return it in place of a "msg" line.
      auto answer = words(py.read_line());
      ASSERT_EQ(answer[0], "payload") << answer[0] << " " << answer.at(1);
      EXPECT_EQ(from_hex(answer[1]), bytes_of(payload));
    } else {
      auto line = words(py.read_line());
      ASSERT_EQ(line[0], "msg");
      auto payload = hs->read_message(from_hex(line[1]));
      ASSERT_TRUE(payload) << payload.error().chain();
      EXPECT_EQ(*payload, bytes_of("py" + std::to_string(i)));
    }
  }
  // After the last message the peer sends "done", the handshake hash, the two split keys and the
  // static key it learned from us.
  auto done = words(py.read_line());
  ASSERT_EQ(done.size(), 5u);
  ASSERT_EQ(done[0], "done");
  EXPECT_EQ(done[1], to_hex(hs->handshake_hash()));
  auto split = hs->split();
  ASSERT_TRUE(split);
  // The split keys are ordered by direction, initiator to responder first, so they compare without
  // swapping whichever side C++ plays.
  EXPECT_EQ(done[2], to_hex(split->k1));
  EXPECT_EQ(done[3], to_hex(split->k2));
  EXPECT_EQ(done[4], to_hex(public_key_of(ours)));
  ASSERT_TRUE(hs->remote_static());
  EXPECT_EQ(*hs->remote_static(), public_key_of(theirs));
}

INSTANTIATE_TEST_SUITE_P(AllPatterns, NoiseInterop,
                         ::testing::Values(Case{NoisePattern::IK, true},
                                           Case{NoisePattern::IK, false},
                                           Case{NoisePattern::XX, true},
                                           Case{NoisePattern::XX, false},
                                           Case{NoisePattern::XXpsk3, true},
                                           Case{NoisePattern::XXpsk3, false}));

// IK towards a stale responder key: the responder can't read message 1.
TEST(Noise, IkWithAStaleKeyFailsAtTheResponder) {
  const StaticKeypair ours = generate_static_keypair();
  const StaticKeypair host = generate_static_keypair();
  const StaticKeypair old_host = generate_static_keypair();
  const std::vector<std::uint8_t> prologue = bytes_of("p");
  PythonPeer py("noise_peer.py", {"responder", std::string(noise_protocol_name(NoisePattern::IK)),
                                  to_hex(prologue), to_hex(private_of(host)), "-", "-"});
  // Writing succeeds because the initiator cannot tell that the key is stale. The peer holds the
  // private key of `host`, so its Diffie-Hellman result differs and the first decryption fails.
  auto hs = NoiseHandshake::initiator(NoisePattern::IK, ours, prologue, public_key_of(old_host));
  ASSERT_TRUE(hs);
  auto msg = hs->write_message({});
  ASSERT_TRUE(msg);
  py.send_line(to_hex(*msg));
  EXPECT_EQ(words(py.read_line())[0], "error");
}

// XXpsk3 with different pre-shared keys: messages 1 and 2 go through, the
// responder refuses message 3.
TEST(Noise, XxPsk3WithAnotherPskFailsAtMessageThree) {
  const StaticKeypair ours = generate_static_keypair();
  const StaticKeypair host = generate_static_keypair();
  Bytes32 psk{}, other{};
  random_bytes(psk);
  random_bytes(other);
  PythonPeer py("noise_peer.py",
                {"responder", std::string(noise_protocol_name(NoisePattern::XXpsk3)), "00",
                 to_hex(private_of(host)), "-", to_hex(other)});
  auto hs = NoiseHandshake::initiator(NoisePattern::XXpsk3, ours, std::vector<std::uint8_t>{0});
  ASSERT_TRUE(hs);
  ASSERT_TRUE(hs->set_psk(psk));
  auto m1 = hs->write_message({});
  ASSERT_TRUE(m1);
  py.send_line(to_hex(*m1));
  // This is the peer's report on message 1; its own message 2 follows on the next line.
  EXPECT_EQ(words(py.read_line())[0], "payload");
  auto m2 = words(py.read_line());
  ASSERT_EQ(m2[0], "msg");
  ASSERT_TRUE(hs->read_message(from_hex(m2[1])));
  auto m3 = hs->write_message({});
  // The write succeeds locally, as the psk token is mixed in at the end of message 3 and a
  // mismatch shows only when the peer checks the payload's tag.
  ASSERT_TRUE(m3);
  py.send_line(to_hex(*m3));
  EXPECT_EQ(words(py.read_line())[0], "error");
}

struct Pair {
  NoiseHandshake initiator;
  NoiseHandshake responder;
};

// Takes one prologue per side so that a test can make them differ. The initiator gets the
// responder's real public key, which lets the same helper serve IK.
Pair make_pair(NoisePattern pattern, ByteView prologue_i, ByteView prologue_r) {
  const StaticKeypair i = generate_static_keypair();
  const StaticKeypair r = generate_static_keypair();
  return Pair{*NoiseHandshake::initiator(pattern, i, prologue_i, public_key_of(r)),
              *NoiseHandshake::responder(pattern, r, prologue_r)};
}

TEST(Noise, DifferentProloguesFailAuthentication) {
  auto p = make_pair(NoisePattern::XX, bytes_of("a"), bytes_of("b"));
  auto m1 = p.initiator.write_message({});
  ASSERT_TRUE(m1);
  ASSERT_TRUE(p.responder.read_message(*m1));  // XX message 1 is clear
  // Message 2 is the first with encrypted parts. Their tags cover the handshake hash, which
  // already includes the prologue, so the mismatch surfaces here.
  auto m2 = p.responder.write_message({});
  ASSERT_TRUE(m2);
  auto r = p.initiator.read_message(*m2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the handshake message failed authentication");
}

TEST(Noise, AFailedReadEndsTheHandshake) {
  auto p = make_pair(NoisePattern::IK, bytes_of("x"), bytes_of("x"));
  auto m1 = p.initiator.write_message(bytes_of("hello"));
  ASSERT_TRUE(m1);
  auto tampered = *m1;
  // IK encrypts the payload from message 1 on, so the last byte belongs to its authentication tag
  // and flipping one bit is enough to fail the read.
  tampered.back() ^= 1;
  EXPECT_FALSE(p.responder.read_message(tampered));
  // The genuine message can't be read any more either: the state is spent.
  EXPECT_FALSE(p.responder.read_message(*m1));
  EXPECT_FALSE(p.responder.write_message({}));
}

TEST(Noise, ShortMessagesAreRefused) {
  auto p = make_pair(NoisePattern::XX, {}, {});
  // One byte less than the ephemeral key that opens message 1.
  EXPECT_FALSE(p.responder.read_message(std::vector<std::uint8_t>(31)));
}

TEST(Noise, MessagesStayWithinTheBuffer) {
  auto p = make_pair(NoisePattern::XX, {}, {});
  // Message 1 of XX is the 32-byte ephemeral key and the clear payload.
  std::vector<std::uint8_t> payload(kNoiseBufferSize - 32);
  // 16352 payload bytes plus the 32-byte key make exactly 16384, the largest size allowed.
  auto ok = p.initiator.write_message(payload);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), kNoiseBufferSize);
  // A fresh pair is needed: the first initiator has already written message 1, so another write
  // would be refused for its turn and not for its size.
  auto p2 = make_pair(NoisePattern::XX, {}, {});
  payload.push_back(0);
  EXPECT_FALSE(p2.initiator.write_message(payload));
  std::vector<std::uint8_t> big(kNoiseBufferSize + 1);
  EXPECT_FALSE(p2.responder.read_message(big));
}

TEST(Noise, PskMustBe32Bytes) {
  auto p = make_pair(NoisePattern::XXpsk3, {}, {});
  EXPECT_FALSE(p.initiator.set_psk(std::vector<std::uint8_t>(31)));
  EXPECT_FALSE(p.initiator.set_psk(std::vector<std::uint8_t>(33)));
  // The two refusals before this leave the handshake usable, so a key of the right length is still
  // accepted.
  EXPECT_TRUE(p.initiator.set_psk(std::vector<std::uint8_t>(32)));
}

TEST(Noise, WrongTurnsAreRefused) {
  auto p = make_pair(NoisePattern::XX, {}, {});
  EXPECT_FALSE(p.responder.write_message({}));
  // 32 bytes is a valid length for message 1 of XX, so the refusal comes from the turn and not
  // from a short message.
  EXPECT_FALSE(p.initiator.read_message(std::vector<std::uint8_t>(32)));
  EXPECT_FALSE(p.initiator.split());
}

}  // namespace
}  // namespace corvane::link::secure
