/*
 * Matches a session's streams to the host's displays. handle_displays_changed reads the display
 * list through the source, decides whether the extension display takes the view or gives it back,
 * and passes the resulting views to assign_displays_to_streams, which brings the pipeline slots in
 * line; the controller is told last. saved_ is the switch: it is set while the extension display
 * has the view, and stream_settings reads it through on_extension_display, so it must change
 * before the pipelines are started or retuned. last_extension_ keeps an unchanged state from being
 * sent twice.
 */
#include "src/host/assignment.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "base/log.h"
#include "src/host/blocking.h"
#include "src/host/capture/displays.h"
#include "src/host/virtual_display/state.h"

namespace corvane::host {

namespace {

constexpr std::string_view kAssignmentLogTarget = "corvane_lib::host::session";

std::string_view extension_state_text(proto::ExtensionState state) {
  switch (state) {
    case proto::ExtensionState::Unavailable: return "Unavailable";
    case proto::ExtensionState::Off: return "Off";
    case proto::ExtensionState::Starting: return "Starting";
    case proto::ExtensionState::On: return "On";
    case proto::ExtensionState::Privacy: return "Privacy";
    case proto::ExtensionState::Failed: return "Failed";
  }
  return "Unknown";
}

// The lists show other displays when they differ in length or in the display
// of any entry.
bool displays_differ(const std::vector<proto::StreamView>& a, const std::vector<proto::StreamView>& b) {
  const auto same_display = [](const auto& x, const auto& y) { return x.display == y.display; };
  // The length test comes first because std::equal reads as many entries of b as a has.
  return a.size() != b.size() || !std::equal(a.begin(), a.end(), b.begin(), same_display);
}

// The extension display: a display with the virtual display's name, not the
// primary and not at the primary's position (a mirror doesn't count).
std::optional<std::uint8_t> find_extension_display(const std::vector<proto::DisplayInfo>& displays,
                                                   const std::optional<std::string>& virtual_name) {
  if (!virtual_name) return std::nullopt;
  auto primary = std::find_if(displays.begin(), displays.end(), [](const auto& d) { return d.primary; });
  if (primary == displays.end()) return std::nullopt;
  for (std::size_t i = 0; i < displays.size(); ++i) {
    const auto& d = displays[i];
    if (!d.primary && d.name == *virtual_name && (d.x != primary->x || d.y != primary->y)) {
      // The result is the place in the list, not the entry's own index field; with the primary at
      // x 0 and the virtual display fourth at x 5760 it is 3.
      return static_cast<std::uint8_t>(i);
    }
  }
  return std::nullopt;
}

class VirtualDisplaySource final : public SessionDisplaySource {
 public:
  VirtualDisplaySource(virtual_display::VirtualDisplayState& state, std::uint64_t session_id)
      : state_(state), session_id_(session_id) {}

  boost::asio::awaitable<Result<DisplayRead>> read_displays() override {
    co_return co_await run_blocking([&state = state_] {
      auto [displays, name] = state.locate_virtual_display_in_list();
      return DisplayRead{std::move(displays), std::move(name)};
    });
  }
  proto::ExtensionState track_extension_request(bool appeared) override {
    return state_.track_extension_request(session_id_, appeared);
  }

