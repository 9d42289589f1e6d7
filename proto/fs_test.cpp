/*
 * Checks the CBOR form of the file-manager messages against bytes written out by hand. Each
 * request or response travels as a two-element array: a variant number, then an array of its
 * fields. The first test pins that form in both directions; the later ones cover what the readers
 * tolerate and refuse, such as unknown variants, left-out fields, broken entries, indefinite
 * lengths and oversized chunks. The two sample entries are constants, so no test depends on
 * another having run.
 */
#include "proto/fs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "proto/msg_test_helpers.h"

namespace corvane::proto {
namespace {

using namespace test;
using cbor::ErrorKind;
namespace rq = fs_request;
namespace rs = fs_response;

// With a time the entry is an array of five (85), and 1700000000 becomes the four bytes 6553F100.
// kDrive has no time, so its array stops at four elements (84).
const FsEntry kFile{"a.txt", "C:\\a.txt", FsEntryKind::File, 5, 1700000000};
constexpr const char* kFileHex = "85 65 612E747874 68 433A5C612E747874 00 05 1A 6553F100";
const FsEntry kDrive{"D", "D:\\", FsEntryKind::Drive, 0, std::nullopt};
constexpr const char* kDriveHex = "84 61 44 63 443A5C 02 00";

TEST(FsMessages, WireFormsOfTheTable) {
  // Each row is checked both ways. Delete writes its last flag even when it is false (F4),
  // although the reader also accepts the shorter form without it.
  const std::pair<FsRequest, std::string> requests[] = {
      {rq::Roots{1}, "82 01 81 01"},
      {rq::List{2, "C:\\"}, "82 02 82 02 63 43 3A 5C"},
      {rq::Delete{3, "C:\\x", true}, "82 05 83 03 64 43 3A 5C 78 F5"},
      {rq::Delete{3, "C:\\x", false}, "82 05 83 03 64 43 3A 5C 78 F4"},
      {rq::Cancel{300}, "82 0A 81 19 01 2C"},
      {rq::Mkdir{4, "x"}, "82 03 82 04 61 78"},
      {rq::Rename{5, "a", "b"}, "82 04 83 05 61 61 61 62"},
      {rq::DownloadStart{1, "a", 0}, "82 06 83 01 61 61 00"},
      {rq::DownloadAck{1, 262144}, "82 07 82 01 1A 00040000"},
      {rq::UploadStart{1, "a", 10, true}, "82 08 84 01 61 61 0A F5"},
      {rq::UploadChunk{1, 0, {}, true}, "82 09 84 01 00 40 F5"},
  };
  for (const auto& [request, bytes] : requests) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(cbor::encode_to_vec(request), hex(bytes));
    EXPECT_EQ(decode_ok<FsRequest>(hex(bytes)), request);
  }
  // An absent home shortens Roots to two fields, but absent ids in Error are written as null (F6),
  // because the fields after them are found by position. Error code 42 has no name and still
  // passes through as 18 2A.
  const std::pair<FsResponse, std::string> responses[] = {
      {rs::Ok{9}, "82 03 81 09"},
      {rs::Roots{1, {}, std::nullopt}, "82 01 82 01 80"},
      {rs::Roots{1, {kDrive}, "C:\\"}, std::string("82 01 83 01 81 ") + kDriveHex + " 63 433A5C"},
      {rs::Error{std::nullopt, std::nullopt, FsErrorCode::Denied, "no"}, "82 04 84 F6 F6 01 62 6E 6F"},
      {rs::Error{4, std::nullopt, FsErrorCode::Denied, "no"}, "82 04 84 04 F6 01 62 6E 6F"},
      {rs::Error{std::nullopt, 2, FsErrorCode{42}, ""}, "82 04 84 F6 02 18 2A 60"},
      {rs::UploadAck{1, 262144, false}, "82 07 83 01 1A 00 04 00 00 F4"},
      {rs::Listed{2, "C:\\", std::nullopt, {kFile}, false},
       std::string("82 02 85 02 63 433A5C F6 81 ") + kFileHex + " F4"},
      {rs::DownloadMeta{1, "a", 5}, "82 05 83 01 61 61 05"},
      {rs::DownloadChunk{1, 5, {}, true}, "82 06 84 01 05 40 F5"},
  };
  for (const auto& [response, bytes] : responses) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(cbor::encode_to_vec(response), hex(bytes));
    EXPECT_EQ(decode_ok<FsResponse>(hex(bytes)), response);
  }
  EXPECT_EQ(cbor::encode_to_vec(kFile), hex(kFileHex));
  EXPECT_EQ(cbor::encode_to_vec(kDrive), hex(kDriveHex));
}

