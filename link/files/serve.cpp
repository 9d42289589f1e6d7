/*
 * Serves this side's clipboard files to the peer. An offer is built from copied paths or an image
 * in memory, trimmed to the message limits, numbered and queued; the peer's List and Fetch
 * requests are matched against that queue. Folder reading runs on a blocking executor and is
 * cached per offer, while a fetch is checked here and handed to the function set by
 * `set_fetch_server`, with a control for credit and cancel and a ticket for its table entry.
 * Messages that can't leave at once are parked in order, and `end_session` drops offers, serves
 * and parked messages.
 */
#include "link/files/serve.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <limits>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "link/files/blocking.h"

namespace corvane::link::files {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using proto::FileError;
using proto::FileKind;

namespace {

std::shared_ptr<spdlog::logger> send_logger() { return log::get("corvane_link::files"); }
std::shared_ptr<spdlog::logger> serve_logger() { return log::get("corvane_link::files::serve"); }

// ---- the clipboard image ----

class MemoryReader final : public FileReader {
 public:
  // `position` must not be above the size of `bytes`, or the subtraction in `read` would wrap;
  // `ClipboardImageSource::open` checks that first.
  MemoryReader(std::shared_ptr<const std::vector<std::uint8_t>> bytes, std::size_t position)
      : bytes_(std::move(bytes)), position_(position) {}
  std::expected<std::size_t, FileError> read(std::span<std::uint8_t> out) override {
    // At the end the difference is 0, so `read` answers 0 bytes, which is how a reader reports the
    // end.
    const std::size_t n = std::min(out.size(), bytes_->size() - position_);
    std::copy_n(bytes_->begin() + static_cast<std::ptrdiff_t>(position_), n, out.begin());
    position_ += n;
    return n;
  }

 private:
  // Shared with the source, so a running read keeps the image alive after its offer has been
  // dropped.
  std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
  std::size_t position_;
};

// ---- local files ----

FileError file_error_from_io(const std::error_code& ec) {
  // "Not a directory" arises when a component in the middle of the path is a file, so the path
  // asked for doesn't exist.
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return FileError::NotFound;
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) return FileError::Denied;
  return FileError::Io;
}

// Failed reads of a folder's listing in a row before the listing fails.
constexpr int kListFailuresInARow = 3;

// Milliseconds since 1970, or nothing for an earlier time, which the unsigned value can't hold.
// Rounding down matters just below zero: half a millisecond before 1970 becomes -1 and is left
// out, where truncation would give 0.
std::optional<std::uint64_t> unix_ms(fs::file_time_type t) {
  const auto since = std::chrono::file_clock::to_sys(t).time_since_epoch();
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(since).count();
  if (ms < 0) return std::nullopt;
  return static_cast<std::uint64_t>(ms);
}

// Strict UTF-8 check, one code point per round: the lead byte gives the length, the following
// bytes add six bits each, and the finished value is tested for its range. Empty text is valid.
bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // A stray continuation byte and the leads 0xf8 to 0xff match no pattern and get length 0,
    // which the next line refuses along with a sequence cut off by the end.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    // The shift leaves just the payload bits of the lead byte: 0x1f for two bytes, 0x0f for three,
    // 0x07 for four.
    std::uint32_t cp = len == 1 ? c : c & (0x7f >> len);
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // The least value that needs each length, indexed by length. The bytes C0 AF decode to 0x2f,
    // below the 0x80 for two bytes, so this overlong form is refused.
    static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

// Owns the open `FILE` and closes it when destroyed; `f` must not be null.
class LocalReader final : public FileReader {
 public:
  explicit LocalReader(std::FILE* f) : file_(f) {}
  ~LocalReader() override { std::fclose(file_); }
  std::expected<std::size_t, FileError> read(std::span<std::uint8_t> out) override {
    const std::size_t n = std::fread(out.data(), 1, out.size(), file_);
    // A short count alone is just the end of the file. Only with the stream's error flag set is it
    // a failure, and then the bytes already read are not reported.
    if (n < out.size() && std::ferror(file_)) return std::unexpected(file_error_from_io({errno, std::generic_category()}));
    return n;
  }

