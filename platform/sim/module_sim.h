// A simulated module image for tests of code that patches a system-call
// stub: named modules with exports whose bytes live in this process's memory
// (so written jumps can be read back and even followed), page protections
// that VirtualProtect changes, and injectable failures.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/module.h"

namespace corvane::platform::sim {

class SimModules final : public ModuleSystem {
 public:
  // Adds a module with one export whose code starts with `bytes` (padded to
  // 32 bytes with int3), protected execute-read.
  void add_export(std::u16string module, std::string name, std::vector<std::uint8_t> bytes);
  // The export's current bytes and protection.
  std::vector<std::uint8_t> bytes(const std::string& name) const;
  std::uint32_t protection(const std::string& name) const;
  // The next VirtualProtect fails with this HRESULT.
  void fail_next_protect(std::uint32_t hresult) { fail_protect_ = hresult; }
  int loads() const { return loads_; }
  int protects() const { return protects_; }
  int flushes() const { return flushes_; }

  Result<std::uintptr_t> load_library(std::u16string_view name) override;
  std::uint8_t* get_proc_address(std::uintptr_t module, std::string_view name) override;
  Result<std::uint32_t> virtual_protect(void* address, std::size_t size, std::uint32_t protection) override;
  Result<void> flush_instruction_cache(void* address, std::size_t size) override;

 private:
  struct Export {
    std::u16string module;
    std::unique_ptr<std::uint8_t[]> code;
    std::uint32_t protection = kPageExecuteRead;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Export, std::less<>> exports_;
  std::vector<std::u16string> modules_;
  std::optional<std::uint32_t> fail_protect_;
  int loads_ = 0, protects_ = 0, flushes_ = 0;
};

}  // namespace corvane::platform::sim
