// The host's own session parts: a desktop session's display assignment over
// real encoding pipelines, an application session's window stream, the
// shared power requests, and the virtual display state for privacy and the
// independent virtual display, input injection, a desktop's sound and its
// clipboard, and the answer to a controller's files offer in a session that
// has no clipboard.
#include <boost/asio/system_executor.hpp>

#include "src/clipboard/session_clipboard.h"
#include "src/host/application.h"
#include "src/host/audio/session_sound.h"
#include "src/host/blocking.h"
#include "src/host/desktop_streams.h"
#include "src/host/input/app_window.h"
#include "src/host/input/host_input.h"
#include "src/host/platform_info.h"
#include "src/host/power.h"
#include "src/host/session_loop.h"
#include "src/host/session_pipelines.h"
#include "src/host/terminal/terminal.h"
#include "src/host/virtual_display/device.h"

namespace corvane::host {

namespace asio = boost::asio;

namespace {

// The session's entry in the virtual display manager's record, from its
// start (which starts the manager where virtual displays can be used) to
// `leave` or its drop.
class HostVirtualDisplays final : public SessionVirtualDisplays {
 public:
  // Registers at once and keeps only a reference, so the state must outlive this object.
  HostVirtualDisplays(virtual_display::VirtualDisplayState& state, std::uint64_t id, bool available)
      : id_(id), state_(state) {
    state_.register_session(id_, available);
  }
  // Covers a session that ends without an explicit `leave`.
  ~HostVirtualDisplays() override { leave(); }
  HostVirtualDisplays(const HostVirtualDisplays&) = delete;
  HostVirtualDisplays& operator=(const HostVirtualDisplays&) = delete;
  void set_privacy(bool on) override { state_.set_session_privacy(id_, on); }
  void set_extension(bool on) override { state_.set_session_extension(id_, on); }
  // Turns the Unavailable state into none, the form in which the session expects to hear that
  // there are no virtual displays.
  std::optional<proto::ExtensionState> track_extension() override {
    const auto state = state_.track_extension_request(id_, false);
    if (state == proto::ExtensionState::Unavailable) return std::nullopt;
    return state;
  }
  Watch<PrivacyStateReport>& privacy() override { return state_.privacy_watch(); }
  Watch<std::uint64_t>& changes() override { return state_.change_watch(); }
  void leave() override {
    // The flag is set as it is read, so an explicit `leave` followed by the destructor unregisters
    // the id once.
    if (!std::exchange(left_, true)) state_.unregister_session(id_);
  }

 private:
  std::uint64_t id_;
  virtual_display::VirtualDisplayState& state_;
  bool left_ = false;
};

// The process-wide display request is counted per holding session; the
// session keeps its own one-hold record.
class HostPower final : public SessionPower {
 public:
  // The `host::` prefix is needed: without it the name would find this method and call itself
  // forever.
  void keep_display_awake() override { host::keep_display_awake(); }
  void release_display_awake() override { host::release_display_awake(); }
  // The platform layer has no idle-timer reset: the display request keeps
  // the display on meanwhile.
  void reset_display_idle() override {}
  // The shared pointer to void still destroys a TerminalPowerRequest when its last copy goes, so
  // the caller holds the request without knowing its type. A request that wasn't granted is given
  // back as none.
  std::shared_ptr<void> keep_system_awake_for_terminal() override {
    auto request = std::make_shared<TerminalPowerRequest>();
    request->acquire();
    if (!request->held()) return nullptr;
    return request;
  }
};

// A plain function, so that both the application part and the desktop streams can be handed it to
// run.
std::vector<proto::Codec> read_codecs_blocking() { return encoder::list_available_codecs(); }

// Joins the window handling to the pipelines it starts, and keeps the last settings so that a
// change of the size cap alone can be applied with them.
class HostApplications final : public SessionApplications {
 public:
  // `windows_` gets a plain pointer into `pipelines_`, so the pointer is filled in here, after
  // `pipelines_` has taken ownership. The env's own `pipelines` value is overwritten.
  explicit HostApplications(ApplicationEnv env, std::unique_ptr<PipelineControl> pipelines)
      : pipelines_(std::move(pipelines)), windows_([&] {
          env.pipelines = pipelines_.get();
          return ApplicationWindows(std::move(env));
        }()) {}
  ~HostApplications() override = default;

