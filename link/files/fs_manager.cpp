#include "link/files/fs_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "link/files/lower_case.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/utf16.h"

namespace corvane::link::files {

namespace {

namespace req = proto::fs_request;
namespace res = proto::fs_response;
using proto::FsEntry;
using proto::FsEntryKind;
using proto::FsErrorCode;

constexpr std::string_view kNulInPath = "strings passed to WinAPI cannot contain NULs";
constexpr std::string_view kViewOnly = "sessão somente visualização";
constexpr std::string_view kInvalidPath = "caminho inválido";
constexpr std::string_view kRootRename = "operação não permitida na raiz";
constexpr std::string_view kRootDelete = "não é permitido excluir uma unidade ou pasta raiz";
constexpr std::string_view kNotAFile = "o caminho informado não é um arquivo";
constexpr std::string_view kTooMany = "muitas transferências simultâneas";
constexpr std::string_view kDestinationExists = "o arquivo de destino já existe";
constexpr std::string_view kNoTransfer = "transferência não encontrada";

std::shared_ptr<spdlog::logger> fs_logger() { return log::get("corvane_link::host::fs_manager"); }

// An owned descriptor of this file.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // The result of close, for the callers that care.
  int reset(int fd = -1) {
    const int r = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = fd;
    return r;
  }

 private:
  int fd_ = -1;
};

std::error_code last_error() { return {errno, std::generic_category()}; }

// Up to one chunk of the file `fd` from `offset` on, of its `size`: the bytes
// read (none once the file ended before its size), or the read's error.
std::expected<proto::cbor::Bytes, std::error_code> read_chunk(int fd, std::uint64_t offset, std::uint64_t size) {
  const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(size - offset, kFsChunk));
  proto::cbor::Bytes data(len);
  ssize_t n;
  do {
    n = ::pread(fd, data.data(), len, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(last_error());
  data.resize(static_cast<std::size_t>(n));
  return data;
}

bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

bool is_folder(const std::string& path) {
  struct stat st {};
  return !has_nul(path) && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string join_path(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

// Names from the file system are bytes; ill-formed UTF-8 becomes U+FFFD.
std::string name_text(std::string_view raw) { return utf16_to_utf8(utf8_to_utf16(raw)); }

FsErrorCode classify(std::error_code error) {
  if (error.category() != std::generic_category() && error.category() != std::system_category()) {
    return FsErrorCode::Io;
  }
  switch (error.value()) {
    case ENOENT:
    case ENOTDIR: return FsErrorCode::NotFound;
    case EACCES:
    case EPERM:
    case EROFS: return FsErrorCode::Denied;
    case EEXIST: return FsErrorCode::AlreadyExists;
    case EINVAL: return FsErrorCode::InvalidPath;
    case ENOTEMPTY: return FsErrorCode::NotEmpty;
    default: return FsErrorCode::Io;
  }
}

std::vector<proto::FsResponse> one(proto::FsResponse r) {
  std::vector<proto::FsResponse> out;
  out.push_back(std::move(r));
  return out;
}

std::vector<proto::FsResponse> refuse(std::optional<std::uint32_t> req_id, std::optional<std::uint32_t> transfer_id,
                                      FsErrorCode code, std::string_view message) {
  return one(res::Error{req_id, transfer_id, code, std::string(message)});
}

std::vector<proto::FsResponse> os_failure(std::optional<std::uint32_t> req_id,
                                          std::optional<std::uint32_t> transfer_id, std::error_code error) {
  return one(fs_os_error(req_id, transfer_id, error));
}

// The Error answer for a path the system can't take (a NUL inside).
std::vector<proto::FsResponse> nul_in_path(std::optional<std::uint32_t> req_id,
                                           std::optional<std::uint32_t> transfer_id) {
  return refuse(req_id, transfer_id, FsErrorCode::InvalidPath, kNulInPath);
}

// The request's number and transfer number, for answers about it.
std::pair<std::optional<std::uint32_t>, std::optional<std::uint32_t>> request_ids(const proto::FsRequest& request) {
  return std::visit(
      [](const auto& r) -> std::pair<std::optional<std::uint32_t>, std::optional<std::uint32_t>> {
        if constexpr (requires { r.req_id; }) {
          return {r.req_id, std::nullopt};
        } else {
          return {std::nullopt, r.transfer_id};
        }
      },
      request);
}

// Splits a path into its folder and its last component: "/tmp/a.bin" is
// ("/tmp", "a.bin"), "a.bin" is (".", "a.bin"), "/tmp/d/" is ("/tmp", "d").
std::pair<std::string, std::string> split_last(std::string_view path) {
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  const std::string_view trimmed = path.substr(0, end);
  const std::size_t slash = trimmed.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(trimmed)};
  // The root's folder is built whole rather than assigned afterwards (GCC 12
  // warns wrongly about that assignment in the optimised build).
  std::string folder = slash == 0 ? std::string("/") : std::string(trimmed.substr(0, slash));
  return {std::move(folder), std::string(trimmed.substr(slash + 1))};
}

bool is_plain_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// Deletes the folder `name` inside `parent` and everything under it, depth
// first. Links inside are removed as links: every folder is opened without
// following a link, so a link swapped in meanwhile is never entered.
std::error_code remove_tree(int parent, const char* name) {
  Fd dir(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return last_error();
  const int listing_fd = ::dup(dir.get());
  if (listing_fd < 0) return last_error();
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listing_fd), &::closedir);
  if (!listing) {
    const auto error = last_error();
    ::close(listing_fd);
    return error;
  }
  std::vector<std::pair<std::string, bool>> children;
  errno = 0;
  while (const dirent* e = ::readdir(listing.get())) {
    const std::string_view child = e->d_name;
    if (child == "." || child == "..") continue;
    bool folder = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      folder = ::fstatat(dir.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    children.emplace_back(std::string(child), folder);
    errno = 0;
  }
  if (errno != 0) return last_error();
  listing.reset();
  for (const auto& [child, folder] : children) {
    if (folder) {
      if (auto error = remove_tree(dir.get(), child.c_str())) return error;
    } else if (::unlinkat(dir.get(), child.c_str(), 0) != 0 && errno != ENOENT) {
      return last_error();
    }
  }
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0) return last_error();
  return {};
}

}  // namespace

// ---- transfers

struct FsManager::Download {
  // Held across each read of the file, by the thread that reads; guards the
  // fields below.
  std::mutex reading;
  Fd file;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  // The bytes at `offset`, read ahead with the rights of `ahead_for` (none:
  // the process's own).
  std::optional<proto::cbor::Bytes> ahead;
  std::optional<std::uint32_t> ahead_for;
};

// The part file lives in `folder` (held open, so that finishing and
// discarding act on that folder whatever its path names later); a discarded
// or dropped upload deletes it.
struct FsManager::Upload {
  Fd folder;
  std::string part;  // the part file's name in `folder`
  std::string name;  // the destination's name in `folder`
  Fd file;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  bool overwrite = false;
  bool placed = false;
  // The part file's identity: only that file is ever deleted under its name.
  dev_t dev = 0;
  ino_t ino = 0;