 private:
  std::FILE* file_;
};

// Sizes come from the peer's side of an offer too: a sum stops at the
// largest value instead of wrapping.
std::uint64_t add_capped(std::uint64_t a, std::uint64_t b) {
  // Comparing with the room left avoids the overflow itself: with `a` 10 below 2^64 the room is 9,
  // so adding 20 gives the largest value.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A rough message size for the offer: 24 for an item plus the bytes of its name, so "a.txt" counts
// 29. It only has to be comparable with `kOfferBudget`.
std::size_t offer_estimate(const Entries& items) {
  std::size_t sum = 0;
  for (const auto& item : items) {
    sum += 24;
    for (const auto& c : item.path) sum += c.size();
  }
  return sum;
}

}  // namespace

std::string file_error_text(FileError error) {
  // A code without a name is shown as its number, so the text is never empty for an unknown error.
  if (auto name = proto::file_error_name(error)) return std::string(*name);
  return std::to_string(static_cast<std::uint32_t>(error));
}

asio::any_io_executor files_blocking_pool() {
  // Built on the first call and shared by every server that was given no executor of its own. With
  // two threads, a third slow listing waits for one of the others.
  static asio::thread_pool pool(2);
  return pool.get_executor();
}

// ---- ClipboardImageSource ----

Entries ClipboardImageSource::items() const {
  proto::FileEntry entry;
  entry.path = {std::string(kClipboardImageName)};
  entry.kind = FileKind::File;
  entry.size = png_->size();
  return {entry};
}

// The image offer has no folders, so no path can be listed.
std::expected<Entries, FileError> ClipboardImageSource::list(const FilePath&) const {
  return std::unexpected(FileError::NotFound);
}

std::expected<ClipFileSource::Opened, FileError> ClipboardImageSource::open(const FilePath& path,
                                                                           std::uint64_t offset) const {
  if (path.size() != 1 || path[0] != kClipboardImageName) return std::unexpected(FileError::NotFound);
  // An offset equal to the size is allowed and gives a reader that is at its end already.
  if (offset > png_->size()) return std::unexpected(FileError::Invalid);
  return Opened{std::make_unique<MemoryReader>(png_, static_cast<std::size_t>(offset)), items().front()};
}

// ---- LocalClipSource ----

bool check_item_name(std::string_view name) {
  // A colon is refused on top of what the plain-name check refuses. The same test applies when
  // offering, listing and resolving, so a file named "a:b" is neither shown to the peer nor found
  // on request.
  return proto::is_plain_file_name(name) && name.find(':') == std::string_view::npos;
}

// Builds the source from what the user copied. A path that can't be resolved, named or measured is
// left out and the others still go; the result may therefore have no items, which
// `offer_local_files` checks.
std::shared_ptr<LocalClipSource> clip_items_from_paths(const std::vector<fs::path>& paths) {
  std::vector<LocalClipSource::Item> items;
  for (const auto& copied : paths) {
    std::error_code ec;
    // Links are resolved here once, so a copied link is offered with the kind and size of its
    // target, but under the name that was copied.
    const fs::path canonical = fs::canonical(copied, ec);
    if (ec) continue;
    const auto status = fs::status(canonical, ec);
    if (ec) continue;
    std::string name = copied.filename().string();
    // A path such as "/data/docs/" has an empty last component and "docs/.." has "..", so the name
    // comes from the resolved path instead.
    if (name.empty() || name == "." || name == "..") name = canonical.filename().string();
    if (!valid_utf8(name) || !check_item_name(name)) continue;
    // Later requests find a root by its name alone, so of several copied files with one name only
    // the first can be offered.
    if (std::any_of(items.begin(), items.end(), [&](const auto& i) { return i.entry.path[0] == name; })) continue;
    LocalClipSource::Item item;
    item.local = canonical;
    item.entry.path = {name};
    item.entry.kind = fs::is_directory(status) ? FileKind::Dir : FileKind::File;
    if (item.entry.kind == FileKind::File) {
      const auto size = fs::file_size(canonical, ec);
      if (ec) continue;
      item.entry.size = size;
    }
    const auto written = fs::last_write_time(canonical, ec);
    // The time is optional: without it the item is still offered, whereas a file without a
    // readable size is not.
    if (!ec) item.entry.mtime = unix_ms(written);
    items.push_back(std::move(item));
  }
  return std::make_shared<LocalClipSource>(std::move(items));
}

Entries LocalClipSource::items() const {
  Entries out;
  out.reserve(items_.size());
  for (const auto& item : items_) out.push_back(item.entry);
  return out;
}

// Maps a path from the peer to a local one: the first component picks an offered root and the rest
// is appended to that root's local path. The last component's kind is not checked on disk, which
// is left to `list` and `open`.
std::expected<fs::path, FileError> LocalClipSource::resolve(const FilePath& path, bool want_folder) const {
  if (path.empty() || path.size() > proto::kMaxFilePathComponents) return std::unexpected(FileError::Invalid);
  // Every component is checked before any is appended to a local path.
  if (!std::all_of(path.begin(), path.end(), [](const auto& c) { return check_item_name(c); })) {
    return std::unexpected(FileError::Invalid);
  }
  // With more than one component the root has to be a folder whatever is wanted at the end:
  // {"docs", "a.txt"} looks for a folder "docs", {"a.txt"} for a file.
  const FileKind wanted = path.size() > 1 || want_folder ? FileKind::Dir : FileKind::File;
  auto item = std::find_if(items_.begin(), items_.end(), [&](const Item& i) {
    return i.entry.path.size() == 1 && i.entry.path[0] == path[0] && i.entry.kind == wanted;
  });
  if (item == items_.end()) return std::unexpected(FileError::NotFound);
  fs::path local = item->local;
  for (std::size_t i = 1; i < path.size(); ++i) {
    local /= path[i];
    // For {"docs", "sub", "a.txt"} the loop tests "sub" on disk, appends "a.txt" and stops before
    // testing it.
    if (i + 1 == path.size()) break;
    std::error_code ec;
    // Looks at the entry itself without following it, so a link in the middle of the path counts
    // as no folder and answers `NotFound`.
    const auto status = fs::symlink_status(local, ec);
    if (ec) return std::unexpected(file_error_from_io(ec));
    if (!fs::is_directory(status)) return std::unexpected(FileError::NotFound);
  }
  return local;
}

std::expected<Entries, FileError> LocalClipSource::list(const FilePath& path) const {
  auto folder = resolve(path, true);
  if (!folder) return std::unexpected(folder.error());
  std::error_code ec;
  // `resolve` leaves the last component untested, so a link or a file in its place is turned down
  // here.
  const auto status = fs::symlink_status(*folder, ec);
  if (ec) return std::unexpected(file_error_from_io(ec));
  if (!fs::is_directory(status)) return std::unexpected(FileError::NotFound);
  // Closes the folder on each of the returns below.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder->c_str()), &::closedir);
  if (!dir) return std::unexpected(file_error_from_io(std::error_code(errno, std::generic_category())));
  // Entries are examined relative to the opened folder, not by path, so they belong to the folder
  // being read even if its path is renamed meanwhile.
  const int fd = ::dirfd(dir.get());
  Entries out;
  int failures = 0;
  for (;;) {
    // `readdir` answers null both at the end and on failure and sets `errno` only on failure, so
    // it must be cleared before each call.
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno == 0) break;
      // An entry that can't be read is skipped, but a folder that keeps
      // failing has more that can't be listed: answered as a failure, never
      // as a whole listing.
      if (++failures > kListFailuresInARow) return std::unexpected(file_error_from_io(std::error_code(errno, std::generic_category())));
      continue;
    }
    // Only failures in a row count: three failures, a good entry and three more still give a
    // listing, while a fourth in a row ends it.
    failures = 0;
    const std::string name = e->d_name;
    // Names that `resolve` would refuse are left out, since the peer could not ask for them.
    if (name == "." || name == ".." || !valid_utf8(name) || !check_item_name(name)) continue;
    struct stat st {};
    // The entry may have vanished since `readdir` returned it; it is skipped and the listing goes
    // on.
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    proto::FileEntry entry;
    entry.path = {name};
    if (S_ISLNK(st.st_mode)) {
      entry.kind = FileKind::Link;
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlinkat(fd, e->d_name, target.data(), target.size());
      // `readlinkat` cuts a long target without saying so and adds no terminator. A result that
      // fills the whole buffer may be cut, so the link is then listed without a target.
      if (n >= 0 && static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        if (valid_utf8(target)) entry.target = std::move(target);
      }
    } else if (S_ISDIR(st.st_mode)) {
      entry.kind = FileKind::Dir;
    } else {
      // Whatever is neither link nor folder is listed as a file, FIFOs and devices included;
      // `open` refuses those when they are fetched.
      entry.kind = FileKind::File;
      entry.size = static_cast<std::uint64_t>(st.st_size);
    }
    // The entry's own last-write time: a link's is the link's, not its target's.
    if (st.st_mtim.tv_sec >= 0) {
      // 5 s and 250,900,000 ns give 5250: the part below a millisecond is dropped.
      entry.mtime = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
    }
    out.push_back(std::move(entry));
  }
  // `readdir` promises no order. A cursor is an index into the listing, so a fixed order keeps
  // pages consistent when an unchanged folder has to be read again.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return out;
}

