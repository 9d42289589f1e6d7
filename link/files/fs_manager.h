// The host's side of the controller's remote file manager: the roots it
// offers (the file system's root and the user's home folders) and folder
// listings. Each request is answered with the list of `FsResponse` values to
// send, in order; a failure is an Error answer, never a failure of the call.
//
// Paths are the host's own, chosen by the controller, and are not confined to
// the roots. Folder changes and transfers are not served by this host yet:
// they are answered with the error code `unsupported` (Cancel gets no
// answer), so the controller's pending request ends instead of waiting.
//
// The manager keeps no state between requests; every call blocks on the file
// system and runs on a blocking thread, never on the session's network tasks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "link/host/streams.h"
#include "proto/fs.h"

namespace corvane::link::files {

// Where the roots come from: the environment's home folder. Replaced by tests.
struct FsEnvironment {
  // USERPROFILE, or HOME when it is not set; none when neither is.
  std::optional<std::string> home;
  static FsEnvironment from_process();
};

class FsManager final : public host::FsService {
 public:
  explicit FsManager(FsEnvironment env = FsEnvironment::from_process()) : env_(std::move(env)) {}
  std::vector<proto::FsResponse> handle(const proto::FsRequest& request, bool may_write) override;
  void cancel_transfers() override {}

 private:
  FsEnvironment env_;
};

// The roots: the file system's root "/" as the one drive ("Disco (/)"), then,
// when the home folder exists, the home folder ("Pasta do Usuário") and its
// Desktop, Documents and Downloads folders that exist, under their
// Portuguese names.
proto::fs_response::Roots list_fs_roots(std::uint32_t req_id, const FsEnvironment& env);

// One folder's entries, at most `limit` (then `truncated`), sorted by
// `sort_fs_entries`; an Error answer when the folder can't be listed.
proto::FsResponse list_fs_folder(std::uint32_t req_id, const std::string& path,
                                 std::size_t limit = proto::kFsMaxListing);

// Stable: entries that are not files first, then by lower-cased name
// (compared as UTF-8 bytes, a prefix first).
void sort_fs_entries(std::vector<proto::FsEntry>& entries);

// The path without its last component; none for a root, an empty rest, or a
// rest that names the path itself.
std::optional<std::string> fs_parent(std::string_view path);

// An Error answer for a failed file-system call: its code classified, its
// message the system's text followed by " (os error <n>)".
proto::fs_response::Error fs_os_error(std::optional<std::uint32_t> req_id, std::optional<std::uint32_t> transfer_id,
                                      std::error_code error);

}  // namespace corvane::link::files
