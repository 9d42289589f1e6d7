/*
 * Tests sealing and opening against each other, with keys filled from one byte so that two objects
 * given the same fill share a key. Several tests start a second `SealKey` at a chosen counter to
 * produce late, early or repeated units without sealing everything in between. The remaining tests
 * pin down sizes, limits and error texts. Units are opened in place, so a test that needs the same
 * unit twice copies it or seals it again.
 */
#include "link/secure/seal.h"

#include <gtest/gtest.h>

namespace corvane::link::secure {
namespace {

AeadKey key_of(std::uint8_t fill) {
  AeadKey k;
  k.fill(fill);
  return k;
}

// Takes the plaintext by value and returns it sealed with no clear header. A failed seal is only
// recorded, and the buffer is still returned.
std::vector<std::uint8_t> sealed_unit(SealKey& seal, std::vector<std::uint8_t> plain) {
  EXPECT_TRUE(seal.seal_in_place(plain, 0));
  return plain;
}

TEST(Seal, LayoutIsCiphertextTagCounter) {
  SealKey seal(key_of(1), 0x0102030405060708);
  std::vector<std::uint8_t> buf = {'h', 'i'};
  ASSERT_TRUE(seal.seal_in_place(buf, 0));
  ASSERT_EQ(buf.size(), 2u + 24u);
  // The last 8 bytes are the counter with its lowest byte first, so 0x0102030405060708 ends the
  // unit as 8 down to 1.
  EXPECT_EQ(std::vector<std::uint8_t>(buf.end() - 8, buf.end()),
            (std::vector<std::uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(seal.next(), 0x0102030405060709u);
  OpenKey open(key_of(1), ReplayMode::Window);
  auto plain = open.open_in_place(buf);
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::string(plain->begin(), plain->end()), "hi");
}

TEST(Seal, ShortAndEmptyUnits) {
  OpenKey open(key_of(2), ReplayMode::Strict);
  // One byte less than the tag and counter need.
  std::vector<std::uint8_t> short_unit(23);
  EXPECT_EQ(open.open_in_place(short_unit).error(), FrameOpenError::Short);
  SealKey seal(key_of(2));
  // Opening this also shows that the short unit above left the strict state at counter 0.
  auto empty = sealed_unit(seal, {});
  ASSERT_EQ(empty.size(), 24u);
  auto plain = open.open_in_place(empty);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->empty());
}

TEST(Seal, StrictRefusesAnythingButTheNextCounter) {
  SealKey seal(key_of(3), 5);
  OpenKey open(key_of(3), ReplayMode::Strict);
  // A new strict key expects counter 0, so it has to be moved to 5 to match the sealer.
  open.set_replay({.mode = ReplayMode::Strict, .next = 5});
  SealKey ahead(key_of(3), 6);
  auto six = sealed_unit(ahead, {1});
  EXPECT_EQ(open.open_in_place(six).error(), FrameOpenError::Reordered);
  EXPECT_EQ(open.replay().next, 5u);
  auto five = sealed_unit(seal, {1});
  ASSERT_TRUE(open.open_in_place(five));
  EXPECT_EQ(open.replay().next, 6u);
  // Sealed afresh because the first unit for counter 5 was decrypted in place and is no longer a
  // sealed unit.
  SealKey replayer(key_of(3), 5);
  auto again = sealed_unit(replayer, {1});  // a replay of counter 5
  EXPECT_EQ(open.open_in_place(again).error(), FrameOpenError::Reordered);
}

TEST(Seal, WindowAcceptsLateUnitsWithin128) {
  OpenKey open(key_of(4), ReplayMode::Window);
  auto unit_at = [](std::uint64_t c) {
    SealKey s(key_of(4), c);
    return sealed_unit(s, {9});
  };
  // Sets top to 201, so the distance of a later counter c is 200 - c.
  auto u200 = unit_at(200);
  ASSERT_TRUE(open.open_in_place(u200));
  EXPECT_EQ(open.replay().top, 201u);
  auto u73 = unit_at(73);  // d = 127
  ASSERT_TRUE(open.open_in_place(u73));
  auto u72 = unit_at(72);  // d = 128
  EXPECT_EQ(open.open_in_place(u72).error(), FrameOpenError::Reordered);
  // Counter 73 is still inside the window, so this refusal comes from its bit in `seen`, not from
  // its age.
  auto u73b = unit_at(73);
  EXPECT_EQ(open.open_in_place(u73b).error(), FrameOpenError::Reordered);
  auto u200b = unit_at(200);
  EXPECT_EQ(open.open_in_place(u200b).error(), FrameOpenError::Reordered);
  // A jump of more than 128 forgets everything before it.
  auto u1000 = unit_at(1000);
  // The shift is 1000 - 201 + 1 = 800, so the old bits are dropped and only bit 0, for 1000
  // itself, is set. Counter 999 then has d = 0 + 1 = 1, which is clear, and is accepted.
  ASSERT_TRUE(open.open_in_place(u1000));
  EXPECT_EQ(open.replay().seen, 1u);
  auto u999 = unit_at(999);
  EXPECT_TRUE(open.open_in_place(u999));
}

TEST(Seal, TheLastCounterKeepsTopAtItself) {
  OpenKey open(key_of(5), ReplayMode::Window);
  // The highest counter a `SealKey` hands out; accepting it leaves top at 2^64 - 1.
  SealKey s(key_of(5), UINT64_MAX - 1);
  auto u = sealed_unit(s, {1});
  ASSERT_TRUE(open.open_in_place(u));
  EXPECT_EQ(open.replay().top, UINT64_MAX);
}

// A forged unit is wiped and leaves the replay state alone, so the genuine
// unit with the same counter still opens.
TEST(Seal, ATamperedTagZeroesTheBufferAndKeepsTheReplayState) {
  for (ReplayMode mode : {ReplayMode::Strict, ReplayMode::Window}) {
    SealKey seal(key_of(6));
    OpenKey open(key_of(6), mode);
    auto genuine = sealed_unit(seal, {'s', 'e', 'c', 'r', 'e', 't'});
    auto forged = genuine;
    // The plaintext has 6 bytes, so index 6 is where the tag starts. The ciphertext stays genuine,
    // and only the tag check can refuse the unit.
    forged[6] ^= 0x80;  // first tag byte
    const ReplayState before = open.replay();
    EXPECT_EQ(open.open_in_place(forged).error(), FrameOpenError::Authentication);
    // Checks just the 6 ciphertext bytes, because the wipe doesn't cover the tag and counter.
    EXPECT_EQ(std::vector<std::uint8_t>(forged.begin(), forged.begin() + 6),
              std::vector<std::uint8_t>(6, 0));
    EXPECT_EQ(open.replay().next, before.next);
    EXPECT_EQ(open.replay().top, before.top);
    EXPECT_TRUE(open.replay().seen == before.seen);
    auto plain = open.open_in_place(genuine);
    ASSERT_TRUE(plain);
    EXPECT_EQ(std::string(plain->begin(), plain->end()), "secret");
  }
}

TEST(Seal, AnotherKeyFailsAuthentication) {
  SealKey seal(key_of(7));
  OpenKey open(key_of(8), ReplayMode::Strict);
  auto u = sealed_unit(seal, {1, 2, 3});
  EXPECT_EQ(open.open_in_place(u).error(), FrameOpenError::Authentication);
}

TEST(Seal, TheCounterIsExhaustedBeforeItsLastValue) {
  SealKey seal(key_of(9), UINT64_MAX);
  std::vector<std::uint8_t> buf = {1};
  auto r = seal.seal_in_place(buf, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "nonce counter exhausted");
  EXPECT_EQ(seal.next(), UINT64_MAX);
  // The refusal comes before any encryption, so the buffer keeps its one byte.
  EXPECT_EQ(buf.size(), 1u);
}

TEST(Seal, ConfirmationFrameSealsTo29Bytes) {
  SealKey seal(key_of(10));
  std::vector<std::uint8_t> frame = {0x01, 0x00, 0x00, 0x00, 0xA0};
  ASSERT_TRUE(seal_frame(seal, frame));
  ASSERT_EQ(frame.size(), 29u);
  // The body is 1 + 24 = 25 bytes; the prefix doesn't count its own 4.
  EXPECT_EQ(frame[0], 25);
  EXPECT_EQ(frame[1] | frame[2] | frame[3], 0);
  OpenKey open(key_of(10), ReplayMode::Strict);
  auto body = open.open_in_place(std::span(frame).subspan(4));
  ASSERT_TRUE(body);
  EXPECT_EQ(body->size(), 1u);
  EXPECT_EQ((*body)[0], 0xA0);
  std::vector<std::uint8_t> tiny = {1, 2, 3};
  EXPECT_EQ(seal_frame(seal, tiny).error().message(), "not a frame");
}

TEST(Seal, EncodeAndSealFrameDoesNotReallocate) {
  SealKey seal(key_of(11));
  const std::uint8_t* data_before = nullptr;
  auto frame = encode_and_seal_frame(
      [&](std::vector<std::uint8_t>& b) {
        b.insert(b.end(), {0, 0, 0, 0, 0x81, 0x01});
        // Taken inside the encoder, before room for the overhead is reserved. The 6-byte frame and
        // its 24 bytes fit in the initial 128, so the address must still be the same afterwards.
        data_before = b.data();
      },
      seal);
  ASSERT_TRUE(frame);
  EXPECT_EQ((*frame)->data(), data_before);
  EXPECT_EQ((*frame)->size(), 4u + 2u + 24u);
}

TEST(Seal, AudioDatagramLimits) {
  SealKey seal(key_of(12));
  // 967 payload bytes, the 9-byte header and 24 bytes of overhead make exactly 1000.
  auto max = seal_audio_datagram(seal, 0x1122334455667788, std::vector<std::uint8_t>(967, 7));
  ASSERT_TRUE(max);
  EXPECT_EQ(max->size(), 1000u);
  auto header = read_datagram_header(*max);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->session_id, 0x1122334455667788u);
  EXPECT_EQ(header->kind, 0);
  auto too_big = seal_audio_datagram(seal, 1, std::vector<std::uint8_t>(968, 7));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(), "datagram payload too large");

