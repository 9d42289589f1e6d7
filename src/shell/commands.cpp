/*
 * Answers the commands that web pages send to the shell and applies the actions of its menu and
 * pages to the host. `invoke_app_command` picks the branch by name; argument readers reject a bad
 * call themselves, so a branch just returns when one gives nothing. Quick work is answered on the
 * spot, while slow work goes through `blocking` inside a coroutine that answers later.
 * `run_app_action` sends an action to the in-process host or down the agent pipe, whichever
 * `AppState` holds, under `host_lock`. Settings of a per-user installation are saved through the
 * serial queue `saves`, those of an all-users one by the agent.
 */
#include "src/shell/commands.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/utf16.h"
#include "base/log.h"
#include "link/trust.h"
#include "platform/clipboard.h"
#include "src/config/relay.h"
#include "src/config/texts.h"
#include "src/devices/devices.h"
#include "src/shell/all_users.h"
#include "src/shell/status_json.h"
#include "src/shell/ui_sync.h"
#include "src/shell/windows.h"
#include "src/winsvc/user.h"

namespace corvane::shell {
namespace {

using Json = nlohmann::json;
using webview::OrderedJson;
using webview::Call;

const auto& commands_logger() {
  static const auto l = log::get("corvane_lib");
  return l;
}

// A refusal's Problem: "kind" first, then its fields.
OrderedJson failed(std::string detail) {
  OrderedJson problem;
  problem["kind"] = "failed";
  problem["detail"] = std::move(detail);
  return problem;
}

// Reads argument `key` as a JSON value that `is` accepts (`type` names it in
// the argument error).
template <class T>
std::optional<T> arg_typed(Call& call, std::string_view key, bool (nlohmann::json::*is)() const noexcept,
                           std::string_view type) {
  auto it = call.args.find(std::string(key));
  // The missing-key test has to come first, because the type test reads through the iterator. A
  // key that is present with the value null counts as a wrong type, not as missing.
  if (it == call.args.end() || !((*it).*is)()) {
    call.answer.reject_raw(webview::argument_error(
        call.command, key, it == call.args.end() ? fmt::format("command {} missing required key {}", call.command, key)
                                                 : fmt::format("invalid type: expected {}", type)));
    return std::nullopt;
  }
  return it->get<T>();
}
// Each reader rejects the call with the argument error and answers none
// when the key is missing or of another type.
std::optional<std::string> arg_string(Call& call, std::string_view key) {
  return arg_typed<std::string>(call, key, &nlohmann::json::is_string, "a string");
}
std::optional<bool> arg_bool(Call& call, std::string_view key) {
  return arg_typed<bool>(call, key, &nlohmann::json::is_boolean, "a boolean");
}
std::optional<double> arg_number(Call& call, std::string_view key) {
  // Integers and fractions both pass `is_number` and are converted to double, so 3 and 3.0 read
  // the same.
  return arg_typed<double>(call, key, &nlohmann::json::is_number, "a number");
}
template <class E, std::size_t N>
std::optional<E> arg_enum(Call& call, std::string_view key, const std::array<std::pair<std::string_view, E>, N>& table) {
  // When this gives nothing the call has already been rejected, so it must not be answered again
  // here.
  auto text = arg_string(call, key);
  if (!text) return std::nullopt;
  std::string accepted;
  for (const auto& [name, value] : table) {
    // The match is exact, including case. For the themes, "Dark" runs through the whole table and
    // is refused with "expected one of `system`, `light`, `dark`"; the list is put together during
    // that same scan.
    if (*text == name) return value;
    accepted += fmt::format("{}`{}`", accepted.empty() ? "" : ", ", name);
  }
  call.answer.reject_raw(webview::argument_error(
      call.command, key, fmt::format("unknown variant `{}`, expected one of {}", *text, accepted)));
  return std::nullopt;
}

constexpr std::array<std::pair<std::string_view, Theme>, 3> kThemes{
    {{"system", Theme::System}, {"light", Theme::Light}, {"dark", Theme::Dark}}};
constexpr std::array<std::pair<std::string_view, UiLanguage>, 3> kLanguages{
    {{"zh", UiLanguage::Chinese}, {"en", UiLanguage::English}, {"pt-BR", UiLanguage::PortugueseBrazil}}};
constexpr std::array<std::pair<std::string_view, UpdateChannel>, 2> kChannels{
    {{"stable", UpdateChannel::Stable}, {"prerelease", UpdateChannel::Prerelease}}};

// Runs `body` as a task of the async runtime; its JSON answer resolves the
// call, its error rejects it with the Problem it carries.
void spawn_task(webview::App& app, Call call, std::function<boost::asio::awaitable<Result<OrderedJson>>()> body) {
  // `body` stays in the outer closure, which `co_spawn` keeps until the coroutine ends. That
  // matters because a lambda coroutine reads its captures from the function object and not from
  // its own frame: if `body` went away at the first suspension, those captures would dangle.
  boost::asio::co_spawn(
      app.executor(),
      [answer = call.answer, body = std::move(body)]() -> boost::asio::awaitable<void> {
        auto result = co_await body();
        if (result) {
          answer.resolve(*result);
        } else {
          answer.reject(failed(result.error().chain()));
        }
      },
      [answer = call.answer](std::exception_ptr e) {
        // Reached with an exception only when one escapes the coroutine; errors returned as a
        // `Result` were answered above. Without this the page would wait for an answer that never
        // comes.
        if (e) answer.reject(failed("the command's task failed"));
      });
}

// Runs blocking `work` on a thread of its own and waits for it without
// holding a runtime thread.
// Not a coroutine itself, and callers make the awaitable in a statement of
// its own before awaiting it: GCC 12 duplicates (and so destroys twice)
// temporaries with destructors that live across a co_await, such as the
// function object and what it captured.
template <class T>
boost::asio::awaitable<T> blocking(std::function<T()> work) {
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(T)>(
      [work = std::move(work)](auto handler) mutable {
        // Taken before the handler is moved into the thread. The result is posted back to this
        // executor, so the coroutine resumes there and not on the temporary thread.
        auto executor = boost::asio::get_associated_executor(handler);
        std::thread([work = std::move(work), handler = std::move(handler), executor]() mutable {
          // `work` has to report failure through `T`. An exception leaving it would leave the
          // thread function too, and that ends the process.
          T value = work();
          boost::asio::post(executor, [handler = std::move(handler), value = std::move(value)]() mutable {
            std::move(handler)(std::move(value));
          });
        }).detach();
      },
      boost::asio::use_awaitable);
}

// The desktop clipboard's text up to its first NUL; none when the
// clipboard can't be opened, holds no text or its text isn't valid UTF-16.
std::optional<std::string> local_clipboard_text() {
  auto& clipboard = platform::clip::clipboard();
  // Only text its owner offers counts: some owners answer a request for
  // text with whatever they hold (xclip with a picture sends the picture).
  if (!clipboard.is_format_available(platform::clip::kUnicodeText)) return std::nullopt;
  auto opened = clipboard.open();
  if (!opened) return std::nullopt;
  auto bytes = (*opened)->get(platform::clip::kUnicodeText);
  if (!bytes) return std::nullopt;
  return utf16_to_utf8_strict(platform::clip::unicode_text_units(*bytes));
}

// Describes the relay settings for the page. "fingerprint" is the configured trust as text;
// "remembered" is the fingerprint stored for this server under trust on first use, and null under
// other kinds of trust, without a store or when nothing is stored yet. Both callers run it through
// `blocking`, since it loads from the store.
OrderedJson server_config_json() {
  const auto settings = config::relay_settings_cell().get();
  const std::string fingerprint = link::canonical_trust_text(settings->trust);
  OrderedJson remembered = nullptr;
  if (const auto* tofu = std::get_if<link::TrustOnFirstUse>(&settings->trust); tofu && tofu->store) {
    if (auto fp = tofu->store->load(settings->server)) remembered = link::hex_encode_fingerprint(*fp);
  }
  OrderedJson o;
  o["server"] = settings->server;
  o["fingerprint"] = fingerprint;
  o["remembered"] = remembered;
  o["defaultServer"] = std::string(config::kBuiltinRelayServer);
  o["defaultFingerprint"] = "";
  return o;
}

// Every listed character lies below 0x10000, so the caller can test UTF-16 units one at a time.
// The halves of a surrogate pair (0xd800 to 0xdfff) match none of the ranges, so characters beyond
// that limit are let through.
bool is_space_or_control(char32_t c) {
  return c <= 0x20 || (c >= 0x7f && c <= 0xa0) || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 ||
         c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000 || c == 0x85;
}

}  // namespace

// Checks a relay address and its fingerprint and gives both back in the form to be saved: the
// address trimmed but otherwise as typed, the fingerprint as "webpki", as hex text, or empty when
// none was given. Checks run from left to right, so the first bad part decides the message.
Result<std::pair<std::string, std::string>> parse_server_address(std::string_view server_in,
                                                                 std::string_view fingerprint) {
  const std::string server(trim_ascii(server_in));
  // The last colon splits host from port, which keeps bracketed IPv6 whole: "[2001:db8::1]:4433"
  // gives "[2001:db8::1]" and "4433". Without brackets, "2001:db8::1" gives the host "2001:db8:"
  // and port 1, which the bracket test further down refuses.
  const auto colon = server.rfind(':');
  if (colon == std::string::npos) {
    return fail("the server address must be host:port, got {}", Json(server).dump());
  }
  const std::string host = server.substr(0, colon), port = server.substr(colon + 1);
  const std::u16string host16 = utf8_to_utf16(host);
  if (host.empty() || std::any_of(host16.begin(), host16.end(), [](char16_t c) { return is_space_or_control(c); })) {
    return fail("invalid server host {}", Json(host).dump());
  }
  unsigned long value = 0;
  // At most ten digits fit a 64-bit `unsigned long`, so `stoul` doesn't throw there and the range
  // test sees the real value. Leading zeros count toward the ten: "0004433" is accepted as 4433.
  // Signs and spaces are refused, although `stoul` alone would take them.
  const bool digits = !port.empty() && port.size() <= 10 &&
                      std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) value = std::stoul(port);
  if (!digits || value < 1 || value > 65535) return fail("invalid server port {}", Json(port).dump());
  // `front` and `back` need a host that isn't empty, which the check above ensures. Brackets must
  // come as a pair: "[::1" fails on the mismatch, and "a:b" fails because it has a colon without
  // brackets.
  const bool open = host.front() == '[', close = host.back() == ']';
  if (open != close || (!open && host.find(':') != std::string::npos)) {
    return fail("write IPv6 server addresses in brackets, like [2001:db8::1]:4433");
  }
  std::string fp;
  if (link::is_web_pki_keyword(fingerprint)) {
    fp = "webpki";
  } else {
    // There are three outcomes: an error for text that can't be read, an empty optional that
    // leaves `fp` empty, or a fingerprint that is written back as hex.
    auto parsed = link::parse_server_fingerprint(fingerprint);
    if (!parsed) return std::unexpected(parsed.error());
    if (*parsed) fp = link::hex_encode_fingerprint(**parsed);
  }
  return std::pair{server, fp};
}

