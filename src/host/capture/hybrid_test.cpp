/*
 * Checks the patch against simulated modules, so no real system library is touched. The failure
 * cases stop the patcher at each of its four exits and compare the log line and the export's
 * bytes; the success case reads the written jump back and calls through it. Both call the entry
 * point twice to show that the second call does nothing.
 */
#include "src/host/capture/hybrid.h"

#include <cstring>

#include <gtest/gtest.h>

#include "base/log.h"
#include "platform/sim/module_sim.h"

namespace corvane::host::capture {
namespace {

constexpr std::string_view kHybridLog = "corvane_lib::host::capture::dxgi::hybrid";
const std::string kExport = "NtGdiDdDDIGetCachedHybridQueryValue";
const std::vector<std::uint8_t> kSyscallStub = {0x4C, 0x8B, 0xD1, 0xB8, 0x9C, 0x12, 0x00, 0x00,
                                                0xF6, 0x04, 0x25, 0x08, 0x03, 0xFE, 0x7F, 0x01};

// The once-guard belongs to the process, not to a test. It is reset before and after each test, or
// a later one would find the patch already tried and see no load and no log line.
class HybridPatch : public ::testing::Test {
 protected:
  HybridPatch() { testing::reset_hybrid_patch_guard(); }
  ~HybridPatch() override { testing::reset_hybrid_patch_guard(); }

  platform::sim::SimModules modules;
  platform::testing::ScopedModules scope{modules};
  log::Capture logs;
};

struct FailureCase {
  const char* name;
  bool module;
  bool export_present;
  // The export's first bytes, which the patcher compares with the expected stub start.
  std::vector<std::uint8_t> start;
  bool protect_fails;
  // Only the end of the logged text; the test puts the common beginning in front of it.
  std::string warning;
  // Only a system without the module (Linux) is not worth a warning.
  log::Level level = log::Level::warn;
};

class HybridPatchFailure : public HybridPatch, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(HybridPatchFailure, LogsOnceAndWritesNothing) {
  const auto& c = GetParam();
  if (c.module) {
    // With export_present false the module still loads but holds another name, so the lookup fails
    // rather than the load.
    modules.add_export(u"win32u.dll", c.export_present ? kExport : "NtUserOther", c.start);
  }
  if (c.protect_fails) modules.fail_next_protect(0x80070005);
  const auto before = c.module ? modules.bytes(c.export_present ? kExport : "NtUserOther") : std::vector<std::uint8_t>{};

  patch_hybrid_gpu_preference();
  patch_hybrid_gpu_preference();

  const std::string text =
      "can't make DXGI ignore the GPU preference, desktop duplication may fail on hybrid GPUs: " + c.warning;
  // One match after two calls shows that the second didn't log the failure again.
  EXPECT_EQ(logs.count(kHybridLog, c.level, text), 1u) << ::testing::PrintToString(logs.lines().size());
  if (c.level != log::Level::warn) {
    EXPECT_FALSE(logs.contains(kHybridLog, log::Level::warn, text));
  }
  EXPECT_FALSE(logs.contains(kHybridLog, log::Level::info, "DXGI ignores"));
  if (c.module) {
    EXPECT_EQ(modules.bytes(c.export_present ? kExport : "NtUserOther"), before);
  }
  EXPECT_EQ(modules.loads(), 1);
}

// AlreadyHooked supplies five bytes but its message lists four, as only the compared ones are
// printed.
INSTANTIATE_TEST_SUITE_P(
    Cases, HybridPatchFailure,
    ::testing::Values(
        FailureCase{"NoModule", false, false, {}, false, "LoadLibrary(win32u.dll): ", log::Level::debug},
        FailureCase{"NoExport", true, false, kSyscallStub, false, "NtGdiDdDDIGetCachedHybridQueryValue doesn't exist"},
        FailureCase{"AlreadyHooked", true, true, {0xE9, 0x00, 0x1A, 0xFF, 0x90}, false,
                    "NtGdiDdDDIGetCachedHybridQueryValue starts with [E9, 00, 1A, FF], not a system call"},
        FailureCase{"ProtectFails", true, true, kSyscallStub, true, "VirtualProtect: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HybridPatch, TheStubJumpsToTheReplacement) {
  modules.add_export(u"win32u.dll", kExport, kSyscallStub);
  patch_hybrid_gpu_preference();
  patch_hybrid_gpu_preference();

  EXPECT_TRUE(logs.contains(kHybridLog, log::Level::info, "DXGI ignores the GPU preference of this process"));
  EXPECT_EQ(modules.loads(), 1) << "the fix runs once per process";
  const auto code = modules.bytes(kExport);
  ASSERT_EQ(code[0], 0x48);
  ASSERT_EQ(code[1], 0xB8);
  EXPECT_EQ(code[10], 0xFF);
  EXPECT_EQ(code[11], 0xE0);
  EXPECT_EQ(code[12], kSyscallStub[12]) << "only 12 bytes are written";
  std::uint64_t address = 0;
  // Rebuilds the address from bytes 2 to 9, low byte first, undoing the patcher's loop.
  for (int i = 0; i < 8; ++i) address |= std::uint64_t{code[2 + i]} << (8 * i);
  auto* jump_target = reinterpret_cast<std::uint32_t (*)(std::uint32_t*)>(address);
  std::uint32_t state = 0;
  // Calling through the rebuilt address proves that the jump leads to the replacement, which
  // stores 3 and returns 0.
  EXPECT_EQ(jump_target(&state), 0u);
  EXPECT_EQ(state, 3u);
  EXPECT_EQ(modules.protection(kExport), platform::kPageExecuteRead) << "the old protection is restored";
  EXPECT_EQ(modules.flushes(), 1);
}

TEST(HybridReplacement, ANullPointerIsAnInvalidParameter) {
  EXPECT_EQ(cached_hybrid_query_replacement(nullptr), 0xC000000Du);
}

}  // namespace
}  // namespace corvane::host::capture
