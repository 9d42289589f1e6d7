// The file-system ids (setfsuid, setfsgid) and the supplementary groups are
// per thread in the kernel; glibc's setgroups would apply the groups to every
// thread of the process, so the system call is made directly.
#include "platform/impersonation.h"

#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/log.h"

namespace corvane::platform {

namespace {

class LinuxImpersonation final : public ThreadImpersonation {
 public:
  LinuxImpersonation(uid_t uid, gid_t gid, std::vector<gid_t> groups)
      : uid_(uid), gid_(gid), groups_(std::move(groups)) {}
  ~LinuxImpersonation() override { revert(uid_, gid_, groups_); }

  // The thread's own rights again; a thread left with someone else's would
  // hand them to whatever runs on it next, so a failure here ends the process.
  static void revert(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
    ::setfsuid(uid);
    ::setfsgid(gid);
    const bool ok = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == uid &&
                    static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) == gid &&
                    ::syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
    if (!ok) {
      log::get("corvane_platform")->critical("can't take back the thread's own file-system rights");
      std::abort();
    }
  }

 private:
  uid_t uid_;
  gid_t gid_;
  std::vector<gid_t> groups_;
};

}  // namespace

Result<std::unique_ptr<ThreadImpersonation>> impersonate_on_thread(const UserAccount& user) {
  const auto fail_as = [&](int err) { return fail(errno_error(err).context("can't act as " + user.name)); };
  const uid_t own_uid = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
  const gid_t own_gid = static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1)));
  if (::geteuid() != 0) return fail_as(EPERM);
  const int count = ::getgroups(0, nullptr);
  if (count < 0) return fail_as(errno);
  std::vector<gid_t> own_groups(static_cast<std::size_t>(count));
  if (::getgroups(count, own_groups.data()) < 0) return fail_as(errno);

  std::vector<gid_t> groups(user.groups.begin(), user.groups.end());
  if (groups.empty()) groups.push_back(user.gid);
  if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0) return fail_as(errno);
  ::setfsgid(user.gid);
  ::setfsuid(user.uid);
  if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != user.uid ||
      static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) != user.gid) {
    LinuxImpersonation::revert(own_uid, own_gid, own_groups);
    return fail_as(EPERM);
  }
  return std::make_unique<LinuxImpersonation>(own_uid, own_gid, std::move(own_groups));
}

}  // namespace corvane::platform