  OpenKey open(key_of(12), ReplayMode::Window);
  auto payload = open_datagram_body(open, *max);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->size(), 967u);
}

TEST(Seal, ControlDatagramLimits) {
  SealKey seal(key_of(13));
  std::vector<std::uint8_t> ok;
  append_datagram_header(ok, 42, DatagramKind::Control);
  // Pads behind the 9 header bytes up to the limit, which for control datagrams counts the header
  // too.
  ok.resize(976, 0xF6);
  ASSERT_TRUE(seal_control_datagram_in_place(seal, ok));
  EXPECT_EQ(ok.size(), kMaxSealedDatagram);
  std::vector<std::uint8_t> big;
  append_datagram_header(big, 42, DatagramKind::Control);
  big.resize(977, 0xF6);
  auto r = seal_control_datagram_in_place(seal, big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "datagram payload too large");
  EXPECT_EQ(seal.next(), 1u);  // the refused one took no counter
}

TEST(Seal, OpenDatagramInPlaceShortensTheBuffer) {
  SealKey seal(key_of(14));
  auto sealed = seal_message(seal, std::vector<std::uint8_t>{0x81, 0x01});
  ASSERT_TRUE(sealed);
  OpenKey open(key_of(14), ReplayMode::Strict);
  // The buffer shrinks from 26 bytes to the 2 of the message.
  ASSERT_TRUE(open_datagram_in_place(open, *sealed));
  EXPECT_EQ(*sealed, (std::vector<std::uint8_t>{0x81, 0x01}));
}

TEST(Seal, ErrorTexts) {
  EXPECT_EQ(message(FrameOpenError::Short), "a session frame is too short");
  EXPECT_EQ(message(FrameOpenError::Reordered), "a session frame was dropped, reordered or replayed");
  EXPECT_EQ(message(FrameOpenError::Authentication), "a session frame failed authentication");
}

}  // namespace
}  // namespace corvane::link::secure
