// The host's side of the controller's remote file manager: the roots it
// offers (the file system's root and the user's home folders), folder
// listings, new folders, renames, deletes, and transfers: downloads read one
// chunk per acknowledgement, uploads written into a part file beside the
// destination and moved into place when complete. Each request is answered
// with the list of `FsResponse` values to send, in order; a failure is an
// Error answer, never a failure of the call.
//
// Paths are the host's own, chosen by the controller, and are not confined to
// the roots; write requests only keep away from the root itself. Every call
// blocks on the file system and runs on a blocking thread, one request of a
// session at a time; the manager's lock guards only its transfer tables, so
// the last release may run on any thread. Beside them, a download's next
// chunk is read ahead while the one before crosses, and the acknowledgement
// that asks for it is then answered at once.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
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

// Whose rights the manager's file-system calls run with. A host that runs
// as root for every user takes on the signed-in user's rights for each
// request, so an admitted controller can do no more than that user.
class FsRights {
 public:
  virtual ~FsRights() = default;
  // Rights held on the calling thread until `guard` goes, and the home
  // folder of the user they are (the roots offer that one, not the process's).
  struct Taken {
    std::shared_ptr<void> guard;
    std::optional<std::string> home;
    std::optional<std::uint32_t> uid;  // whose they are, when that is known
  };
  // Takes the rights; the text of a `denied` answer when they can't be taken.
  virtual std::expected<Taken, std::string> enter() = 0;
  // Whose rights `enter` would take now, without taking them; none when it
  // would refuse, or when that can't be told without taking them. Quick
  // enough for the session's thread (it reads no file of a transfer): a
  // chunk read ahead is handed out there only while this names the user it
  // was read for.
  virtual std::optional<std::uint32_t> holder() { return std::nullopt; }
};

// Limits of the transfers: open at once (downloads and uploads together),
// and bytes per download chunk.
inline constexpr std::size_t kMaxFsTransfers = 8;
inline constexpr std::size_t kFsChunk = proto::kFsMaxChunk;
// A listing's entries stay within this many encoded bytes, so its answer
// fits one frame of the session's bulk lane (2 MiB with the framing).
inline constexpr std::size_t kFsListingBudget = 2'000'000;

class FsManager final : public host::FsService {
 public:
  // Without `rights`, the calls run with the process's own rights.
  explicit FsManager(FsEnvironment env = FsEnvironment::from_process(), std::shared_ptr<FsRights> rights = nullptr);
  ~FsManager() override;
  FsManager(const FsManager&) = delete;
  FsManager& operator=(const FsManager&) = delete;

  std::vector<proto::FsResponse> handle(const proto::FsRequest& request, bool may_write) override;
  // Closes every download and discards every upload (its part file deleted).
  void cancel_transfers() override;
  // An acknowledgement whose chunk was read ahead, for the same rights.
  std::optional<std::vector<proto::FsResponse>> answer_at_once(const proto::FsRequest& request) override;
  // Reads the next chunk with the manager's rights, unless it is read
  // already; a failure leaves nothing (the acknowledgement's read reports it).
  void read_ahead(std::uint32_t transfer_id) override;

  std::size_t transfer_count() const;

 private:
  struct Download;
  struct Upload;
  std::vector<proto::FsResponse> dispatch(const proto::FsRequest& request, bool may_write,
                                          const std::optional<std::string>& home, std::optional<std::uint32_t> reader);
  std::vector<proto::FsResponse> download_start(const proto::fs_request::DownloadStart& r,
                                               std::optional<std::uint32_t> reader);
  // The next chunk of the download, with the rights of `reader` (none: the
  // process's own): the one read ahead for them, else read now.
  std::vector<proto::FsResponse> next_download_chunk(std::uint32_t transfer_id, std::optional<std::uint32_t> reader);
  // The chunk at the download's offset, its end noted; the download leaves
  // the table once it is done. Called with the download's read lock held.
  std::vector<proto::FsResponse> send_chunk(std::uint32_t transfer_id, const std::shared_ptr<Download>& download,
                                            std::optional<std::uint32_t> reader);
  std::shared_ptr<Download> find_download(std::uint32_t transfer_id) const;
  // Removes the download under `transfer_id` if it is still `download`.
  void forget_download(std::uint32_t transfer_id, const std::shared_ptr<Download>& download);
  std::vector<proto::FsResponse> upload_start(const proto::fs_request::UploadStart& r);
  std::vector<proto::FsResponse> upload_chunk(const proto::fs_request::UploadChunk& r);
  void cancel(std::uint32_t transfer_id);
  // Removes the download under `transfer_id` with a `denied` answer; none
  // when no download is open under it.
  std::vector<proto::FsResponse> end_download(std::uint32_t transfer_id, std::string_view reason);
  // Discards the upload under `transfer_id`, if any, with a `denied` answer.
  std::vector<proto::FsResponse> end_upload(std::uint32_t transfer_id, std::string_view reason);

  FsEnvironment env_;
  std::shared_ptr<FsRights> rights_;
  mutable std::mutex mutex_;
  // Shared with a read ahead running beside the session's requests.
  std::map<std::uint32_t, std::shared_ptr<Download>> downloads_;
  std::map<std::uint32_t, std::unique_ptr<Upload>> uploads_;
};

// The roots: the file system's root "/" as the one drive ("Disco (/)"), then,
// when the home folder exists, the home folder ("Pasta do Usuário") and its
// Desktop, Documents and Downloads folders that exist, under their
// Portuguese names.
proto::fs_response::Roots list_fs_roots(std::uint32_t req_id, const FsEnvironment& env);

// One folder's entries, at most `limit` and `budget` encoded bytes (then
// `truncated`), sorted by `sort_fs_entries`; an Error answer when the folder
// can't be listed.
proto::FsResponse list_fs_folder(std::uint32_t req_id, const std::string& path,
                                 std::size_t limit = proto::kFsMaxListing, std::size_t budget = kFsListingBudget);

// Stable: entries that are not files first, then by the name's full Unicode
// lower case, compared as UTF-8 bytes (a prefix first).
void sort_fs_entries(std::vector<proto::FsEntry>& entries);

// The path without its last component; none for a root, an empty rest, or a
// rest that names the path itself.
std::optional<std::string> fs_parent(std::string_view path);

// Write requests refuse paths without a parent (empty, or only the root) and
// blank ones (empty or only Unicode white space). A bare name has a parent:
// the current folder.
bool fs_has_parent(std::string_view path);
bool fs_is_blank(std::string_view path);

// An Error answer for a failed file-system call: its code classified, its
// message the system's text followed by " (os error <n>)".
proto::fs_response::Error fs_os_error(std::optional<std::uint32_t> req_id, std::optional<std::uint32_t> transfer_id,
                                      std::error_code error);

}  // namespace corvane::link::files