TEST(FsMessages, NewerAndUnassignedVariantsAreSkipped) {
  log::Capture capture;
  for (const char* bytes : {"82 0B 81 01", "82 00 81 01"}) {
    // Two answers are nested here: the outer result says that decoding did not fail, and the inner
    // one is empty because the variant was skipped.
    auto v = decode_skippable_bytes<FsRequest>(hex(bytes));
    ASSERT_TRUE(v) << bytes;
    EXPECT_FALSE(*v) << bytes;
  }
  EXPECT_TRUE(capture.contains("corvane_proto::cbor", log::Level::debug,
                               "skipping an item from a newer version variant=11"));
  EXPECT_TRUE(capture.contains("corvane_proto::cbor", log::Level::debug,
                               "skipping an item from a newer version variant=0"));
  auto answer = decode_skippable_bytes<FsResponse>(hex("82 08 81 01"));
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer);
  // F7 is a complete one-byte item and yields nothing. The second call then finds Ok at the very
  // next byte, which shows that skipping consumes exactly one item.
  const B two = hex("F7 82 03 81 09");
  cbor::Reader r(two);
  EXPECT_FALSE(decode_fs_response(r).value());
  EXPECT_EQ(decode_fs_response(r).value(), FsResponse{rs::Ok{9}});
}

TEST(FsMessages, DefaultedFieldsReadMissingAsDefaultAndRefuseNull) {
  // The field array is one element shorter than the full form (82 instead of 83 for Delete), and
  // the reader fills in the missing last field.
  EXPECT_EQ(decode_ok<FsRequest>(hex("82 05 82 03 61 70")), FsRequest{(rq::Delete{3, "p", false})});
  EXPECT_EQ(decode_ok<FsRequest>(hex("82 08 83 01 61 70 0A")), FsRequest{(rq::UploadStart{1, "p", 10, false})});
  EXPECT_EQ(decode_ok<FsRequest>(hex("82 06 82 01 61 70")), FsRequest{(rq::DownloadStart{1, "p", 0})});
  EXPECT_EQ(decode_ok<FsResponse>(hex("82 02 84 01 61 70 F6 80")),
            FsResponse{(rs::Listed{1, "p", std::nullopt, {}, false})});
  // A null in the place of a defaulted flag is a wrong type, not a missing value, so a sender has
  // to shorten the array to leave the flag out.
  EXPECT_EQ(decode_err<FsRequest>(hex("82 05 83 03 61 70 F6")).kind(), ErrorKind::TypeMismatch);
  EXPECT_EQ(decode_err<FsResponse>(hex("82 02 85 01 61 70 F6 80 F6")).kind(), ErrorKind::TypeMismatch);
  // An absent home: the short form and null read the same.
  EXPECT_EQ(decode_ok<FsResponse>(hex("82 01 83 01 80 F6")), FsResponse{(rs::Roots{1, {}, std::nullopt})});
}

TEST(FsMessages, MissingFieldsNameTheirContext) {
  // Each field array ends just before the field named beside it. UploadChunk must carry its
  // closing eof, whereas the last flag of UploadStart may be absent, so there the first field to
  // be missed is size.
  const std::pair<const char*, const char*> requests[] = {
      {"82 01 80", "FsRequest::Roots::req_id"},
      {"82 02 81 01", "FsRequest::List::path"},
      {"82 03 81 01", "FsRequest::Mkdir::path"},
      {"82 04 82 01 61 61", "FsRequest::Rename::to"},
      {"82 05 81 01", "FsRequest::Delete::path"},
      {"82 06 81 01", "FsRequest::DownloadStart::path"},
      {"82 07 81 01", "FsRequest::DownloadAck::offset"},
      {"82 08 82 01 61 61", "FsRequest::UploadStart::size"},
      {"82 09 83 01 00 40", "FsRequest::UploadChunk::eof"},
      {"82 0A 80", "FsRequest::Cancel::transfer_id"},
  };
  for (const auto& [bytes, context] : requests) {
    auto e = decode_err<FsRequest>(hex(bytes));
    EXPECT_EQ(e.kind(), ErrorKind::MissingValue) << bytes;
    EXPECT_EQ(e.message(), context);
  }
  // In the Error rows the two nulls count as ids that are present, so the first field reported
  // missing is code.
  const std::pair<const char*, const char*> responses[] = {
      {"82 01 81 01", "FsResponse::Roots::entries"},
      {"82 02 83 01 61 61 F6", "FsResponse::Listed::entries"},
      {"82 03 80", "FsResponse::Ok::req_id"},
      {"82 04 82 F6 F6", "FsResponse::Error::code"},
      {"82 04 83 F6 F6 01", "FsResponse::Error::message"},
      {"82 05 82 01 61 61", "FsResponse::DownloadMeta::size"},
      {"82 06 83 01 00 40", "FsResponse::DownloadChunk::eof"},
      {"82 07 82 01 00", "FsResponse::UploadAck::done"},
  };
  for (const auto& [bytes, context] : responses) {
    auto e = decode_err<FsResponse>(hex(bytes));
    EXPECT_EQ(e.kind(), ErrorKind::MissingValue) << bytes;
    EXPECT_EQ(e.message(), context);
  }
}

