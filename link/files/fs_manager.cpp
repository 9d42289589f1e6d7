#include "link/files/fs_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/encoding.h"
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
constexpr std::string_view kNotServed = "operação não disponível neste computador";

bool is_folder(const std::string& path) {
  struct stat st {};
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string join_path(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

// Names from the file system are bytes; ill-formed UTF-8 becomes U+FFFD.
std::string name_text(std::string_view raw) { return utf16_to_utf8(utf8_to_utf16(raw)); }

// Lower-cases by the C.UTF-8 locale's case tables (ASCII alone when the
// locale is missing).
std::string lower_text(std::string_view s) {
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  const std::u16string units = utf8_to_utf16(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t cp = units[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    }
    if (utf8 != nullptr) {
      cp = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), utf8));
    } else if (cp >= U'A' && cp <= U'Z') {
      cp += U'a' - U'A';
    }
    append_utf8(out, cp);
  }
  return out;
}

FsErrorCode classify(std::error_code error) {
  if (error.category() != std::generic_category() && error.category() != std::system_category()) {
    return FsErrorCode::Io;
  }
  switch (error.value()) {
    case ENOENT:
    case ENOTDIR: return FsErrorCode::NotFound;
    case EACCES:
    case EPERM: return FsErrorCode::Denied;
    case EEXIST: return FsErrorCode::AlreadyExists;
    case EINVAL: return FsErrorCode::InvalidPath;
    case ENOTEMPTY: return FsErrorCode::NotEmpty;
    default: return FsErrorCode::Io;
  }
}

std::vector<proto::FsResponse> refuse(std::optional<std::uint32_t> req_id, std::optional<std::uint32_t> transfer_id,
                                      FsErrorCode code, std::string_view message) {
  std::vector<proto::FsResponse> out;
  out.emplace_back(res::Error{req_id, transfer_id, code, std::string(message)});
  return out;
}

// Folder changes and transfers: refused for a view-only session, else not
// served by this host.
std::vector<proto::FsResponse> not_served(std::optional<std::uint32_t> req_id,
                                          std::optional<std::uint32_t> transfer_id, bool writes, bool may_write) {
  if (writes && !may_write) return refuse(req_id, transfer_id, FsErrorCode::Denied, kViewOnly);
  return refuse(req_id, transfer_id, FsErrorCode::Unsupported, kNotServed);
}

}  // namespace

FsEnvironment FsEnvironment::from_process() {
  FsEnvironment env;
  if (const char* profile = std::getenv("USERPROFILE")) {
    env.home = profile;
  } else if (const char* home = std::getenv("HOME")) {
    env.home = home;
  }
  return env;
}

std::vector<proto::FsResponse> FsManager::handle(const proto::FsRequest& request, bool may_write) {
  std::vector<proto::FsResponse> out;
  if (const auto* r = std::get_if<req::Roots>(&request)) {
    out.emplace_back(list_fs_roots(r->req_id, env_));
  } else if (const auto* l = std::get_if<req::List>(&request)) {
    out.push_back(list_fs_folder(l->req_id, l->path));
  } else if (const auto* m = std::get_if<req::Mkdir>(&request)) {
    out = not_served(m->req_id, std::nullopt, true, may_write);
  } else if (const auto* n = std::get_if<req::Rename>(&request)) {
    out = not_served(n->req_id, std::nullopt, true, may_write);
  } else if (const auto* d = std::get_if<req::Delete>(&request)) {
    out = not_served(d->req_id, std::nullopt, true, may_write);
  } else if (const auto* ds = std::get_if<req::DownloadStart>(&request)) {
    out = not_served(std::nullopt, ds->transfer_id, false, may_write);
  } else if (const auto* us = std::get_if<req::UploadStart>(&request)) {
    out = not_served(std::nullopt, us->transfer_id, true, may_write);
  } else if (const auto* uc = std::get_if<req::UploadChunk>(&request)) {
    out = not_served(std::nullopt, uc->transfer_id, true, may_write);
  }
  // DownloadAck and Cancel name no open transfer (none is ever opened): no answer.
  return out;
}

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

proto::FsResponse list_fs_folder(std::uint32_t req_id, const std::string& path, std::size_t limit) {
  if (path.find('\0') != std::string::npos) {
    return res::Error{req_id, std::nullopt, FsErrorCode::InvalidPath, std::string(kNulInPath)};
  }
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), &::closedir);
  if (!dir) return fs_os_error(req_id, std::nullopt, std::error_code(errno, std::generic_category()));
  res::Listed listed{.req_id = req_id, .path = path, .parent = fs_parent(path), .entries = {}, .truncated = false};
  const int fd = ::dirfd(dir.get());
  // A read error ends the listing with what was read so far.
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view raw = e->d_name;
    if (raw == "." || raw == "..") continue;
    if (listed.entries.size() >= limit) {
      listed.truncated = true;
      break;
    }
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    // A link is listed as a file of size 0, whatever it points at.
    const bool folder = S_ISDIR(st.st_mode);
    FsEntry entry;
    entry.name = name_text(raw);
    entry.path = join_path(path, entry.name);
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
    std::string key = lower_text(e.name);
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

proto::fs_response::Error fs_os_error(std::optional<std::uint32_t> req_id, std::optional<std::uint32_t> transfer_id,
                                      std::error_code error) {
  return res::Error{req_id, transfer_id, classify(error),
                    fmt::format("{} (os error {})", error.message(), error.value())};
}

}  // namespace corvane::link::files
