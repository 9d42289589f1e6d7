/*
 * Exercises data protection at three levels: the key-file implementation in a scratch directory,
 * the simulated accounts, and the hook that swaps the process-wide instance. The key-file tests
 * cover round trips, the key file's permissions and the rejection of altered input. The simulation
 * tests cover what separate files can't name directly, such as user and computer, along with
 * injected failures. Each test works in its own ScratchDir, so it doesn't need the user's real
 * key.
 */
#include "platform/dpapi.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/scratch_dir.h"

#include "platform/sim/dpapi_sim.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(DataProtection, SealsAndOpensWithTheSameEntropy) {
  const corvane::testing::ScratchDir dir("corvane-dpapi");
  // The key sits in a subdirectory that the test doesn't make, so protect() has to cope with a
  // missing parent.
  auto p = make_key_file_protection(dir.path() / "a" / "user.key");
  auto blob = p->protect(bytes("secret"), u"Corvane", bytes("label"));
  ASSERT_TRUE(blob) << blob.error().chain();
  EXPECT_EQ(std::search(blob->begin(), blob->end(), bytes("secret").begin(), bytes("secret").end()),
            blob->end());
  auto back = p->unprotect(*blob, bytes("label"));
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ(*back, bytes("secret"));
  // Empty plain text works too.
  auto empty = p->protect({}, u"Corvane", {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(p->unprotect(*empty, {})->size(), 0u);
}

TEST(DataProtection, KeyFileIsPrivateAndSharedByInstances) {
  const corvane::testing::ScratchDir dir("corvane-dpapi");
  const auto key = dir.path() / "k" / "user.key";
  auto blob = make_key_file_protection(key)->protect(bytes("x"), u"Corvane", {});
  ASSERT_TRUE(blob);
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  // The mask drops the file-type bits of st_mode, leaving the permissions: read and write for the
  // owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(fs::file_size(key), 32u);
  // A later process (a new instance) of the same account opens it.
  EXPECT_TRUE(make_key_file_protection(key)->unprotect(*blob, {}));
}

TEST(DataProtection, RefusesAKeyFileOthersCanRead) {
  const corvane::testing::ScratchDir dir("corvane-dpapi");
  const auto key = dir.path() / "user.key";
  // This first call creates the key file, so there is one whose permissions can be widened.
  ASSERT_TRUE(make_key_file_protection(key)->protect(bytes("x"), u"Corvane", {}));
  fs::permissions(key, fs::perms::group_read, fs::perm_options::add);
  // A new instance can't rely on a key the first one may hold in memory; it has to go to the file,
  // now 0640.
  auto r = make_key_file_protection(key)->protect(bytes("x"), u"Corvane", {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().chain().find("readable by other accounts"), std::string::npos);
}

TEST(DataProtection, WrongEntropyOrAlteredBlobIsInvalidData) {
  const corvane::testing::ScratchDir dir("corvane-dpapi");
  auto p = make_key_file_protection(dir.path() / "user.key");
  auto blob = *p->protect(bytes("secret"), u"Corvane", bytes("label"));
  // The entropy has the right length and differs in its last letter only, so a length check alone
  // wouldn't catch it.
  auto wrong = p->unprotect(blob, bytes("labex"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code(), std::error_code(static_cast<int>(kHresultInvalidData), hresult_category()));
  EXPECT_EQ(wrong.error().message(), "The data is invalid. (0x8007000D)");
  EXPECT_FALSE(p->unprotect(blob, {}));
  // Flips the lowest bit of bytes 0, 7, 14 and so on, one per copy, to sample the blob from its
  // start towards its end.
  for (std::size_t i = 0; i < blob.size(); i += 7) {
    auto altered = blob;
    altered[i] ^= 0x01;
    EXPECT_FALSE(p->unprotect(altered, bytes("label"))) << i;
  }
  // Cutting off a single byte must fail as well, and so must an empty blob.
  EXPECT_FALSE(p->unprotect(std::span(blob).first(blob.size() - 1), bytes("label")));
  EXPECT_FALSE(p->unprotect({}, bytes("label")));
}

TEST(DataProtection, AnotherAccountOrComputerCantOpen) {
  const corvane::testing::ScratchDir dir("corvane-dpapi");
  sim::SimAccount alice(dir.path(), "pc1", "alice");
  // Each of these two differs from the sealing account in one respect: bob in the user,
  // alice_elsewhere in the computer.
  sim::SimAccount bob(dir.path(), "pc1", "bob");
  sim::SimAccount alice_elsewhere(dir.path(), "pc2", "alice");
  auto blob = *alice.protect(bytes("secret"), u"Corvane", bytes("l"));
  EXPECT_EQ(alice.last_description(), u"Corvane");
  for (sim::SimAccount* other : {&bob, &alice_elsewhere}) {
    auto r = other->unprotect(blob, bytes("l"));
    ASSERT_FALSE(r);
    // This error differs from the invalid-data one for wrong entropy, so callers can tell a
    // foreign blob from a damaged one.
    EXPECT_EQ(r.error().message(), "Key not valid for use in specified state. (0x8009000B)");
  }
  EXPECT_TRUE(alice.unprotect(blob, bytes("l")));
}

TEST(DataProtection, InjectedFailuresHitOnlyTheNextCall) {
  const corvane::testing::ScratchDir dir("corvane-dpapi");
  sim::SimAccount a(dir.path(), "pc", "a");
  a.fail_next_protect(kHresultFail);
  EXPECT_FALSE(a.protect(bytes("x"), u"Corvane", {}));
  // The same call now succeeds, showing that the injected failure was used up.
  auto blob = a.protect(bytes("x"), u"Corvane", {});
  ASSERT_TRUE(blob);
  a.fail_next_unprotect(kHresultBadKeyState);
  EXPECT_FALSE(a.unprotect(*blob, {}));
  // Opening the very same blob shows that the failure came from the injection and not from the
  // data.
  EXPECT_TRUE(a.unprotect(*blob, {}));
}

TEST(DataProtection, ScopedReplacementIsTheUsersProtection) {
  const corvane::testing::ScratchDir dir("corvane-dpapi");
  sim::SimAccount a(dir.path(), "pc", "a");
  {
    testing::ScopedDataProtection scope(a);
    EXPECT_EQ(&user_data_protection(), &a);
  }
  // Past the inner block the replacement is gone, and the lookup falls back to the real
  // protection.
  EXPECT_NE(&user_data_protection(), &a);
}

}  // namespace
}  // namespace corvane::platform
