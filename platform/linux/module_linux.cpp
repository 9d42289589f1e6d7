// No Windows system modules exist on Linux: every load fails as LoadLibraryW
// does for a missing file.
#include "platform/dpapi.h"
#include "platform/module.h"

namespace corvane::platform::detail {
namespace {

class NoModules final : public ModuleSystem {
 public:
  Result<std::uintptr_t> load_library(std::u16string_view) override {
    return std::unexpected(hresult_error(kHresultModNotFound));
  }
  std::uint8_t* get_proc_address(std::uintptr_t, std::string_view) override { return nullptr; }
  Result<std::uint32_t> virtual_protect(void*, std::size_t, std::uint32_t) override {
    return std::unexpected(hresult_error(kHresultNoAccess));
  }
  Result<void> flush_instruction_cache(void*, std::size_t) override { return {}; }
};

}  // namespace

ModuleSystem& default_modules() {
  static NoModules modules;
  return modules;
}

}  // namespace corvane::platform::detail
