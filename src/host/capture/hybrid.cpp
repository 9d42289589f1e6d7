/*
 * Overwrites the start of one win32u.dll export with a 12-byte jump to a local function, so later
 * calls to that export in this process get a fixed answer. The once-guarded entry point holds a
 * mutex, marks the attempt as made, runs the patcher and turns its result into a log line. The
 * patcher gives up at the first step that fails, and each of those exits comes before a byte of
 * the stub is written.
 */
#include "src/host/capture/hybrid.h"

#include <array>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.h"
#include "platform/graphics.h"
#include "platform/module.h"

namespace corvane::host::capture {

namespace {

constexpr std::string_view kHybridLogTarget = "corvane_lib::host::capture::dxgi::hybrid";
constexpr std::array<std::uint8_t, 4> kStubStart = {0x4C, 0x8B, 0xD1, 0xB8};
constexpr std::size_t kPatchSize = 12;

std::mutex g_guard;
bool g_done = false;

}  // namespace

extern "C" std::uint32_t cached_hybrid_query_replacement(std::uint32_t* out) {
  if (out == nullptr) return 0xC000000D;
  *out = 3;  // D3DKMT_GPU_PREFERENCE_STATE_UNSPECIFIED
  return 0;
}

Result<void> apply_hybrid_gpu_patch() {
  auto& m = platform::modules();
  auto module = m.load_library(u"win32u.dll");
  if (!module) return std::unexpected(std::move(module.error()).context("LoadLibrary(win32u.dll)"));
  std::uint8_t* stub = m.get_proc_address(*module, "NtGdiDdDDIGetCachedHybridQueryValue");
  if (stub == nullptr) return fail("NtGdiDdDDIGetCachedHybridQueryValue doesn't exist");
  // All four bytes must match, so a stub that already starts with something else, such as E9,
  // stays as it is and its bytes go into the error.
  if (!std::equal(kStubStart.begin(), kStubStart.end(), stub)) {
    std::array<std::string, 4> bytes;
    for (int i = 0; i < 4; ++i) bytes[i] = fmt::format("{:02X}", stub[i]);
    return fail("NtGdiDdDDIGetCachedHybridQueryValue starts with [{}], not a system call",
                fmt::join(bytes, ", "));
  }
  // The copy below would fault on a page that isn't writable, so a failure here returns before it.
  auto old = m.virtual_protect(stub, kPatchSize, platform::kPageExecuteReadWrite);
  if (!old) return std::unexpected(std::move(old.error()).context("VirtualProtect"));

  // mov rax, imm64; jmp rax
  std::array<std::uint8_t, kPatchSize> patch{0x48, 0xB8};
  const auto target = reinterpret_cast<std::uint64_t>(&cached_hybrid_query_replacement);
  // Low byte first: i = 0 puts bits 0 to 7 in patch[2], i = 7 puts bits 56 to 63 in patch[9].
  for (int i = 0; i < 8; ++i) patch[2 + i] = static_cast<std::uint8_t>(target >> (8 * i));
  patch[10] = 0xFF;
  patch[11] = 0xE0;
  std::memcpy(stub, patch.data(), patch.size());

  (void)m.virtual_protect(stub, kPatchSize, *old);
  (void)m.flush_instruction_cache(stub, kPatchSize);
  return {};
}

void patch_hybrid_gpu_preference() {
  std::lock_guard lock(g_guard);
  if (g_done) return;
  // Set before the attempt, so a failed one isn't retried.
  g_done = true;
  if (auto r = apply_hybrid_gpu_patch(); r) {
    log::get(kHybridLogTarget)->info("DXGI ignores the GPU preference of this process");
  } else {
    // Without win32u.dll (Linux, or a Windows before 10) there is no stub to
    // patch and nothing to warn about.
    const bool no_module = platform::gfx::hresult_of(r.error()) == platform::kHresultModNotFound;
    log::get(kHybridLogTarget)
        ->log(no_module ? log::Level::debug : log::Level::warn,
              "can't make DXGI ignore the GPU preference, desktop duplication may fail on hybrid GPUs: {:#}", r.error());
  }
}

namespace testing {
void reset_hybrid_patch_guard() {
  std::lock_guard lock(g_guard);
  g_done = false;
}
}  // namespace testing

}  // namespace corvane::host::capture
