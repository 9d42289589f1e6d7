// Fingerprints and the clipboard formats' bytes: the published SipHash
// vector, the path digest's equivalences, and round trips of DIBV5, PNG and
// DROPFILES (with a bitmap written bottom-up by another program).
#include "src/clipboard/content.h"

#include <gtest/gtest.h>

#include "platform/sim/clipboard_sim.h"
#include "src/clipboard/facility.h"

namespace corvane::clipboard {
namespace {

TEST(Fingerprint, TextMatchesTheWorkedExampleAndIsNeverEven) {
  EXPECT_EQ(text_fingerprint("abc"), 0xEF09E0F4895A251DULL);
  EXPECT_EQ(text_fingerprint(""), text_fingerprint(""));
  for (const char* t : {"", "a", "ab", "abcdefgh", "abcdefghi"}) EXPECT_EQ(text_fingerprint(t) & 1, 1u) << t;
  const std::vector<std::uint8_t> pixels(8, 7);
  EXPECT_NE(image_fingerprint(2, 1, pixels), image_fingerprint(1, 2, pixels));
  EXPECT_EQ(clip_fingerprint(content::Image{42, nullptr}), 42u);
}

TEST(Fingerprint, PathSpellingsOfOnePathAgree) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {R"(C:\Users\ana\doc.txt)", "C:/Users/ana/doc.txt", true},
      {R"(C:\Users\ana\doc.txt)", R"(C:\Users\.\ana\\doc.txt)", true},
      {R"(\\server\share\a\b)", "//server/share/a/b", true},
      {R"(C:\Users\ana\doc.txt)", R"(C:\Users\anadoc.txt)", false},
      {R"(C:\Users\ana)", R"(D:\Users\ana)", false},
      {R"(\\?\C:\a\b)", R"(C:\a\b)", false},   // a verbatim path is another spelling
      {R"(\\?\C:\a\.\b)", R"(\\?\C:\a\b)", false},  // "." is a name in a verbatim path
  };
  for (const auto& c : cases) {
    EXPECT_EQ(files_fingerprint({c.a}) == files_fingerprint({c.b}), c.same) << c.a << " vs " << c.b;
  }
  EXPECT_NE(files_fingerprint({"a", "b"}), files_fingerprint({"b", "a"}));
}

RgbaImage gradient(std::uint32_t w, std::uint32_t h, bool alpha) {
  RgbaImage image{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  for (std::size_t i = 0; i < image.rgba.size(); ++i) image.rgba[i] = static_cast<std::uint8_t>(i * 13 + i / 7);
  if (!alpha) {
    for (std::size_t i = 3; i < image.rgba.size(); i += 4) image.rgba[i] = 0xFF;
  }
  return image;
}

TEST(ClipFormats, ImagesRoundTripThroughDibV5AndPng) {
  const auto image = gradient(5, 3, true);
  auto back = rgba_of_dib(dibv5_of(image));
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ(back->rgba, image.rgba);
  auto png = encode_png(image);
  ASSERT_TRUE(png);
  const auto header = read_png_header(*png);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->colour_type, 6);
  EXPECT_EQ(header->bit_depth, 8);
  auto decoded = decode_png_rgba(*png);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->rgba, image.rgba);
}

// Another program's 24-bit bitmap, rows bottom first and padded to 4 bytes.
TEST(ClipFormats, ABottomUpBitmapOfAnotherProgramIsReadTopRowFirst) {
  std::vector<std::uint8_t> dib(40, 0);
  dib[0] = 40;
  dib[4] = 2;  // width
  dib[8] = 2;  // height, positive: bottom-up
  dib[12] = 1;
  dib[14] = 24;
  // bottom row: blue, green; top row: red, white (BGR, each row padded to 8)
  const std::uint8_t rows[] = {255, 0, 0, 0, 255, 0, 0, 0, 0, 0, 255, 255, 255, 255, 0, 0};
  dib.insert(dib.end(), std::begin(rows), std::end(rows));
  auto image = rgba_of_dib(dib);
  ASSERT_TRUE(image) << image.error().chain();
  const std::vector<std::uint8_t> expected = {255, 0, 0, 255, 255, 255, 255, 255, 0, 0, 255, 255, 0, 255, 0, 255};
  EXPECT_EQ(image->rgba, expected);
  dib.resize(dib.size() - 1);
  EXPECT_FALSE(rgba_of_dib(dib));
}

TEST(ClipFormats, DropFilesKeepEveryPathUnchanged) {
  const std::u16string lone_surrogate = {u'C', u':', u'\\', 0xD800, u'x'};
  const std::vector<std::u16string> paths = {u"C:\\a\\relatório.txt", lone_surrogate};
  auto back = paths_of_drop_files(drop_files_of(paths));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, paths);
  EXPECT_EQ(wtf8_of(lone_surrogate), "C:\\\xED\xA0\x80x");
  EXPECT_FALSE(paths_of_drop_files(drop_files_of({})));
  EXPECT_FALSE(paths_of_drop_files(std::vector<std::uint8_t>(10, 0)));
}

// "PNG" wins over CF_DIBV5 when both are there; text ends at its NUL.
TEST(ClipFormats, TheClipboardLibraryReadsWhatItWrote) {
  platform::sim::SimClipboard board;
  const auto image = gradient(3, 2, true);
  ASSERT_TRUE(write_image(board, image));
  auto back = read_image(board);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->rgba, image.rgba);
  board.copy({{platform::clip::kDibV5, dibv5_of(gradient(1, 1, false)), {}},
              {png_format(board), *encode_png(image), {}}});
  EXPECT_EQ(read_image(board)->width, 3u);
  ASSERT_TRUE(write_text(board, "olá"));
  EXPECT_EQ(*read_text(board), "olá");
  EXPECT_EQ(read_image(board).error().kind, ClipErrorKind::NotAvailable);
  board.copy({{platform::clip::kUnicodeText, {0x00, 0xD8, 'a', 0, 0, 0}, {}}});  // an unpaired surrogate
  EXPECT_EQ(read_text(board).error().kind, ClipErrorKind::Unconvertible);
}

}  // namespace
}  // namespace corvane::clipboard
