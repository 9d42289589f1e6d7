/*
 * Tests file messages and their entries against literal CBOR bytes, then the name, path and
 * numbering helpers. Most cases build a message, encode it, and decode the same bytes to compare.
 * Others hand-write bytes the encoder would not produce, such as missing fields, nulls, indefinite
 * arrays and an unknown variant, to fix how the decoder treats them.
 */
#include "proto/file_msg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "proto/msg_test_helpers.h"

namespace corvane::proto {
namespace {

using namespace test;
using cbor::ErrorKind;
namespace fm = file_msg;

const FileEntry kA{{"a"}, FileKind::File, 3, std::nullopt, std::nullopt};
// Three elements: the path array holding "a", kind 0 and size 3. The absent mtime and target at
// the end take no bytes.
constexpr const char* kAHex = "83 81 61 61 00 03";

TEST(FileMsg, EncodesToItsWireBytesAndBack) {
  // Absent optionals are dropped only at the end of a message. Listing with an error writes F6 for
  // the empty next so that error stays fourth, while a Listing with neither has just two fields.
  // Fetch always has seven, because until follows mtime. FileError{12} has no enumerator and must
  // still survive the round trip.
  const std::pair<FileMsg, std::string> cases[] = {
      {fm::Offer{5, {}, false}, "82 00 82 05 80"},
      {fm::Offer{5, {FileEntry{{"clipboard.png"}, FileKind::File, 70, std::nullopt, std::nullopt}}, true},
       "82 00 83 05 81 83 81 6D 636C6970626F6172642E706E67 00 18 46 F5"},
      {fm::Ready{7}, "82 01 81 07"},
      {fm::List{1, 5, {"a", "b"}, false, 0}, "82 02 85 01 05 82 61 61 61 62 F4 00"},
      {fm::List{2, 5, {"a"}, true, 1000}, "82 02 85 02 05 81 61 61 F5 19 03E8"},
      {fm::Listing{1, {}, std::nullopt, FileError::Io}, "82 03 84 01 80 F6 03"},
      {fm::Listing{1, {kA}, std::nullopt, std::nullopt}, std::string("82 03 82 01 81 ") + kAHex},
      {fm::Listing{1, {kA}, 10, std::nullopt}, std::string("82 03 83 01 81 ") + kAHex + " 0A"},
      {fm::Fetch{1, 5, {"a"}, 0, 10, std::nullopt, 10}, "82 04 87 01 05 81 61 61 00 0A F6 0A"},
      {fm::Fetch{2, 5, {"a"}, 0, 10, 1700000000000ull, 10},
       "82 04 87 02 05 81 61 61 00 0A 1B 0000018BCFE56800 0A"},
      {fm::Credit{1, 2097152}, "82 05 82 01 1A 00200000"},
      {fm::Cancel{3}, "82 06 81 03"},
      {fm::Failed{1, FileError{12}}, "82 07 82 01 0C"},
      {fm::Failed{1, FileError::Busy}, "82 07 82 01 07"},
  };
  for (const auto& [msg, bytes] : cases) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(cbor::encode_to_vec(msg), hex(bytes));
    EXPECT_EQ(decode_ok<FileMsg>(hex(bytes)), msg);
  }
}

TEST(FileEntry, WritesOnlyWhatItHolds) {
  EXPECT_EQ(cbor::encode_to_vec(kA), hex(kAHex));
  const FileEntry timed{{"a"}, FileKind::File, 3, 1000, std::nullopt};
  EXPECT_EQ(cbor::encode_to_vec(timed), hex("84 81 61 61 00 03 19 03E8"));
  const FileEntry link{{"a"}, FileKind::Link, 0, std::nullopt, "b"};
  // The null holds mtime's place so that the target stays the fifth element.
  EXPECT_EQ(cbor::encode_to_vec(link), hex("85 81 61 61 02 00 F6 61 62"));
  EXPECT_EQ(decode_ok<FileEntry>(hex("85 81 61 61 02 00 F6 61 62")), link);
  // Trailing nulls read as absent, so this five-element form equals the three-element one that the
  // encoder writes.
  EXPECT_EQ(decode_ok<FileEntry>(hex("85 81 61 61 00 03 F6 F6")), kA);
  // An unknown kind is kept.
  const B seven = hex("83 81 61 61 07 00");
  EXPECT_EQ(decode_ok<FileEntry>(seven).kind, FileKind{7});
  EXPECT_EQ(cbor::encode_to_vec(decode_ok<FileEntry>(seven)), seven);
  EXPECT_EQ(file_kind_name(FileKind{7}), std::nullopt);
  // Missing required fields.
  EXPECT_EQ(decode_err<FileEntry>(hex("80")).message(), "FileEntry::path");
  // The empty path (80) decodes without complaint and the error names kind; path rules are checked
  // by is_valid_file_path, not by the decoder.
  EXPECT_EQ(decode_err<FileEntry>(hex("81 80")).message(), "FileEntry::kind");
  EXPECT_EQ(decode_err<FileEntry>(hex("82 80 00")).message(), "FileEntry::size");
}

TEST(FileMsg, DefaultedImageRefusesNull) {
  EXPECT_EQ(decode_ok<FileMsg>(hex("82 00 82 05 80")), FileMsg{(fm::Offer{5, {}, false})});
  // Leaving image out means false, but a null in its place is a type error, unlike the optional
  // fields.
  EXPECT_EQ(decode_err<FileMsg>(hex("82 00 83 05 80 F6")).kind(), ErrorKind::TypeMismatch);
}

TEST(FileMsg, AFaultyEntryFailsTheMessage) {
  // The first entry is whole; the second, 82 80 00, stops after its kind. One bad entry fails the
  // whole listing rather than being dropped.
  auto e = decode_err<FileMsg>(hex("82 03 82 01 82 83 81 61 61 00 03 82 80 00"));
  EXPECT_EQ(e.message(), "FileEntry::size");
  // Lists of names may be indefinite.
  EXPECT_EQ(decode_ok<FileMsg>(hex("82 06 9F 03 FF")), FileMsg{fm::Cancel{3}});
  // Both the field array and the path inside it are indefinite here (9F ... FF), and the result
  // equals the definite form.
  EXPECT_EQ(decode_ok<FileMsg>(hex("82 02 9F 01 05 9F 61 61 FF F4 00 FF")),
            FileMsg{(fm::List{1, 5, {"a"}, false, 0})});
}

TEST(FileMsg, MissingFieldsNameTheirContext) {
  // Each row stops just before the named field. In the Fetch row the null fills mtime, so until is
  // the first one missing.
  const std::pair<const char*, const char*> cases[] = {
      {"82 00 80", "FileMsg::Offer::clip"},
      {"82 00 81 01", "FileMsg::Offer::items"},
      {"82 01 80", "FileMsg::Ready::clip"},
      {"82 02 82 01 05", "FileMsg::List::path"},
      {"82 02 84 01 05 80 F4", "FileMsg::List::cursor"},
      {"82 03 81 01", "FileMsg::Listing::entries"},
      {"82 04 86 01 05 80 00 00 F6", "FileMsg::Fetch::until"},
      {"82 05 81 01", "FileMsg::Credit::until"},
      {"82 06 80", "FileMsg::Cancel::fetch"},
      {"82 07 81 01", "FileMsg::Failed::error"},
  };
  for (const auto& [bytes, context] : cases) {
    auto e = decode_err<FileMsg>(hex(bytes));
    EXPECT_EQ(e.kind(), ErrorKind::MissingValue) << bytes;
    EXPECT_EQ(e.message(), context);
  }
}

TEST(FileMsg, ANewerVariantIsSkipped) {
  // Must exist before the decoding below so that it catches the log line.
  log::Capture capture;
  // Three items back to back: unknown variant 8, a null, and Ready{7}. Reading the last one
  // correctly shows that the skipped variant was consumed to its end.
  const B bytes = hex("82 08 80 F6 82 01 81 07");
  cbor::Reader r(bytes);
  auto newer = decode_file_msg(r);
  ASSERT_TRUE(newer);
  // The outer result is success; the inner optional is what is empty.
  EXPECT_FALSE(*newer);
  EXPECT_EQ(capture.count("corvane_proto::cbor", log::Level::debug,
                          "skipping an item from a newer version variant=8"),
            1u);
  auto null = decode_file_msg(r);
  ASSERT_TRUE(null);
  EXPECT_FALSE(*null);
  auto ready = decode_file_msg(r);
  ASSERT_TRUE(ready);
  EXPECT_EQ(**ready, FileMsg{fm::Ready{7}});
}

TEST(FileMsg, LanesFollowTheVariant) {
  EXPECT_TRUE(file_msg_is_bulk(fm::Offer{}));
  EXPECT_TRUE(file_msg_is_bulk(fm::Listing{}));
  EXPECT_FALSE(file_msg_is_bulk(fm::Fetch{}));
  EXPECT_FALSE(file_msg_is_bulk(fm::Ready{}));
}

TEST(FileNames, PlainNamesAndPaths) {
  EXPECT_TRUE(is_plain_file_name("a.txt"));
  // Only the exact names "." and ".." are refused, not every name made of dots.
  EXPECT_TRUE(is_plain_file_name("..."));
  EXPECT_TRUE(is_plain_file_name(std::string(1024, 'x')));
  EXPECT_FALSE(is_plain_file_name(std::string(1025, 'x')));
  EXPECT_FALSE(is_plain_file_name(""));
  EXPECT_FALSE(is_plain_file_name("."));
  EXPECT_FALSE(is_plain_file_name(".."));
  EXPECT_FALSE(is_plain_file_name("a/b"));
  EXPECT_FALSE(is_plain_file_name("a\\b"));
  // The length 3 keeps the NUL and what follows; without it the string would be just "a", a plain
  // name.
  EXPECT_FALSE(is_plain_file_name(std::string("a\0b", 3)));
  EXPECT_FALSE(is_valid_file_path({}));
  EXPECT_TRUE(is_valid_file_path(std::vector<std::string>(64, "d")));
  EXPECT_FALSE(is_valid_file_path(std::vector<std::string>(65, "d")));
  EXPECT_FALSE(is_valid_file_path({"a", ".."}));
  // Wrapping goes to 1, since 0 is never a valid number.
  EXPECT_EQ(next_file_number(0xffffffffu), 1u);
  EXPECT_EQ(next_file_number(0), 1u);
  EXPECT_EQ(next_file_number(41), 42u);
}

TEST(FileNames, KindAndErrorNames) {
  EXPECT_EQ(file_error_name(FileError::TooLarge), "tooLarge");
  EXPECT_EQ(file_error_name(FileError::Closed), "closed");
  // The names cover 0 to 9, so 10 is the first number without one.
  EXPECT_EQ(file_error_name(FileError{10}), std::nullopt);
  EXPECT_EQ(file_error_from_name("notFound"), FileError::NotFound);
  EXPECT_EQ(file_kind_from_name("dir"), FileKind::Dir);
  EXPECT_EQ(file_kind_name(FileKind::Link), "link");
}

}  // namespace
}  // namespace corvane::proto