  asio::awaitable<std::vector<proto::Codec>> read_codecs() override {
    auto codecs = co_await run_blocking(read_codecs_blocking);
    // A failed blocking task counts as no codecs.
    co_return codecs ? std::move(*codecs) : std::vector<proto::Codec>{};
  }
  asio::awaitable<Result<void>> refresh() override { co_return co_await windows_.refresh_application_state(); }
  asio::awaitable<Result<void>> pick(std::optional<std::uint32_t> window,
                                     const proto::QualitySettings& settings) override {
    // Stored before any wait, and the member is what goes on to the window handling, so a later
    // set_max_short uses the settings of this pick.
    quality_ = settings;
    // No window means the controller wants the list to choose from.
    if (!window) co_return co_await windows_.send_application_windows(ApplicationState::Choose);
    co_return co_await windows_.pick_application_window(*window, quality_);
  }
  bool running() override { return windows_.streaming(); }
  void update_settings(const proto::QualitySettings& settings) override {
    quality_ = settings;
    windows_.apply_quality(settings);
  }
  // The cap is applied together with the last settings given to `pick` or `update_settings`.
  void set_max_short(std::uint16_t max_short) override { windows_.set_view_max_short(max_short, quality_); }
  void queue_input(std::vector<proto::InputEvent> events) override { windows_.queue_input(std::move(events)); }
  // Wraps the current pipeline for the session's handlers. The wrapper is reused while the control
  // block stays the same and remade when a new pipeline brings another. The returned pointer
  // belongs to `shown_`, so callers should use it at once and not store it.
  StreamPipeline* pipeline() override {
    PipelineHandle* handle = windows_.pipeline();
    auto block = handle != nullptr ? handle->control_block() : nullptr;
    // No pipeline or no control block gives null, which callers must check.
    if (!block) return nullptr;
    if (!shown_ || shown_block_ != block) {
      // Copied first, because the next line moves `block` away. Holding the block also keeps its
      // address from being reused, so the comparison above can't take a new pipeline for the old
      // one.
      shown_block_ = block;
      shown_ = make_stream_pipeline(std::move(block));
    }
    return shown_.get();
  }
  asio::awaitable<void> stop() override { co_await windows_.stop_application_stream(); }

