// Simulated sessions: one text file, "console <id>" and "<pid> <session>"
// lines, read and written under an exclusive lock so that every process of a
// test sees the same sessions.
#include <fcntl.h>
#include <sys/file.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "platform/fd.h"
#include "platform/session.h"

namespace corvane::platform::sim {
namespace {

// `console` stays kNoSession when the file is empty or has no console line.
struct SessionTable {
  std::uint32_t console = kNoSession;
  std::map<int, std::uint32_t> processes;
};

// Holds the exclusive lock for as long as its descriptor stays open. A caller that changes the
// table keeps one object from read() to write(), or another process's change made in between would
// be overwritten.
class Locked {
 public:
  static Result<Locked> open(const std::filesystem::path& file) {
    // A missing file is created empty and reads as an empty table. O_CLOEXEC matters for the lock:
    // a program started meanwhile would otherwise inherit the descriptor and keep the file locked
    // after this process closed its own.
    UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!fd) return fail(errno_error(errno).context("can't open " + file.string()));
    while (::flock(fd.get(), LOCK_EX) < 0) {
      if (errno != EINTR) return fail(errno_error(errno).context("can't lock " + file.string()));
    }
    return Locked(std::move(fd), file);
  }
  SessionTable read() const {
    SessionTable s;
    std::ifstream in(file_);
    std::string a;
    std::uint64_t b = 0;
    while (in >> a >> b) {
      if (a == "console") {
        s.console = static_cast<std::uint32_t>(b);
      } else {
        s.processes[std::stoi(a)] = static_cast<std::uint32_t>(b);
      }
    }
    return s;
  }
  Result<void> write(const SessionTable& s) const {
    std::ostringstream out;
    out << "console " << s.console << "\n";
    for (const auto& [pid, session] : s.processes) out << pid << ' ' << session << "\n";
    const std::string text = out.str();
    // Emptying the file first keeps the tail of a longer old text from surviving behind a shorter
    // new one.
    if (::ftruncate(fd_.get(), 0) < 0 || ::pwrite(fd_.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
      return fail(errno_error(errno).context("can't write " + file_.string()));
    }
    return {};
  }

 private:
  Locked(UniqueFd fd, std::filesystem::path file) : fd_(std::move(fd)), file_(std::move(file)) {}
  UniqueFd fd_;
  std::filesystem::path file_;
};

std::optional<int> parent_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Cutting at the last parenthesis turns "42 (a) b) S 7" into " S 7", so the state is S and the
  // parent is 7.
  std::istringstream rest(text.substr(close + 1));
  char state = 0;
  int ppid = 0;
  if (!(rest >> state >> ppid)) return std::nullopt;
  return ppid;
}

class SimSessions final : public SessionProvider {
 public:
  explicit SimSessions(std::filesystem::path file) : file_(std::move(file)) {}

  Result<std::uint32_t> process_session(int pid) override {
    auto locked = Locked::open(file_);
    if (!locked) return std::unexpected(locked.error());
    const SessionTable s = locked->read();
    // Entries stay in the file after a process ends, so an entry alone doesn't prove that the
    // process exists.
    if (!std::filesystem::exists("/proc/" + std::to_string(pid))) return fail("no process {}", pid);
    // A process without an entry is in its parent's session.
    for (int p = pid; p > 1;) {
      // With an entry for 40 only, a query for 50, whose parent is 40, misses at 50, moves up and
      // returns 40's session. Reaching process 1 or an unreadable parent gives session 0.
      if (auto it = s.processes.find(p); it != s.processes.end()) return it->second;
      auto parent = parent_of(p);
      if (!parent) break;
      p = *parent;
    }
    return 0u;
  }

  std::uint32_t active_console_session() override {
    auto locked = Locked::open(file_);
    // A file that can't be opened or locked looks the same as one that names no console.
    if (!locked) return kNoSession;
    return locked->read().console;
  }

  Result<void> assign_session(int pid, std::uint32_t session) override {
    auto locked = Locked::open(file_);
    if (!locked) return std::unexpected(locked.error());
    SessionTable s = locked->read();
    s.processes[pid] = session;
    return locked->write(s);
  }

 private:
  std::filesystem::path file_;
};

}  // namespace

std::unique_ptr<SessionProvider> make_session_provider(std::filesystem::path file) {
  return std::make_unique<SimSessions>(std::move(file));
}

// Reads and rewrites the table under one lock, so the process entries survive a console change.
Result<void> set_console_session(const std::filesystem::path& file, std::uint32_t session) {
  auto locked = Locked::open(file);
  if (!locked) return std::unexpected(locked.error());
  SessionTable s = locked->read();
  s.console = session;
  return locked->write(s);
}

}  // namespace corvane::platform::sim