std::expected<ClipFileSource::Opened, FileError> LocalClipSource::open(const FilePath& path,
                                                                      std::uint64_t offset) const {
  auto file = resolve(path, false);
  if (!file) return std::unexpected(file.error());
  std::error_code ec;
  const auto status = fs::symlink_status(*file, ec);
  if (ec) return std::unexpected(file_error_from_io(ec));
  // A folder or link found at this point is a wrong request and answers `Invalid`. One that
  // appears only after this test is caught below and answers `Io`.
  if (fs::is_directory(status) || fs::is_symlink(status)) return std::unexpected(FileError::Invalid);
  // Opened without following a link and without waiting for a writer: the
  // path may name a link, a FIFO or a device by now, and reading one of
  // those would serve something else or block the thread for ever.
  const int fd = ::open(file->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ELOOP) return std::unexpected(FileError::Io);  // a link swapped in
    return std::unexpected(file_error_from_io({errno, std::generic_category()}));
  }
  struct stat st {};
  // Tests the opened descriptor, not the path, so the file that was checked is the one that is
  // read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const bool folder = S_ISDIR(st.st_mode);
    ::close(fd);
    return std::unexpected(folder ? FileError::Io : FileError::Invalid);
  }
  // On success the stream owns the descriptor, and from here on only `fclose` may close it.
  std::FILE* f = ::fdopen(fd, "rb");
  if (!f) {
    ::close(fd);
    return std::unexpected(FileError::Io);
  }
  // Made before the seek, so that the return on a failed seek closes the file too.
  auto reader = std::make_unique<LocalReader>(f);
  proto::FileEntry entry;
  entry.path = {path.back()};
  // The size comes from the file as opened now, which may differ from the size in the offer or
  // listing.
  entry.size = static_cast<std::uint64_t>(st.st_size);
  const auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(since).count();
  if (ms >= 0) entry.mtime = static_cast<std::uint64_t>(ms);
  // Seeking past the end is no error for `fseeko`; the first read then answers 0 bytes.
  if (offset > 0 && ::fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0) {
    return std::unexpected(file_error_from_io({errno, std::generic_category()}));
  }
  return Opened{std::move(reader), std::move(entry)};
}

