/*
 * Puts a DisplayAssignment behind the DesktopStreams interface. Calls that change the displays or
 * streams first hand the session's settings and input thread to the assignment, await it, then
 * copy its outcome back into the caller's DesktopView, which is therefore current only once the
 * coroutine has finished. Messages from the assignment pass through a filter that keeps extension
 * states back for the session and forwards the rest.
 */
#include "src/host/desktop_streams.h"

#include <optional>
#include <utility>

#include "src/host/blocking.h"
#include "src/host/pipeline.h"
#include "src/host/session_input.h"

namespace corvane::host {

namespace asio = boost::asio;

namespace {

// A running pipeline as the session's handlers use it.
class RunningStream final : public StreamPipeline {
 public:
  explicit RunningStream(std::shared_ptr<PipelineShared> shared) : shared_(std::move(shared)) {}
  void update_settings(const proto::QualitySettings& settings) override {
    update_pipeline_settings(*shared_, settings);
  }
  void want_keyframe() override { request_keyframe(*shared_, std::nullopt); }
  std::uint32_t last_keyframe() const override { return shared_->last_keyframe_seq.load(); }

 private:
  // Shared ownership, so a handle the session still holds stays usable after its pipeline has
  // stopped.
  std::shared_ptr<PipelineShared> shared_;
};

// The session's input thread as the assignment sees it: held keys are
// released through it while it runs.
class ReleaseThrough final : public SessionInputThread {
 public:
  // Weak, so the assignment never prolongs the input thread's life; once it is gone, release_all
  // does nothing.
  std::weak_ptr<InputThread> thread;
  void release_all() override {
    if (auto t = thread.lock()) t->send_command(InputThread::Command::ReleaseAll);
  }
};

class AssignedStreams final : public DesktopStreams {
 public:
  // The assignment gets raw pointers into env_ and a callback on `this`, so env_, cursor_ and
  // input_ must stay declared before assignment_, and the object must stay at one address.
  explicit AssignedStreams(DesktopStreamsEnv env)
      : env_(std::move(env)),
        cursor_(std::make_shared<CursorOwner>()),
        assignment_(DisplayAssignmentEnv{
            .session_id = env_.session_id,
            .send = [this](const proto::HostMsg& msg) { return send(msg); },
            .flows = env_.flows,
            .cursor = cursor_,
            .pipelines = env_.pipelines.get(),
            .source = env_.source.get(),
            .clock = env_.clock,
        }) {
    assignment_.input = &input_;
  }

  // Never returns an error: a failed read leaves its list empty and the session can still start.
  asio::awaitable<Result<DesktopStartInfo>> read_start_info() override {
    DesktopStartInfo info;
    if (auto read = co_await env_.source->read_displays(); read) info.displays = std::move(read->displays);
    if (env_.codecs) {
      if (auto codecs = co_await run_blocking(env_.codecs); codecs) info.codecs = std::move(*codecs);
    }
    co_return info;
  }

  // Calling an empty std::function throws, so a missing callback counts as unavailable.
  bool virtual_displays_available() override {
    return env_.virtual_displays_available && env_.virtual_displays_available();
  }

  asio::awaitable<std::vector<proto::DisplayInfo>> wait_for_displays(Clock::duration limit) override {
    co_return co_await assignment_.wait_for_displays(limit);
  }

  // `desktop` is used again after the await, so it must outlive the coroutine.
  asio::awaitable<Result<bool>> assign_displays_to_streams(DesktopView& desktop, std::vector<proto::StreamView> view,
                                                           const proto::QualitySettings& settings) override {
    assignment_.quality = settings;
    input_.thread = desktop.input;
    assignment_.set_displays(desktop.displays);
    const bool changed = co_await assignment_.assign_displays_to_streams(std::move(view));
    follow(desktop);
    co_return changed;
  }

  asio::awaitable<Result<std::optional<proto::ExtensionState>>> handle_displays_changed(
      DesktopView& desktop, const proto::QualitySettings& settings) override {
    assignment_.quality = settings;
    input_.thread = desktop.input;
    // Drops a state held since an earlier call, which would otherwise be returned as this call's.
    held_extension_.reset();
    auto r = co_await assignment_.handle_displays_changed();
    // Runs before the error check, so the record follows the assignment even when the call failed.
    follow(desktop);
    if (!r) co_return std::unexpected(std::move(r.error()));
    std::optional<proto::ExtensionState> state = std::exchange(held_extension_, std::nullopt);
    // Unavailable is treated like no report at all; Off, for example, is passed on.
    if (state == proto::ExtensionState::Unavailable) state.reset();
    co_return state;
  }

  asio::awaitable<void> stop_all(DesktopView& desktop) override {
    // The emptied handles make follow() build new ones at the next assignment.
    desktop.streams = {};
    co_await assignment_.stop_all();
  }

 private:
  // An extension report counts as sent although it only lands in held_extension_; a second one
  // overwrites the first.
  Result<void> send(const proto::HostMsg& msg) {
    if (const auto* e = std::get_if<proto::host_msg::Extension>(&msg)) {
      held_extension_ = e->state;
      return {};
    }
    return env_.send(msg);
  }

  // The session's record after the assignment changed.
  void follow(DesktopView& desktop) {
    desktop.displays = assignment_.displays();
    desktop.view = assignment_.views();
    desktop.saved_view = assignment_.on_extension_display();
    // A handle is replaced only when its control block changed: if stream 1 restarts, slot 0 keeps
    // its object and slot 1 gets a new one. shown_ owns the blocks it remembers, so a new block
    // can't reuse an old address and pass for it.
    for (std::size_t n = 0; n < kStreamSlots; ++n) {
      PipelineHandle* handle = assignment_.pipeline(n);
      auto block = handle != nullptr ? handle->control_block() : nullptr;
      if (!block) {
        desktop.streams[n].reset();
      } else if (!desktop.streams[n] || shown_[n] != block) {
        desktop.streams[n] = make_stream_pipeline(block);
      }
      shown_[n] = std::move(block);
    }
  }

  DesktopStreamsEnv env_;
  std::shared_ptr<CursorOwner> cursor_;
  ReleaseThrough input_;
  DisplayAssignment assignment_;
  std::optional<proto::ExtensionState> held_extension_;
  // The control block behind each of the session's stream handles.
  std::array<std::shared_ptr<PipelineShared>, kStreamSlots> shown_;
};

}  // namespace

std::shared_ptr<StreamPipeline> make_stream_pipeline(std::shared_ptr<PipelineShared> shared) {
  return std::make_shared<RunningStream>(std::move(shared));
}

std::unique_ptr<DesktopStreams> make_desktop_streams(DesktopStreamsEnv env) {
  return std::make_unique<AssignedStreams>(std::move(env));
}

}  // namespace corvane::host
