// Loading system modules and changing this process's own code, in the shape
// of LoadLibraryW, GetProcAddress, VirtualProtect and FlushInstructionCache.
// Failures carry the Win32 error as an HRESULT-shaped code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "platform/replaceable.h"

namespace corvane::platform {

inline constexpr std::uint32_t kPageExecuteRead = 0x20;
inline constexpr std::uint32_t kPageExecuteReadWrite = 0x40;
// HRESULT_FROM_WIN32 of the errors the calls fail with.
inline constexpr std::uint32_t kHresultModNotFound = 0x8007007E;
inline constexpr std::uint32_t kHresultNoAccess = 0x800703E6;

class ModuleSystem {
 public:
  virtual ~ModuleSystem() = default;
  // LoadLibraryW; the module stays loaded (handles are never freed).
  virtual Result<std::uintptr_t> load_library(std::u16string_view name) = 0;
  // GetProcAddress; null when the export is missing.
  virtual std::uint8_t* get_proc_address(std::uintptr_t module, std::string_view name) = 0;
  // VirtualProtect; returns the old protection.
  virtual Result<std::uint32_t> virtual_protect(void* address, std::size_t size, std::uint32_t protection) = 0;
  // FlushInstructionCache on the current process.
  virtual Result<void> flush_instruction_cache(void* address, std::size_t size) = 0;
};

// The process's modules: on Linux there are no Windows system modules, so
// every load fails with "module not found".
ModuleSystem& modules();

namespace testing {

// Makes modules() answer with the replacement while it lives. Not nestable.
using ScopedModules = platform::testing::ScopedReplacement<ModuleSystem>;

}  // namespace testing
}  // namespace corvane::platform