// Turns a page's object such as {"cmd": "setAutostart", "on": true} into an `Action`. Fields that
// the command doesn't use are ignored and not refused.
Result<Action> parse_action(const Json& value) {
  if (!value.is_object()) return fail("the action must be an object");
  auto cmd = value.find("cmd");
  if (cmd == value.end() || !cmd->is_string()) return fail("missing field `cmd`");
  static constexpr std::array<std::pair<std::string_view, Action::Kind>, 14> kTags{{
      {"kickAll", Action::Kind::KickAll}, {"newCode", Action::Kind::NewCode},
      {"newPairing", Action::Kind::NewPairing}, {"forgetPaired", Action::Kind::ForgetPaired},
      {"setLockOnEnd", Action::Kind::SetLockOnEnd}, {"setRemoteTerminal", Action::Kind::SetRemoteTerminal},
      {"setPreventSleep", Action::Kind::SetPreventSleep}, {"setAutostart", Action::Kind::SetAutostart},
      {"startService", Action::Kind::StartService}, {"setPauseAwdl", Action::Kind::SetPauseAwdl},
      {"repairAwdl", Action::Kind::RepairAwdl}, {"openPermission", Action::Kind::OpenPermission},
      {"uninstall", Action::Kind::Uninstall}, {"quit", Action::Kind::Quit},
  }};
  const std::string tag = cmd->get<std::string>();
  Action action;
  bool found = false;
  for (const auto& [name, kind] : kTags) {
    if (tag == name) {
      action.kind = kind;
      found = true;
    }
  }
  if (!found) return fail("unknown variant `{}`", tag);
  using K = Action::Kind;
  // Only these kinds need a field besides "cmd". For the others `on` and `pane` keep the defaults
  // of `Action` and carry no meaning.
  switch (action.kind) {
    case K::SetLockOnEnd: case K::SetRemoteTerminal: case K::SetPreventSleep: case K::SetAutostart:
    case K::SetPauseAwdl: {
      auto on = value.find("on");
      // A value of another type gets the same message as a missing one: 1 or "true" is not
      // accepted for `on`.
      if (on == value.end() || !on->is_boolean()) return fail("missing field `on`");
      action.on = on->get<bool>();
      break;
    }
    case K::OpenPermission: {
      auto pane = value.find("pane");
      if (pane == value.end() || !pane->is_string()) return fail("missing field `pane`");
      if (*pane == "screen") {
        action.pane = Action::Pane::Screen;
      } else if (*pane == "input") {
        action.pane = Action::Pane::Input;
      } else {
        return fail("unknown variant `{}`, expected `screen` or `input`", pane->get<std::string>());
      }
      break;
    }
    default: break;
  }
  return action;
}

