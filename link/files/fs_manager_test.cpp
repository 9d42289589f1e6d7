/*
 * Checks the file manager against real files on disk: the listing, roots, path and sorting
 * functions are called directly, while changes and transfers go through a manager's `handle`,
 * `read_ahead` and `answer_at_once`. The fixture gives each test a folder of its own, and small
 * helpers unwrap the answer variant. Transfer tests depend on order: a start opens the transfer
 * under its id, later acknowledgements or chunks name that id, and the last chunk, a failure or a
 * cancel frees its place, which `transfer_count` shows. Tests of rights share one switch object
 * with the manager and flip it between requests. Many error texts are compared whole, so a
 * reworded message has to change here too.
 */
#include "link/files/fs_manager.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "proto/host_msg.h"

namespace corvane::link::files {
namespace {

namespace fs = std::filesystem;
namespace req = proto::fs_request;
namespace res = proto::fs_response;
using proto::FsEntryKind;
using proto::FsErrorCode;

// A fresh folder under the temporary folder, removed with everything in it.
class FsManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` overwrites the six X's in place, so the pattern has to be a writable string.
    // `root_` is set only once the folder exists; after a failed assertion it stays empty and the
    // teardown has nothing to remove.
    std::string pattern = (fs::temp_directory_path() / "corvane-fs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    // The overload with an error code keeps a failed removal from throwing out of the teardown.
    // Links are removed as links, so the links tests leave behind are not followed.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // The folder around `p` has to exist already, since the stream creates only the file itself. A
  // file that is there already is emptied first.
  void file(const fs::path& p, std::size_t size) {
    std::ofstream(root_ / p, std::ios::binary) << std::string(size, 'x');
  }
  void folder(const fs::path& p) { fs::create_directories(root_ / p); }
  // The empty path is handled apart because `root_ / ""` would end in a separator, and the listing
  // tests compare this text with the paths in the answers exactly.
  std::string at(const fs::path& p = {}) const { return p.empty() ? root_.string() : (root_ / p).string(); }

  static res::Listed listed(const proto::FsResponse& r) {
    // A helper that returns a value can't use ASSERT, so a wrong kind of answer is recorded as a
    // failure and an empty listing is returned. The caller goes on without touching a null
    // pointer.
    const auto* l = std::get_if<res::Listed>(&r);
    EXPECT_NE(l, nullptr) << "not a listing";
    return l ? *l : res::Listed{};
  }
  static std::vector<std::string> names(const res::Listed& l) {
    std::vector<std::string> out;
    for (const auto& e : l.entries) out.push_back(e.name);
    return out;
  }

  fs::path root_;
};

TEST_F(FsManagerTest, ListsFoldersFirstThenByLowerCasedNameWithSizesAndPaths) {
  folder("zeta");
  file("Beta.txt", 1536);
  file("alpha.txt", 0);
  folder("Alpha");
  file("\xC3\x89.txt", 7);  // É.txt
  // The link points at a folder but must be reported as a file of size 0. That also places it
  // among the files in the order, after "Beta.txt" and not beside "zeta".
  fs::create_symlink(root_ / "zeta", root_ / "link-to-zeta");

  const auto l = listed(list_fs_folder(4, at()));
  EXPECT_EQ(l.req_id, 4u);
  EXPECT_EQ(l.path, at());
  EXPECT_EQ(l.parent, root_.parent_path().string());
  EXPECT_FALSE(l.truncated);
  // É sorts after the ASCII letters by its UTF-8 bytes; a link is a file.
  EXPECT_EQ(names(l), (std::vector<std::string>{"Alpha", "zeta", "alpha.txt", "Beta.txt", "link-to-zeta",
                                                "\xC3\x89.txt"}));
  // The indexes used from here on rest on the order just checked: 0 is "Alpha", 3 is "Beta.txt"
  // and 4 is the link.
  const auto& beta = l.entries[3];
  EXPECT_EQ(beta.path, at("Beta.txt"));
  EXPECT_EQ(beta.kind, FsEntryKind::File);
  EXPECT_EQ(beta.size, 1536u);
  EXPECT_TRUE(beta.modified.has_value());
  EXPECT_EQ(l.entries[0].kind, FsEntryKind::Dir);
  EXPECT_EQ(l.entries[0].size, 0u);
  EXPECT_EQ(l.entries[4].kind, FsEntryKind::File);
  EXPECT_EQ(l.entries[4].size, 0u);
}

TEST_F(FsManagerTest, CutsTheListingAtItsLimitOnlyWhenAnotherEntryFollows) {
  for (int i = 0; i < 4; ++i) file("f" + std::to_string(i), 1);
  // Four files with a limit of 4 fill the listing exactly, and nothing is missing, so `truncated`
  // stays false. With a limit of 3 the fourth file is what sets it.
  EXPECT_FALSE(listed(list_fs_folder(1, at(), 4)).truncated);
  const auto cut = listed(list_fs_folder(1, at(), 3));
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(cut.entries.size(), 3u);
}

TEST_F(FsManagerTest, KeepsAPathThatEndsWithASeparatorWhole) {
  folder("sub");
  // The trailing separator must neither be doubled in the entries' paths nor count as a component:
  // the parent is still the folder above, not the listed folder itself.
  const auto l = listed(list_fs_folder(1, at() + "/"));
  ASSERT_EQ(l.entries.size(), 1u);
  EXPECT_EQ(l.entries[0].path, at("sub"));
  EXPECT_EQ(l.parent, root_.parent_path().string());
}

TEST_F(FsManagerTest, AnswersAFolderThatCantBeListedWithItsCodeAndTheSystemsText) {
  file("plain", 3);
  struct Case {
    std::string path;
    FsErrorCode code;
    std::string message;
  };
  // A path that names a plain file fails with "Not a directory" yet is classified as NotFound. The
  // last path is built with its length of 6 to keep the NUL inside it; built from the literal
  // alone it would end at "/tmp".
  const Case cases[] = {
      {at("missing"), FsErrorCode::NotFound, "No such file or directory (os error 2)"},
      {at("plain"), FsErrorCode::NotFound, "Not a directory (os error 20)"},
      {std::string("/tmp\0x", 6), FsErrorCode::InvalidPath, "strings passed to WinAPI cannot contain NULs"},
  };
  for (const auto& c : cases) {
    const auto r = list_fs_folder(9, c.path);
    const auto* e = std::get_if<res::Error>(&r);
    ASSERT_NE(e, nullptr) << c.path;
    // The whole answer is compared: a listing's failure carries the request's number, 9 here, and
    // no transfer id.
    EXPECT_EQ(*e, (res::Error{9, std::nullopt, c.code, c.message})) << c.path;
  }
}

TEST(FsParent, DropsTheLastComponent) {
  struct Case {
    std::string_view path;
    std::optional<std::string> parent;
  };
  // Repeated separators and "." components count for nothing, so "//a//b" and "/a/./b" both give
  // "/a". A bare name such as "notes" has no parent here, because what is left of it is empty,
  // although `fs_has_parent` accepts the same name.
  const Case cases[] = {
      {"/", std::nullopt},   {"", std::nullopt},     {"//", std::nullopt},  {"notes", std::nullopt},
      {"/tmp", "/"},         {"/tmp/", "/"},         {"/a/b/", "/a"},       {"//a//b", "/a"},
      {"/a/./b", "/a"},      {"a/b", "a"},           {"../x", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(fs_parent(c.path), c.parent) << c.path;
}

TEST_F(FsManagerTest, OffersTheRootAndTheHomeFoldersThatExist) {
  folder("Documents");
  file("Desktop", 1);  // not a folder: left out
  const auto roots = list_fs_roots(2, FsEnvironment{at()});
  EXPECT_EQ(roots.req_id, 2u);
  EXPECT_EQ(roots.home, at());
  // Three entries: the root, the home folder and Documents. Desktop is a plain file and Downloads
  // does not exist, so neither is offered.
  ASSERT_EQ(roots.entries.size(), 3u);
  EXPECT_EQ(roots.entries[0], (proto::FsEntry{"Disco (/)", "/", FsEntryKind::Drive, 0, std::nullopt}));
  EXPECT_EQ(roots.entries[1], (proto::FsEntry{"Pasta do Usuário", at(), FsEntryKind::Dir, 0, std::nullopt}));
  EXPECT_EQ(roots.entries[2], (proto::FsEntry{"Documentos", at("Documents"), FsEntryKind::Dir, 0, std::nullopt}));
}

TEST_F(FsManagerTest, OffersOnlyTheRootWithoutAHomeFolder) {
  // A home folder that is set but missing must answer just like one that is not set: `home` is
  // empty too, so the controller is not given a path that leads nowhere.
  for (const auto& env : {FsEnvironment{std::nullopt}, FsEnvironment{at("missing")}}) {
    const auto roots = list_fs_roots(1, env);
    EXPECT_EQ(roots.home, std::nullopt);
    ASSERT_EQ(roots.entries.size(), 1u);
    EXPECT_EQ(roots.entries[0].path, "/");
  }
}

TEST_F(FsManagerTest, AnswersEachRequestOnceWithItsNumber) {
  folder("sub");
  FsManager manager(FsEnvironment{at()});
  // Both requests pass `may_write` as false: looking at roots and folders is open to a view-only
  // session. `std::get` throws on an answer of another kind, which fails the test.
  const auto roots = manager.handle(req::Roots{5}, false);
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(std::get<res::Roots>(roots[0]).home, at());
  const auto list = manager.handle(req::List{6, at()}, false);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(names(std::get<res::Listed>(list[0])), std::vector<std::string>{"sub"});
}

// One request's answers, and the one Error among them.
std::vector<proto::FsResponse> run(FsManager& m, const proto::FsRequest& r, bool may_write = true) {
  return m.handle(r, may_write);
}
res::Error only_error(const std::vector<proto::FsResponse>& out) {
  EXPECT_EQ(out.size(), 1u);
  // The list is tested for emptiness before its first answer is read, because the expectation
  // above only records a failure and goes on. The default Error returned at the end then fails the
  // caller's own comparisons.
  const auto* e = out.empty() ? nullptr : std::get_if<res::Error>(&out[0]);
  EXPECT_NE(e, nullptr) << "not an error";
  return e ? *e : res::Error{};
}
bool is_ok(const std::vector<proto::FsResponse>& out, std::uint32_t req_id) {
  // The size comes first so that `out[0]` is read only when there is exactly one answer.
  return out.size() == 1 && std::holds_alternative<res::Ok>(out[0]) && std::get<res::Ok>(out[0]).req_id == req_id;
}
// A file that can't be opened reads as an empty string, so a comparison with non-empty text also
// shows that the file exists.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
proto::cbor::Bytes pattern_bytes(std::size_t n, std::uint8_t seed = 1) {
  proto::cbor::Bytes out(n);
  // The `i / 251` term breaks the 256-byte period that `i * 31` alone would have. With seed 1,
  // byte 0 is 1 and byte 262,144 is 21 (1,044 + 1, modulo 256). Without the term each full
  // download chunk would hold the same bytes, and a chunk sent twice or out of order would go
  // unnoticed.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + seed + i / 251);
  return out;
}

TEST(FsManager, RefusesEveryChangeOfAViewOnlySessionBeforeLookingAtThePath) {
  FsManager manager(FsEnvironment{std::nullopt});
  // The paths are bad on purpose: empty or the root, which a session that may write sees refused
  // as such. Getting Denied with the view-only text for each of them shows that the permission is
  // checked first.
  const proto::FsRequest changes[] = {req::Mkdir{3, ""}, req::Rename{3, "/", "/"}, req::Delete{3, "/", true},
                                      req::UploadStart{3, "", 1, true}, req::UploadChunk{3, 0, {}, true}};
  for (const auto& r : changes) {
    const auto e = only_error(run(manager, r, false));
    EXPECT_EQ(e.code, FsErrorCode::Denied);
    EXPECT_EQ(e.message, "sessão somente visualização");
    // Exactly one of the two ids is set: the request's number for a new folder, rename or delete,
    // the transfer id for the upload requests.
    EXPECT_EQ(e.req_id.has_value(), !e.transfer_id.has_value());
  }
  // Cancels and acknowledgements change no file of the host, so they are not refused; for an
  // unknown transfer they simply get no answer.
  EXPECT_TRUE(run(manager, req::Cancel{7}, false).empty());
  EXPECT_TRUE(run(manager, req::DownloadAck{7, 0}, false).empty());
}

TEST(FsManager, RefusesRootsBlankPathsAndNulsWithTheirTexts) {
  FsManager manager(FsEnvironment{std::nullopt});
  struct Case {
    proto::FsRequest request;
    FsErrorCode code;
    std::string_view message;
  };
  // The length of 8 keeps the NUL and the "b" after it in the string.
  const std::string nul("/tmp/a\0b", 8);
  // The code and text depend on the request as well as on the path. The root is an InvalidPath for
  // a new folder, a rename or an upload, but Denied for a delete, and a blank path is treated like
  // the root in a delete. U+3000 and U+2028 count as white space, and "//./" is still only the
  // root. A NUL has a text of its own in each request that takes a path.
  const Case cases[] = {
      {req::Mkdir{1, "   "}, FsErrorCode::InvalidPath, "caminho inválido"},
      {req::Mkdir{1, "\u3000\u2028"}, FsErrorCode::InvalidPath, "caminho inválido"},
      {req::Mkdir{1, "/"}, FsErrorCode::InvalidPath, "caminho inválido"},
      {req::Mkdir{1, "//./"}, FsErrorCode::InvalidPath, "caminho inválido"},
      {req::Mkdir{1, nul}, FsErrorCode::InvalidPath, "strings passed to WinAPI cannot contain NULs"},
      {req::Rename{1, "/", "/tmp/x"}, FsErrorCode::InvalidPath, "operação não permitida na raiz"},
      {req::Rename{1, "/tmp/x", ""}, FsErrorCode::InvalidPath, "operação não permitida na raiz"},
      {req::Rename{1, "/tmp/x", nul}, FsErrorCode::InvalidPath, "strings passed to WinAPI cannot contain NULs"},
      {req::Delete{1, "/", true}, FsErrorCode::Denied, "não é permitido excluir uma unidade ou pasta raiz"},
      {req::Delete{1, "", false}, FsErrorCode::Denied, "não é permitido excluir uma unidade ou pasta raiz"},
      {req::Delete{1, " ", false}, FsErrorCode::Denied, "não é permitido excluir uma unidade ou pasta raiz"},
      {req::Delete{1, nul, false}, FsErrorCode::InvalidPath, "strings passed to WinAPI cannot contain NULs"},
      {req::UploadStart{1, "", 0, true}, FsErrorCode::InvalidPath, "caminho inválido"},
      {req::UploadStart{1, "/", 0, true}, FsErrorCode::InvalidPath, "caminho inválido"},
      {req::UploadStart{1, nul, 0, true}, FsErrorCode::InvalidPath, "strings passed to WinAPI cannot contain NULs"},
      {req::DownloadStart{1, nul, 0}, FsErrorCode::InvalidPath, "strings passed to WinAPI cannot contain NULs"},
  };
  for (const auto& c : cases) {
    const auto e = only_error(run(manager, c.request));
    EXPECT_EQ(e.code, c.code) << c.message;
    EXPECT_EQ(e.message, c.message);
  }
}

TEST(FsPaths, TellsRootsAndBlankPaths) {
  for (std::string_view p : {"", "/", "//", "/./", "."}) EXPECT_FALSE(fs_has_parent(p)) << p;
  // A name made only of spaces has a parent like any other bare name, so this check alone would
  // let it through; that is why write requests also need `fs_is_blank`.
  for (std::string_view p : {"notes", "/tmp", "a/", "   "}) EXPECT_TRUE(fs_has_parent(p)) << p;
  for (std::string_view p : {"", " \t\n", "\u00A0\u2003"}) EXPECT_TRUE(fs_is_blank(p)) << p;
  // U+200B, the zero width space, does not have Unicode's white space property, and a byte that is
  // not valid UTF-8 is content too, so neither is blank.
  for (std::string_view p : {" a ", "\u200B", "\xFF"}) EXPECT_FALSE(fs_is_blank(p)) << p;
}

TEST_F(FsManagerTest, CreatesRenamesAndDeletesWithTheSystemsFailures) {
  FsManager manager(FsEnvironment{std::nullopt});
  EXPECT_TRUE(is_ok(run(manager, req::Mkdir{1, at("new")}), 1));
  EXPECT_TRUE(fs::is_directory(root_ / "new"));
  // A folder that exists already is a failure, not a silent success.
  const auto exists = only_error(run(manager, req::Mkdir{2, at("new")}));
  EXPECT_EQ(exists, (res::Error{2, std::nullopt, FsErrorCode::AlreadyExists, "File exists (os error 17)"}));
  // Only the last component is created; a missing folder above it is an error.
  EXPECT_EQ(only_error(run(manager, req::Mkdir{3, at("missing/new")})).code, FsErrorCode::NotFound);

  file("a.txt", 3);
  file("b.txt", 5);
  EXPECT_TRUE(is_ok(run(manager, req::Rename{4, at("a.txt"), at("b.txt")}), 4));  // replaces b.txt
  // The size tells which file survived: 3 bytes came from a.txt, while the old b.txt had 5.
  EXPECT_EQ(fs::file_size(root_ / "b.txt"), 3u);
  EXPECT_FALSE(fs::exists(root_ / "a.txt"));
  EXPECT_EQ(only_error(run(manager, req::Rename{5, at("a.txt"), at("c.txt")})).code, FsErrorCode::NotFound);

  // With a file inside, the same folder shows both sides of `recursive`: refused as NotEmpty
  // without it, removed with its contents with it.
  file("new/inner", 1);
  EXPECT_EQ(only_error(run(manager, req::Delete{6, at("new"), false})).code, FsErrorCode::NotEmpty);
  EXPECT_TRUE(is_ok(run(manager, req::Delete{7, at("new"), true}), 7));
  EXPECT_FALSE(fs::exists(root_ / "new"));
  EXPECT_TRUE(is_ok(run(manager, req::Delete{8, at("b.txt"), false}), 8));
  EXPECT_EQ(only_error(run(manager, req::Delete{9, at("b.txt"), false})).code, FsErrorCode::NotFound);
}

TEST_F(FsManagerTest, ARecursiveDeleteRemovesLinksWithoutEnteringThem) {
  folder("outside/keep");
  file("outside/keep/precious", 4);
  folder("tree/sub");
  file("tree/sub/f", 1);
  // Both links lead to a folder outside the deleted tree. A delete that followed either of them
  // would take the 4-byte file there with it, which the last expectation would show.
  fs::create_directory_symlink(root_ / "outside", root_ / "tree/sub/link");
  fs::create_directory_symlink(root_ / "outside", root_ / "top-link");
  FsManager manager(FsEnvironment{std::nullopt});
  EXPECT_TRUE(is_ok(run(manager, req::Delete{1, at("tree"), true}), 1));
  EXPECT_FALSE(fs::exists(root_ / "tree"));
  // A link to a folder is deleted as a link, even with `recursive`.
  EXPECT_TRUE(is_ok(run(manager, req::Delete{2, at("top-link"), true}), 2));
  // `is_symlink` looks at the link itself, while `exists` would look through it and report on its
  // target.
  EXPECT_FALSE(fs::is_symlink(root_ / "top-link"));
  EXPECT_EQ(fs::file_size(root_ / "outside/keep/precious"), 4u);
}

TEST_F(FsManagerTest, DownloadsOneChunkPerAcknowledgement) {
  const auto bytes = pattern_bytes(600'000);
  std::ofstream(root_ / "big.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  FsManager manager(FsEnvironment{std::nullopt});
  // The start is answered with two values, the name with the size and the first chunk, so the
  // first round of the loop below asks for nothing.
  auto out = run(manager, req::DownloadStart{4, at("big.bin"), 0}, false);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(std::get<res::DownloadMeta>(out[0]), (res::DownloadMeta{4, "big.bin", 600'000}));
  proto::cbor::Bytes got;
  // 600,000 bytes are two full chunks of 262,144 and a rest of 75,712. The end is marked on the
  // chunk that reaches the size; no empty chunk follows.
  const std::size_t sizes[] = {262'144, 262'144, 75'712};
  for (int i = 0; i < 3; ++i) {
    if (i > 0) out = run(manager, req::DownloadAck{4, 12345}, false);  // the ack's offset is not used
    ASSERT_EQ(out.size(), i == 0 ? 2u : 1u);
    const auto& chunk = std::get<res::DownloadChunk>(out.back());
    EXPECT_EQ(chunk.offset, got.size());
    EXPECT_EQ(chunk.data.size(), sizes[i]);
    EXPECT_EQ(chunk.eof, i == 2);
    got.insert(got.end(), chunk.data.begin(), chunk.data.end());
  }
  EXPECT_EQ(got, bytes);
  // The last chunk has already closed the download, so one more acknowledgement gets no answer,
  // not even an error.
  EXPECT_TRUE(run(manager, req::DownloadAck{4, 0}, false).empty());
  EXPECT_EQ(manager.transfer_count(), 0u);
}

// Rights that can be withdrawn between requests (the signed-in user leaves),
// or pass to another user (`uid`).
struct SwitchedRights final : FsRights {
  std::expected<Taken, std::string> enter() override {
    if (!granted) return std::unexpected(std::string("nenhum usuário conectado a este computador"));
    // The guard is a dummy that holds nothing: the thread keeps the process's rights, and only the
    // refusals and the user id are played.
    return Taken{std::shared_ptr<void>(std::make_shared<int>(0)), std::nullopt, uid};
  }
  // This has to agree with `enter`: the same user while the rights are granted, and none when
  // `enter` would refuse. A chunk read ahead is handed out on the strength of this answer alone.
  std::optional<std::uint32_t> holder() override { return granted ? uid : std::nullopt; }
  bool granted = true;
  std::optional<std::uint32_t> uid = 1000;
};

// A file of `size` bytes, each its offset's low byte, so that a chunk shows
// where it was read.
void counting_file(const fs::path& p, std::size_t size, std::uint8_t add = 0) {
  std::string bytes(size, '\0');
  // `add` shifts each byte, so a file written again with another value has the same size but
  // differs everywhere: byte 262,144 is 0 with `add` 0 and 7 with `add` 7.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i + add) & 0xff);
  std::ofstream(p, std::ios::binary) << bytes;
}
bool counts_from(const res::DownloadChunk& chunk, std::uint8_t add = 0) {
  // The expected bytes follow from the chunk's own offset. An empty chunk passes, so callers check
  // the offset and, where it matters, the size as well.
  for (std::size_t i = 0; i < chunk.data.size(); ++i) {
    if (chunk.data[i] != static_cast<std::uint8_t>((chunk.offset + i + add) & 0xff)) return false;
  }
  return true;
}
const res::DownloadChunk& only_chunk(const std::vector<proto::FsResponse>& out) {
  // The result refers into `out`, or to this static when there is no chunk to refer to. A caller
  // that passes a temporary list must therefore copy the chunk in the same statement.
  static const res::DownloadChunk none{};
  EXPECT_EQ(out.size(), 1u);
  const auto* chunk = out.empty() ? nullptr : std::get_if<res::DownloadChunk>(&out.back());
  EXPECT_NE(chunk, nullptr) << "not a chunk";
  return chunk != nullptr ? *chunk : none;
}

// Each chunk read ahead while the one before crosses answers its
// acknowledgement at once, in order and whole; without one read ahead the
// acknowledgement is left to `handle`.
TEST_F(FsManagerTest, AChunkReadAheadAnswersItsAcknowledgementAtOnce) {
  counting_file(root_ / "big.bin", 600'000);
  // Without rights the chunk is read for no user in particular, with them for user 1000; both have
  // to match again when the chunk is handed out. Each round has its own manager, so id 4 is free
  // again.
  for (const bool with_rights : {false, true}) {
    SCOPED_TRACE(with_rights ? "the user's rights" : "the process's own rights");
    FsManager manager(FsEnvironment{std::nullopt}, with_rights ? std::make_shared<SwitchedRights>() : nullptr);
    const auto start = run(manager, req::DownloadStart{4, at("big.bin"), 0}, false);
    ASSERT_EQ(start.size(), 2u);
    EXPECT_EQ(manager.answer_at_once(req::DownloadAck{4, 262'144}), std::nullopt) << "nothing was read ahead";
    // The sizes after the first chunk, which the start has sent already: round 0 expects offset
    // 262,144 and a full chunk, round 1 offset 524,288 and the remaining 75,712 bytes with the end
    // marked.
    const std::size_t sizes[] = {262'144, 75'712};
    for (int i = 0; i < 2; ++i) {
      manager.read_ahead(4);
      // If this call read on, the chunk before it would be lost or the offset would jump, and the
      // offset check below would fail.
      manager.read_ahead(4);  // a second read ahead reads nothing more
      auto out = manager.answer_at_once(req::DownloadAck{4, 0});
      ASSERT_TRUE(out);
      const auto& chunk = only_chunk(*out);
      EXPECT_EQ(chunk.offset, 262'144u * (i + 1));
      EXPECT_EQ(chunk.data.size(), sizes[i]);
      EXPECT_EQ(chunk.eof, i == 1);
      EXPECT_TRUE(counts_from(chunk));
    }
    // Handing out the last chunk this way closes the download just as `handle` does. A read ahead
    // for the id then finds nothing to read.
    EXPECT_EQ(manager.transfer_count(), 0u);
    manager.read_ahead(4);
    EXPECT_EQ(manager.answer_at_once(req::DownloadAck{4, 0}), std::nullopt);
  }
}

// Bytes read ahead with one user's rights are never handed out under
// another's, nor once the rights are gone: the acknowledgement's own read
// then answers, with what the file holds by then or with the refusal.
TEST_F(FsManagerTest, AChunkReadAheadIsHandedOutOnlyForTheRightsItWasReadWith) {
  counting_file(root_ / "big.bin", 600'000);
  auto rights = std::make_shared<SwitchedRights>();
  FsManager manager(FsEnvironment{std::nullopt}, rights);
  ASSERT_EQ(run(manager, req::DownloadStart{4, at("big.bin"), 0}, false).size(), 2u);
  manager.read_ahead(4);
  // Opening the path for writing truncates the same file, so the download's open file sees the new
  // bytes; a replacement by rename would leave it on the old ones. The size stays 600,000, so the
  // next read does not fail as that of a shrunken file would.
  counting_file(root_ / "big.bin", 600'000, 7);  // rewritten in place: the same file, other bytes
  rights->uid = 1001;
  // The chunk was read for user 1000 and the rights now name 1001, so the acknowledgement is left
  // to `handle`.
  EXPECT_EQ(manager.answer_at_once(req::DownloadAck{4, 0}), std::nullopt);
  // The chunk is copied, as the list it came from is gone after this statement. Its offset is
  // still 262,144: bytes read ahead and not sent must not move the download forward.
  const auto reread = only_chunk(run(manager, req::DownloadAck{4, 0}, false));
  EXPECT_EQ(reread.offset, 262'144u);
  EXPECT_TRUE(counts_from(reread, 7)) << "the bytes read ahead for the first user were sent";

  // This chunk is read for user 1001. With the rights withdrawn `holder` names nobody, so it is
  // held back as well, and the acknowledgement's own read meets the refusal that ends the
  // download.
  manager.read_ahead(4);
  rights->granted = false;
  EXPECT_EQ(manager.answer_at_once(req::DownloadAck{4, 0}), std::nullopt);
  EXPECT_EQ(only_error(run(manager, req::DownloadAck{4, 0}, false)),
            (res::Error{std::nullopt, 4, FsErrorCode::Denied, "nenhum usuário conectado a este computador"}));
  EXPECT_EQ(manager.transfer_count(), 0u);
}

// A cancelled download's bytes read ahead go with it; a read ahead of a
// cancelled download reads nothing.
TEST_F(FsManagerTest, ACancelledDownloadAnswersNothingReadAhead) {
  counting_file(root_ / "big.bin", 600'000);
  FsManager manager(FsEnvironment{std::nullopt});
  ASSERT_EQ(run(manager, req::DownloadStart{4, at("big.bin"), 0}).size(), 2u);
  manager.read_ahead(4);
  EXPECT_TRUE(run(manager, req::Cancel{4}).empty());
  EXPECT_EQ(manager.transfer_count(), 0u);
  // The cancel has to drop the stored bytes too; otherwise this acknowledgement would still be
  // answered with them.
  EXPECT_EQ(manager.answer_at_once(req::DownloadAck{4, 0}), std::nullopt);
  EXPECT_TRUE(run(manager, req::DownloadAck{4, 0}).empty());
  // A read ahead may arrive after the cancel, and it must not bring the download back into the
  // table.
  manager.read_ahead(4);
  EXPECT_EQ(manager.transfer_count(), 0u);
}

TEST_F(FsManagerTest, AnAcknowledgementWithoutRightsEndsTheDownloadWithTheReason) {
  file("big.bin", 600'000);
  auto rights = std::make_shared<SwitchedRights>();
  FsManager manager(FsEnvironment{std::nullopt}, rights);
  // After the first chunk 337,856 bytes are still to come, so the download is open when the rights
  // go.
  ASSERT_EQ(run(manager, req::DownloadStart{4, at("big.bin"), 0}, false).size(), 2u);
  rights->granted = false;
  // The refusal names the transfer and no request number, so the controller can tell which
  // download has ended.
  EXPECT_EQ(only_error(run(manager, req::DownloadAck{4, 262'144}, false)),
            (res::Error{std::nullopt, 4, FsErrorCode::Denied, "nenhum usuário conectado a este computador"}));
  EXPECT_EQ(manager.transfer_count(), 0u);
  // The download is gone: a further acknowledgement gets no answer, with rights or without.
  EXPECT_TRUE(run(manager, req::DownloadAck{4, 0}, false).empty());
  rights->granted = true;
  EXPECT_TRUE(run(manager, req::DownloadAck{4, 0}, false).empty());
}

// Eight refused uploads (the session's eight transfer places) leave no part
// file and no place taken: a download starts after them.
TEST_F(FsManagerTest, AnUploadChunkWithoutRightsEndsTheUploadAndRemovesItsPartFile) {
  file("src", 10);
  auto rights = std::make_shared<SwitchedRights>();
  FsManager manager(FsEnvironment{std::nullopt}, rights);
  // Eight uploads fill `kMaxFsTransfers`. Were a single place still taken after the refusals, all
  // eight would have to be counted again below, where the count must be 0.
  for (std::uint32_t id = 1; id <= 8; ++id) {
    ASSERT_EQ(std::get<res::UploadAck>(run(manager, req::UploadStart{id, at("u" + std::to_string(id)), 4, false})[0]),
              (res::UploadAck{id, 0, false}));
  }
  // A part file lies beside its destination and is named after it, with ".qbpart-" and the
  // transfer id added.
  ASSERT_TRUE(fs::exists(root_ / "u8.qbpart-8"));
  rights->granted = false;
  for (std::uint32_t id = 1; id <= 8; ++id) {
    EXPECT_EQ(only_error(run(manager, req::UploadChunk{id, 0, {1, 2}, false})),
              (res::Error{std::nullopt, id, FsErrorCode::Denied, "nenhum usuário conectado a este computador"}));
    EXPECT_FALSE(fs::exists(root_ / ("u" + std::to_string(id) + ".qbpart-" + std::to_string(id)))) << id;
  }
  EXPECT_EQ(manager.transfer_count(), 0u);
  rights->granted = true;
  // The upload is gone, and its place with it.
  EXPECT_EQ(only_error(run(manager, req::UploadChunk{1, 0, {1, 2}, false})).code, FsErrorCode::NotFound);
  const auto download = run(manager, req::DownloadStart{9, at("src"), 0});
  ASSERT_EQ(download.size(), 2u);
  EXPECT_EQ(std::get<res::DownloadChunk>(download[1]).data.size(), 10u);
}

TEST_F(FsManagerTest, DownloadsEmptyFilesAndOffsetsAtTheEndAsOneEofChunk) {
  file("empty", 0);
  file("ten", 10);
  FsManager manager(FsEnvironment{std::nullopt});
  // The tuples use `0ull` and the like because the elements of a braced list in a range-for must
  // all have one type. An offset past the end is brought back to the size: 99 in a file of 10
  // bytes answers with offset 10, which is why `size` serves as the expected offset as well.
  for (const auto& [path, offset, size] :
       {std::tuple{at("empty"), 0ull, 0ull}, std::tuple{at("ten"), 10ull, 10ull}, std::tuple{at("ten"), 99ull, 10ull}}) {
    const auto out = run(manager, req::DownloadStart{1, path, offset});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(std::get<res::DownloadMeta>(out[0]).size, size);
    EXPECT_EQ(std::get<res::DownloadChunk>(out[1]), (res::DownloadChunk{1, size, {}, true}));
  }
  // Starting at 7 in a file of 10 bytes leaves 3 bytes, which are the first and the last chunk in
  // one.
  const auto resumed = run(manager, req::DownloadStart{2, at("ten"), 7});
  EXPECT_EQ(std::get<res::DownloadChunk>(resumed[1]), (res::DownloadChunk{2, 7, {'x', 'x', 'x'}, true}));
  EXPECT_EQ(manager.transfer_count(), 0u);
}

TEST_F(FsManagerTest, DownloadsOnlyRegularFiles) {
  folder("dir");
  // Opening a pipe for reading normally waits until somebody writes to it, and nobody does here,
  // so a start that opened it plainly would hang the test. "/dev/zero" would never come to an end,
  // and the link shows that the target's type is what counts.
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  fs::create_symlink(root_ / "fifo", root_ / "to-fifo");
  FsManager manager(FsEnvironment{std::nullopt});
  for (const auto& p : {at("dir"), at("fifo"), at("to-fifo"), std::string("/dev/zero")}) {
    EXPECT_EQ(only_error(run(manager, req::DownloadStart{3, p, 0})),
              (res::Error{std::nullopt, 3, FsErrorCode::InvalidPath, "o caminho informado não é um arquivo"}))
        << p;
  }
  const auto missing = only_error(run(manager, req::DownloadStart{3, at("missing"), 0}));
  EXPECT_EQ(missing, (res::Error{std::nullopt, 3, FsErrorCode::NotFound, "No such file or directory (os error 2)"}));
}

TEST_F(FsManagerTest, ADownloadOfAFileThatShrankEndsWithAnError) {
  file("shrinks", 300'000);
  FsManager manager(FsEnvironment{std::nullopt});
  const auto first = run(manager, req::DownloadStart{5, at("shrinks"), 0});
  ASSERT_EQ(first.size(), 2u);
  // The first chunk ended at 262,144, so the cut to 100,000 leaves nothing at the next offset. The
  // size of 300,000 was already announced, so this must be an Io error and not an early end that
  // looks complete.
  fs::resize_file(root_ / "shrinks", 100'000);
  // A read ahead finds nothing to read and leaves the failure to the
  // acknowledgement.
  manager.read_ahead(5);
  EXPECT_EQ(manager.answer_at_once(req::DownloadAck{5, 0}), std::nullopt);
  const auto e = only_error(run(manager, req::DownloadAck{5, 0}));
  EXPECT_EQ(e.transfer_id, 5u);
  EXPECT_EQ(e.code, FsErrorCode::Io);
  EXPECT_EQ(manager.transfer_count(), 0u);
}

TEST_F(FsManagerTest, UploadsThroughAPartFileMovedIntoPlace) {
  FsManager manager(FsEnvironment{std::nullopt});
  const auto bytes = pattern_bytes(300'000, 7);
  const std::string dest = at("a.bin");
  EXPECT_EQ(std::get<res::UploadAck>(run(manager, req::UploadStart{12, dest, 300'000, false})[0]),
            (res::UploadAck{12, 0, false}));
  EXPECT_TRUE(fs::exists(root_ / "a.bin.qbpart-12"));
  proto::cbor::Bytes first(bytes.begin(), bytes.begin() + 262'144);
  proto::cbor::Bytes rest(bytes.begin() + 262'144, bytes.end());
  // The acknowledgement carries the total written so far, which is also the offset the next chunk
  // must have: 262,144, then 300,000 after the remaining 37,856 bytes.
  EXPECT_EQ(std::get<res::UploadAck>(run(manager, req::UploadChunk{12, 0, first, false})[0]),
            (res::UploadAck{12, 262'144, false}));
  // Until the last chunk the data is only in the part file, so nobody sees a half-written
  // destination.
  EXPECT_FALSE(fs::exists(root_ / "a.bin"));
  EXPECT_EQ(std::get<res::UploadAck>(run(manager, req::UploadChunk{12, 262'144, rest, true})[0]),
            (res::UploadAck{12, 300'000, true}));
  EXPECT_EQ(read_all(root_ / "a.bin"), std::string(bytes.begin(), bytes.end()));
  EXPECT_FALSE(fs::exists(root_ / "a.bin.qbpart-12"));

  // An empty chunk with eof finishes; an announced size of 0 takes any length.
  run(manager, req::UploadStart{13, at("b.bin"), 0, false});
  // With 0 announced there is no size to compare at the end, and these 3 bytes are accepted. The
  // closing chunk still has to name the right offset, 3, although it carries no data.
  run(manager, req::UploadChunk{13, 0, {1, 2, 3}, false});
  EXPECT_EQ(std::get<res::UploadAck>(run(manager, req::UploadChunk{13, 3, {}, true})[0]), (res::UploadAck{13, 3, true}));
  EXPECT_EQ(fs::file_size(root_ / "b.bin"), 3u);
}

TEST_F(FsManagerTest, RefusesAnUploadThatGoesWrongAndLeavesNoPartFile) {
  file("dest", 5);
  FsManager manager(FsEnvironment{std::nullopt});
  // Without overwrite an existing destination is refused at the start, before any data is sent.
  EXPECT_EQ(only_error(run(manager, req::UploadStart{1, at("dest"), 3, false})),
            (res::Error{std::nullopt, 1, FsErrorCode::AlreadyExists, "o arquivo de destino já existe"}));

  run(manager, req::UploadStart{2, at("x"), 3, false});
  EXPECT_EQ(only_error(run(manager, req::UploadChunk{2, 100, {1}, false})),
            (res::Error{std::nullopt, 2, FsErrorCode::Io, "deslocamento fora de ordem: esperado 0, recebido 100"}));
  // The offset is the right one this time, but the wrong one before it has ended the upload, so
  // the id is no longer known.
  EXPECT_EQ(only_error(run(manager, req::UploadChunk{2, 0, {1}, false})),
            (res::Error{std::nullopt, 2, FsErrorCode::NotFound, "transferência não encontrada"}));

  // Overwrite lets the start pass although "dest" exists. The upload then stops at 8 of the 10
  // announced bytes, and as the old file is replaced only on success, it keeps its content.
  run(manager, req::UploadStart{3, at("dest"), 10, true});
  run(manager, req::UploadChunk{3, 0, pattern_bytes(8), false});
  EXPECT_EQ(only_error(run(manager, req::UploadChunk{3, 8, {}, true})),
            (res::Error{std::nullopt, 3, FsErrorCode::Io, "tamanho incompleto: esperado 10, gravado 8"}));
  EXPECT_EQ(read_all(root_ / "dest"), "xxxxx");  // untouched

  // Without overwrite, a destination that appeared meanwhile is kept.
  run(manager, req::UploadStart{4, at("late"), 2, false});
  run(manager, req::UploadChunk{4, 0, {'n', 'n'}, false});
  // The file appears after the start has already found the name free, so the check has to hold
  // again when the part file is moved into place.
  file("late", 1);
  EXPECT_EQ(only_error(run(manager, req::UploadChunk{4, 2, {}, true})).code, FsErrorCode::AlreadyExists);
  EXPECT_EQ(read_all(root_ / "late"), "x");

  // With overwrite the old file is replaced at the end.
  run(manager, req::UploadStart{5, at("dest"), 2, true});
  EXPECT_EQ(read_all(root_ / "dest"), "xxxxx");
  run(manager, req::UploadChunk{5, 0, {'o', 'k'}, true});
  EXPECT_EQ(read_all(root_ / "dest"), "ok");

  // The remaining names are the proof that no failed upload left a part file behind. They are
  // sorted because a directory iterator gives them in no particular order.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(root_)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"dest", "late"}));
  EXPECT_EQ(manager.transfer_count(), 0u);
}

TEST_F(FsManagerTest, CreatesThePartFileAfreshNeverThroughALink) {
  file("victim", 6);
  // The part file's name can be told in advance from the destination and the id, so a link can
  // already be waiting there. Opening it for writing would empty "victim"; the start must put a
  // new file in the link's place.
  fs::create_symlink(root_ / "victim", root_ / "up.qbpart-9");
  FsManager manager(FsEnvironment{std::nullopt});
  run(manager, req::UploadStart{9, at("up"), 1, false});
  EXPECT_FALSE(fs::is_symlink(root_ / "up.qbpart-9"));
  run(manager, req::UploadChunk{9, 0, {'z'}, true});
  EXPECT_EQ(read_all(root_ / "victim"), "xxxxxx");
  EXPECT_EQ(read_all(root_ / "up"), "z");
}

TEST_F(FsManagerTest, OpensAtMostEightTransfersAndDropsThemWithTheManager) {
  file("src", 600'000);
  {
    FsManager manager(FsEnvironment{std::nullopt});
    // Downloads and uploads are counted together but keep separate tables, so ids 1 to 4 can be
    // used by both. Each download stays open because 600,000 bytes take more than the first chunk.
    for (std::uint32_t id = 1; id <= 4; ++id) run(manager, req::DownloadStart{id, at("src"), 0});
    for (std::uint32_t id = 1; id <= 4; ++id) run(manager, req::UploadStart{id, at("u" + std::to_string(id)), 9, false});
    EXPECT_EQ(manager.transfer_count(), 8u);
    const auto busy = only_error(run(manager, req::UploadStart{9, at("u9"), 9, false}));
    EXPECT_EQ(busy, (res::Error{std::nullopt, 9, FsErrorCode::Busy, "muitas transferências simultâneas"}));
    // The limit is checked before the part file is created, so a refused start leaves nothing on
    // disk.
    EXPECT_FALSE(fs::exists(root_ / "u9.qbpart-9"));
    EXPECT_EQ(only_error(run(manager, req::DownloadStart{9, at("src"), 0})).code, FsErrorCode::Busy);
    // The id of an open upload replaces it, discarding the old part file.
    run(manager, req::UploadChunk{1, 0, {1, 2}, false});
    // All eight places are taken, yet this start succeeds: it takes over the place of the upload
    // it replaces. The offset of 0 and the empty part file show that the 2 bytes written before
    // are gone.
    EXPECT_EQ(std::get<res::UploadAck>(run(manager, req::UploadStart{1, at("u1"), 9, false})[0]).offset, 0u);
    EXPECT_EQ(fs::file_size(root_ / "u1.qbpart-1"), 0u);
    // Offset 2 would have suited the replaced upload, but the new one expects 0, so this chunk
    // fails and ends upload 1.
    EXPECT_EQ(only_error(run(manager, req::UploadChunk{1, 2, {3}, false})).code, FsErrorCode::Io);
    run(manager, req::Cancel{2});
    EXPECT_EQ(manager.transfer_count(), 5u);  // download 2 and upload 2 both cancelled, upload 1 failed
    EXPECT_FALSE(fs::exists(root_ / "u2.qbpart-2"));
    EXPECT_TRUE(fs::exists(root_ / "u3.qbpart-3"));
  }
  // Uploads 3 and 4 were still open when the manager went out of scope, and its destructor has to
  // delete their part files.
  EXPECT_FALSE(fs::exists(root_ / "u3.qbpart-3"));
  EXPECT_FALSE(fs::exists(root_ / "u4.qbpart-4"));
}

TEST_F(FsManagerTest, ListsAtMost4096EntriesAndStaysWithinTheFrame) {
  folder("exact");
  folder("more");
  for (int i = 0; i < 4096; ++i) file("exact/" + std::to_string(i), 0);
  for (int i = 0; i < 5000; ++i) file("more/" + std::to_string(i), 0);
  // Exactly 4,096 entries reach the default limit without passing it, so nothing is cut; with
  // 5,000 files the listing stops there and says so.
  const auto exact = listed(list_fs_folder(1, at("exact")));
  EXPECT_EQ(exact.entries.size(), 4096u);
  EXPECT_FALSE(exact.truncated);
  const auto more = listed(list_fs_folder(1, at("more")));
  EXPECT_EQ(more.entries.size(), 4096u);
  EXPECT_TRUE(more.truncated);

  // 4,096 names of 250 bytes: the answer is cut to fit one frame.
  folder("long");
  for (int i = 0; i < 4096; ++i) {
    const std::string n = std::to_string(i);
    // The number is padded to a name of exactly 250 bytes. An entry holds the name and also the
    // path that ends with it, so 4,096 of them come to more than 4,096 × 500 = 2,048,000 bytes.
    // That is over the budget of 2,000,000, so here the bytes cut the listing, not the number of
    // entries.
    file("long/" + n + std::string(250 - n.size(), 'n'), 0);
  }
  const auto cut = listed(list_fs_folder(1, at("long")));
  EXPECT_TRUE(cut.truncated);
  // The lower bound guards against a cut that is far too early, which the frame check below would
  // not notice.
  EXPECT_GT(cut.entries.size(), 1000u);
  std::vector<std::uint8_t> frame;
  // The budget covers only the entries, so the whole message is encoded here to count what is
  // wrapped around them too.
  proto::encode_host_msg(frame, proto::HostMsg(proto::host_msg::Fs{proto::FsResponse(cut)}));
  EXPECT_LT(frame.size(), proto::kFsMaxRequestFrame - 16);
}

TEST(FsSort, UsesTheFullUnicodeLowerCase) {
  std::vector<proto::FsEntry> entries;
  // İ lower-cases to "i̇" (i and a combining dot), so it sorts right after "i";
  // Ω to ω (CF 89), after the Latin letters.
  for (const char* n : {"\xCE\xA9", "j", "\xC4\xB0x", "ia", "I"}) entries.push_back(proto::FsEntry{n, n, FsEntryKind::File, 0, {}});
  // The keys compare as bytes: "I" becomes 69, "ia" is 69 61, "İx" becomes 69 CC 87 78 and "j" is
  // 6A. Lower-casing ASCII alone would leave "İx" starting with C4 and put it after "j".
  sort_fs_entries(entries);
  std::vector<std::string> order;
  for (const auto& e : entries) order.push_back(e.name);
  EXPECT_EQ(order, (std::vector<std::string>{"I", "ia", "\xC4\xB0x", "j", "\xCE\xA9"}));
}

}  // namespace
}  // namespace corvane::link::files
