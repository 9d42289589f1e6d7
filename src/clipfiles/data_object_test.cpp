// The virtual-files data object as the shell sees it: the descriptor block
// byte for byte, streams that read to full and end with S_FALSE, the
// listing made once (a failure too), the formats offered and refused, and a
// paste into a folder that gets every name and byte, hostile names kept in.
#include "src/clipfiles/data_object.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/sim/clipboard_sim.h"
#include "src/clipfiles/fake_source.h"
#include "src/clipfiles/shell_paste.h"
#include "tests/support/scratch_dir.h"

namespace corvane::clipfiles {
namespace {

namespace com = platform::com;
using link::files::Entries;
using testing::FakePeerFiles;
using testing::file_entry;
using testing::folder_entry;
using testing::link_entry;

// Each test fills `source` first and then calls `make()`. The object shares that source, so the
// counters and the list of opened paths can still be read after requests went through it.
// `descriptor()` and `contents()` play the shell's two kinds of request, the whole block of names
// and one file's stream by index.
class DataObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source = std::make_shared<FakePeerFiles>();
    formats = register_clip_file_formats(board);
  }
  com::Ptr<com::DataObject> make() {
    // The factory hands over its one reference. Adopting takes that reference without adding
    // another, so the object goes away with the last Ptr.
    return com::Ptr<com::DataObject>::adopt(make_peer_files_data_object(source, formats));
  }
  // Fetches the descriptor block the way a paste target does and returns a copy, so that tests can
  // look at the bytes after the medium has been released. The index -1 asks for the format as a
  // whole.
  std::vector<std::uint8_t> descriptor(com::DataObject& object) {
    com::FormatEtc want{formats.group_descriptor, nullptr, com::kAspectContent, -1, com::kTymedHGlobal};
    com::StgMedium medium;
    EXPECT_EQ(object.get_data(&want, &medium), com::kOk);
    std::vector<std::uint8_t> block(com::global_size(medium.hglobal));
    std::memcpy(block.data(), com::global_lock(medium.hglobal), block.size());
    // The order matters: the copy is made while the memory is locked, and the release comes last
    // because the handle is gone after it.
    com::global_unlock(medium.hglobal);
    com::release_stg_medium(medium);
    return block;
  }
  // Asks for the stream of item `lindex` and returns the plain result code, so that refusals can
  // be tested too. On success the stream is adopted at once, which releases it even when the
  // caller passes no `stream`.
  com::HResult contents(com::DataObject& object, std::int32_t lindex, com::Ptr<com::Stream>* stream = nullptr) {
    com::FormatEtc want{formats.contents, nullptr, com::kAspectContent, lindex, com::kTymedIStream};
    com::StgMedium medium;
    const auto hr = object.get_data(&want, &medium);
    if (hr == com::kOk) {
      auto owned = com::Ptr<com::Stream>::adopt(medium.stream);
      if (stream != nullptr) *stream = std::move(owned);
    }
    return hr;
  }

  platform::sim::SimClipboard board;
  std::shared_ptr<FakePeerFiles> source;
  ClipFileFormats formats;
};

