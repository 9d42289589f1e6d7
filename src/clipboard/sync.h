// One session's clipboard sync: the fingerprint of what was last seen or
// written for it, the sequence number its poll last accepted, and the
// controller offer it placed as virtual files.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "link/host/events.h"

namespace corvane::clipboard {

using PeerOffer = link::host::session_event::RemoteFiles;

// The fingerprint cell: 0 = nothing counts as seen. Writers keep only a
// weak reference, so a write that ends after the session finds it gone.
using FingerprintCell = std::atomic<std::uint64_t>;

struct ClipSyncHandle {
  explicit ClipSyncHandle(std::uint32_t current_seq) : seq(current_seq) {}
  std::shared_ptr<FingerprintCell> last_fingerprint = std::make_shared<FingerprintCell>(0);
  // The sequence number of the content the poll last accepted; the poll's
  // caller's own (one task).
  std::uint32_t seq = 0;
  std::mutex placed_mutex;
  std::optional<PeerOffer> placed;
};

}  // namespace corvane::clipboard
