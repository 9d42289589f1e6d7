// Makes DXGI ignore this process's GPU preference on hybrid-GPU machines by
// replacing, in this process's memory only, win32u.dll's system-call stub
// NtGdiDdDDIGetCachedHybridQueryValue with a function that always answers
// "no preference". Runs at most once per process.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace corvane::host::capture {

// Runs the fix the first time it is called in the process (concurrent first
// callers wait for it); later calls return at once. The outcome is logged.
void patch_hybrid_gpu_preference();

// The fix itself, without the once-guard or the logging.
Result<void> apply_hybrid_gpu_patch();

// Stands in for the stub: stores 3 (unspecified GPU preference) and returns 0;
// with a null pointer returns 0xC000000D (invalid parameter).
extern "C" std::uint32_t cached_hybrid_query_replacement(std::uint32_t* out);

namespace testing {
// Lets the next patch_hybrid_gpu_preference() run the fix again.
void reset_hybrid_patch_guard();
}  // namespace testing

}  // namespace corvane::host::capture