// ---- listings ----

proto::file_msg::Listing listing_page(std::uint32_t req, const Entries& entries, std::uint32_t cursor) {
  proto::file_msg::Listing page;
  page.req = req;
  const std::size_t total = entries.size();
  // A cursor at or past the end gives a page with no entries and no `next`, which is also the
  // answer for an empty folder.
  if (cursor >= total) return page;
  std::size_t count = 0;
  std::size_t sum = 0;
  for (std::size_t i = cursor; i < total && count < kMaxPageEntries; ++i) {
    std::size_t estimate = 32;
    // An entry with the path {"a.txt"} and no target counts 32 + 5 + 2 = 39 towards the budget.
    for (const auto& c : entries[i].path) estimate += c.size() + 2;
    if (entries[i].target) estimate += entries[i].target->size();
    if (sum + estimate > kPageBudget) break;
    sum += estimate;
    ++count;
  }
  // An entry larger than the whole budget goes out alone. With a count of 0, `next` would equal
  // the cursor and the peer would ask for the same page again and again.
  count = std::max<std::size_t>(count, 1);
  page.entries.assign(entries.begin() + cursor, entries.begin() + static_cast<std::ptrdiff_t>(cursor + count));
  // Of 10 entries, cursor 4 with a count of 3 sends entries 4 to 6 and sets `next` to 7; a page
  // that reaches the end leaves it unset.
  if (cursor + count < total) page.next = static_cast<std::uint32_t>(cursor + count);
  return page;
}

// Walks the tree breadth first with a queue in place of recursion and answers paths relative to
// `root`. One folder that can't be listed fails the whole walk. Only entries of kind `Dir` are
// queued, so links are reported but not entered.
std::expected<FolderWalk, FileError> walk_folder(const ClipFileSource& source, const FilePath& root, bool stop_early,
                                                std::uint64_t budget) {
  // The single empty path stands for `root` itself.
  std::deque<FilePath> folders{FilePath{}};
  FolderWalk out;
  while (!folders.empty()) {
    FilePath d = std::move(folders.front());
    folders.pop_front();
    FilePath full = root;
    full.insert(full.end(), d.begin(), d.end());
    auto listed = source.list(full);
    if (!listed) return std::unexpected(listed.error());
    for (auto& e : *listed) {
      FilePath path = d;
      path.insert(path.end(), e.path.begin(), e.path.end());
      if (e.kind == FileKind::Dir) {
        // Entries of this folder would have more components than a path may have, so the folder is
        // left out with its contents. A file at the same depth is kept.
        if (root.size() + path.size() >= proto::kMaxFilePathComponents) continue;
        folders.push_back(path);
      }
      e.path = std::move(path);
      out.total = add_capped(out.total, e.size);
      out.entries.push_back(std::move(e));
      // Tested after the entry was added: exactly `kMaxWalkEntries` are accepted, and the next one
      // fails the walk.
      if (out.entries.size() > kMaxWalkEntries) return std::unexpected(FileError::TooMany);
      // The result is incomplete here. It serves only to show that the total is over the budget,
      // as `offer_fits_relay_limit` needs.
      if (stop_early && out.total > budget) return out;
    }
  }
  return out;
}

