// The flattening of a peer's offer: local names valid and unique whatever
// the letter case, children placed below the names their folders received,
// links, orphans and over-long paths left out, a failed listing failing all.
#include "src/clipfiles/flatten.h"

#include <gtest/gtest.h>

#include "src/clipfiles/fake_source.h"

namespace corvane::clipfiles {
namespace {

using link::files::Entries;
using testing::FakePeerFiles;
using testing::file_entry;
using testing::folder_entry;
using testing::link_entry;

std::vector<FilePath> local_paths(const std::vector<FlatItem>& items) {
  std::vector<FilePath> out;
  for (const auto& item : items) out.push_back(item.local_path);
  return out;
}

TEST(FlattenPeerOffer, OneFileIsOneItemWithoutListing) {
  FakePeerFiles source;
  source.top = {file_entry({"a.txt"}, 5, 1000)};
  auto items = flatten_peer_offer(source);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  // Without a clash or a forbidden character the local path equals the peer's, and time and size
  // pass through unchanged.
  EXPECT_EQ((*items)[0], (FlatItem{1000, {"a.txt"}, {"a.txt"}, FlatKind::File, 5}));
  // Only folders are listed, so an offer of single files never waits for the peer here.
  EXPECT_EQ(source.lists, 0);
}

TEST(FlattenPeerOffer, FolderTreeGoesBelowTheNamesItsFoldersReceived) {
  FakePeerFiles source;
  source.top = {folder_entry({"data"}), folder_entry({"Data"}), file_entry({"x"})};
  // Three children must go: "late/z.txt" comes before its folder, "ln" is a link, and "ln/w" lies
  // below that link. The folder "late" itself stays.
  source.listings[{"data"}] = Entries{file_entry({"x.txt"}, 3), folder_entry({"sub"}), file_entry({"sub", "y.txt"}, 4),
                                      file_entry({"late", "z.txt"}), folder_entry({"late"}), link_entry({"ln"}),
                                      file_entry({"ln", "w"})};
  source.listings[{"Data"}] = Entries{file_entry({"x.txt"})};
  auto items = flatten_peer_offer(source);
  ASSERT_TRUE(items);
  // The comparison covers the order too: each top folder is followed by its own children before
  // the next one starts. "Data" differs from "data" only by case, so it is numbered, and its child
  // goes below the new name.
  EXPECT_EQ(local_paths(*items), (std::vector<FilePath>{{"data"},
                                                        {"data", "x.txt"},
                                                        {"data", "sub"},
                                                        {"data", "sub", "y.txt"},
                                                        {"data", "late"},
                                                        {"Data (2)"},
                                                        {"Data (2)", "x.txt"},
                                                        {"x"}}));
  EXPECT_EQ((*items)[3].peer_path, (FilePath{"data", "sub", "y.txt"}));
  EXPECT_EQ((*items)[3].size, 4u);
  EXPECT_EQ((*items)[2].kind, FlatKind::Folder);
  // Only the local side was renamed; the peer still knows the folder as "Data".
  EXPECT_EQ((*items)[6].peer_path, (FilePath{"Data", "x.txt"}));
}

TEST(FlattenPeerOffer, LocalNamesAreValidAndUniqueIgnoringCase) {
  struct Case {
    std::vector<std::string> names;  // offered in order, one folder
    std::vector<std::string> expected;
  };
  // The rows run from replaced characters and device names to clashes. "Straße" and "STRASSE" stay
  // apart because lower case leaves "ß" as it is and doesn't turn it into "ss". In the last row, a
  // capital sigma has two lower-case forms depending on the letters around it, and the three names
  // must still clash.
  const std::vector<Case> cases = {
      {{"CON", "lpt9.log", "a?b", "end. ", ""}, {"_CON", "_lpt9.log", "a_b", "end_", "_"}},
      {{"COM10", "CONSOLE", "Com1", "aux.txt", "..."}, {"COM10", "CONSOLE", "_Com1", "_aux.txt", "_"}},
      {{"a\x01:b", "x/y", "q\\r|s\"t<u>v*w"}, {"a__b", "x_y", "q_r_s_t_u_v_w"}},
      {{"Photo.JPG", "photo.jpg", "PHOTO.jpg"}, {"Photo.JPG", "photo (2).jpg", "PHOTO (3).jpg"}},
      {{".profile", ".profile"}, {".profile", ".profile (2)"}},
      {{"data.txt", "DATA.TXT"}, {"data.txt", "DATA (2).TXT"}},
      {{"Straße", "STRASSE", "straße"}, {"Straße", "STRASSE", "straße (2)"}},
      {{"ÉTÉ", "été"}, {"ÉTÉ", "été (2)"}},
      {{"a (2)", "a", "A"}, {"a (2)", "a", "A (3)"}},
      {{"a", "a", "a (3)", "A", "a (5)", "a"}, {"a", "a (2)", "a (3)", "A (4)", "a (5)", "a (6)"}},
      {{"n.txt", "n.txt", "N.TXT", "n", "n.txt"}, {"n.txt", "n (2).txt", "N (3).TXT", "n", "n (4).txt"}},
      {{"ΟΔΟΣ.txt", "οδοσ.txt", "Οδοσ.TXT"}, {"ΟΔΟΣ.txt", "οδοσ (2).txt", "Οδοσ (3).TXT"}},
  };
  for (const auto& c : cases) {
    // A new source and a new flattening for each row, so no used name carries over to the next.
    FakePeerFiles source;
    source.top = {folder_entry({"f"})};
    Entries children;
    for (const auto& name : c.names) children.push_back(file_entry({name}));
    source.listings[{"f"}] = children;
    auto items = flatten_peer_offer(source);
    ASSERT_TRUE(items);
    std::vector<std::string> names;
    // Item 0 is the folder "f" itself. A child lost on the way would make the list shorter and
    // fail the comparison.
    for (std::size_t i = 1; i < items->size(); ++i) names.push_back((*items)[i].local_path.back());
    EXPECT_EQ(names, c.expected) << c.names.front();
  }
}

// A folder of 10,000 files of one name: each gets the next free number, and
// naming them costs a couple of lookups each, not one per earlier copy.
TEST(FlattenPeerOffer, TenThousandIdenticalNamesAreNumberedInOnePass) {
  constexpr std::size_t kCopies = 10'000;
  ListingContext context;
  std::vector<FlatItem> result;
  for (std::size_t i = 0; i < kCopies; ++i) {
    ASSERT_TRUE(add_flat_item(file_entry({"scan.pdf"}), {"f"}, {"f", "scan.pdf"}, context, result));
  }
  ASSERT_EQ(result.size(), kCopies);
  EXPECT_EQ(result[0].local_path, (FilePath{"f", "scan.pdf"}));
  EXPECT_EQ(result[1].local_path, (FilePath{"f", "scan (2).pdf"}));
  EXPECT_EQ(result[kCopies - 1].local_path, (FilePath{"f", "scan (10000).pdf"}));
  // The first copy costs one lookup and each later one two, its plain name and the remembered
  // number: 1 + 2 × 9,999 = 19,999. Starting again at 2 for each copy would take about 50 million.
  EXPECT_LE(context.key_lookups, 2 * kCopies);
}

TEST(FlattenPeerOffer, SameNameInDifferentFoldersKeepsIt) {
  FakePeerFiles source;
  source.top = {folder_entry({"a"}), folder_entry({"b"})};
  source.listings[{"a"}] = Entries{file_entry({"n.txt"})};
  source.listings[{"b"}] = Entries{file_entry({"N.TXT"})};
  auto items = flatten_peer_offer(source);
  ASSERT_TRUE(items);
  // The key begins with the parent's local path, so "a\n.txt" and "b\n.txt" don't meet.
  EXPECT_EQ(local_paths(*items), (std::vector<FilePath>{{"a"}, {"a", "n.txt"}, {"b"}, {"b", "N.TXT"}}));
}

TEST(FlattenPeerOffer, PathsPastTheLimitAreLeftOutWithWhatIsBelow) {
  // (units + 1) per component: 258 units in two components fit, 259 don't.
  const std::string folder(100, 'd');
  FakePeerFiles source;
  source.top = {folder_entry({folder}), folder_entry({std::string(259, 'x')}), link_entry({"ln"})};
  // The folder uses 101 of the 259 units. A name of 157 adds 158 and just fits; one of 158 brings
  // the sum to 260 and is left out, and "inner" goes with its folder.
  source.listings[{folder}] = Entries{file_entry({std::string(157, 'f')}), file_entry({std::string(158, 'g')}),
                                      folder_entry({std::string(158, 's')}),
                                      file_entry({std::string(158, 's'), "inner"}),
                                      // 78 characters outside the BMP are 156 units, 79 are 158.
                                      file_entry({[] {
                                        std::string s;
                                        for (int i = 0; i < 78; ++i) s += "\xF0\x9F\x98\x80";
                                        return s;
                                      }()}),
                                      file_entry({[] {
                                        std::string s;
                                        for (int i = 0; i < 79; ++i) s += "\xF0\x9F\x98\x80";
                                        return s;
                                      }()})};
  // The name alone costs 260 units, so the folder and both files are left out. The listing is
  // still needed, because the folder is listed before its name is measured and a missing listing
  // would fail the whole offer.
  source.listings[{std::string(259, 'x')}] = Entries{file_entry({"a"}), file_entry({"b"})};
  auto items = flatten_peer_offer(source);
  ASSERT_TRUE(items);
  // The folder, the name of 157 letters and the one of 78 characters remain.
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[1].local_path.back().size(), 157u);
  // Each of these characters takes 4 bytes but 2 units. The 312 bytes would break the limit if it
  // were counted in UTF-8.
  EXPECT_EQ((*items)[2].local_path.back().size(), 78u * 4);  // 156 units fit, 158 don't
  // The over-long name stays taken: a later "same" name would be renamed.
  ListingContext context;
  std::vector<FlatItem> result;
  // The key is claimed before the length is checked, so the refusal leaves `result` empty but
  // `used_keys` filled.
  EXPECT_FALSE(add_flat_item(file_entry({std::string(259, 'y')}), {}, {"y"}, context, result));
  EXPECT_TRUE(result.empty());
  EXPECT_TRUE(context.used_keys.contains(local_name_key({}, std::string(259, 'y'))));
}

TEST(FlattenPeerOffer, OnlyLinksGiveAnEmptyList) {
  FakePeerFiles source;
  source.top = {link_entry({"a"}), link_entry({"b"})};
  auto items = flatten_peer_offer(source);
  ASSERT_TRUE(items);
  // Leaving everything out is a success with no items, not an error; the data object then makes a
  // block with a count of 0.
  EXPECT_TRUE(items->empty());
}

TEST(FlattenPeerOffer, AFailedListingFailsTheWholeOffer) {
  FakePeerFiles source;
  source.top = {file_entry({"a"}), folder_entry({"ok"}), folder_entry({"gone"})};
  source.listings[{"ok"}] = Entries{file_entry({"x"})};
  source.listings[{"gone"}] = std::unexpected(proto::FileError::Closed);
  auto items = flatten_peer_offer(source);
  // "a" and the contents of "ok" were already collected, but no partial list comes back, only the
  // peer's error as it was.
  ASSERT_FALSE(items);
  EXPECT_EQ(items.error(), proto::FileError::Closed);
}

TEST(LocalNameKey, JoinsTheParentAsItIsAndLowersTheName) {
  EXPECT_EQ(local_name_key({}, "ABC"), "\\abc");
  // The full lower case of "İ" is two characters, "i" and a combining dot (bytes CC 87), which a
  // mapping of one character to one couldn't give. The parent keeps its capitals because it
  // already is a final local path.
  EXPECT_EQ(local_name_key({"Docs", "Sub"}, "İX"), "Docs\\Sub\\i\xCC\x87x");
}

}  // namespace
}  // namespace corvane::clipfiles