std::string action_log_text(const Action& a) {
  // Indexed by the numeric value of the kind, so the order must match the enumerators of
  // `Action::Kind`. A kind added there needs its name at the same position here; otherwise later
  // actions are logged under wrong names or the index runs past the end.
  static constexpr std::string_view kNames[] = {
      "KickAll", "NewCode", "NewPairing", "ForgetPaired", "SetLockOnEnd", "SetRemoteTerminal", "SetPreventSleep",
      "SetAutostart", "StartService", "SetPauseAwdl", "RepairAwdl", "OpenPermission", "Uninstall", "Quit"};
  const std::string_view name = kNames[static_cast<int>(a.kind)];
  using K = Action::Kind;
  switch (a.kind) {
    case K::SetLockOnEnd: case K::SetRemoteTerminal: case K::SetPreventSleep: case K::SetAutostart:
    case K::SetPauseAwdl:
      return fmt::format("{} {{ on: {} }}", name, a.on);
    case K::OpenPermission:
      return fmt::format("{} {{ pane: {} }}", name, a.pane == Action::Pane::Screen ? "Screen" : "Input");
    default: return std::string(name);
  }
}

// Writes the setting first, then the user's autostart registration, and changes the UI value last.
// A failure in either of the first two steps is logged and ends the function, so the UI goes on
// showing its former value. Runs on the `saves` thread, since these steps can block.
void apply_autostart_change(const UiHandle& ui, bool on) {
  if (auto ok = config::save_autostart(on); !ok) {
    commands_logger()->warn("can't change autostart: {}", ok.error().chain());
    return;
  }
  if (auto ok = winsvc::set_user_autostart(on); !ok) {
    commands_logger()->warn("can't change autostart: {}", ok.error().chain());
    return;
  }
  if (on) {
    // Failing to delete this record is only logged: the change still counts as made and the UI
    // follows it.
    if (auto ok = winsvc::delete_startup_approved_record(platform::RegistryRoot::CurrentUser); !ok) {
      log::get("corvane_lib::winsvc::user")->warn("{}", ok.error().chain());
    }
  }
  commands_logger()->info("autostart changed on={}", on);
  ui->modify([&](UiValue& v) { v.autostart = on; });
}