// Whether the files of the offer, folders included, add up to at most `limit` bytes. A folder that
// can't be walked, or that has too many entries, counts as not fitting.
bool offer_fits_relay_limit(const OwnOffer& offer, std::uint64_t limit) {
  std::uint64_t sum = 0;
  for (const auto& item : offer.items) {
    sum = add_capped(sum, item.size);
    if (sum > limit) return false;
    if (item.kind != FileKind::Dir) continue;
    // `sum` is at most `limit` here, so the subtraction can't wrap. With a limit of 100 and 40
    // already counted, the walk may stop once the folder passes 60.
    auto walked = walk_folder(*offer.source, item.path, true, limit - sum);
    if (!walked) return false;
    sum = add_capped(sum, walked->total);
    if (sum > limit) return false;
  }
  return true;
}

bool check_relay_fit(OwnOffer& offer, std::uint64_t limit) {
  // The first call decides for the offer's whole life: a later call with another limit gets the
  // same answer, and calls made meanwhile wait for it. Since it may walk large trees, it belongs
  // on a blocking thread.
  std::call_once(offer.relay_fit_once, [&] { offer.relay_fit = offer_fits_relay_limit(offer, limit); });
  return offer.relay_fit;
}

asio::awaitable<bool> spawn_relay_fit_check(asio::any_io_executor blocking, std::shared_ptr<OwnOffer> offer,
                                            std::uint64_t limit) {
  // The job shares ownership of the offer, which may leave the server's queue while the check
  // runs.
  auto job = [offer = std::move(offer), limit] { return check_relay_fit(*offer, limit); };
  // Named: GCC 12 destroys a temporary in a co_await expression twice.
  auto checking = call_on(std::move(blocking), std::move(job));
  co_return co_await std::move(checking);
}

// Answers from the offer's cache or reads the folder and stores the result. The peer's requests
// for further pages thus continue in the same listing as long as it stays cached. Failures are not
// stored, so a repeated request tries again.
std::expected<std::shared_ptr<const Entries>, FileError> list_offer_folder(OwnOffer& offer, const FilePath& path,
                                                                           bool recursive) {
  {
    // Held only for the lookup, not during the disk work below, so a slow folder doesn't hold up
    // cached ones. Two requests for one new folder may therefore both read it.
    std::lock_guard lock(offer.cache_mutex);
    for (const auto& cached : offer.listing_cache) {
      if (cached.recursive == recursive && cached.path == path) return cached.entries;
    }
  }
  std::expected<Entries, FileError> listed = std::unexpected(FileError::Io);
  if (recursive) {
    auto walked = walk_folder(*offer.source, path);
    if (!walked) return std::unexpected(walked.error());
    listed = std::move(walked->entries);
  } else {
    listed = offer.source->list(path);
  }
  if (!listed) return std::unexpected(listed.error());
  auto entries = std::make_shared<const Entries>(std::move(*listed));
  std::lock_guard lock(offer.cache_mutex);
  // New listings go to the back and the oldest leaves at the front. An answer still using a
  // dropped listing keeps it through its shared pointer.
  offer.listing_cache.push_back({path, recursive, entries});
  while (offer.listing_cache.size() > kListingCacheSize) offer.listing_cache.pop_front();
  return entries;
}

// ---- FilesServer ----

FilesServer::FilesServer(asio::any_io_executor executor, Clock& clock, std::unique_ptr<FileMsgSink> sink,
                         std::shared_ptr<Watch<std::optional<std::uint32_t>>> pending_ready,
                         asio::any_io_executor blocking, std::optional<std::uint64_t> relay_limit)
    : executor_(std::move(executor)),
      blocking_(blocking ? std::move(blocking) : files_blocking_pool()),
      relay_limit_(relay_limit),
      clock_(clock),
      sink_(std::move(sink)),
      pending_ready_(std::move(pending_ready)) {}

FilesServer::~FilesServer() {
  if (sink_) sink_->close();
}

// Trims, numbers and stores the offer, then sends it. Answers the clip number, or nothing when no
// item is left to offer.
std::optional<std::uint32_t> FilesServer::offer_clipboard_files(std::shared_ptr<const ClipFileSource> source,
                                                                bool image) {
  Entries items = source->items();
  // Cut first by count, then by a quarter at a time until the estimate fits: 100, 75, 56 and so
  // on. A single item that is still too large becomes 1 * 3 / 4 = 0, so the loop ends with nothing
  // to offer.
  if (items.size() > kMaxOfferItems) items.resize(kMaxOfferItems);
  while (!items.empty() && offer_estimate(items) > kOfferBudget) items.resize(items.size() * 3 / 4);
  if (items.empty()) return std::nullopt;
  auto offer = std::make_shared<OwnOffer>();
  // The trimmed list is kept, not the source's full one: `resolve_offer_request` serves only roots
  // the peer was told about.
  offer->items = items;
  offer->source = std::move(source);
  {
    std::lock_guard lock(serve_mutex_);
    // The number is taken and the offer stored under one lock, so the queue is in the order the
    // numbers were given and the front is the oldest offer.
    next_clip_ = proto::next_file_number(next_clip_);
    offer->clip = next_clip_;
    own_offers_.push_back(offer);
    while (own_offers_.size() > kMaxOwnOffers) own_offers_.pop_front();
  }
  const std::uint32_t clip = offer->clip;
  serve_logger()->debug("offering clipboard files clip={} items={}", clip, items.size());
  // Set before the offer leaves, because the peer's Ready may come back at once and would
  // otherwise find nothing to clear.
  pending_ready_->set(clip);
  send_message(proto::file_msg::Offer{clip, std::move(items), image});
  return clip;
}

