// The host's own session parts as they stand: the virtual display state for
// privacy and the independent virtual display, and the display and codec
// lists for the hello. Input, sound, clipboard and files have no part yet;
// the stream assignment shows no video until the pipelines join it.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/config/relay.h"
#include "src/host/capture/displays.h"
#include "src/host/encoder/encoder.h"
#include "src/host/platform_info.h"
#include "src/host/session_loop.h"
#include "src/host/terminal/terminal.h"

namespace corvane::host {

namespace asio = boost::asio;

namespace {

// Display enumeration and encoder probes block: they run here.
asio::thread_pool& session_blocking_pool() {
  static asio::thread_pool pool(1);
  return pool;
}

template <class T, class F>
asio::awaitable<T> on_blocking_pool(F body) {
  // No cancellation is passed to the pool: the call can't be interrupted.
  co_return co_await asio::co_spawn(
      session_blocking_pool(), [body = std::move(body)]() -> asio::awaitable<T> { co_return body(); },
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

class HostVirtualDisplays final : public SessionVirtualDisplays {
 public:
  explicit HostVirtualDisplays(std::uint64_t id) : id_(id), state_(virtual_display::virtual_display_state()) {}
  void set_privacy(bool on) override { state_.set_session_privacy(id_, on); }
  void set_extension(bool on) override { state_.set_session_extension(id_, on); }
  std::optional<proto::ExtensionState> track_extension() override {
    const auto state = state_.track_extension_request(id_, false);
    if (state == proto::ExtensionState::Unavailable) return std::nullopt;
    return state;
  }
  Watch<PrivacyStateReport>& privacy() override { return state_.privacy_watch(); }
  Watch<std::uint64_t>& changes() override { return state_.change_watch(); }

 private:
  std::uint64_t id_;
  virtual_display::VirtualDisplayState& state_;
};

// Reads the displays and codecs; keeps the view it is given.
class DisplayListStreams final : public DesktopStreams {
 public:
  asio::awaitable<Result<DesktopStartInfo>> read_start_info() override {
    co_return co_await on_blocking_pool<Result<DesktopStartInfo>>([] {
      return Result<DesktopStartInfo>(
          DesktopStartInfo{capture::list_displays(), encoder::list_available_codecs(), std::nullopt});
    });
  }
  bool virtual_displays_available() override {
    return virtual_display::virtual_display_state().current_virtual_display_mode();
  }
  asio::awaitable<std::vector<proto::DisplayInfo>> wait_for_displays(Clock::duration) override {
    co_return co_await on_blocking_pool<std::vector<proto::DisplayInfo>>([] { return capture::list_displays(); });
  }
  asio::awaitable<Result<bool>> assign_displays_to_streams(DesktopView& desktop, std::vector<proto::StreamView> view,
                                                           const proto::QualitySettings&) override {
    const bool changed = desktop.view != view;
    desktop.view = std::move(view);
    co_return changed;
  }
  asio::awaitable<Result<std::optional<proto::ExtensionState>>> handle_displays_changed(
      DesktopView&, const proto::QualitySettings&) override {
    co_return std::optional<proto::ExtensionState>();
  }
};

}  // namespace

SessionLoopEnv default_session_loop_env(link::host::HostStatusCell& status, Clock& clock) {
  SessionLoopEnv env;
  env.status = &status;
  env.clock = &clock;
  env.make_parts = [](std::uint64_t id, const std::vector<std::shared_ptr<link::VideoFlow>>&) {
    SessionParts parts;
    parts.streams = std::make_unique<DisplayListStreams>();
    parts.virtual_displays = std::make_unique<HostVirtualDisplays>(id);
    return parts;
  };
  env.terminals = terminal::terminal_registry();
  env.terminals_allowed = &terminal::remote_terminal_switch();
  env.platform_info = [] {
    const auto& info = host_platform_info();
    return std::pair<std::string, std::string>(info.computer_name, info.os);
  };
  return env;
}

}  // namespace corvane::host