 private:
  virtual_display::VirtualDisplayState& state_;
  std::uint64_t session_id_;
};

}  // namespace

// The source keeps only a reference, so `state` must outlive it.
std::unique_ptr<SessionDisplaySource> virtual_display_source(virtual_display::VirtualDisplayState& state,
                                                             std::uint64_t session_id) {
  return std::make_unique<VirtualDisplaySource>(state, session_id);
}

std::string stream_views_text(const std::vector<proto::StreamView>& views) {
  std::string out = "[";
  for (std::size_t i = 0; i < views.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{}", views[i].display);
    if (views[i].max_short != 0) out += fmt::format(" max_short={}", views[i].max_short);
  }
  return out + "]";
}

DisplayAssignment::DisplayAssignment(DisplayAssignmentEnv env) : env_(std::move(env)) {}

DisplayAssignment::~DisplayAssignment() = default;

link::VideoFlow& DisplayAssignment::flow(std::size_t stream) const {
  if (stream >= env_.flows.size() || !env_.flows[stream]) {
    log::get(kAssignmentLogTarget)->critical("one per stream: no video flow for stream {}", stream);
    std::abort();
  }
  return *env_.flows[stream];
}

// Copies the session's quality and replaces two fields. In max_short 0 means no limit and the
// smaller limit wins: 1080 with 720 gives 720, 480 with 0 gives 480.
proto::QualitySettings DisplayAssignment::stream_settings(const proto::StreamView& view) const {
  proto::QualitySettings s = quality;
  s.max_short = proto::effective_max_short(quality, view);
  s.draw_cursor = quality.draw_cursor || view_only || on_extension_display();
  return s;
}

boost::asio::awaitable<bool> DisplayAssignment::assign_displays_to_streams(std::vector<proto::StreamView> views) {
  // The caller normalised them; more than four would have no stream.
  if (views.size() > kMaxStreams) views.resize(kMaxStreams);
  std::vector<proto::StreamView> previous = std::exchange(views_, std::move(views));
  const bool changed = displays_differ(previous, views_);
  if (changed && input != nullptr) input->release_all();
  env_.cursor->set_stream_count(static_cast<std::uint8_t>(views_.size()));

  for (std::size_t i = 0; i < kMaxStreams; ++i) {
    const proto::StreamView* old_view = i < previous.size() ? &previous[i] : nullptr;
    const proto::StreamView* new_view = i < views_.size() ? &views_[i] : nullptr;
    if (new_view == nullptr) {
      if (slots_[i]) {
        co_await env_.pipelines->stop_pipeline(std::move(slots_[i]));
        // The stream's flow control starts clean next time.
        flow(i).clear_in_flight();
      }
      continue;
    }
    // A retune needs a running pipeline as well as the same display: after stop_all views_ still
    // names the display but the slot is empty, so the stream is started anew.
    if (slots_[i] && old_view != nullptr && old_view->display == new_view->display) {
      env_.pipelines->update_pipeline_settings(*slots_[i], stream_settings(*new_view));
      continue;
    }
    // The old pipeline is stopped first, because both use the same flow and stream number.
    if (slots_[i]) co_await env_.pipelines->stop_pipeline(std::move(slots_[i]));
    // Called for its check alone: a missing flow aborts here instead of reaching the new pipeline
    // as a null pointer.
    flow(i);
    slots_[i] = env_.pipelines->start_pipeline(StreamPipelineStart{
        .source = capture::CaptureTarget(new_view->display),
        .settings = stream_settings(*new_view),
        .flow = env_.flows[i],
        .cursor = env_.cursor,
        .stream = static_cast<std::uint8_t>(i),
    });
  }
  if (changed) {
    log::get(kAssignmentLogTarget)->info("showing displays session_id={} view={}", env_.session_id, stream_views_text(views_));
  }
  co_return changed;
}

boost::asio::awaitable<Result<void>> DisplayAssignment::handle_displays_changed() {
  DisplayRead read;
  if (auto r = co_await env_.source->read_displays(); r) {
    read = std::move(*r);
  } else {
    log::get(kAssignmentLogTarget)->debug("can't read the displays session_id={}: {:#}", env_.session_id, r.error());
  }
  // Must precede the next line, which moves the displays out of `read`; virtual_name stays usable
  // below.
  const std::optional<std::uint8_t> extension = find_extension_display(read.displays, read.virtual_name);
  std::vector<proto::DisplayInfo> now = read.displays.empty() ? displays_ : std::move(read.displays);

  const proto::ExtensionState state = env_.source->track_extension_request(extension.has_value());
  const bool show = extension && state == proto::ExtensionState::On;
  bool must_change = false;
  // Already on the extension display, only a new index matters, for example 3 to 1 when it moves
  // forward in the list; otherwise a change is needed when `show` and the current mode differ.
  if (on_extension_display() && show) {
    const std::uint8_t shown = views_.empty() ? 0 : views_[0].display;
    must_change = shown != *extension;
  } else {
    must_change = show != on_extension_display();
  }

  if (now != displays_ || must_change) {
    std::vector<proto::StreamView> views;
    if (show) {
      // Saved once, at the takeover, so a later move of the extension display can't overwrite the
      // earlier view.
      if (!saved_) saved_ = SavedView{displays_, views_};
      views = {proto::StreamView{.display = *extension, .max_short = 0}};
    } else {
      std::optional<std::string_view> avoid;
      if (read.virtual_name) avoid = *read.virtual_name;
      if (!saved_) {
        views = capture::diff_display_lists(displays_, views_, now, avoid);
      } else {
        SavedView saved = std::move(*saved_);
        // Moving from an optional leaves it engaged, so the reset is what ends the extension mode.
        // It comes before the assignment so that the restored streams don't get the pointer drawn
        // in on its account.
        saved_.reset();
        views = capture::diff_display_lists(saved.displays, saved.views, now, avoid);
      }
    }
    log::get(kAssignmentLogTarget)->info("displays changed session_id={} now={} view={} state={}", env_.session_id,
                               capture::display_list_text(now), stream_views_text(views),
                               extension_state_text(state));
    // The old list was needed for the diff above, and the new one must be in place before
    // build_displays_message reads it.
    displays_ = std::move(now);
    co_await assign_displays_to_streams(std::move(views));
    // A failed push returns with the list and streams already updated, and the extension state
    // isn't reported.
    if (auto r = env_.send(build_displays_message()); !r) co_return r;
  }
  co_return report_extension_state(state);
}

Result<void> DisplayAssignment::send_extension_state() {
  return report_extension_state(env_.source->track_extension_request(false));
}

Result<void> DisplayAssignment::report_extension_state(proto::ExtensionState state) {
  if (view_only || last_extension_ == state) return {};
  if (auto r = env_.send(proto::host_msg::Extension{state}); !r) return r;
  last_extension_ = state;
  return {};
}

boost::asio::awaitable<std::vector<proto::DisplayInfo>> DisplayAssignment::wait_for_displays(Clock::duration limit) {
  const auto deadline = env_.clock->now() + limit;
  for (;;) {
    // The limit is tested before each sleep, so the last read can fall after it: with 1000 ms the
    // reads come at 300, 600, 900 and 1200 ms. A limit of zero gives no read at all.
    if (env_.clock->now() >= deadline) co_return std::vector<proto::DisplayInfo>{};
    co_await env_.clock->sleep_for(kDisplayWaitStep);
    auto r = co_await env_.source->read_displays();
    if (r && !r->displays.empty()) co_return std::move(r->displays);
  }
}

proto::HostMsg DisplayAssignment::build_displays_message() const {
  proto::host_msg::Displays msg;
  msg.displays = displays_;
  // With no stream, current is 0 and `shown` stays empty, so 0 alone doesn't mean that display 0
  // is shown.
  msg.current = views_.empty() ? 0 : views_[0].display;
  for (const auto& v : views_) msg.shown.push_back(v.display);
  return msg;
}

boost::asio::awaitable<void> DisplayAssignment::stop_all() {
  for (auto& slot : slots_) {
    if (slot) co_await env_.pipelines->stop_pipeline(std::move(slot));
  }
}

}  // namespace corvane::host
