#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "platform/fd.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

// The temporary file, removed when it goes unless it took the file's place.
class Temporary {
 public:
  explicit Temporary(fs::path path) : path_(std::move(path)) {}
  ~Temporary() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;

  // It is the file now.
  void placed() { path_.clear(); }

 private:
  fs::path path_;
};

// Creates `how.temporary` afresh and writes `bytes` to it, closed (and on
// disk when `how.durable`) once this returns; `temporary` owns it from its
// creation on.
Result<void> write_temporary(std::string_view bytes, const AtomicWrite& how, std::optional<Temporary>& temporary) {
  const auto& path = how.temporary;
  const auto cant = [&](std::string_view what, int err) {
    return fail(errno_error(err).context(fmt::format("can't {} {}", what, path.string())));
  };
  struct stat old {};
  if (::lstat(path.c_str(), &old) == 0 && (S_ISREG(old.st_mode) || S_ISLNK(old.st_mode))) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return cant("create", errno);
  }
  // An exact mode is set once the file is there (the umask applies only to
  // the mode open() is given); until then it is its owner's alone.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     how.exact_mode ? mode_t{0600} : how.mode));
  if (!fd) return cant("create", errno);
  temporary.emplace(path);
  if (how.exact_mode && ::fchmod(fd.get(), how.mode) != 0) return cant("write", errno);
  const std::span data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (auto written = write_all(fd.get(), data); !written) {
    return fail(std::move(written.error()).context(fmt::format("can't write {}", path.string())));
  }
  if (how.durable && ::fsync(fd.get()) != 0) return cant("write", errno);
  // A failed close may be a write that never reached the file.
  if (::close(fd.release()) != 0) return cant("write", errno);
  return {};
}

}  // namespace

Result<void> replace_file(const fs::path& path, std::string_view bytes, const AtomicWrite& how) {
  std::optional<Temporary> temporary;
  if (auto written = write_temporary(bytes, how, temporary); !written) return written;
  if (::rename(how.temporary.c_str(), path.c_str()) != 0) {
    return fail(errno_error(errno).context(fmt::format("can't replace {}", path.string())));
  }
  temporary->placed();
  return {};
}

Result<bool> create_file_unless_present(const fs::path& path, std::string_view bytes, const AtomicWrite& how) {
  std::optional<Temporary> temporary;
  if (auto written = write_temporary(bytes, how, temporary); !written) return std::unexpected(written.error());
  // The temporary goes either way: the file is a second name of it.
  if (::link(how.temporary.c_str(), path.c_str()) == 0) return true;
  if (errno == EEXIST) return false;
  return fail(errno_error(errno).context(fmt::format("can't create {}", path.string())));
}

}  // namespace corvane::platform
