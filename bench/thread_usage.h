// Where a benchmark's threads spent its time, for the lines printed after
// the figures: each thread's CPU, and the time it was ready to run but waited
// for a processor. On a busy machine that waiting, not the work, may be what
// a figure shows. Used by benchmarks alone.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/resource.h>

#include <fmt/format.h>

namespace corvane::bench {

// CPU time and page faults of the calling thread so far (getrusage's own
// accounting, which the kernel keeps in microseconds), and the time it was
// ready to run but waited for a processor (the scheduler's statistics): on
// a busy machine that waiting, not the work, may be what a figure shows.
struct ThreadUsage {
  double user = 0;  // seconds
  double sys = 0;   // seconds
  double waited = 0;  // seconds ready to run but not running
  long minor_faults = 0;
  long waits = 0;       // voluntary switches: the thread had nothing to do
  long preempted = 0;   // involuntary switches

  static ThreadUsage now() {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    ThreadUsage u{secs(ru.ru_utime), secs(ru.ru_stime), 0, ru.ru_minflt, ru.ru_nvcsw, ru.ru_nivcsw};
    if (std::FILE* f = std::fopen("/proc/thread-self/schedstat", "r")) {
      unsigned long long run_ns = 0, wait_ns = 0;
      if (std::fscanf(f, "%llu %llu", &run_ns, &wait_ns) == 2) u.waited = static_cast<double>(wait_ns) / 1e9;
      std::fclose(f);
    }
    return u;
  }
  ThreadUsage operator-(const ThreadUsage& o) const {
    return {user - o.user, sys - o.sys, waited - o.waited, minor_faults - o.minor_faults, waits - o.waits,
            preempted - o.preempted};
  }
  double cpu() const { return user + sys; }
};

// One line of a breakdown: a thread's CPU over `wall` seconds, split into
// user and kernel time, its faults and switches, and the bytes it moved per
// CPU second when `bytes` is given.
inline std::string usage_line(std::string_view name, const ThreadUsage& u, double wall, double bytes = 0) {
  std::string line = fmt::format(
      "    {:<38} cpu {:6.3f} s = {:5.1f} % of the time (user {:5.3f}, kernel {:5.3f}); waited for a cpu {:5.1f} %;"
      "  faults {:6}  idle waits {:6}  preempted {:6}",
      name, u.cpu(), 100 * u.cpu() / wall, u.user, u.sys, 100 * u.waited / wall, u.minor_faults, u.waits,
      u.preempted);
  if (bytes > 0 && u.cpu() > 0) line += fmt::format("  {:7.1f} MB per cpu-second", bytes / u.cpu() / 1e6);
  return line;
}

// Every thread of this process by id: its name, the time it ran and the
// time it was ready but waited for a processor (seconds, from the
// scheduler's statistics). Threads started by the code under test show up
// by the names they gave themselves.
struct TaskTimes {
  std::string name;
  double ran = 0;
  double waited = 0;
};
inline std::map<int, TaskTimes> thread_times() {
  std::map<int, TaskTimes> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    TaskTimes t;
    std::ifstream comm(task.path() / "comm");
    std::getline(comm, t.name);
    std::ifstream sched(task.path() / "schedstat");
    unsigned long long run_ns = 0, wait_ns = 0;
    if (!(sched >> run_ns >> wait_ns)) continue;
    t.ran = static_cast<double>(run_ns) / 1e9;
    t.waited = static_cast<double>(wait_ns) / 1e9;
    out[std::atoi(task.path().filename().c_str())] = std::move(t);
  }
  return out;
}

// Lines for the threads that ran between two thread_times() over `wall`
// seconds, busiest first, summed by name.
inline std::vector<std::string> thread_lines(const std::map<int, TaskTimes>& before,
                                             const std::map<int, TaskTimes>& after, double wall) {
  std::map<std::string, std::pair<TaskTimes, int>> by_name;
  for (const auto& [tid, t] : after) {
    TaskTimes d = t;
    if (auto b = before.find(tid); b != before.end()) {
      d.ran -= b->second.ran;
      d.waited -= b->second.waited;
    }
    auto& [sum, count] = by_name[t.name];
    sum.ran += d.ran;
    sum.waited += d.waited;
    ++count;
  }
  std::vector<std::pair<std::string, std::pair<TaskTimes, int>>> sorted(by_name.begin(), by_name.end());
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second.first.ran > b.second.first.ran; });
  std::vector<std::string> lines;
  for (const auto& [name, entry] : sorted) {
    const auto& [t, count] = entry;
    if (t.ran < 0.001 * wall) continue;
    lines.push_back(fmt::format("    {:<16} x{:<2} ran {:5.1f} % of the time, waited for a cpu {:5.1f} %", name, count,
                                100 * t.ran / wall, 100 * t.waited / wall));
  }
  return lines;
}


}  // namespace corvane::bench