TEST_F(DataObjectTest, OneFileDescriptorAndItsStream) {
  source->top = {file_entry({"a.txt"}, 5, 1'000)};
  source->contents[{"a.txt"}] = "hello";
  auto object = make();
  const auto block = descriptor(*object);
  // The u32 count takes 4 bytes and the one descriptor 592, so the block is 596 bytes with nothing
  // after it.
  ASSERT_EQ(block.size(), 4 + kFileDescriptorBytes);
  const auto names = testing::read_descriptor(block);
  ASSERT_EQ(names.size(), 1u);
  // The flags are the first field of a descriptor, so for item 0 they sit right behind the count.
  EXPECT_EQ(testing::get_u32(block.data() + 4), kDescriptorFlags);
  EXPECT_EQ(names[0].attributes, kAttributeNormal);
  EXPECT_EQ(names[0].path, "a.txt");
  EXPECT_EQ(names[0].size, 5u);
  // 1,000 ms are 10,000,000 steps of 100 ns; the constant added is the distance from 1601 to 1970
  // in the same steps.
  EXPECT_EQ(names[0].write_time, 1'000ULL * 10'000 + 0x019DB1DED53E8000ULL);
  EXPECT_EQ(contents(*object, 0), com::kOk);
  // With one item only index 0 exists. Both the index one past the end and -1 must be refused as a
  // bad index, not answered with the first file.
  EXPECT_EQ(contents(*object, 1), com::kBadLindex);
  EXPECT_EQ(contents(*object, -1), com::kBadLindex);
}

TEST_F(DataObjectTest, FoldersAreDescribedAndOnlyFilesOpen) {
  source->top = {folder_entry({"docs"})};
  // The paths in a listing are relative to the listed folder. The flat order is docs, docs\x.txt,
  // docs\sub, docs\sub\y.txt, and the index given to `contents()` counts in that order, folders
  // included.
  source->listings[{"docs"}] = Entries{file_entry({"x.txt"}), folder_entry({"sub"}), file_entry({"sub", "y.txt"}, 2)};
  source->contents[{"docs", "sub", "y.txt"}] = "yy";
  auto object = make();
  const auto names = testing::read_descriptor(descriptor(*object));
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[0].path, "docs");
  EXPECT_EQ(names[0].attributes, kAttributeDirectory);
  EXPECT_EQ(names[2].path, "docs\\sub");
  EXPECT_EQ(names[3].path, "docs\\sub\\y.txt");
  // Index 2 is the folder docs\sub, which has a descriptor but no bytes to stream.
  EXPECT_EQ(contents(*object, 2), com::kBadLindex);
  EXPECT_EQ(contents(*object, 3), com::kOk);
  // The source is asked for the full path in the peer's own components, with the top folder put in
  // front of the relative path from the listing.
  EXPECT_EQ(source->opened.back(), (FilePath{"docs", "sub", "y.txt"}));
  // One listing for every request of the object.
  descriptor(*object);
  EXPECT_EQ(source->lists, 1);
}

TEST_F(DataObjectTest, OnlyLinksGiveAnEmptyBlockOfOneDescriptorsRoom) {
  source->top = {link_entry({"a"})};
  auto object = make();
  const auto block = descriptor(*object);
  // The count is 0, yet the block keeps room for one descriptor: 4 + 592 = 596 bytes.
  EXPECT_EQ(block.size(), 596u);
  EXPECT_EQ(testing::get_u32(block.data()), 0u);
}

TEST_F(DataObjectTest, ALongPathFillsTheNameFieldUpToItsNul) {
  source->top = {folder_entry({"d"})};
  // "d" costs 1 + 1 and the file 256 + 1, together 259, exactly `kMaxLocalPathUnits`. Joined by a
  // backslash, the path is 1 + 1 + 256 = 258 units.
  source->listings[{"d"}] = Entries{file_entry({std::string(256, 'n')})};
  auto object = make();
  const auto block = descriptor(*object);
  const auto names = testing::read_descriptor(block);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[1].path.size(), 258u);
  // Skips the count and the whole first descriptor, then 72 bytes into the second one to its name
  // field of 260 UTF-16 units.
  const std::uint8_t* field = block.data() + 4 + kFileDescriptorBytes + 72;
  // The path fills units 0 to 257, so units 258 and 259 must be zero. Joining both bytes of a unit
  // with "or" tests them in one go.
  for (std::size_t u = 258; u < 260; ++u) EXPECT_EQ(field[2 * u] | field[2 * u + 1], 0) << u;
}

TEST_F(DataObjectTest, AFailedListingIsKeptAndNotAskedAgain) {
  source->top = {folder_entry({"gone"})};
  source->listings[{"gone"}] = std::unexpected(proto::FileError::Closed);
  auto object = make();
  com::FormatEtc want{formats.group_descriptor, nullptr, com::kAspectContent, -1, com::kTymedHGlobal};
  com::StgMedium medium;
  EXPECT_EQ(object->get_data(&want, &medium), com::kFail);
  EXPECT_EQ(object->get_data(&want, &medium), com::kFail);
  // Streams are found through the same listing as the names, so a request for contents reports the
  // kept failure too, instead of a bad index, and causes no second listing.
  EXPECT_EQ(contents(*object, 0), com::kFail);
  EXPECT_EQ(source->lists, 1);
}