  Upload() = default;
  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;
  ~Upload() {
    file.reset();
    if (placed || !folder) return;
    struct stat st {};
    if (::fstatat(folder.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev && st.st_ino == ino) {
      ::unlinkat(folder.get(), part.c_str(), 0);  // a failure is ignored
    }
  }
};

FsEnvironment FsEnvironment::from_process() {
  FsEnvironment env;
  if (const char* profile = std::getenv("USERPROFILE")) {
    env.home = profile;
  } else if (const char* home = std::getenv("HOME")) {
    env.home = home;
  }
  return env;
}

FsManager::FsManager(FsEnvironment env, std::shared_ptr<FsRights> rights)
    : env_(std::move(env)), rights_(std::move(rights)) {}

FsManager::~FsManager() { cancel_transfers(); }

std::size_t FsManager::transfer_count() const {
  std::lock_guard lock(mutex_);
  return downloads_.size() + uploads_.size();
}

void FsManager::cancel_transfers() {
  std::map<std::uint32_t, std::shared_ptr<Download>> downloads;
  std::map<std::uint32_t, std::unique_ptr<Upload>> uploads;
  {
    std::lock_guard lock(mutex_);
    downloads.swap(downloads_);
    uploads.swap(uploads_);
  }
  // Closed and deleted outside the lock, as they go.
}

std::vector<proto::FsResponse> FsManager::handle(const proto::FsRequest& request, bool may_write) {
  // Cancel only closes what is open: it needs no rights.
  if (const auto* c = std::get_if<req::Cancel>(&request)) {
    cancel(c->transfer_id);
    return {};
  }
  if (!rights_) return dispatch(request, may_write, env_.home, std::nullopt);
  auto entered = rights_->enter();
  if (!entered) {
    fs_logger()->warn("a file-manager request was refused: {}", entered.error());
    // An acknowledgement of an open download ends it with the reason, so
    // the controller's transfer doesn't wait for a chunk that never comes.
    if (const auto* ack = std::get_if<req::DownloadAck>(&request)) return end_download(ack->transfer_id, entered.error());
    // A chunk of an open upload ends it the same way, its part file removed:
    // kept, it would hold one of the session's transfer places until the end.
    if (const auto* chunk = std::get_if<req::UploadChunk>(&request)) return end_upload(chunk->transfer_id, entered.error());
    const auto [req_id, transfer_id] = request_ids(request);
    return refuse(req_id, transfer_id, FsErrorCode::Denied, entered.error());
  }
  return dispatch(request, may_write, entered->home, entered->uid);
}

std::optional<std::vector<proto::FsResponse>> FsManager::answer_at_once(const proto::FsRequest& request) {
  const auto* ack = std::get_if<req::DownloadAck>(&request);
  if (ack == nullptr) return std::nullopt;
  std::optional<std::uint32_t> reader;
  if (rights_) {
    // Rights that would be refused, or whose holder can't be told, are
    // left to `handle`.
    reader = rights_->holder();
    if (!reader) return std::nullopt;
  }
  const auto download = find_download(ack->transfer_id);
  if (!download) return std::nullopt;
  // A read ahead still running is waited for on a blocking thread.
  std::unique_lock reading(download->reading, std::try_to_lock);
  if (!reading || !download->ahead || download->ahead_for != reader) return std::nullopt;
  return send_chunk(ack->transfer_id, download, reader);
}

void FsManager::read_ahead(std::uint32_t id) {
  std::optional<FsRights::Taken> taken;  // held until the read is done
  if (rights_) {
    auto entered = rights_->enter();
    if (!entered) return;
    taken = std::move(*entered);
  }
  const auto download = find_download(id);
  if (!download) return;
  std::lock_guard reading(download->reading);
  Download& d = *download;
  if (d.ahead || d.offset >= d.size) return;
  auto data = read_chunk(d.file.get(), d.offset, d.size);
  if (!data || data->empty()) return;
  d.ahead = std::move(*data);
  d.ahead_for = taken ? taken->uid : std::nullopt;
}

std::vector<proto::FsResponse> FsManager::dispatch(const proto::FsRequest& request, bool may_write,
                                                   const std::optional<std::string>& home,
                                                   std::optional<std::uint32_t> reader) {
  const auto [req_id, transfer_id] = request_ids(request);
  const bool writes = std::holds_alternative<req::Mkdir>(request) || std::holds_alternative<req::Rename>(request) ||
                      std::holds_alternative<req::Delete>(request) ||
                      std::holds_alternative<req::UploadStart>(request) ||
                      std::holds_alternative<req::UploadChunk>(request);
  if (writes && !may_write) return refuse(req_id, transfer_id, FsErrorCode::Denied, kViewOnly);

  if (const auto* r = std::get_if<req::Roots>(&request)) return one(list_fs_roots(r->req_id, FsEnvironment{home}));
  if (const auto* l = std::get_if<req::List>(&request)) return one(list_fs_folder(l->req_id, l->path));
  if (const auto* m = std::get_if<req::Mkdir>(&request)) {
    if (fs_is_blank(m->path) || !fs_has_parent(m->path)) return refuse(req_id, {}, FsErrorCode::InvalidPath, kInvalidPath);
    if (has_nul(m->path)) return nul_in_path(req_id, {});
    if (::mkdir(m->path.c_str(), 0777) != 0) return os_failure(req_id, {}, last_error());
    return one(res::Ok{m->req_id});
  }
  if (const auto* n = std::get_if<req::Rename>(&request)) {
    if (!fs_has_parent(n->from) || !fs_has_parent(n->to)) return refuse(req_id, {}, FsErrorCode::InvalidPath, kRootRename);
    if (has_nul(n->from) || has_nul(n->to)) return nul_in_path(req_id, {});
    if (::rename(n->from.c_str(), n->to.c_str()) != 0) return os_failure(req_id, {}, last_error());
    return one(res::Ok{n->req_id});
  }
  if (const auto* d = std::get_if<req::Delete>(&request)) {
    if (fs_is_blank(d->path) || !fs_has_parent(d->path)) return refuse(req_id, {}, FsErrorCode::Denied, kRootDelete);
    if (has_nul(d->path)) return nul_in_path(req_id, {});
    struct stat st {};
    if (::lstat(d->path.c_str(), &st) != 0) return os_failure(req_id, {}, last_error());
    if (S_ISDIR(st.st_mode)) {
      if (d->recursive) {
        if (auto error = remove_tree(AT_FDCWD, d->path.c_str())) return os_failure(req_id, {}, error);
      } else if (::rmdir(d->path.c_str()) != 0) {
        return os_failure(req_id, {}, last_error());
      }
    } else if (::unlink(d->path.c_str()) != 0) {  // a file, or a link of any kind
      return os_failure(req_id, {}, last_error());
    }
    return one(res::Ok{d->req_id});
  }
  if (const auto* ds = std::get_if<req::DownloadStart>(&request)) return download_start(*ds, reader);
  if (const auto* da = std::get_if<req::DownloadAck>(&request)) return next_download_chunk(da->transfer_id, reader);
  if (const auto* us = std::get_if<req::UploadStart>(&request)) return upload_start(*us);
  if (const auto* uc = std::get_if<req::UploadChunk>(&request)) return upload_chunk(*uc);
  return {};
}

std::vector<proto::FsResponse> FsManager::download_start(const req::DownloadStart& r,
                                                         std::optional<std::uint32_t> reader) {
  const std::uint32_t id = r.transfer_id;
  if (has_nul(r.path)) return nul_in_path({}, id);
  struct stat st {};
  if (::stat(r.path.c_str(), &st) != 0) return os_failure({}, id, last_error());
  // Only a regular file is a file: a FIFO or device would block the thread
  // that reads it, so it is refused like a folder.
  if (!S_ISREG(st.st_mode)) return refuse({}, id, FsErrorCode::InvalidPath, kNotAFile);
  // Opened without waiting for a writer, then checked again: the path may
  // name something else by now.
  Fd file(::open(r.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file) return os_failure({}, id, last_error());
  if (::fstat(file.get(), &st) != 0) return os_failure({}, id, last_error());
  if (!S_ISREG(st.st_mode)) return refuse({}, id, FsErrorCode::InvalidPath, kNotAFile);
  auto download = std::make_shared<Download>();
  download->file = std::move(file);
  download->size = static_cast<std::uint64_t>(st.st_size);
  download->offset = std::min(r.offset, download->size);
  const std::uint64_t size = download->size;
  std::string name = split_last(r.path).second;
  if (name.empty()) name = r.path;
  {
    std::unique_lock lock(mutex_);
    if (downloads_.size() + uploads_.size() >= kMaxFsTransfers && !downloads_.contains(id)) {
      lock.unlock();
      return refuse({}, id, FsErrorCode::Busy, kTooMany);
    }
    std::swap(downloads_[id], download);  // a download under that id is replaced, closed below
  }
  download.reset();
  std::vector<proto::FsResponse> out = one(res::DownloadMeta{id, std::move(name), size});
  for (auto& chunk : next_download_chunk(id, reader)) out.push_back(std::move(chunk));
  return out;
}

std::shared_ptr<FsManager::Download> FsManager::find_download(std::uint32_t id) const {
  std::lock_guard lock(mutex_);
  const auto it = downloads_.find(id);
  return it == downloads_.end() ? nullptr : it->second;
}

void FsManager::forget_download(std::uint32_t id, const std::shared_ptr<Download>& download) {
  std::shared_ptr<Download> gone;  // closed once the lock is released
  std::lock_guard lock(mutex_);
  if (const auto it = downloads_.find(id); it != downloads_.end() && it->second == download) {
    gone = std::move(it->second);
    downloads_.erase(it);
  }
}

std::vector<proto::FsResponse> FsManager::next_download_chunk(std::uint32_t id, std::optional<std::uint32_t> reader) {
  const auto download = find_download(id);
  if (!download) return {};
  std::lock_guard reading(download->reading);
  return send_chunk(id, download, reader);
}

std::vector<proto::FsResponse> FsManager::send_chunk(std::uint32_t id, const std::shared_ptr<Download>& download,
                                                     std::optional<std::uint32_t> reader) {
  Download& d = *download;
  if (d.offset >= d.size) {
    forget_download(id, download);
    return one(res::DownloadChunk{id, d.offset, {}, true});
  }
  proto::cbor::Bytes data;
  if (d.ahead && d.ahead_for == reader) {
    data = std::move(*d.ahead);
  } else {
    auto read = read_chunk(d.file.get(), d.offset, d.size);
    if (!read || read->empty()) {
      forget_download(id, download);
      if (!read) return os_failure({}, id, read.error());
      // The file shrank: ending here as complete would hand the controller a
      // short file as if whole.
      return refuse({}, id, FsErrorCode::Io,
                    fmt::format("o arquivo terminou antes do tamanho anunciado: esperado {}, lido {}", d.size,
                                d.offset));
    }
    data = std::move(*read);
  }
  // Bytes read ahead for other rights are never handed out, nor kept.
  d.ahead.reset();
  const std::uint64_t start = d.offset;
  d.offset += data.size();
  const bool eof = d.offset >= d.size;
  if (eof) forget_download(id, download);
  return one(res::DownloadChunk{id, start, std::move(data), eof});
}

std::vector<proto::FsResponse> FsManager::upload_start(const req::UploadStart& r) {
  const std::uint32_t id = r.transfer_id;
  if (r.path.empty() || !fs_has_parent(r.path)) return refuse({}, id, FsErrorCode::InvalidPath, kInvalidPath);
  if (has_nul(r.path)) return nul_in_path({}, id);
  struct stat st {};
  if (!r.overwrite && ::stat(r.path.c_str(), &st) == 0) {
    return refuse({}, id, FsErrorCode::AlreadyExists, kDestinationExists);
  }
  auto [folder, name] = split_last(r.path);
  if (!is_plain_component(name)) return refuse({}, id, FsErrorCode::InvalidPath, kInvalidPath);
  // An upload under this id is replaced: discarded first, since its part
  // file may have the very name the new one gets.
  {
    std::unique_ptr<Upload> replaced;
    std::lock_guard lock(mutex_);
    if (auto it = uploads_.find(id); it != uploads_.end()) {
      replaced = std::move(it->second);
      uploads_.erase(it);
    }
  }
  auto upload = std::make_unique<Upload>();
  upload->folder = Fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!upload->folder) return os_failure({}, id, last_error());
  upload->part = fmt::format("{}.qbpart-{}", name, id);
  upload->name = std::move(name);
  upload->size = r.size;
  upload->overwrite = r.overwrite;
  // An old part file of that name goes first; the new one is created afresh
  // and never through a link someone left under its name.
  ::unlinkat(upload->folder.get(), upload->part.c_str(), 0);
  upload->file = Fd(::openat(upload->folder.get(), upload->part.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666));
  if (!upload->file) {
    const auto error = last_error();
    upload->folder.reset();  // nothing of ours to delete
    return os_failure({}, id, error);
  }
  if (::fstat(upload->file.get(), &st) != 0) return os_failure({}, id, last_error());
  upload->dev = st.st_dev;
  upload->ino = st.st_ino;
  {
    std::unique_lock lock(mutex_);
    if (downloads_.size() + uploads_.size() >= kMaxFsTransfers && !uploads_.contains(id)) {
      lock.unlock();
      return refuse({}, id, FsErrorCode::Busy, kTooMany);  // `upload` goes with its part file
    }
    std::swap(uploads_[id], upload);  // a replaced upload is discarded below
  }
  upload.reset();
  return one(res::UploadAck{id, 0, false});
}

std::vector<proto::FsResponse> FsManager::upload_chunk(const req::UploadChunk& r) {
  const std::uint32_t id = r.transfer_id;
  std::unique_ptr<Upload> upload;
  {
    std::unique_lock lock(mutex_);
    const auto it = uploads_.find(id);
    if (it == uploads_.end()) return refuse({}, id, FsErrorCode::NotFound, kNoTransfer);
    Upload& u = *it->second;
    if (r.offset != u.offset) {
      upload = std::move(it->second);
      uploads_.erase(it);
      lock.unlock();
      return refuse({}, id, FsErrorCode::Io,
                    fmt::format("deslocamento fora de ordem: esperado {}, recebido {}", upload->offset, r.offset));
    }
    std::size_t written = 0;
    while (written < r.data.size()) {
      const ssize_t n = ::write(u.file.get(), r.data.data() + written, r.data.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const std::error_code error = n < 0 ? last_error() : std::error_code();
        upload = std::move(it->second);
        uploads_.erase(it);
        lock.unlock();
        if (n < 0) return os_failure({}, id, error);
        return refuse({}, id, FsErrorCode::Io, "failed to write whole buffer");
      }
      written += static_cast<std::size_t>(n);
    }
    u.offset += r.data.size();
    if (!r.eof) return one(res::UploadAck{id, u.offset, false});
    upload = std::move(it->second);
    uploads_.erase(it);
  }
  // Finishing runs outside the lock; `upload` deletes the part file on every
  // path that doesn't place it.
  if (::fsync(upload->file.get()) != 0) {
    fs_logger()->warn("fsync failed on upload: {} transfer_id={}", last_error().message(), id);
  }
  if (upload->file.reset() != 0) return os_failure({}, id, last_error());
  if (upload->size != 0 && upload->offset != upload->size) {
    return refuse({}, id, FsErrorCode::Io,
                  fmt::format("tamanho incompleto: esperado {}, gravado {}", upload->size, upload->offset));
  }
  const int folder = upload->folder.get();
  const char* part = upload->part.c_str();
  const char* name = upload->name.c_str();
  if (upload->overwrite) {
    if (::renameat(folder, part, folder, name) != 0) return os_failure({}, id, last_error());
  } else if (::renameat2(folder, part, folder, name, RENAME_NOREPLACE) != 0) {
    // Without overwrite a destination that appeared meanwhile is kept.
    if (errno == EEXIST) return refuse({}, id, FsErrorCode::AlreadyExists, kDestinationExists);
    if (errno != EINVAL && errno != ENOSYS) return os_failure({}, id, last_error());
    // A file system without the flag: a hard link fails on an existing name too.
    if (::linkat(folder, part, folder, name, 0) != 0) {
      if (errno == EEXIST) return refuse({}, id, FsErrorCode::AlreadyExists, kDestinationExists);
      return os_failure({}, id, last_error());
    }
    ::unlinkat(folder, part, 0);
  }
  upload->placed = true;
  return one(res::UploadAck{id, upload->offset, true});
}

std::vector<proto::FsResponse> FsManager::end_download(std::uint32_t id, std::string_view reason) {
  std::shared_ptr<Download> download;  // closed once the lock is released
  std::lock_guard lock(mutex_);
  const auto it = downloads_.find(id);
  if (it == downloads_.end()) return {};
  download = std::move(it->second);
  downloads_.erase(it);
  return refuse({}, id, FsErrorCode::Denied, reason);
}

std::vector<proto::FsResponse> FsManager::end_upload(std::uint32_t id, std::string_view reason) {
  std::unique_ptr<Upload> upload;  // its part file goes once the lock is released
  std::lock_guard lock(mutex_);
  if (const auto it = uploads_.find(id); it != uploads_.end()) {
    upload = std::move(it->second);
    uploads_.erase(it);
  }
  return refuse({}, id, FsErrorCode::Denied, reason);
}

void FsManager::cancel(std::uint32_t id) {
  std::shared_ptr<Download> download;
  std::unique_ptr<Upload> upload;
  {
    std::lock_guard lock(mutex_);
    if (auto it = downloads_.find(id); it != downloads_.end()) {
      download = std::move(it->second);
      downloads_.erase(it);
    }
    if (auto it = uploads_.find(id); it != uploads_.end()) {
      upload = std::move(it->second);
      uploads_.erase(it);
    }
    fs_logger()->debug("file manager transfer cancelled transfer_id={}", id);
  }
}

// ---- roots, listings, paths

proto::fs_response::Roots list_fs_roots(std::uint32_t req_id, const FsEnvironment& env) {
  res::Roots roots{.req_id = req_id, .entries = {}, .home = std::nullopt};
  if (is_folder("/")) roots.entries.push_back(FsEntry{"Disco (/)", "/", FsEntryKind::Drive, 0, std::nullopt});
  if (!env.home || env.home->empty() || !is_folder(*env.home)) return roots;
  const std::string& home = *env.home;
  roots.entries.push_back(FsEntry{"Pasta do Usuário", home, FsEntryKind::Dir, 0, std::nullopt});
  constexpr std::pair<std::string_view, std::string_view> kKnown[] = {
      {"Desktop", "Área de Trabalho"}, {"Documents", "Documentos"}, {"Downloads", "Downloads"}};
  for (const auto& [folder, label] : kKnown) {
    std::string path = join_path(home, folder);
    if (is_folder(path)) roots.entries.push_back(FsEntry{std::string(label), std::move(path), FsEntryKind::Dir, 0, {}});
  }
  roots.home = home;
  return roots;
}

proto::FsResponse list_fs_folder(std::uint32_t req_id, const std::string& path, std::size_t limit,
                                 std::size_t budget) {
  if (has_nul(path)) return res::Error{req_id, std::nullopt, FsErrorCode::InvalidPath, std::string(kNulInPath)};
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), &::closedir);
  if (!dir) return fs_os_error(req_id, std::nullopt, last_error());
  res::Listed listed{.req_id = req_id, .path = path, .parent = fs_parent(path), .entries = {}, .truncated = false};
  const int fd = ::dirfd(dir.get());
  // The answer's own fields, then each entry: its two texts and at most 42
  // bytes of CBOR around them.
  std::size_t used = 64 + 2 * path.size();
  // A read error ends the listing with what was read so far.
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view raw = e->d_name;
    if (raw == "." || raw == "..") continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    // A link is listed as a file of size 0, whatever it points at.
    const bool folder = S_ISDIR(st.st_mode);
    FsEntry entry;
    entry.name = name_text(raw);
    entry.path = join_path(path, entry.name);
    const std::size_t cost = entry.name.size() + entry.path.size() + 42;
    if (listed.entries.size() >= limit || used + cost > budget) {
      listed.truncated = true;
      break;
    }
    used += cost;
    entry.kind = folder ? FsEntryKind::Dir : FsEntryKind::File;
    entry.size = folder || S_ISLNK(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size);
    if (st.st_mtime >= 0) entry.modified = static_cast<std::uint64_t>(st.st_mtime);
    listed.entries.push_back(std::move(entry));
  }
  sort_fs_entries(listed.entries);
  return listed;
}

