// A controller's file-manager requests, one CBOR FsRequest after another, as
// the host executes them for one session. The requests run in a scratch
// folder they can't leave: a relative path is taken below the scratch
// folder, one with a ".." component or an absolute one is dropped (a root
// alone, "/" however written, only where the manager must refuse it
// without touching it). Each request gets the number of answers it must,
// every Error names the request or the transfer it answers, no chunk is
// over its limit and no more transfers are open than the limit allows.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "link/files/fs_manager.h"

// A namespace of its own: the replay build compiles every target in one batch.
namespace fs_request_fuzz {

namespace fs = std::filesystem;
using namespace corvane;
using corvane::fuzz::require;
namespace req = proto::fs_request;
namespace res = proto::fs_response;

fs::path scratch;

void remove_scratch() {
  std::error_code ec;
  if (!scratch.empty()) fs::remove_all(scratch, ec);
}

// The folder every input starts from: folders, files (one over a download
// chunk), an empty file and links that stay inside.
void make_tree() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(scratch, ec)) fs::remove_all(entry.path(), ec);
  fs::create_directories(scratch / "a" / "b", ec);
  fs::create_directories(scratch / "empty", ec);
  std::ofstream(scratch / "a" / "x.txt") << "hello";
  std::ofstream(scratch / "zero");
  std::ofstream(scratch / "big.bin");
  fs::resize_file(scratch / "big.bin", 300'000, ec);  // sparse: quick to make again for every input
  fs::create_symlink("x.txt", scratch / "a" / "link", ec);
  fs::create_directory_symlink("a", scratch / "dirlink", ec);
}

bool only_root(std::string_view path) {
  return !path.empty() && path.front() == '/' && path.find_first_not_of("/.") == std::string_view::npos &&
         path.find("..") == std::string_view::npos;
}

// The path as the manager gets it, or none when it would leave the scratch folder.
std::optional<std::string> confined(const std::string& path, bool root_allowed) {
  if (only_root(path)) return root_allowed ? std::optional(path) : std::nullopt;
  if (path.empty()) return path;
  if (path.front() == '/') return std::nullopt;
  for (std::size_t at = 0; at <= path.size();) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    if (path.compare(at, end - at, "..") == 0) return std::nullopt;
    at = end + 1;
  }
  return (scratch / path).string();
}

// The request with its paths confined; none to drop it.
std::optional<proto::FsRequest> confine(proto::FsRequest request) {
  bool ok = true;
  const auto path = [&](std::string& p, bool root_allowed) {
    auto c = confined(p, root_allowed);
    if (!c) ok = false; else p = std::move(*c);
  };
  std::visit(
      [&](auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, req::List> || std::is_same_v<R, req::DownloadStart>) path(r.path, false);
        if constexpr (std::is_same_v<R, req::Mkdir> || std::is_same_v<R, req::UploadStart>) path(r.path, true);
        if constexpr (std::is_same_v<R, req::Delete>) path(r.path, false);
        if constexpr (std::is_same_v<R, req::Rename>) {
          path(r.from, true);
          path(r.to, true);
        }
      },
      request);
  if (!ok) return std::nullopt;
  return request;
}

void check_answers(const proto::FsRequest& request, const std::vector<proto::FsResponse>& answers,
                   const link::files::FsManager& manager) {
  const std::size_t n = answers.size();
  std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, req::Cancel>) {
          require(n == 0, "a Cancel was answered");
        } else if constexpr (std::is_same_v<R, req::DownloadAck>) {
          require(n <= 1, "an acknowledgement got more than one answer");
        } else if constexpr (std::is_same_v<R, req::DownloadStart>) {
          require(n == 1 || n == 2, "a DownloadStart got neither one nor two answers");
        } else {
          require(n == 1, "a request got other than one answer");
        }
        for (const auto& answer : answers) {
          if (const auto* e = std::get_if<res::Error>(&answer)) {
            if constexpr (requires { r.req_id; }) {
              require(e->req_id == r.req_id && !e->transfer_id, "an Error names another request");
            } else {
              require(e->transfer_id == r.transfer_id && !e->req_id, "an Error names another transfer");
            }
          }
          if (const auto* c = std::get_if<res::DownloadChunk>(&answer)) {
            require(c->data.size() <= link::files::kFsChunk, "a download chunk over its limit");
          }
        }
      },
      request);
  require(manager.transfer_count() <= link::files::kMaxFsTransfers, "more transfers open than the limit");
}

}  // namespace fs_request_fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace fs_request_fuzz;
  std::string pattern = (fs::temp_directory_path() / "corvane-fuzz-fs-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  scratch = pattern;
  std::atexit(remove_scratch);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fs_request_fuzz;
  make_tree();
  {
    link::files::FsManager manager(link::files::FsEnvironment{scratch.string()});
    proto::cbor::Reader reader(std::span(data, size));
    // The first byte: whether the session may write.
    const bool may_write = size > 0 && (data[0] & 1) != 0;
    if (size > 0) reader.seek(1);
    while (!reader.at_end()) {
      const std::size_t before = reader.offset();
      auto decoded = proto::decode_fs_request(reader);
      if (!decoded || reader.offset() == before) break;
      if (!*decoded) continue;
      auto request = confine(std::move(**decoded));
      if (!request) continue;
      auto answers = manager.handle(*request, may_write);
      check_answers(*request, answers, manager);
    }
  }
  return 0;
}