TEST(FsMessages, EntriesWithoutTimeAndBrokenEntries) {
  EXPECT_EQ(decode_ok<FsEntry>(hex(kDriveHex)).modified, std::nullopt);
  // A null time reads the same as no time, though the encoder writes the four-element form.
  EXPECT_EQ(decode_ok<FsEntry>(hex("85 61 44 63 443A5C 02 00 F6")), kDrive);
  EXPECT_EQ(decode_err<FsEntry>(hex("83 61 44 63 443A5C 02")).message(), "FsEntry::size");
  // A broken entry fails the whole listing, and the skippable reader passes
  // the fault on.
  const B listing = hex("82 02 84 01 61 70 F6 82 84 61 44 63 443A5C 02 00 83 61 44 63 443A5C 02");
  // The second entry stops after its kind. The error names the field of the entry, not the Listed
  // field that holds it.
  EXPECT_EQ(decode_err<FsResponse>(listing).message(), "FsEntry::size");
  // Variant 2 is known, so a fault inside its fields comes back as an error and not as an empty
  // result.
  auto skipped = decode_skippable_bytes<FsResponse>(listing);
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error().message(), "FsEntry::size");
  // An unknown kind is kept.
  const B seven = hex("84 61 44 63 443A5C 07 00");
  EXPECT_EQ(decode_ok<FsEntry>(seven).kind, FsEntryKind{7});
  // Writing the kept number back gives the same bytes, so a round trip loses nothing.
  EXPECT_EQ(cbor::encode_to_vec(decode_ok<FsEntry>(seven)), seven);
}

TEST(FsMessages, IndefiniteArraysDecodeTheSame) {
  EXPECT_EQ(decode_ok<FsRequest>(hex("82 05 9F 03 61 70 F5 FF")), FsRequest{(rq::Delete{3, "p", true})});
  // Three levels are open-ended here, the fields, the entry list and the entry, and each is closed
  // by its own FF.
  EXPECT_EQ(decode_ok<FsResponse>(hex("82 01 9F 01 9F 9F 61 44 63 443A5C 02 00 FF FF FF")),
            FsResponse{(rs::Roots{1, {kDrive}, std::nullopt})});
  // The outer pair must have a definite length: 9F is refused even though exactly two elements
  // follow.
  EXPECT_EQ(decode_err<FsRequest>(hex("9F 01 81 01 FF")).to_string(), "expected enum (2-element array)");
}

TEST(FsMessages, LargeChunksDecodeBecauseTheLimitIsTheHosts) {
  // One byte more than kFsMaxChunk still decodes, so a receiver can't rely on the decoder to
  // enforce that limit.
  rs::DownloadChunk big{1, 0, cbor::Bytes(kFsMaxChunk + 1, 0xab), false};
  EXPECT_EQ(decode_ok<FsResponse>(cbor::encode_to_vec(FsResponse{big})), FsResponse{big});
}

TEST(FsMessages, JsonNames) {
  EXPECT_EQ(fs_error_code_name(FsErrorCode::AlreadyExists), "alreadyExists");
  EXPECT_EQ(fs_error_code_name(FsErrorCode::Unsupported), "unsupported");
  EXPECT_EQ(fs_error_code_name(FsErrorCode{42}), std::nullopt);
  EXPECT_EQ(fs_error_code_from_name("invalidPath"), FsErrorCode::InvalidPath);
  EXPECT_EQ(fs_entry_kind_name(FsEntryKind::Drive), "drive");
  EXPECT_EQ(fs_entry_kind_from_name("dir"), FsEntryKind::Dir);
  // Lookup by name is case-sensitive.
  EXPECT_EQ(fs_entry_kind_from_name("Dir"), std::nullopt);
}

}  // namespace
}  // namespace corvane::proto
