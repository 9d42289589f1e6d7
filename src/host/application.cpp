/*
 * Moves a session between two situations: offering a list of windows, and streaming one of them,
 * which holds exactly while stream_ is set. A pick turns a list entry into a Stream, and each
 * refresh then runs check_window() on it. An ending state leads to send_application_windows(),
 * which stops the stream before it builds a new list, so the two never overlap. Ids come from one
 * counter that keeps rising across lists, so an id from an earlier list finds no entry.
 */
#include "src/host/application.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "base/log.h"
#include "src/host/blocking.h"

namespace corvane::host {

namespace {

constexpr std::string_view kLogTarget = "corvane_lib::host::session";

namespace wnd = platform::wnd;

// Minimized and Inactive are not among these: such a window keeps its stream and can become active
// again.
bool ends_stream(ApplicationState state) {
  return state == ApplicationState::Closed || state == ApplicationState::Locked || state == ApplicationState::Failed;
}

capture::WindowIdentity identity_of(const capture::WindowTarget& target) {
  return capture::WindowIdentity{target.window, target.process_id, target.thread_id};
}

}  // namespace

// The state and description are what the controller was last told; a refresh compares against them
// to decide whether to send. The stamp is where the wait for a first frame is counted from.
struct ApplicationWindows::Stream {
  std::unique_ptr<SessionInputThread> input;
  ApplicationState state = ApplicationState::Active;
  Clock::time_point stamp;
  std::shared_ptr<capture::WindowTarget> target;
  std::uint32_t window_id = 0;
  std::unique_ptr<PipelineHandle> pipeline;
  std::uint32_t first_seq = 0;
  proto::AppWindow description;
};

ApplicationWindows::ApplicationWindows(ApplicationEnv env) : env_(std::move(env)) {}

PipelineHandle* ApplicationWindows::pipeline() const { return stream_ ? stream_->pipeline.get() : nullptr; }

// Defined here because destroying stream_ needs the complete Stream type, which the header only
// declares.
ApplicationWindows::~ApplicationWindows() = default;

std::optional<ApplicationState> ApplicationWindows::stream_state() const {
  if (!stream_) return std::nullopt;
  return stream_->state;
}

std::optional<std::uint32_t> ApplicationWindows::streamed_window_id() const {
  if (!stream_) return std::nullopt;
  return stream_->window_id;
}

boost::asio::awaitable<Result<void>> ApplicationWindows::send_application_windows(ApplicationState state) {
  co_await stop_application_stream();
  refresh_wanted_ = false;
  // Remembered so that a refresh without a stream reacts only to a change. Otherwise the locked
  // list would go out again at each tick.
  off_default_desktop_ = !capture::on_default_input_desktop();
  proto::host_msg::Applications msg;
  if (off_default_desktop_) {
    msg.state = ApplicationState::Locked;
  } else {
    msg.state = state;
    auto listed = co_await run_blocking(env_.list_windows);
    if (!listed) co_return fail(std::move(listed.error()));
    windows_ = std::move(*listed);
    for (auto& w : windows_) {
      // Checked before counting up, so the counter can't wrap and hand out old ids. From
      // 4294967294, one window still gets 4294967295 and the next one fails. The first id is 1.
      if (next_window_id_ == std::numeric_limits<std::uint32_t>::max()) co_return fail("window id space exhausted");
      w.info.id = ++next_window_id_;
    }
    for (const auto& w : windows_) msg.windows.push_back(w.info);
  }
  co_return env_.send(msg);
}

ApplicationState ApplicationWindows::check_window(const capture::WindowTarget& target, Clock::time_point& stamp) const {
  if (!capture::on_default_input_desktop()) return ApplicationState::Locked;
  // Tested before the ended flag, so a window that is gone is reported as closed and not as
  // failed.
  if (target.closed.load() || !capture::window_target_is_valid(identity_of(target))) return ApplicationState::Closed;
  if (target.ended.load()) return ApplicationState::Failed;
  auto& system = wnd::windows();
  const auto now = env_.clock->now();
  // Comes before the frame limit and moves the stamp, so time spent minimised does not count
  // towards it.
  if (system.is_iconic(target.window)) {
    stamp = now;
    return ApplicationState::Minimized;
  }
  ApplicationState state = ApplicationState::Inactive;
  if (system.foreground_window() == target.window && system.is_window_enabled(target.window)) {
    state = ApplicationState::Active;
  }
  // Exactly 8 s still passes. Once a frame has been seen the limit no longer applies.
  if (!target.frame_seen.load() && now - stamp > kFirstWindowFrameLimit) return ApplicationState::Failed;
  return state;
}

boost::asio::awaitable<Result<void>> ApplicationWindows::refresh_application_state() {
  if (!stream_) {
    const bool off_default = !capture::on_default_input_desktop();
    if (refresh_wanted_ || off_default != off_default_desktop_) {
      co_return co_await send_application_windows(ApplicationState::Choose);
    }
    co_return Result<void>{};
  }
  const ApplicationState state = check_window(*stream_->target, stream_->stamp);
  if (ends_stream(state)) co_return co_await send_application_windows(state);

  std::optional<proto::AppWindow> description;
  {
    // The scope closes before the next co_await, so the changed DPI setting does not stay on the
    // thread while other work runs there.
    capture::DpiAwareScope dpi;
    description = capture::describe_window(identity_of(*stream_->target), stream_->window_id);
  }
  if (!description) co_return co_await send_application_windows(ApplicationState::Closed);
  if (state == stream_->state && !capture::window_info_differs(*description, stream_->description)) {
    co_return Result<void>{};
  }
  // No key or button stays held in a window that lost the foreground.
  if (state != ApplicationState::Active && stream_->input) stream_->input->release_all();
  // Stored before sending, because send_application_state() builds its message from these fields.
  stream_->state = state;
  stream_->description = std::move(*description);
  co_return send_application_state();
}

Result<void> ApplicationWindows::send_application_state() {
  proto::host_msg::Applications msg;
  msg.state = stream_->state;
  msg.windows.push_back(stream_->description);
  msg.first_seq = stream_->first_seq;
  return env_.send(msg);
}

void ApplicationWindows::queue_input(std::vector<proto::InputEvent> events) {
  if (stream_ && stream_->input) stream_->input->queue_batch(std::move(events));
}

boost::asio::awaitable<void> ApplicationWindows::stop_application_stream() {
  // stream_ is empty from here on, before the first suspension, so a second call finds nothing
  // left to stop.
  if (auto stream = std::move(stream_)) {
    stream->input.reset();  // the input thread ends
    if (!env_.flow) {
      log::get(kLogTarget)->critical("one per stream: no video flow for stream 0");
      std::abort();
    }
    if (stream->pipeline) co_await env_.pipelines->stop_pipeline(std::move(stream->pipeline));
    // Done after the pipeline has stopped, so that its last sent frames don't count against the
    // next stream.
    env_.flow->clear_in_flight();
  }
  view_max_short_ = 0;
  windows_.clear();
}

proto::QualitySettings ApplicationWindows::stream_settings(const proto::QualitySettings& quality) const {
  proto::QualitySettings s = quality;
  s.max_short = proto::effective_max_short(quality, proto::StreamView{0, view_max_short_});
  s.draw_cursor = false;
  return s;
}

boost::asio::awaitable<Result<void>> ApplicationWindows::pick_application_window(
    std::uint32_t id, const proto::QualitySettings& quality) {
  if (stream_ && stream_->window_id == id) {
    if (env_.focus) env_.focus(identity_of(*stream_->target));
    co_return co_await refresh_application_state();
  }
  auto entry = std::find_if(windows_.begin(), windows_.end(), [&](const auto& w) { return w.info.id == id; });
  if (entry == windows_.end()) co_return co_await send_application_windows(ApplicationState::Closed);
  // Copied, because stopping the stream clears windows_ and would leave the iterator dangling.
  const capture::ListedWindow picked = *entry;

  co_await stop_application_stream();
  auto target = std::make_shared<capture::WindowTarget>();
  target->window = picked.target.window;
  target->process_id = picked.target.process_id;
  target->thread_id = picked.target.thread_id;
  // Brought forward before the check, so that the first reported state can already reflect it.
  if (env_.focus) env_.focus(picked.target);

  Clock::time_point stamp = env_.clock->now();
  const ApplicationState state = check_window(*target, stamp);
  if (ends_stream(state)) co_return co_await send_application_windows(state);

  auto stream = std::make_unique<Stream>();
  stream->state = state;
  stream->stamp = env_.clock->now();
  stream->target = target;
  stream->window_id = id;
  // Read before the pipeline starts, since its frames take numbers from the same flow.
  stream->first_seq = env_.flow->next_sequence();
  stream->description = picked.info;
  stream->pipeline = env_.pipelines->start_pipeline(StreamPipelineStart{
      .source = capture::CaptureTarget(target),
      .settings = stream_settings(quality),
      .flow = env_.flow,
      .cursor = std::make_shared<CursorOwner>(),
      .stream = 0,
  });
  if (env_.start_input) stream->input = env_.start_input(target);
  stream_ = std::move(stream);
  log::get(kLogTarget)->info("showing an application window session_id={} window_id={}", env_.session_id, id);
  co_return send_application_state();
}

void ApplicationWindows::apply_quality(const proto::QualitySettings& quality) {
  if (!stream_ || !stream_->pipeline) return;
  env_.pipelines->update_pipeline_settings(*stream_->pipeline, stream_settings(quality));
}

void ApplicationWindows::set_view_max_short(std::uint16_t max_short, const proto::QualitySettings& quality) {
  if (!stream_) return;
  // Set first, as stream_settings() reads it. Without a stream the limit is ignored.
  view_max_short_ = max_short;
  apply_quality(quality);
}

}  // namespace corvane::host
