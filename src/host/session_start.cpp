// The start of a session by its kind, and its hello.
#include "base/log.h"
#include "link/host/events.h"
#include "src/host/session_state.h"

namespace corvane::host::session {

namespace asio = boost::asio;

namespace {

// The text already holds "[" at the start, so a length above 1 means an entry came before and a
// comma is due: "[0:0, 1:720]".
std::string view_text(const std::vector<proto::StreamView>& view) {
  std::string text = "[";
  for (const auto& v : view) {
    if (text.size() > 1) text += ", ";
    text += fmt::format("{}:{}", v.display, v.max_short);
  }
  return text + "]";
}

// The hello goes out before any notice or first report, and before input, streams and sound are
// started. An error after that point ends the start with the hello already sent.
asio::awaitable<Result<void>> start_desktop(SessionState& s) {
  keep_display_awake(s);
  if (!s.privacy && s.parts.power) s.parts.power->reset_display_idle();

  DesktopStartInfo info;
  if (s.parts.streams) {
    auto read = co_await s.parts.streams->read_start_info();
    // A failed read isn't an error: `info` keeps its defaults, and the session may still wait for
    // a virtual display or start without one.
    if (read) info = std::move(*read);
    if (info.displays.empty() && s.parts.streams->virtual_displays_available()) {
      log::get(kSessionTarget)->info("no displays, waiting for the virtual display session_id={}", s.id);
      // Only the displays are replaced; codecs and notice remain those of the first read.
      info.displays = co_await s.parts.streams->wait_for_displays(kDisplayWaitLimit);
    }
  }
  auto view = link::host::normalize_stream_views(s.in.intro.view, info.displays.size());
  log::get(kSessionTarget)
      ->info("desktop session starting displays={} view={} session_id={}", info.displays.size(), view_text(view), s.id);

  // Must come before `make_hello`, which copies the displays from the session and not from `info`.
  s.desktop.displays = info.displays;
  proto::HostHello hello = make_hello(s, std::move(info.codecs));
  // The first view counts as the current display: views of displays 1 and 0 give current 1 and
  // shown 1, 0. With no view it is 0.
  hello.current_display = view.empty() ? 0 : view.front().display;
  for (const auto& v : view) hello.shown.push_back(v.display);
  if (auto r = s.push(proto::HostMsg{proto::host_msg::Hello{std::move(hello)}}); !r) co_return r;

  if (!s.view_only) {
    // Called even without an input part, since it also restarts the clipboard watch and turns the
    // clipboard on.
    install_input_thread(s, s.parts.input ? s.parts.input->start_input_thread() : nullptr);
  }
  if (info.displays.empty()) {
    if (auto r = s.push(proto::HostMsg{proto::host_msg::NoticeMsg{proto::Notice{proto::notice::NoDisplays{}}}}); !r)
      co_return r;
  }
  if (info.notice) {
    if (auto r = s.push(proto::HostMsg{proto::host_msg::NoticeMsg{*info.notice}}); !r) co_return r;
  }
  if (s.parts.streams) {
    const proto::QualitySettings settings = desktop_settings(s);
    // The view is moved away here, so its uses in the log and the hello have to come earlier.
    auto assigned = co_await s.parts.streams->assign_displays_to_streams(s.desktop, std::move(view), settings);
    if (!assigned) co_return std::unexpected(std::move(assigned.error()));
  }
  if (s.audio && s.parts.sound) {
    auto sub = s.parts.sound->subscribe_audio();
    if (!sub) co_return std::unexpected(std::move(sub.error()));
    s.audio_subscription = std::move(*sub);
    // Marks the state at subscription as seen, so only later changes lead to a notice.
    s.audio_seen = s.audio_subscription->seen_version();
  }
  if (!s.view_only) co_return co_await send_first_reports(s);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> start_application(SessionState& s) {
  std::vector<proto::Codec> codecs;
  // Without the applications part the hello is still sent, with an empty codec list.
  if (s.parts.applications) codecs = co_await s.parts.applications->read_codecs();
  co_return s.push(proto::HostMsg{proto::host_msg::Hello{make_hello(s, std::move(codecs))}});
}

asio::awaitable<Result<void>> start_terminal(SessionState& s) {
  // A request the session held before goes first.
  s.system_awake.reset();
  if (s.parts.power) s.system_awake = s.parts.power->keep_system_awake_for_terminal();
  log::get(kTerminalTarget)->info("terminal session starting session_id={}", s.id);
  // Without a terminal service the session still starts and says hello, but `s.terminals` isn't
  // set here.
  if (s.env.terminals) {
    s.terminals = std::make_shared<link::host::SessionTerminals>(s.env.terminals, s.in.controller_key, s.id,
                                                                 s.in.queue, s.clock);
  }
  co_return s.push(proto::HostMsg{proto::host_msg::Hello{make_hello(s, {})}});
}

}  // namespace

void keep_display_awake(SessionState& s) {
  if (!s.parts.power) return;
  // The new request is made before the old one is released, so the count goes from 1 to 2 and back
  // to 1 and never touches zero between.
  s.parts.power->keep_display_awake();
  // The count this session held already goes: it holds one at most.
  if (s.display_awake) s.parts.power->release_display_awake();
  s.display_awake = true;
}

// Fills in what depends on the kind alone. The current and shown displays are left to
// `start_desktop`, and host name and system keep their defaults if `platform_info` isn't set.
proto::HostHello make_hello(const SessionState& s, std::vector<proto::Codec> codecs) {
  proto::HostHello hello;
  if (s.env.platform_info) std::tie(hello.hostname, hello.os) = s.env.platform_info();
  hello.version = std::string(kHostVersion);
  hello.platform = proto::HostPlatform::Windows;
  hello.touch = false;
  switch (s.kind) {
    case Kind::Desktop:
      hello.displays = s.desktop.displays;
      hello.codecs = std::move(codecs);
      hello.max_streams = kStreamSlots;
      break;
    case Kind::Application:
      hello.codecs = std::move(codecs);
      hello.max_streams = 1;
      break;
    case Kind::Terminal: hello.max_streams = 0; break;
  }
  return hello;
}

asio::awaitable<Result<void>> start_session(SessionState& s) {
  switch (s.kind) {
    case Kind::Desktop: co_return co_await start_desktop(s);
    case Kind::Application: co_return co_await start_application(s);
    case Kind::Terminal: co_return co_await start_terminal(s);
  }
  // Reached only by a kind outside the three cases; it succeeds without sending a hello.
  co_return Result<void>{};
}

}  // namespace corvane::host::session