void sort_fs_entries(std::vector<proto::FsEntry>& entries) {
  struct Keyed {
    bool is_file;
    std::string key;
    FsEntry entry;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(entries.size());
  for (auto& e : entries) {
    const bool is_file = e.kind == FsEntryKind::File;
    std::string key = full_lower_case(e.name);
    keyed.push_back(Keyed{is_file, std::move(key), std::move(e)});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.is_file != b.is_file) return !a.is_file;
    return a.key < b.key;  // std::string compares bytes as unsigned char
  });
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i] = std::move(keyed[i].entry);
}

std::optional<std::string> fs_parent(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  for (std::size_t at = 0; at <= path.size();) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, end - at);
    // "." inside a path names nothing; a leading one is kept.
    if (!part.empty() && (part != "." || (parts.empty() && !rooted))) parts.push_back(part);
    at = end + 1;
  }
  if (parts.empty()) return std::nullopt;  // empty, or the root itself
  parts.pop_back();
  if (parts.empty() && !rooted) return std::nullopt;  // a bare name: the rest is empty
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

bool fs_has_parent(std::string_view path) {
  // Only the root, however written ("/", "//", "/./"), has no last component.
  for (std::size_t at = 0; at <= path.size();) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, end - at);
    if (!part.empty() && part != ".") return true;
    at = end + 1;
  }
  return false;
}

bool fs_is_blank(std::string_view path) {
  std::int32_t at = 0;
  const auto length = static_cast<std::int32_t>(path.size());
  while (at < length) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(path.data()), at, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
  }
  return true;
}

proto::fs_response::Error fs_os_error(std::optional<std::uint32_t> req_id, std::optional<std::uint32_t> transfer_id,
                                      std::error_code error) {
  return res::Error{req_id, transfer_id, classify(error),
                    fmt::format("{} (os error {})", error.message(), error.value())};
}

}  // namespace corvane::link::files
