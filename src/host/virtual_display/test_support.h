// A machine for the virtual display tests (test code only): the simulated
// driver installed as the program's device, in an elevated process, with
// its settings folder under a temporary ProgramData.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <unistd.h>

#include "platform/sim/virtual_display_sim.h"
#include "src/host/virtual_display/device.h"

namespace corvane::host::virtual_display::testing {

// Points $ProgramData at a fresh temporary folder while it lives.
class ScopedProgramData {
 public:
  ScopedProgramData() {
    char pattern[] = "/tmp/corvane-programdata-XXXXXX";
    root_ = ::mkdtemp(pattern);
    if (const char* old = std::getenv("ProgramData")) previous_ = old;
    ::setenv("ProgramData", (root_ / "data").c_str(), 1);
  }
  ~ScopedProgramData() {
    if (previous_) {
      ::setenv("ProgramData", previous_->c_str(), 1);
    } else {
      ::unsetenv("ProgramData");
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  ScopedProgramData(const ScopedProgramData&) = delete;
  ScopedProgramData& operator=(const ScopedProgramData&) = delete;
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  std::optional<std::string> previous_;
};

class VirtualDisplayMachine {
 public:
  VirtualDisplayMachine() {
    driver.set_device_present(true);
    (void)driver.create_key(kRecordsKey);
    (void)record_virtual_display_instance(kRecordsKey);
  }
  platform::sim::SimVirtualDisplayDriver driver;
  platform::vdd::testing::ScopedSystem scope{driver.system()};
  ScopedProgramData program_data;
};

}  // namespace corvane::host::virtual_display::testing
