// The C library's heap, set up once at the start of a process that streams
// media (the program's main, and benchmarks that run its session path).
#pragma once

#include <cstddef>

namespace corvane {

// Blocks from this size up get a mapping of their own, returned when freed.
inline constexpr std::size_t kHeapMmapThreshold = std::size_t{4} << 20;
// Free memory a heap keeps at its top instead of handing it back.
inline constexpr std::size_t kHeapTrimThreshold = std::size_t{16} << 20;

// glibc gives a heap's free top back to the kernel as soon as it exceeds
// 128 KiB. Every video frame passes through a few buffers of its size on
// the I/O threads (the packet, its sealed copy, the QUIC stream's chunks,
// the merged plaintext), so with that default a heap shrank and grew again
// on nearly every frame: a madvise whose TLB flush interrupts every core the
// process runs on, then a page fault for each page touched again. Here a
// heap keeps up to kHeapTrimThreshold at its top. Fixing the trim threshold
// stops glibc from raising its mmap threshold on its own (from 128 KiB
// towards 32 MiB as large blocks are freed), so that one is fixed too, at
// kHeapMmapThreshold: keyframes and large frames of a few hundred KiB stay
// in the heap rather than being mapped and faulted in on every frame, while
// captured pictures (8 MiB at 1080p), which are pooled, keep their mappings.
// Call before starting threads.
void keep_heap_top();

// Hands every heap's free pages back to the kernel, the kept tops
// included: for after a burst of large, rare work (many threads' heaps
// would otherwise each keep what that work freed on them).
void release_free_heap();

}  // namespace corvane