TEST_F(DataObjectTest, ConcurrentFirstRequestsListOnce) {
  source->top = {folder_entry({"f"})};
  source->listings[{"f"}] = Entries{file_entry({"x"})};
  auto object = make();
  std::vector<std::jthread> threads;
  // Four threads race for the first listing. Each must get the complete block with "f" and "x",
  // even if another thread is the one that lists.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { EXPECT_EQ(testing::read_descriptor(descriptor(*object)).size(), 2u); });
  // Destroying a jthread joins it, so every request has finished before the counter is read.
  threads.clear();
  EXPECT_EQ(source->lists, 1);
}

TEST_F(DataObjectTest, StreamReadsToFullAndEndsWithSFalse) {
  const std::string bytes(10'000, 'b');
  source->top = {file_entry({"big"}, bytes.size(), std::nullopt)};
  source->contents[{"big"}] = bytes;
  source->chunk = 700;  // the peer answers in pieces smaller than a read
  auto object = make();
  com::Ptr<com::Stream> stream;
  ASSERT_EQ(contents(*object, 0, &stream), com::kOk);
  std::vector<std::uint8_t> buffer(4096);
  std::uint32_t got = 0;
  // One peer read gives at most 700 bytes, so 4096 bytes need at least six of them. The stream has
  // to go on reading until the buffer is full, because S_OK with a short count isn't what this
  // test accepts.
  EXPECT_EQ(stream->read(buffer.data(), 4096, &got), com::kOk);
  EXPECT_EQ(got, 4096u);
  std::uint64_t position = 0;
  // The end is at 10,000, so -1000 lands on 9,000 and leaves 1,000 bytes, fewer than the next read
  // asks for.
  EXPECT_EQ(stream->seek(-1000, com::kSeekEnd, &position), com::kOk);
  EXPECT_EQ(position, 9'000u);
  // S_FALSE marks a read that got less than it asked for. It still delivers the last 1,000 bytes;
  // only the read after it gets 0.
  EXPECT_EQ(stream->read(buffer.data(), 4096, &got), com::kFalse);
  EXPECT_EQ(got, 1000u);
  EXPECT_EQ(stream->read(buffer.data(), 4096, &got), com::kFalse);
  EXPECT_EQ(got, 0u);
  // Asking for 0 bytes is fulfilled even at the end of the file, hence S_OK here. A null buffer is
  // refused as soon as bytes are wanted.
  EXPECT_EQ(stream->read(buffer.data(), 0, &got), com::kOk);
  EXPECT_EQ(stream->read(nullptr, 1, &got), com::kInvalidArg);
}

TEST_F(DataObjectTest, AFailedReadCountsWhatItPlacedAndCanBeRetried) {
  source->top = {file_entry({"f"}, 3000)};
  source->contents[{"f"}] = std::string(3000, 'f');
  source->fail_at = 1500;
  auto object = make();
  com::Ptr<com::Stream> stream;
  ASSERT_EQ(contents(*object, 0, &stream), com::kOk);
  std::vector<std::uint8_t> buffer(3000);
  std::uint32_t got = 0;
  // The fake gives 1000 bytes, then 500 up to the failing position, then the error. The caller
  // learns of both: the failure code and the 1500 bytes already in its buffer.
  EXPECT_EQ(stream->read(buffer.data(), 3000, &got), com::kFail);
  EXPECT_EQ(got, 1500u);
  // The stream stayed at 1500 and the fake fails only once, so the same request goes on from
  // there. Only 1500 of the 3000 bytes are left, which makes it S_FALSE.
  EXPECT_EQ(stream->read(buffer.data(), 3000, &got), com::kFalse);
  EXPECT_EQ(got, 1500u);
}

TEST_F(DataObjectTest, SeekAndStatFollowTheStreamContract) {
  source->top = {file_entry({"CON"}, 10, 5)};
  source->contents[{"CON"}] = std::string(10, 'c');
  auto object = make();
  com::Ptr<com::Stream> stream;
  ASSERT_EQ(contents(*object, 0, &stream), com::kOk);
  std::uint64_t position = 0;
  // A target before the start of the file and an origin other than set, current or end are both
  // refused.
  EXPECT_EQ(stream->seek(-1, com::kSeekSet, &position), com::kInvalidFunction);
  EXPECT_EQ(stream->seek(0, 3, &position), com::kInvalidFunction);
  EXPECT_EQ(stream->seek(0, com::kSeekEnd, &position), com::kOk);
  EXPECT_EQ(position, 10u);
  // Going past the end isn't an error here: 50 becomes 10, the size of the file, and the position
  // reported is the one really reached.
  EXPECT_EQ(stream->seek(50, com::kSeekSet, &position), com::kOk);
  EXPECT_EQ(position, 10u);
  // From position 10 the sum no longer fits a signed 64-bit number, so this is refused instead of
  // being cut to the end like the seek before.
  EXPECT_EQ(stream->seek(INT64_MAX, com::kSeekCur, &position), com::kInvalidFunction);
  com::StatStg stat;
  // With this flag the caller gets no name and so has nothing to free. Without it, the name is
  // memory that the caller must give back with `task_mem_free`, as done below.
  EXPECT_EQ(stream->stat(&stat, com::kStatFlagNoName), com::kOk);
  EXPECT_EQ(stat.pwcs_name, nullptr);
  EXPECT_EQ(stat.cb_size, 10u);
  EXPECT_EQ(stat.type, com::kStgTyStream);
  EXPECT_EQ(stat.mtime, file_time(5));
  EXPECT_EQ(stream->stat(&stat, com::kStatFlagDefault), com::kOk);
  ASSERT_NE(stat.pwcs_name, nullptr);
  EXPECT_EQ(std::u16string(stat.pwcs_name), u"CON");  // the peer's name, not the local _CON
  com::task_mem_free(stat.pwcs_name);
  // The streams can only be read: writing and resizing are refused, and so is cloning.
  EXPECT_EQ(stream->write("x", 1, nullptr), com::kInvalidFunction);
  EXPECT_EQ(stream->set_size(1), com::kInvalidFunction);
  EXPECT_EQ(stream->clone(nullptr), com::kNotImpl);
}

TEST_F(DataObjectTest, FormatsOfferedAndRefused) {
  auto object = make();
  struct Case {
    std::uint32_t format;
    std::uint32_t tymed;
    com::HResult query;
  };
  // The medium is a set of bits. A request that names several is accepted if the one the format
  // uses is among them, so HGlobal with IStream works for the descriptor, but IStream alone
  // doesn't.
  const Case cases[] = {{formats.group_descriptor, com::kTymedHGlobal, com::kOk},
                        {formats.group_descriptor, com::kTymedHGlobal | com::kTymedIStream, com::kOk},
                        {formats.group_descriptor, com::kTymedIStream, com::kBadFormatEtc},
                        {formats.contents, com::kTymedIStream, com::kOk},
                        {formats.drop_effect, com::kTymedHGlobal, com::kOk},
                        {formats.remote_files, com::kTymedHGlobal, com::kOk},
                        {platform::clip::kUnicodeText, com::kTymedHGlobal, com::kBadFormatEtc}};
  for (const auto& c : cases) {
    // The index is -1 for "FileContents" as well. The query only tells whether the format is
    // offered, while `get_data` with the same -1 answers with a bad index.
    com::FormatEtc want{c.format, nullptr, com::kAspectContent, -1, c.tymed};
    EXPECT_EQ(object->query_get_data(&want), c.query) << c.format << " " << c.tymed;
  }
  EXPECT_EQ(object->query_get_data(nullptr), com::kBadFormatEtc);
  com::FormatEtc effect{formats.drop_effect, nullptr, com::kAspectContent, -1, com::kTymedHGlobal};
  com::StgMedium medium;
  ASSERT_EQ(object->get_data(&effect, &medium), com::kOk);
  // The effect is a u32, and 1 is the shell's value for a copy.
  EXPECT_EQ(testing::get_u32(static_cast<std::uint8_t*>(com::global_lock(medium.hglobal))), 1u);
  com::global_unlock(medium.hglobal);
  // The shell reports the drop effect back: accepted, nothing kept.
  EXPECT_EQ(object->set_data(&effect, &medium, true), com::kOk);
  EXPECT_EQ(medium.hglobal, nullptr);
  EXPECT_EQ(object->get_data(nullptr, &medium), com::kInvalidArg);
  EXPECT_EQ(object->get_data_here(&effect, &medium), com::kNotImpl);
  EXPECT_EQ(object->d_advise(&effect, 0, nullptr, nullptr), com::kAdviseNotSupported);

  com::Ptr<com::EnumFormatEtc> formats_enum;
  ASSERT_EQ(object->enum_format_etc(com::kDataDirGet, formats_enum.put()), com::kOk);
  com::FormatEtc listed[5];
  std::uint32_t fetched = 0;
  // Five are asked for and four exist, so the enumerator fills four and says S_FALSE.
  EXPECT_EQ(formats_enum->next(5, listed, &fetched), com::kFalse);
  ASSERT_EQ(fetched, 4u);
  EXPECT_EQ(listed[0].cf_format, formats.group_descriptor);
  EXPECT_EQ(listed[1].tymed, com::kTymedIStream);
  EXPECT_EQ(listed[3].cf_format, formats.remote_files);
  EXPECT_EQ(listed[3].lindex, -1);
  com::Ptr<com::EnumFormatEtc> none;
  EXPECT_EQ(object->enum_format_etc(com::kDataDirSet, none.put()), com::kNotImpl);

  void* agile = nullptr;
  // The agile marker tells COM that calls may come from any thread without a proxy. The answer
  // carries a reference, which is released below.
  EXPECT_EQ(object->query_interface(com::kIidAgileObject, &agile), com::kOk);
  static_cast<com::Unknown*>(agile)->release();
  void* stream = nullptr;
  EXPECT_EQ(object->query_interface(com::kIidStream, &stream), com::kNoInterface);
}

TEST_F(DataObjectTest, AShellPasteCreatesEveryNameAndByteInsideTheFolder) {
  const corvane::testing::ScratchDir scratch("vfiles-paste");
  const auto& root = scratch.path();
  // The paste goes into a folder below the scratch root, so a name that climbed out by one level
  // would still land where the walk over `root` finds it.
  std::filesystem::create_directories(root / "target");
  const std::string big(300'000, 'z');
  // ".." loses its dots and becomes "_", the separators in the next two names become "_", and
  // "docs" clashes with "Docs" regardless of case and becomes "docs (2)".
  source->top = {folder_entry({".."}), file_entry({"..\\..\\evil"}, 4), file_entry({"a/b"}, 1), folder_entry({"Docs"}),
                 folder_entry({"docs"})};
  source->listings[{".."}] = Entries{file_entry({"up"}, 2)};
  source->listings[{"Docs"}] = Entries{file_entry({"big.bin"}, big.size())};
  source->listings[{"docs"}] = Entries{file_entry({"AUX"}, 0)};
  // Bytes are stored under the peer's names, before any renaming, since those are the paths the
  // source is asked to open.
  source->contents[{"..", "up"}] = "up";
  source->contents[{"..\\..\\evil"}] = "evil";
  source->contents[{"a/b"}] = "b";
  source->contents[{"Docs", "big.bin"}] = big;
  source->contents[{"docs", "AUX"}] = "";
  auto object = make();
  ASSERT_EQ(board.ole_set_clipboard(object.get()), com::kOk);
  // Drops the test's own reference, so the paste runs on the one the clipboard holds.
  object = {};

  std::vector<testing::PastedName> names;
  ASSERT_EQ(testing::shell_paste(board, root / "target", &names), com::kOk);
  std::map<std::string, std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    found[std::filesystem::relative(entry.path(), root).generic_string()] =
        std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Comparing the whole map catches missing files and wrong bytes as well as any extra file,
  // whether inside the target or beside it.
  EXPECT_EQ(found, (std::map<std::string, std::string>{{"target/_/up", "up"},
                                                        {"target/.._.._evil", "evil"},
                                                        {"target/a_b", "b"},
                                                        {"target/Docs/big.bin", big},
                                                        {"target/docs (2)/_AUX", ""}}));
}

}  // namespace
}  // namespace corvane::clipfiles
