/*
 * Tests SPAKE2 both against the Python package, run as a child process that trades hex lines, and
 * between two instances in this process. The Python key tests go through one helper that swaps
 * messages and hands back the two keys for the caller to compare, while the remaining tests call
 * start and finish directly to check the message format and the refusals. Scalars are random, so
 * the tests look for equal or different keys and not for fixed values.
 */
#include "link/secure/spake2.h"

#include <gtest/gtest.h>

#include "link/secure/labels.h"
#include "link/secure/testing/python_peer.h"

namespace corvane::link::secure {
namespace {

using testing::from_hex;
using testing::PythonPeer;
using testing::to_hex;
using testing::words;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// M and N are the package's own constants, hashed to the curve: the same
// points, and neither a known multiple of the base point.
TEST(Spake2, BlindingPointsMatchThePythonPackage) {
  PythonPeer py("spake2_peer.py", {"params"});
  auto line = words(py.read_line());
  ASSERT_EQ(line.size(), 3u);
  EXPECT_EQ(line[1], to_hex(spake2_m()));
  EXPECT_EQ(line[2], to_hex(spake2_n()));
  EXPECT_NE(spake2_m(), spake2_n());
}

struct PeerRun {
  std::string python_key;  // or the error line
  Result<Bytes32> our_key;
};

// Python plays the opposite side, but the identities go to both in the same A, B order, because
// the key hash takes idA before idB whichever side is ours.
PeerRun run_against_python(Spake2Side our_side, std::string_view our_password,
                       std::string_view their_password) {
  const auto id_a = as_bytes(labels::kSpake2IdController);
  const auto id_b = as_bytes(labels::kSpake2IdHost);
  PythonPeer py("spake2_peer.py", {our_side == Spake2Side::A ? "B" : "A",
                                   to_hex(bytes_of(their_password)), to_hex(id_a), to_hex(id_b)});
  auto ours = Spake2::start(our_side, as_bytes(our_password), id_a, id_b);
  py.send_line(to_hex(ours.message()));
  auto msg = words(py.read_line());
  // words gives at least one element even for an empty line, so msg[0] is in range; msg.at(1)
  // below throws if the peer sent a single word.
  EXPECT_EQ(msg[0], "msg");
  PeerRun run{.python_key = py.read_line(), .our_key = ours.finish(from_hex(msg.at(1)))};
  return run;
}

TEST(Spake2, AgreesWithThePythonPackageOnEitherSide) {
  for (Spake2Side side : {Spake2Side::A, Spake2Side::B}) {
    PeerRun run = run_against_python(side, "Corvane pairing/1\x39\x30\x00\x00" "123456",
                                 "Corvane pairing/1\x39\x30\x00\x00" "123456");
    ASSERT_TRUE(run.our_key) << run.our_key.error().chain();
    EXPECT_EQ(run.python_key, "key " + to_hex(*run.our_key));
  }
}

TEST(Spake2, WrongPasswordsGiveDifferentKeys) {
  for (Spake2Side side : {Spake2Side::A, Spake2Side::B}) {
    PeerRun run = run_against_python(side, "pairing 123456", "pairing 123457");
    ASSERT_TRUE(run.our_key);
    // finish can't notice a wrong password: both sides succeed and just hold different keys. This
    // prefix test makes sure Python printed a key, since an error line would also satisfy the
    // inequality below.
    ASSERT_EQ(run.python_key.rfind("key ", 0), 0u) << run.python_key;
    EXPECT_NE(run.python_key, "key " + to_hex(*run.our_key));
  }
}

TEST(Spake2, MessagesCarryTheSideLetter) {
  auto a = Spake2::start(Spake2Side::A, as_bytes("pw"), {}, {});
  auto b = Spake2::start(Spake2Side::B, as_bytes("pw"), {}, {});
  EXPECT_EQ(a.message()[0], 'A');
  EXPECT_EQ(b.message()[0], 'B');
  EXPECT_EQ(a.message().size(), 33u);
}

TEST(Spake2, TwoOfOurOwnAgree) {
  auto a = Spake2::start(Spake2Side::A, as_bytes("pw"), as_bytes("a"), as_bytes("b"));
  auto b = Spake2::start(Spake2Side::B, as_bytes("pw"), as_bytes("a"), as_bytes("b"));
  auto ka = a.finish(b.message());
  auto kb = b.finish(a.message());
  ASSERT_TRUE(ka);
  ASSERT_TRUE(kb);
  EXPECT_EQ(*ka, *kb);
}

TEST(Spake2, BadMessagesAreRefused) {
  auto b = Spake2::start(Spake2Side::B, as_bytes("pw"), {}, {});
  // A new instance per case, so that a refusal comes from the message under test and not from an
  // earlier finish.
  auto fresh = [] { return Spake2::start(Spake2Side::A, as_bytes("pw"), {}, {}); };
  {
    auto a = fresh();
    EXPECT_FALSE(a.finish(ByteView(b.message()).first(32)));  // short
  }
  {
    auto a = fresh();
    auto same_side = Spake2::start(Spake2Side::A, as_bytes("pw"), {}, {});
    EXPECT_FALSE(a.finish(same_side.message()));
  }
  {
    auto a = fresh();
    Spake2Message reflected = a.message();
    // With the letter set to 'B', what remains wrong is that the element is a's own.
    reflected[0] = 'B';
    EXPECT_FALSE(a.finish(reflected));
  }
  {
    auto a = fresh();
    // y = 2 is no element of the prime-order group; a fixed value keeps the
    // test deterministic (random bytes decode to a valid element now and then).
    Spake2Message not_a_point{};
    not_a_point[0] = 'B';
    not_a_point[1] = 2;
    EXPECT_FALSE(a.finish(not_a_point));
  }
  {
    auto a = fresh();
    Spake2Message identity{};
    // A compressed point is its y in little-endian, so 1 followed by 31 zero bytes encodes the
    // neutral element (0, 1).
    identity[0] = 'B';
    identity[1] = 1;
    EXPECT_FALSE(a.finish(identity));
  }
  {
    auto a = fresh();
    ASSERT_TRUE(a.finish(b.message()));
    EXPECT_FALSE(a.finish(b.message()));  // only once
  }
}

}  // namespace
}  // namespace corvane::link::secure
