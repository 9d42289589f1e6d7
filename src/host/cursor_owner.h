// Which stream of a session shows the pointer: one record shared by the
// session task and all of the session's display pipelines, under one mutex.
// The pipelines claim and release the owner and keep their pointer
// bookkeeping beside it; the session's display assignment only sets the
// number of streams and drops an owner that no longer exists. An
// application-window pipeline gets a record of its own.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

namespace corvane::host {

struct CursorOwner {
  std::mutex mutex;
  // Guarded by `mutex`.
  std::uint64_t stream_count = 0;    // the number of stream views
  std::optional<std::uint8_t> owner;  // the stream whose display shows the pointer
};

// After the stream views changed: stores the new count and clears an owner
// whose stream is gone. Takes the mutex for these two updates only.
inline void reset_cursor_owner(CursorOwner& cursor, std::size_t stream_count) {
  std::lock_guard lock(cursor.mutex);
  cursor.stream_count = stream_count;
  if (cursor.owner && *cursor.owner >= stream_count) cursor.owner.reset();
}

}  // namespace corvane::host