// Quit, service start and autostart are dealt with before the common lock below. For quit this is
// necessary: `quit_app` takes `host_lock` itself, and a `std::mutex` can't be locked twice by one
// thread.
void run_app_action(webview::App& app, const Action& action) {
  commands_logger()->info("app action action={}", action_log_text(action));
  auto& state = app_state(app);
  using K = Action::Kind;
  if (action.kind == K::Quit) {
    quit_app(app);
    return;
  }
  if (action.kind == K::StartService) {
    start_service_in_background(state.service);
    return;
  }
  if (action.kind == K::SetAutostart) {
    // A known autostart value means this process applies the change itself. With no value the
    // change is left to the agent, and when there is no pipe either, nothing happens.
    const bool known = state.ui->read().value->autostart.has_value();
    if (known) {
      // One serial queue keeps the file's last value the process's last value.
      state.saves.post([ui = state.ui, on = action.on] { apply_autostart_change(ui, on); });
      return;
    }
    std::lock_guard lock(state.host_lock);
    if (auto* pipe = std::get_if<PipeBackend>(&state.backend)) {
      pipe->pipe->send({{"type", "setAutostart"}, {"on", action.on}});
    }
    return;
  }
  std::lock_guard lock(state.host_lock);
  if (auto* in = std::get_if<InProcessBackend>(&state.backend)) {
    // A copy of the shared pointer, which the threads below capture in turn. The host object
    // therefore outlives the lock and even `stop_host_backend`, which drops the reference held in
    // `state`.
    auto host = in->host;
    const bool on = action.on;
    switch (action.kind) {
      case K::KickAll: host->send(InProcessHost::Command::KickAll); break;
      case K::NewCode: host->send(InProcessHost::Command::NewCode); break;
      // This call and the ones below it block, so each gets a thread; made here they would hold up
      // the caller and everyone waiting for `host_lock`. `send` above only queues and needs none.
      case K::NewPairing: std::thread([host] { host->reset_pairing_code(); }).detach(); break;
      case K::ForgetPaired: std::thread([host] { host->forget_paired_controllers(); }).detach(); break;
      case K::SetLockOnEnd: std::thread([host, on] { host->set_lock_on_end(on); }).detach(); break;
      case K::SetRemoteTerminal: std::thread([host, on] { host->set_remote_terminal(on); }).detach(); break;
      case K::SetPreventSleep: std::thread([host, on] { host->set_prevent_sleep(on); }).detach(); break;
      default: break;
    }
  } else if (auto* pipe = std::get_if<PipeBackend>(&state.backend)) {
    auto send = [&](std::string_view type) { pipe->pipe->send({{"type", type}}); };
    switch (action.kind) {
      case K::KickAll: send("kickAll"); break;
      case K::NewCode: send("newCode"); break;
      // The tag on the pipe differs from the page's name for the action: "newPairing" arrives,
      // "newPairingCode" is sent.
      case K::NewPairing: send("newPairingCode"); break;
      case K::ForgetPaired: send("forgetPaired"); break;
      case K::SetLockOnEnd: pipe->pipe->send({{"type", "setLockOnEnd"}, {"on", action.on}}); break;
      case K::SetRemoteTerminal: pipe->pipe->send({{"type", "setRemoteTerminal"}, {"on", action.on}}); break;
      default: break;
    }
  }
}

