// The shell's loopback server: the page's assets under the page host, the
// command bridge and the event streams, and the browser's proxy for the page
// host (absolute-form requests).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <array>
#include <deque>

#include <fmt/format.h>

#include "base/log.h"
#include "src/shell/webview/bridge_request.h"
#include "src/shell/webview/bridge_script.h"
#include "src/shell/webview/shell.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace corvane::shell::webview {
namespace {

const auto& server_logger() {
  static const auto l = log::get("corvane_shell::server");
  return l;
}

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using EventChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;
using AnswerChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, bool, std::string)>;

constexpr std::size_t kMaxBody = 4 << 20;
constexpr std::size_t kEventBacklog = 1024;
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

Response plain(const Request& req, http::status status, std::string text) {
  Response res{status, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(text);
  res.prepare_payload();
  return res;
}

// The request's host and path, from an absolute-form target (a proxy
// request) or the Host header; none when they disagree or name another host.
struct Target {
  std::string path;
  std::string query;
};
std::optional<Target> page_target(const Request& req) {
  std::string_view target = req.target();
  const std::string_view host_header = req[http::field::host];
  if (host_header != kPageHost) return std::nullopt;
  if (target.starts_with("http://")) {
    target.remove_prefix(7);
    const auto slash = target.find('/');
    const std::string_view host = target.substr(0, slash);
    if (host != kPageHost) return std::nullopt;
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  if (!target.starts_with('/')) return std::nullopt;
  Target t;
  const auto q = target.find('?');
  t.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) t.query = std::string(target.substr(q + 1));
  if (const auto hash = t.path.find('#'); hash != std::string::npos) t.path.resize(hash);
  return t;
}

std::string query_param(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto part = query.substr(0, amp);
    if (part.size() > name.size() && part.starts_with(name) && part[name.size()] == '=') {
      return std::string(part.substr(name.size() + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

std::string cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const auto semi = header.find(';');
    auto part = header.substr(0, semi);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    if (part.size() > name.size() && part.starts_with(name) && part[name.size()] == '=') {
      return std::string(part.substr(name.size() + 1));
    }
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  return {};
}

constexpr std::string_view kCookie = "corvane-window";

// A document that replaces itself with the page at `path`, an asset's own path.
std::string page_hop(const std::string& path, std::string_view nonce) {
  std::string target = Json(path).dump();
  // Inside a script element: no "</script>" can end it early.
  for (std::size_t at = 0; (at = target.find('<', at)) != std::string::npos;) target.replace(at, 1, "\\u003c");
  return fmt::format(
      "<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
      "<title>Vantorel</title><script nonce=\"{}\">location.replace({})</script></head><body></body></html>\n",
      nonce, target);
}

}  // namespace

struct App::Server {
  App& app;
  // Declared before the context: the event streams' frames, destroyed with
  // the context, unregister themselves here.
  std::mutex mutex;
  std::multimap<std::string, std::shared_ptr<EventChannel>> streams;
  // Events for a window whose page was served but whose event stream is not
  // attached yet, by label. The page registers its listeners before it calls
  // the program, but its stream may reach the server only after a call and
  // the events that call's answer led to; the stream takes them when it
  // attaches. What was sent before the page was served is not for it.
  std::map<std::string, std::deque<std::string>> held;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  tcp::acceptor acceptor{io};
  std::vector<std::thread> threads;

  explicit Server(App& a) : app(a) {}
  ~Server() {
    work.reset();
    {
      std::lock_guard lock(mutex);
      for (auto& [label, ch] : streams) ch->close();
    }
    io.stop();
    for (auto& t : threads) t.join();
  }

  Result<std::uint16_t> listen(unsigned thread_count) {
    boost::system::error_code ec;
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(Error::from_code(ec).context("can't listen on the loopback interface"));
    const auto port = acceptor.local_endpoint(ec).port();
    asio::co_spawn(io, accept_loop(), asio::detached);
    for (unsigned i = 0; i < std::max(1u, thread_count); ++i) {
      threads.emplace_back([this] { io.run(); });
    }
    return port;
  }

  awaitable<void> accept_loop() {
    bool failing = false;
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), asio::as_tuple(use_awaitable));
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        // Out of descriptors or memory, a retry at once fails again until a
        // connection ends: pause, and say so once per run of failures.
        if (!failing) server_logger()->warn("accepting a page connection failed: {}", ec.message());
        failing = true;
        co_await app.options_.clock->sleep_for(kAcceptPause);
        continue;
      }
      failing = false;
      asio::co_spawn(socket.get_executor(), session(std::move(socket)), [](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          server_logger()->debug("a page connection ended: {}", ex.what());
        }
      });
    }
  }

  awaitable<void> session(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kMaxBody);
      parser.header_limit(16 * 1024);
      stream.expires_after(std::chrono::seconds(60));
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(use_awaitable));
      if (ec) co_return;
      stream.expires_never();
      Request req = parser.release();
      if (auto target = page_target(req); target && target->path == "/__corvane/events" &&
                                          req.method() == http::verb::get) {
        if (auto window = authorised(req)) {
          co_await serve_events(stream, window);
          co_return;
        }
      }
      Response res = co_await handle(req);
      stream.expires_after(std::chrono::seconds(60));
      auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(use_awaitable));
      if (wec || !res.keep_alive()) co_return;
    }
  }

  // The window behind a bridge request: exact Origin, a live token.
  std::shared_ptr<Window> authorised(const Request& req) {
    if (req[http::field::origin] != kPageOrigin && req.method() != http::verb::get) return nullptr;
    // A GET of the event stream from the page carries no Origin in every
    // browser; the token alone can't come from anywhere but the page, and an
    // Origin that is present must still be the page's.
    if (req.count(http::field::origin) != 0 && req[http::field::origin] != kPageOrigin) return nullptr;
    return app.window_by_token(req[kTokenHeader]);
  }

  awaitable<Response> handle(const Request& req) {
    if (req.method() == http::verb::connect) co_return plain(req, http::status::forbidden, "no tunnels");
    const auto target = page_target(req);
    if (!target) co_return plain(req, http::status::forbidden, "wrong host");
    if (target->path.starts_with("/__corvane/")) {
      if (req.method() != http::verb::post || target->path != "/__corvane/invoke") {
        co_return plain(req, http::status::forbidden, "forbidden");
      }
      auto window = authorised(req);
      if (!window) co_return plain(req, http::status::forbidden, "forbidden");
      co_return co_await invoke(req, window);
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      co_return plain(req, http::status::method_not_allowed, "method not allowed");
    }
    co_return serve_asset(req, *target);
  }

  Response serve_asset(const Request& req, const Target& target) {
    const auto found = app.assets().lookup(target.path);
    if (!found) return plain(req, http::status::not_found, fmt::format("asset not found: {}", target.path));
    auto bytes = AssetTable::contents(*found->asset);
    if (!bytes) {
      server_logger()->warn("can't serve {}: {}", found->path, bytes.error().chain());
      return plain(req, http::status::internal_server_error, fmt::format("can't serve {}", found->path));
    }
    Response res{http::status::ok, req.version()};
    res.keep_alive(req.keep_alive());
    res.set(http::field::content_type, found->asset->content_type);
    res.set("X-Content-Type-Options", "nosniff");
    if (found->path.ends_with(".html")) {
      const std::string nonce = random_hex128();
      res.set(http::field::cache_control, "no-store");
      if (auto window = app.window_by_ticket(query_param(target.query, "w"))) {
        // The ticket's load only sets the window's cookie and sends the
        // browser on to the page from the page's own origin. A reload repeats
        // the navigation that brought the page, and the launch page's (from
        // a file) is cross-site: reloaded, it would go without the
        // SameSite=Strict cookie and the page without its bridge.
        res.set(http::field::set_cookie,
                fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kCookie, window->cookie_));
        res.set("Content-Security-Policy", fmt::format("default-src 'none'; script-src 'nonce-{}'", nonce));
        res.body() = page_hop(found->path, nonce);
      } else if (auto window = app.window_by_cookie(cookie_value(req[http::field::cookie], kCookie))) {
        // A HEAD loads no page.
        if (req.method() == http::verb::get) expect_page(*window);
        res.set("Content-Security-Policy", content_security_policy(app.assets().policy(), nonce));
        res.body() = inject_script(*bytes, nonce, bridge_script(window->bridge_token()) + window->options().init_script);
      } else {
        res.set("Content-Security-Policy", content_security_policy(app.assets().policy(), nonce));
        res.body() = std::move(*bytes);
      }
    } else {
      res.body() = std::move(*bytes);
    }
    res.prepare_payload();
    if (req.method() == http::verb::head) res.body().clear();
    return res;
  }

  awaitable<Response> invoke(const Request& req, std::shared_ptr<Window> window) {
    auto body = read_bridge_request(req.body());
    if (!body) co_return plain(req, http::status::bad_request, fmt::format("bad request: {}", body.error().message()));
    Json args = std::move(body->args);
    const std::string cmd = std::move(body->cmd);
    auto channel = std::make_shared<AnswerChannel>(co_await asio::this_coro::executor, 1);
    Answer answer([channel](bool ok, std::string json) { channel->try_send(boost::system::error_code{}, ok, std::move(json)); });
    if (cmd.starts_with("shell:") && cmd != "shell:open_window") {
      shell_operation(cmd.substr(6), args, window, answer);
    } else if (cmd == "shell:open_window") {
      open_window(args, window, answer);
    } else {
      app.dispatch_call(Call{cmd, std::move(args), window, answer});
    }
    auto [ec, ok, json] = co_await channel->async_receive(asio::as_tuple(use_awaitable));
    if (ec) co_return plain(req, http::status::service_unavailable, "the shell is stopping");
    Response res{http::status::ok, req.version()};
    res.keep_alive(req.keep_alive());
    res.set(http::field::content_type, "application/json");
    res.set(http::field::cache_control, "no-store");
    res.body() = fmt::format("{{\"ok\":{},\"value\":{}}}", ok ? "true" : "false", json);
    res.prepare_payload();
    co_return res;
  }

  // The shell's own operations, as the access table allows them: window
  // operations for the window "main" only.
  void shell_operation(const std::string& op, const Json& args, const std::shared_ptr<Window>& window,
                       const Answer& answer) {
    (void)args;
    if (!operation_allowed(op, window->label())) {
      answer.reject(Json(fmt::format("{} not allowed on window \"{}\"", op, window->label())));
      return;
    }
    app.post([this, op, window, answer] {
      Result<Json> result = Json(nullptr);
      auto done = [](Result<void> r) -> Result<Json> {
        if (!r) return std::unexpected(r.error());
        return Json(nullptr);
      };
      if (op == "window.minimize") {
        result = done(window->minimize());
      } else if (op == "window.unminimize") {
        result = done(window->unminimize());
      } else if (op == "window.set_focus") {
        result = done(window->focus());
      } else if (op == "window.close") {
        // A close is a request: the page answers it (with a destroy when it
        // lets the window go), as it may first ask about open sessions.
        result = done(app.emit_to(window->label(), "close-requested", "null"));
      } else if (op == "window.destroy") {
        window->destroy();
      } else if (op == "window.is_fullscreen") {
        auto r = window->is_fullscreen();
        result = r ? Result<Json>(Json(*r)) : std::unexpected(r.error());
      } else if (op == "window.is_minimized") {
        result = Json(window->state().minimized);
      } else if (op == "window.is_focused") {
        result = Json(window->state().focused);
      } else if (op == "window.title") {
        result = Json(window->state().title);
      } else if (op == "window.scale_factor") {
        auto m = window->current_monitor();
        result = Json(m ? m->scale : 1.0);
      } else if (op == "window.available_monitors") {
        Json list = Json::array();
        for (const auto& m : app.monitors()) {
          list.push_back({{"name", m.name},
                          {"position", {{"x", m.area.x}, {"y", m.area.y}}},
                          {"size", {{"width", m.area.width}, {"height", m.area.height}}},
                          {"scaleFactor", m.scale}});
        }
        result = std::move(list);
      }
      if (result) {
        answer.resolve(*result);
      } else {
        answer.reject(Json(result.error().chain()));
      }
    });
  }

  void open_window(const Json& args, const std::shared_ptr<Window>& window, const Answer& answer) {
    OpenRequest request;
    request.opener = window->label();
    if (args.contains("url") && args["url"].is_string()) request.url = args["url"].get<std::string>();
    auto number = [&](const char* key) -> std::optional<double> {
      if (args.contains(key) && args[key].is_number()) return args[key].get<double>();
      return std::nullopt;
    };
    if (auto w = number("width"), h = number("height"); w && h) request.size = LogicalSize{*w, *h};
    if (auto x = number("left"), y = number("top"); x && y) request.position = LogicalPosition{*x, *y};
    app.post([this, request, answer] {
      auto created = app.open_handler_ ? app.open_handler_(app, request) : nullptr;
      answer.resolve(created ? Json(created->label()) : Json(nullptr));
    });
  }

  awaitable<void> serve_events(beast::tcp_stream& stream, std::shared_ptr<Window> window) {
    auto channel = std::make_shared<EventChannel>(co_await asio::this_coro::executor, kEventBacklog);
    {
      // Under the lock that `deliver` takes: the held events come first and
      // in order, later ones follow them.
      std::lock_guard lock(mutex);
      streams.emplace(window->label(), channel);
      if (auto it = held.find(window->label()); it != held.end()) {
        for (auto& line : it->second) channel->try_send(boost::system::error_code{}, std::move(line));
        held.erase(it);
      }
    }
    struct Unregister {
      Server* server;
      std::string label;
      std::shared_ptr<EventChannel> channel;
      ~Unregister() {
        std::lock_guard lock(server->mutex);
        auto [b, e] = server->streams.equal_range(label);
        for (auto it = b; it != e; ++it) {
          if (it->second == channel) {
            server->streams.erase(it);
            break;
          }
        }
      }
    } unregister{this, window->label(), channel};
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nCache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\nTransfer-Encoding: chunked\r\n\r\n";
    auto [hec, hn] = co_await asio::async_write(stream, asio::buffer(head), asio::as_tuple(use_awaitable));
    if (hec) co_return;
    // Each half ends the other: the page's close ends the events, and the
    // events' end (the window is gone) stops the read.
    co_await (send_events(stream, *channel) && watch_page_close(stream, *channel));
  }

  static awaitable<void> send_events(beast::tcp_stream& stream, EventChannel& channel) {
    bool open = true;
    for (;;) {
      auto [ec, line] = co_await channel.async_receive(asio::as_tuple(use_awaitable));
      if (ec) break;
      std::string chunk = fmt::format("{:x}\r\n{}\r\n", line.size(), line);
      auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(chunk), asio::as_tuple(use_awaitable));
      if (wec) {
        open = false;
        break;
      }
    }
    if (open) {
      std::string last = "0\r\n\r\n";
      co_await asio::async_write(stream, asio::buffer(last), asio::as_tuple(use_awaitable));
    }
    boost::system::error_code ignored;
    stream.socket().cancel(ignored);
  }

  // The page sends nothing on its event stream: the read ends when the page
  // closes it (a reload, a closed window) or the connection breaks.
  static awaitable<void> watch_page_close(beast::tcp_stream& stream, EventChannel& channel) {
    std::array<char, 256> scratch;
    for (;;) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), asio::as_tuple(use_awaitable));
      if (ec) break;
    }
    channel.close();
  }

  void deliver(const std::string& label, const std::string& line) {
    std::lock_guard lock(mutex);
    auto [b, e] = streams.equal_range(label);
    for (auto it = b; it != e; ++it) {
      if (!it->second->try_send(boost::system::error_code{}, line)) {
        server_logger()->warn("the page of window {} doesn't take its events, dropping one", label);
      }
    }
    // Held also while an old page's stream is still open: a reload's page
    // was served and its own stream is on its way.
    if (auto it = held.find(label); it != held.end()) {
      if (it->second.size() < kEventBacklog) {
        it->second.push_back(line);
      } else {
        server_logger()->warn("the page of window {} doesn't take its events, dropping one", label);
      }
    }
  }

  // A page of `window` was served: hold its events until its stream attaches.
  void expect_page(const Window& window) {
    std::lock_guard lock(mutex);
    // A window destroyed meanwhile has had its streams closed: nothing to hold.
    if (window.state().destroyed) return;
    held[window.label()].clear();
  }

  std::size_t stream_count(const std::string& label) {
    std::lock_guard lock(mutex);
    return streams.count(label);
  }

  void close_streams(const std::string& label) {
    std::lock_guard lock(mutex);
    auto [b, e] = streams.equal_range(label);
    for (auto it = b; it != e; ++it) it->second->close();
    held.erase(label);
  }
};

App::App(ShellOptions options) : options_(std::move(options)) {}

App::~App() {
  for (const auto& w : windows()) {
    if (host_) host_->close(*w);
  }
  server_.reset();
}

Result<void> App::start() {
  if (options_.browser && !host_) host_ = make_chromium_host(*this, options_.chromium, options_.chromium_switches);
  server_ = std::make_unique<Server>(*this);
  auto port = server_->listen(options_.runtime_threads);
  if (!port) {
    server_.reset();
    return std::unexpected(port.error());
  }
  port_ = *port;
  return {};
}

boost::asio::any_io_executor App::executor() const { return server_->io.get_executor(); }

void App::deliver_event(const std::string& label, std::string line) {
  if (server_) server_->deliver(label, line);
}

std::size_t App::event_streams(std::string_view label) const {
  return server_ ? server_->stream_count(std::string(label)) : 0;
}

void App::close_event_streams(const std::string& label) {
  if (server_) server_->close_streams(label);
}

}  // namespace corvane::shell::webview