std::optional<std::uint32_t> FilesServer::offer_clipboard_image(std::shared_ptr<const std::vector<std::uint8_t>> png) {
  if (!png || png->empty() || png->size() > kMaxClipboardImage) return std::nullopt;
  return offer_clipboard_files(std::make_shared<ClipboardImageSource>(std::move(png)), true);
}

// Reads the copied paths on the blocking executor, then offers them. The server must stay alive
// until the task ends, since its members are used again after the wait.
asio::awaitable<std::optional<std::uint32_t>> FilesServer::offer_local_files(std::vector<fs::path> paths) {
  std::shared_ptr<LocalClipSource> source;
  try {
    auto job = [paths = std::move(paths)] { return clip_items_from_paths(paths); };
    auto building = call_on(blocking_, std::move(job));
    source = co_await std::move(building);
  } catch (const boost::system::system_error& e) {
    // An abort means that this task itself is being cancelled, so it is passed on. Other errors
    // are logged and end as nothing offered.
    if (e.code() == asio::error::operation_aborted) throw;
    serve_logger()->debug("can't read the copied files: {}", e.what());
  } catch (const std::exception& e) {
    serve_logger()->debug("can't read the copied files: {}", e.what());
  }
  if (!source || source->size() == 0) co_return std::nullopt;
  co_return offer_clipboard_files(std::move(source), false);
}

void FilesServer::send_message(proto::FileMsg msg) {
  // Messages leave in the order they are given: while one is parked, later
  // ones queue behind it (a Fetch sent past a parked earlier one would make
  // the peer refuse the earlier one's number as not above the previous).
  std::lock_guard lock(send_mutex_);
  // The sink is tried directly only while nothing is parked; a refused message becomes the front
  // of the queue.
  if (parked_.empty() && sink_->send(msg)) return;
  parked_.push_back(std::move(msg));
  // Only the message that makes the queue non-empty starts the retry task. Later ones are sent by
  // the task already running.
  if (parked_.size() == 1) asio::co_spawn(executor_, send_later(weak_from_this()), asio::detached);
}

asio::awaitable<void> FilesServer::send_later(std::weak_ptr<FilesServer> self) {
  Clock& clock = clock_;
  int attempts = 0;  // of the message at the front
  for (;;) {
    co_await clock.sleep_for(kSendRetryPause);
    // The server is locked after the pause and released at the end of each round, so a sleeping
    // task doesn't keep it alive.
    auto server = self.lock();
    if (!server) co_return;
    std::lock_guard lock(server->send_mutex_);
    if (server->closed()) {
      server->parked_.clear();
      co_return;
    }
    ++attempts;
    // Progress resets the count, so a message that has just reached the front starts with all its
    // tries.
    while (!server->parked_.empty() && server->sink_->send(server->parked_.front())) {
      server->parked_.pop_front();
      attempts = 0;
    }
    if (!server->parked_.empty() && attempts >= kSendRetries) {
      send_logger()->debug("couldn't send a file message: the session's queue stayed full");
      // Giving up on the front message keeps one that is refused again and again from blocking
      // those behind it.
      server->parked_.pop_front();
      attempts = 0;
      // The next one gets its own tries; it may go at once.
      while (!server->parked_.empty() && server->sink_->send(server->parked_.front())) server->parked_.pop_front();
    }
    if (server->parked_.empty()) co_return;
  }
}