 private:
  // Must stay declared before `windows_`: members are built in this order and destroyed in
  // reverse, so the pipelines are there for as long as the window handling points to them.
  std::unique_ptr<PipelineControl> pipelines_;
  ApplicationWindows windows_;
  proto::QualitySettings quality_;
  std::shared_ptr<PipelineShared> shown_block_;
  std::shared_ptr<StreamPipeline> shown_;
};

// A stream without a media writer (a session run without one) shows no
// video: its channel is closed from the start.
std::array<VideoPacketSender, kStreamSlots> packet_senders(const SessionPartsInput& in) {
  auto sender = [&](std::size_t n) {
    if (in.video[n]) return VideoPacketSender(in.video[n]);
    // The system executor needs no context of the session's. Closing the channel before it is
    // handed over means no packet ever waits for a reader.
    auto closed = std::make_shared<link::host::MediaPacketChannel>(asio::system_executor(), 1);
    closed->close();
    return VideoPacketSender(std::move(closed));
  };
  // One sender for each of the kStreamSlots slots. If that constant grows past 4, the new slots
  // would get no sender from this line.
  return {sender(0), sender(1), sender(2), sender(3)};
}

}  // namespace

std::unique_ptr<SessionPower> make_host_power() { return std::make_unique<HostPower>(); }

namespace {

class HostFilesDecline final : public FilesDecline {
 public:
  void decline(link::host::session_event::RemoteFiles offer) override {
    // The clip number is sent back so that the controller can tell which offer is answered.
    // Without a files engine there is no way to answer, and the offer is just dropped when the
    // call returns.
    if (offer.engine.files) offer.engine.files->send_message(proto::file_msg::Ready{offer.clip});
  }
};

}  // namespace

std::unique_ptr<FilesDecline> make_files_decline() { return std::make_unique<HostFilesDecline>(); }

std::unique_ptr<SessionVirtualDisplays> join_virtual_displays(virtual_display::VirtualDisplayState& state,
                                                              std::uint64_t session_id, bool available) {
  return std::make_unique<HostVirtualDisplays>(state, session_id, available);
}

// Fills in only the parts that the session's kind uses and leaves the rest null, which is why the
// event handlers test a part before calling it. Power and the files answer are made for every
// kind; a terminal session gets nothing more.
SessionParts make_host_session_parts(const SessionPartsInput& in, const HostPartsOptions& options) {
  auto& state = virtual_display::virtual_display_state();
  SessionParts parts;
  parts.power = make_host_power();
  parts.files = make_files_decline();
  // Made once and moved into whichever branch needs it; for a terminal session it is destroyed on
  // return.
  auto pipelines = std::make_unique<SessionPipelines>(packet_senders(in), queue_sink(in.queue), options.pipelines);
  switch (in.kind) {
    case proto::SessionMode::Terminal: break;
    case proto::SessionMode::Application:
      // `pipelines` is null here because HostApplications sets it to the object it owns. The
      // window stream uses the first flow, or none when the list is empty.
      parts.applications = std::make_unique<HostApplications>(
          ApplicationEnv{.session_id = in.session_id,
                         .send = queue_sender(in.queue),
                         .flow = in.flows.empty() ? nullptr : in.flows.front(),
                         .pipelines = nullptr,
                         .start_input = input::start_app_input,
                         .focus = [](const capture::WindowIdentity& w) { input::focus_app_window(w); },
                         .clock = options.clock},
          std::move(pipelines));
      break;
    default:
      // Every mode not named above gets the desktop parts, so a new mode needs its own case if it
      // shouldn't have input, sound and clipboard.
      parts.input = input::make_host_input(in.session_id, in.controller_key, queue_sender(in.queue));
      // Desktop sessions (view only too) join the virtual display manager.
      parts.virtual_displays =
          join_virtual_displays(state, in.session_id, virtual_display::virtual_displays_available());
      // The session is already registered under its id when the display source for the same id is
      // made. The availability lambda refers to the state, so each call reads the mode as it is
      // then.
      parts.streams = make_desktop_streams(DesktopStreamsEnv{
          .session_id = in.session_id,
          .send = queue_sender(in.queue),
          .flows = in.flows,
          .pipelines = std::move(pipelines),
          .source = virtual_display_source(state, in.session_id),
          .codecs = read_codecs_blocking,
          .virtual_displays_available = [&state] { return state.current_virtual_display_mode(); },
          .clock = options.clock,
      });
      // Options may bring their own audio registry; without one the shared registry is used.
      parts.sound = audio::make_session_sound(options.audio != nullptr ? *options.audio : audio::audio_registry(),
                                              in.audio, queue_sender(in.queue), in.session_id);
      parts.clipboard = clipboard::make_session_clipboard(clipboard::SessionClipboardEnv{
          .files = in.files, .fetches = in.fetches, .executor = in.executor, .clock = options.clock});
      break;
  }
  return parts;
}

// The env keeps pointers to `status` and `clock`, so both must outlive it and every session made
// from it.
SessionLoopEnv default_session_loop_env(link::host::HostStatusCell& status, Clock& clock, HostPartsOptions options) {
  SessionLoopEnv env;
  env.status = &status;
  env.clock = &clock;
  // Set before the options move into the closure, so the parts run on the same clock as the
  // session loop.
  options.clock = &clock;
  // The closure owns the options and passes them as const, so every session starts from the same
  // ones.
  env.make_parts = [options = std::move(options)](const SessionPartsInput& in) {
    return make_host_session_parts(in, options);
  };
  env.terminals = terminal::terminal_registry();
  // A pointer to the switch and not its value, so a change made later can be seen through it.
  env.terminals_allowed = &terminal::remote_terminal_switch();
  env.platform_info = [] {
    const auto& info = host_platform_info();
    return std::pair<std::string, std::string>(info.computer_name, info.os);
  };
  return env;
}

}  // namespace corvane::host
