/*
 * Closes the shared UI record when its last handle goes, hands each watcher its next snapshot, and
 * compares update states by the fields their status uses.
 */
#include "src/shell/ui_state.h"

namespace corvane::shell {

bool operator==(const UpdateState& a, const UpdateState& b) {
  if (a.enabled != b.enabled || a.current != b.current || a.channel != b.channel || a.auto_check != b.auto_check ||
      a.can_install != b.can_install || a.status != b.status) {
    return false;
  }
  using S = UpdateState::Status;
  // Data left over from another status doesn't count: two Checking states with `received` 5 and 9
  // are equal, so `modify_if_changed` keeps the version.
  switch (a.status) {
    case S::Available:
    case S::Installing:
      return a.release == b.release;
    case S::Downloading:
      return a.received == b.received && a.total == b.total && a.release == b.release;
    case S::Failed:
      return a.problem == b.problem && a.release == b.release;
    default:
      return true;
  }
}

std::shared_ptr<UiState> UiState::create() { return std::shared_ptr<UiState>(new UiState()); }

UiState::~UiState() {
  // `closed` must be set before the update, since a woken watcher tests it right after its wait.
  inner_->closed = true;
  // Wakes every watcher, which then sees the state closed.
  inner_->watch.update([](const UiValue& v) { return std::optional<UiValue>(v); });
}

boost::asio::awaitable<std::optional<UiState::Snapshot>> UiState::Watcher::changed() {
  if (inner_->closed) co_return std::nullopt;
  auto snap = co_await inner_->watch.changed(seen_);
  if (inner_->closed) co_return std::nullopt;
  seen_ = snap.version;
  co_return UiState::Snapshot{snap.value, snap.version};
}


}  // namespace corvane::shell