// Sorts the peer's requests to their handlers. Answers false when the session has ended or the
// message is of a kind not handled here.
bool FilesServer::handle_file_message(const proto::FileMsg& msg) {
  if (closed()) return false;
  if (auto* ready = std::get_if<proto::file_msg::Ready>(&msg)) {
    pending_ready_->update([&](const std::optional<std::uint32_t>& clip) -> std::optional<std::optional<std::uint32_t>> {
      // Two levels of optional: the outer empty one leaves the value alone, the inner empty one
      // below is the new value, "nothing pending". After offers 4 and 5, a late Ready for 4 leaves
      // 5 pending.
      if (clip != ready->clip) return std::nullopt;
      return std::optional<std::uint32_t>{};
    });
    return true;
  }
  if (auto* list = std::get_if<proto::file_msg::List>(&msg)) {
    on_list(*list);
    return true;
  }
  if (auto* fetch = std::get_if<proto::file_msg::Fetch>(&msg)) {
    on_fetch(*fetch);
    return true;
  }
  if (auto* credit = std::get_if<proto::file_msg::Credit>(&msg)) {
    on_credit(*credit);
    return true;
  }
  if (auto* cancel = std::get_if<proto::file_msg::Cancel>(&msg)) {
    on_cancel(cancel->fetch);
    return true;
  }
  return false;
}

// The checks common to List and Fetch, each with its own error: a malformed path is `Invalid`, an
// offer no longer in the queue `Expired`, a root that was not offered in the wanted kind
// `NotFound`.
std::expected<std::shared_ptr<OwnOffer>, FileError> FilesServer::resolve_offer_request(std::uint32_t clip,
                                                                                      const FilePath& path,
                                                                                      bool directory) const {
  if (!proto::is_valid_file_path(path)) return std::unexpected(FileError::Invalid);
  std::shared_ptr<OwnOffer> offer;
  {
    // Held for the lookup only; the shared pointer then keeps the offer usable even if a newer one
    // pushes it out of the queue.
    std::lock_guard lock(serve_mutex_);
    for (const auto& o : own_offers_) {
      if (o->clip == clip) {
        offer = o;
        break;
      }
    }
  }
  if (!offer) return std::unexpected(FileError::Expired);
  const FileKind wanted = path.size() > 1 || directory ? FileKind::Dir : FileKind::File;
  const bool found = std::any_of(offer->items.begin(), offer->items.end(), [&](const proto::FileEntry& item) {
    return item.path.size() == 1 && item.path[0] == path[0] && item.kind == wanted;
  });
  if (!found) return std::unexpected(FileError::NotFound);
  return offer;
}

void FilesServer::on_list(const proto::file_msg::List& list) {
  auto offer = resolve_offer_request(list.clip, list.path, true);
  if (!offer) {
    // A refusal is a Listing too, with the request's number and the error, so the peer can match
    // it to its question.
    send_message(proto::file_msg::Listing{list.req, {}, std::nullopt, offer.error()});
    return;
  }
  // Not tracked: the answer meets a closed sink when the session ends first.
  asio::co_spawn(executor_, serve_list(std::move(*offer), list), asio::detached);
}

asio::awaitable<void> FilesServer::serve_list(std::shared_ptr<OwnOffer> offer, proto::file_msg::List list) {
  auto self = shared_from_this();
  // This value remains when the job throws, so the peer gets `Io` and not silence.
  std::expected<std::shared_ptr<const Entries>, FileError> listed = std::unexpected(FileError::Io);
  try {
    auto job = [offer, path = list.path, recursive = list.recursive] {
      return list_offer_folder(*offer, path, recursive);
    };
    auto listing = call_on(blocking_, std::move(job));
    listed = co_await std::move(listing);
  } catch (const std::exception& e) {
    serve_logger()->debug("a folder listing failed: {}", e.what());
  }
  if (!listed) {
    send_message(proto::file_msg::Listing{list.req, {}, std::nullopt, listed.error()});
    co_return;
  }
  // One request is answered with one page; the peer asks again with `next` as the cursor for more.
  send_message(listing_page(list.req, **listed, list.cursor));
}

// Checks a fetch, enters it in the table and passes it to the fetch server. Refusals go out as
// Failed, after `serve_mutex_` has been released.
void FilesServer::on_fetch(const proto::file_msg::Fetch& fetch) {
  auto refuse = [&](FileError error) {
    serve_logger()->debug("refusing a file fetch fetch={} error={}", fetch.fetch, file_error_text(error));
    send_message(proto::file_msg::Failed{fetch.fetch, error});
  };
  std::function<void(ServeRequest)> serve;
  std::optional<FileError> refused;
  {
    std::lock_guard lock(serve_mutex_);
    // Fetch numbers must rise. After 7, both 7 and 5 are `Invalid` and the last number stays 7.
    if (last_fetch_ && fetch.fetch <= *last_fetch_) {
      refused = FileError::Invalid;
    } else {
      // A fetch refused as busy still moves the number on: a retry needs a new one.
      last_fetch_ = fetch.fetch;
      if (serves_.size() >= kMaxServes) refused = FileError::Busy;
    }
    serve = fetch_server_;
  }
  if (refused) return refuse(*refused);
  auto offer = resolve_offer_request(fetch.clip, fetch.path, false);
  if (!offer) return refuse(offer.error());
  // An offset equal to the size is accepted: it asks for the empty rest of a file.
  if (fetch.offset > fetch.size) return refuse(FileError::Invalid);
  if (!serve) return refuse(FileError::Io);
  // The credit starts at the limit in the fetch itself and is raised by later Credit messages.
  auto control = std::make_shared<ServeControl>(fetch.until);
  {
    std::lock_guard lock(serve_mutex_);
    // Entered before the serve starts, so that a Credit or Cancel arriving right after finds it.
    serves_[fetch.fetch] = control;
  }
  // The serve leaves the table when the task lets go of its ticket.
  std::weak_ptr<FilesServer> self = weak_from_this();
  // The pointer is null, but its deleter still runs when the last copy goes, however the serve
  // ends. It holds the server weakly, so a ticket doesn't keep it alive, and as numbers only rise,
  // it can't erase a later fetch.
  std::shared_ptr<void> ticket(nullptr, [self, number = fetch.fetch](void*) {
    if (auto server = self.lock()) {
      std::lock_guard lock(server->serve_mutex_);
      server->serves_.erase(number);
    }
  });
  // Called without the lock: a serve that drops its ticket at once runs the deleter, which takes
  // `serve_mutex_`.
  serve(ServeRequest{std::move(*offer), fetch, std::move(control), std::move(ticket), relay_limit_});
}

