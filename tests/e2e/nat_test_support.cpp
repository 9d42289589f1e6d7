#include "tests/e2e/nat_test_support.h"

#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "tests/support/source_paths.h"

namespace corvane::testing {
namespace {

std::string script() { return (source_dir() / "tests" / "nat" / "topology").string(); }

bool on_path(const char* tool) {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    if (::access((std::string(dir) + "/" + tool).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> nat_skip_reason() {
  if (::geteuid() != 0) return "network namespaces and NAT rules need root";
  if (!on_path("ip")) return "ip (iproute2) is not installed";
  if (!on_path("nft")) return "nft (nftables) is not installed";
  // A container may be root without the right to change namespaces.
  const int own = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (own < 0) return "can't open this process's network namespace";
  const bool may = ::setns(own, CLONE_NEWNET) == 0;
  ::close(own);
  if (!may) return "changing network namespaces isn't allowed here";
  auto probe = run_topology("down cvprobe" + std::to_string(::getpid()));
  if (!probe) return "the topology script can't run: " + probe.error().chain();
  return std::nullopt;
}

Result<std::string> run_topology(const std::string& args) {
  const std::string command = script() + " " + args + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return fail("can't run the topology script: {}", std::strerror(errno));
  std::string out;
  char buffer[512];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  const int status = ::pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("topology {} failed: {}", args, out);
  return out;
}

Result<std::unique_ptr<Topology>> Topology::up(const std::string& host_nat, const std::string& controller_nat) {
  static std::atomic<int> serial{0};
  // Interface and namespace names stay short: "cv" + pid + serial.
  auto prefix = "cv" + std::to_string(::getpid()) + "x" + std::to_string(serial++);
  std::unique_ptr<Topology> t(new Topology(prefix));
  if (auto r = run_topology("up " + prefix + " " + host_nat + " " + controller_nat); !r) {
    return std::unexpected(r.error());
  }
  return t;
}

Topology::~Topology() { (void)run_topology("down " + prefix_); }

Result<std::map<std::string, std::uint64_t>> Topology::counters() const {
  auto out = run_topology("counters " + prefix_);
  if (!out) return std::unexpected(out.error());
  std::map<std::string, std::uint64_t> values;
  std::istringstream lines(*out);
  std::string name;
  std::uint64_t bytes = 0;
  while (lines >> name >> bytes) values[name] = bytes;
  return values;
}

Result<void> Topology::block_direct() const {
  auto r = run_topology("block " + prefix_);
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<void> Topology::unblock_direct() const {
  auto r = run_topology("unblock " + prefix_);
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<std::unique_ptr<NamespaceThread>> NamespaceThread::start(const std::string& ns) {
  const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("can't open the namespace {}: {}", ns, std::strerror(errno));
  std::unique_ptr<NamespaceThread> t(new NamespaceThread());
  std::promise<int> entered;
  auto done = entered.get_future();
  t->thread_ = std::thread([self = t.get(), fd, &entered] {
    const int rc = ::setns(fd, CLONE_NEWNET) == 0 ? 0 : errno;
    ::close(fd);
    entered.set_value(rc);
    if (rc != 0) return;
    self->io_.run();
  });
  if (const int rc = done.get(); rc != 0) {
    t->work_.reset();
    t->thread_.join();
    t->thread_ = {};
    return fail("can't enter the namespace {}: {}", ns, std::strerror(rc));
  }
  return t;
}

NamespaceThread::~NamespaceThread() {
  work_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace corvane::testing
