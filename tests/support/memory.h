// The test process's own memory, as the kernel counts it, for tests that a
// piece of work stays within a bound.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

namespace corvane::testing {

// A "Vm...:" line of /proc/self/status, in bytes (0 when missing).
inline std::uint64_t proc_status_bytes(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 && line[field.size()] == ':') {
      return std::stoull(line.substr(field.size() + 1)) * 1024;
    }
  }
  return 0;
}

// The address space: every thread's stack stays mapped until it is joined.
inline std::uint64_t address_space() { return proc_status_bytes("VmSize"); }

// The peak of resident memory since the last `reset_resident_peak`.
inline std::uint64_t resident_peak() { return proc_status_bytes("VmHWM"); }
// False when the kernel can't reset it.
inline bool reset_resident_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace corvane::testing