void FilesServer::on_credit(const proto::file_msg::Credit& credit) {
  std::shared_ptr<ServeControl> control;
  {
    std::lock_guard lock(serve_mutex_);
    auto it = serves_.find(credit.fetch);
    // The serve may have ended while the message was on its way, so an unknown number is ignored.
    if (it == serves_.end()) return;
    control = it->second;
  }
  control->credit.update([&](const std::uint64_t& limit) -> std::optional<std::uint64_t> {
    // With a limit of 1000, a Credit up to 800 changes nothing and one up to 1500 sets 1500.
    if (credit.until <= limit) return std::nullopt;  // the limit never moves back
    return credit.until;
  });
}

void FilesServer::on_cancel(std::uint32_t fetch) {
  std::shared_ptr<ServeControl> control;
  {
    std::lock_guard lock(serve_mutex_);
    auto it = serves_.find(fetch);
    if (it == serves_.end()) return;
    control = it->second;
  }
  // Only signals the serve. Its entry stays in the table, and counts towards `kMaxServes`, until
  // the ticket is released.
  control->cancel.set(true);
}

void FilesServer::clear_pending_ready() { pending_ready_->set(std::nullopt); }

void FilesServer::set_listener(FileEventSender listener) {
  // Declared before the lock and so destroyed after it: the previous listener is torn down with
  // the mutex free.
  FileEventSender old;
  std::lock_guard lock(listener_mutex_);
  old = std::exchange(listener_, std::move(listener));
}

void FilesServer::send_file_event(std::string name, FileError error) {
  std::lock_guard lock(listener_mutex_);
  // The result is ignored on purpose: an event that the listener can't take at once is lost and
  // does not hold up the caller.
  if (listener_) (void)listener_.try_send(FileEvent{std::move(name), error});
}

// Needed before the first Fetch, which is otherwise refused with `Io`. `on_fetch` copies the
// function under the lock, so a replacement affects later fetches only.
void FilesServer::set_fetch_server(std::function<void(ServeRequest)> serve) {
  std::lock_guard lock(serve_mutex_);
  fetch_server_ = std::move(serve);
}

void FilesServer::end_session() {
  // Set first, so that `handle_file_message` turns away new requests and a waiting `send_later`
  // ends while the rest is taken down.
  closed_.set(true);
  std::map<std::uint32_t, std::shared_ptr<ServeControl>> serves;
  {
    std::lock_guard lock(serve_mutex_);
    own_offers_.clear();
    // Moved out under the lock and cancelled after it, because a serve that ends releases its
    // ticket, which needs `serve_mutex_`.
    serves.swap(serves_);
  }
  for (auto& [number, control] : serves) control->cancel.set(true);
  pending_ready_->set(std::nullopt);
  // Clearing and closing happen under the send lock, so neither falls into the middle of a
  // `send_message` or a retry round.
  std::lock_guard lock(send_mutex_);
  parked_.clear();
  sink_->close();
}

std::size_t FilesServer::serve_count() const {
  std::lock_guard lock(serve_mutex_);
  // Includes cancelled serves that still hold their ticket.
  return serves_.size();
}

std::size_t FilesServer::own_offer_count() const {
  std::lock_guard lock(serve_mutex_);
  return own_offers_.size();
}

void FilesServer::set_next_clip_for_test(std::uint32_t last_handed_out) {
  std::lock_guard lock(serve_mutex_);
  // The value counts as already used: the next offer gets the number that follows it.
  next_clip_ = last_handed_out;
}

}  // namespace corvane::link::files