void quit_app(webview::App& app) {
  auto& state = app_state(app);
  // The service is dealt with before `host_lock` is taken, and exit is requested last. By then the
  // back end is `NoBackend` and the identity is wiped, so an action that still arrives finds no
  // host to reach.
  stop_service_for_quit(state);
  {
    std::lock_guard lock(state.host_lock);
    stop_host_backend(state.backend);
    state.console_identity.reset();
  }
  app.request_exit(0);
}

// Gives true when the name is known, even if the call was rejected or will be answered later by a
// task. False means that `call` is untouched and still needs an answer.
bool invoke_app_command(webview::App& app, Call& call) {
  const std::string& name = call.command;
  auto state = app.state<AppState>();
  auto needs_state = [&]() -> AppState* {
    if (!state) call.answer.reject(Json(std::string(webview::kStateNotManaged)));
    return state.get();
  };

  if (name == "host_state") {
    call.answer.resolve_raw(to_json(host_runtime_state(app)));
  } else if (name == "app_action") {
    auto it = call.args.find("action");
    if (it == call.args.end()) {
      call.answer.reject_raw(webview::argument_error(name, "action", "command app_action missing required key action"));
      return true;
    }
    auto action = parse_action(*it);
    if (!action) {
      call.answer.reject_raw(webview::argument_error(name, "action", action.error().message()));
      return true;
    }
    run_app_action(app, *action);
    // Says that the action was understood, not that it took effect: the work may still be running
    // on another thread, and without a back end nothing was sent.
    call.answer.resolve(nullptr);
  } else if (name == "console_url") {
    auto* s = needs_state();
    if (!s) return true;
    auto console = s->console_service;
    // The task holds its own references to the service and the state, so both last until the
    // address is there, even if the shell lets go of them meanwhile.
    spawn_task(app, call, [console, state]() -> boost::asio::awaitable<Result<OrderedJson>> {
      if (!console) co_return fail("the console service isn't available");
      auto url = co_await console->url(state);
      if (!url) co_return std::unexpected(url.error());
      co_return OrderedJson(*url);
    });
  } else if (name == "set_language") {
    auto lang = arg_enum(call, "lang", kLanguages);
    if (!lang) return true;
    auto& s = *state;
    // Read before the switch and used only for the log line. Choosing the language already in use
    // still sends or saves it.
    const auto previous = config::current_ui_language();
    config::set_current_ui_language(*lang);
    if (previous != *lang) commands_logger()->info("switching UI language lang={}", language_code(*lang));
    if (s.all_users) {
      std::lock_guard lock(s.host_lock);
      if (auto* pipe = std::get_if<PipeBackend>(&s.backend)) {
        pipe->pipe->send({{"type", "setLanguage"}, {"lang", language_code(*lang)}});
      }
    } else {
      // The job captures the language by value because it runs after this call has returned. Going
      // through `saves` makes the last language chosen the last one written.
      s.saves.post([lang = *lang] {
        if (auto ok = config::save_language(lang); !ok) commands_logger()->warn("can't save the UI language: {}", ok.error().chain());
      });
    }
    s.ui->touch();
    call.answer.resolve(nullptr);
  } else if (name == "set_theme") {
    auto theme = arg_enum(call, "theme", kThemes);
    if (!theme) return true;
    auto& s = *state;
    s.set_current_theme(*theme);
    if (auto main = app.window("main")) {
      (void)main->set_theme(*theme == Theme::Light  ? webview::WindowTheme::Light
                            : *theme == Theme::Dark ? webview::WindowTheme::Dark
                                                    : webview::WindowTheme::None);
      // The background needs a definite dark or light. If this gives neither, the window's own
      // theme decides, and if that is `None` too, the background stays as it is.
      auto dark = read_system_theme_is_dark(*theme);
      if (!dark && main->theme() != webview::WindowTheme::None) dark = main->theme() == webview::WindowTheme::Dark;
      if (dark) (void)main->set_background(*dark ? kDarkBackground : kLightBackground);
    }
    if (s.all_users) {
      std::lock_guard lock(s.host_lock);
      if (auto* pipe = std::get_if<PipeBackend>(&s.backend)) {
        pipe->pipe->send({{"type", "setTheme"}, {"theme", config::theme_name(*theme)}});
      }
    } else {
      s.saves.post([theme = *theme] {
        if (auto ok = config::save_theme(theme); !ok) commands_logger()->warn("can't save the theme: {}", ok.error().chain());
      });
    }
    call.answer.resolve(nullptr);
  } else if (name == "warp_pointer") {
    auto x = arg_number(call, "x");
    if (!x) return true;
    auto y = arg_number(call, "y");
    if (!y) return true;
    // Rounds halves away from zero and clamps before the cast, because converting a double outside
    // the range of the integer type is undefined. So 12.5 becomes 13, -0.5 becomes -1 and 1e12
    // becomes 2147483647. NaN is handled first, as clamping would let it through.
    auto to_int = [](double v) -> std::int32_t {
      if (std::isnan(v)) return 0;
      const double r = std::round(v);
      return static_cast<std::int32_t>(std::clamp(r, -2147483648.0, 2147483647.0));
    };
    auto ok = call.window->warp_pointer({to_int(*x), to_int(*y)});
    ok ? call.answer.resolve(nullptr) : call.answer.reject(failed(ok.error().chain()));
  } else if (name == "set_fullscreen") {
    auto on = arg_bool(call, "on");
    if (!on) return true;
    auto& w = *call.window;
    // The two directions mirror each other. Going in, fullscreen is set before resizing is turned
    // off; going out, resizing is turned on before fullscreen is left. Fullscreen thus never
    // changes after this command has just made the window fixed. If the first step fails, the
    // second isn't tried.
    auto first = *on ? w.set_fullscreen(true) : w.set_resizable(true);
    if (!first) {
      call.answer.reject(failed(first.error().chain()));
      return true;
    }
    auto second = *on ? w.set_resizable(false) : w.set_fullscreen(false);
    second ? call.answer.resolve(nullptr) : call.answer.reject(failed(second.error().chain()));
  } else if (name == "window_fullscreen") {
    auto full = call.window->is_fullscreen();
    full ? call.answer.resolve(*full) : call.answer.reject(failed(full.error().chain()));
  } else if (name == "popout_focus" || name == "popout_close" || name == "popout_fullscreen" ||
             name == "popout_set_fullscreen") {
    auto label = arg_string(call, "label");
    if (!label) return true;
    std::optional<bool> on;
    if (name == "popout_set_fullscreen") {
      // Read before the window is looked up, so a bad argument is rejected even when the window is
      // gone.
      on = arg_bool(call, "on");
      if (!on) return true;
    }
    auto w = find_popout_window(app, *label);
    // A window that no longer exists isn't an error, since it may close while the page's call is
    // under way. The fullscreen question is answered with false, the other commands with null.
    if (!w) {
      call.answer.resolve(name == "popout_fullscreen" ? Json(false) : Json(nullptr));
      return true;
    }
    // Starts out as success, which is what the close branch answers with, as it takes no result
    // from `destroy`.
    Result<void> ok;
    if (name == "popout_focus") {
      (void)w->unminimize();
      ok = w->focus();
    } else if (name == "popout_close") {
      w->destroy();
    } else if (name == "popout_fullscreen") {
      auto full = w->is_fullscreen();
      full ? call.answer.resolve(*full) : call.answer.reject(failed(full.error().chain()));
      return true;
    } else {
      ok = w->set_fullscreen(*on);
    }
    ok ? call.answer.resolve(nullptr) : call.answer.reject(failed(ok.error().chain()));
  } else if (name == "clipboard_text") {
    // The read waits for whichever program holds the content to hand it
    // over (on X its owner answers when it gets to it, up to 30 s): it runs
    // on a thread of its own, never on the shell's.
    boost::asio::co_spawn(
        app.executor(),
        [answer = call.answer]() -> boost::asio::awaitable<void> {
          auto read = blocking<std::optional<std::string>>([] { return local_clipboard_text(); });
          auto text = co_await std::move(read);
          // Each reason for having no text, from a closed clipboard to invalid UTF-16, ends in
          // this one kind. `spawn_task` isn't used because it would reject with kind "failed".
          text ? answer.resolve(*text) : answer.reject(Json{{"kind", "noClipboardText"}});
        },
        [answer = call.answer](std::exception_ptr e) {
          if (e) answer.reject(Json{{"kind", "noClipboardText"}});
        });
  } else if (name == "devices_load") {
    spawn_task(app, call, []() -> boost::asio::awaitable<Result<OrderedJson>> {
      auto load = blocking<std::string>([] { return devices::serialize_saved_devices_json(devices::load_saved_devices()); });
      auto text = co_await std::move(load);
      // With exceptions turned off, text that doesn't parse gives a discarded value and doesn't
      // throw inside the task.
      co_return OrderedJson::parse(text, nullptr, false);
    });
  } else if (name == "devices_save") {
    auto it = call.args.find("devices");
    if (it == call.args.end() || !it->is_array()) {
      call.answer.reject_raw(webview::argument_error(name, "devices", "expected an array of devices"));
      return true;
    }
    // The page's array goes back to text so that the parser for saved devices checks it. This
    // comes before the installation test, so a malformed list is an argument error in both kinds
    // of installation.
    auto list = devices::parse_saved_devices_json(it->dump());
    if (!list) {
      call.answer.reject_raw(webview::argument_error(name, "devices", list.error().message()));
      return true;
    }
    auto& s = *state;
    if (s.all_users) {
      call.answer.reject(failed("the Corvane service isn't reachable from this session"));
      return true;
    }
    spawn_task(app, call, [list = std::move(*list)]() -> boost::asio::awaitable<Result<OrderedJson>> {
      auto save = blocking<Result<void>>([list] {
        // The list is prepared in full before anything is written; if that fails, the saved
        // devices stay as they were.
        auto prepared = devices::prepare_saved_devices(list);
        if (!prepared) return Result<void>(std::unexpected(prepared.error()));
        return devices::write_saved_devices(*prepared);
      });
      auto saved = co_await std::move(save);
      if (!saved) co_return std::unexpected(saved.error());
      co_return OrderedJson(nullptr);
    });
  } else if (name == "server_config") {
    spawn_task(app, call, []() -> boost::asio::awaitable<Result<OrderedJson>> {
      auto read = blocking<OrderedJson>([] { return server_config_json(); });
      co_return co_await std::move(read);
    });
  } else if (name == "set_server_config") {
    auto server = arg_string(call, "server");
    if (!server) return true;
    auto fingerprint = arg_string(call, "fingerprint");
    if (!fingerprint) return true;
    auto& s = *state;
    // Copied out so that the task needs no reference to `AppState` once this call has returned.
    const bool all_users = s.all_users;
    spawn_task(app, call, [server = *server, fingerprint = *fingerprint, all_users]() -> boost::asio::awaitable<Result<OrderedJson>> {
      // Checked inside the task, so a bad address rejects with kind "failed" and its message,
      // unlike the argument errors above. It also comes before the installation test, so a typing
      // error is reported first.
      auto pair = parse_server_address(server, fingerprint);
      if (!pair) co_return fail("{}", pair.error().message());
      if (all_users) co_return fail("the Corvane service isn't reachable from this session");
      auto save = blocking<Result<void>>(
          [pair = *pair] { return config::save_relay_server_settings(pair.first, pair.second); });
      auto saved = co_await std::move(save);
      if (!saved) co_return std::unexpected(saved.error());
      // Reads the settings again after the save, so the page gets the resulting configuration in
      // the same form as from "server_config".
      auto read = blocking<OrderedJson>([] { return server_config_json(); });
      co_return co_await std::move(read);
    });
  } else if (name == "update_status") {
    call.answer.resolve_raw(to_json(app_state(app).ui->read().value->update));
  } else if (name == "update_check" || name == "update_install" || name == "update_open_page") {
    // No updater in this system: the update queue is absent.
    call.answer.resolve(nullptr);
  } else if (name == "update_set_channel" || name == "update_set_auto_check") {
    if (name == "update_set_channel") {
      if (!arg_enum(call, "channel", kChannels)) return true;
    } else if (!arg_bool(call, "on")) {
      return true;
    }
    auto ui = app_state(app).ui;
    ui->touch();
    ui->touch();
    call.answer.resolve(nullptr);
  } else {
    return false;
  }
  return true;
}

}  // namespace corvane::shell
