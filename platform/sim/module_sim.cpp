#include "platform/sim/module_sim.h"

#include <algorithm>
#include <cstring>

#include "platform/dpapi.h"

namespace corvane::platform::sim {

namespace {
constexpr std::size_t kCodeSize = 32;
constexpr std::uint32_t kHresultInvalidAddress = 0x800701E7;
}  // namespace

void SimModules::add_export(std::u16string module, std::string name, std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  Export e;
  e.module = module;
  e.code = std::make_unique<std::uint8_t[]>(kCodeSize);
  std::memset(e.code.get(), 0xCC, kCodeSize);
  std::memcpy(e.code.get(), bytes.data(), std::min(bytes.size(), kCodeSize));
  exports_[std::move(name)] = std::move(e);
  if (std::find(modules_.begin(), modules_.end(), module) == modules_.end()) modules_.push_back(std::move(module));
}

std::vector<std::uint8_t> SimModules::bytes(const std::string& name) const {
  std::lock_guard lock(mutex_);
  const auto& e = exports_.at(name);
  return {e.code.get(), e.code.get() + kCodeSize};
}

std::uint32_t SimModules::protection(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return exports_.at(name).protection;
}

Result<std::uintptr_t> SimModules::load_library(std::u16string_view name) {
  std::lock_guard lock(mutex_);
  ++loads_;
  for (std::size_t i = 0; i < modules_.size(); ++i) {
    if (modules_[i] == name) return i + 1;
  }
  return std::unexpected(hresult_error(kHresultModNotFound));
}

std::uint8_t* SimModules::get_proc_address(std::uintptr_t module, std::string_view name) {
  std::lock_guard lock(mutex_);
  auto it = exports_.find(name);
  if (it == exports_.end() || module == 0 || module > modules_.size() || modules_[module - 1] != it->second.module) {
    return nullptr;
  }
  return it->second.code.get();
}

Result<std::uint32_t> SimModules::virtual_protect(void* address, std::size_t size, std::uint32_t protection) {
  std::lock_guard lock(mutex_);
  ++protects_;
  if (fail_protect_) {
    const auto hr = *fail_protect_;
    fail_protect_.reset();
    return std::unexpected(hresult_error(hr));
  }
  for (auto& [name, e] : exports_) {
    auto* p = static_cast<std::uint8_t*>(address);
    if (p >= e.code.get() && p + size <= e.code.get() + kCodeSize) {
      const auto old = e.protection;
      e.protection = protection;
      return old;
    }
  }
  return std::unexpected(hresult_error(kHresultInvalidAddress));
}

Result<void> SimModules::flush_instruction_cache(void*, std::size_t) {
  std::lock_guard lock(mutex_);
  ++flushes_;
  return {};
}

}  // namespace corvane::platform::sim
