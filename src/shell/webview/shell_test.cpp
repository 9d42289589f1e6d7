/*
 * Drives the shell as a browser would, through blocking HTTP requests to its loopback server, and
 * checks the answers against the state the `App` keeps. ShellFixture runs the main-thread loop on
 * a second thread, so a request sent from the test thread can be answered by handlers there while
 * the test waits. The event tests hold a streaming connection open and collect its lines. Further
 * tests need no fixture: they call the parsing, access, injection and tray code directly, or run
 * an `App` loop on the test's own thread. One replaces the clock to step over the server's pause
 * after a failed accept.
 */
#include "src/shell/webview/shell.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/shell/webview/bridge_request.h"
#include "src/shell/webview/bridge_script.h"
#include "tests/support/eventually.h"

namespace corvane::shell::webview {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using ::testing::HasSubstr;
using ::testing::Not;

// The tests depend on three marks in this page: `<head>`, behind which the script is injected, the
// module's address, which must come after the injected token, and `id="root"`, which shows that
// the index page was served.
constexpr std::string_view kIndex =
    "<!doctype html><html lang=\"pt-BR\"><head><meta charset=\"UTF-8\"><title>Vantorel</title>"
    "<script type=\"module\" crossorigin src=\"./assets/index.js\"></script></head><body><div id=\"root\"></div>"
    "</body></html>";

struct Reply {
  unsigned status = 0;
  std::string body;
  http::fields headers;
};

// The defaults make a plain GET with the right Host. An empty optional leaves its header out
// altogether, which lets a test tell a missing header from a wrong one.
struct TestRequest {
  http::verb method = http::verb::get;
  std::string target = "/";
  std::optional<std::string> host = std::string(kPageHost);
  std::optional<std::string> origin;
  std::optional<std::string> token;
  std::optional<std::string> cookie;
  std::string body;
};

// Opens a connection per request and reads the whole response, so it can't be used on the event
// stream, whose body stays open. The Beast calls take no error code and throw when the connection
// fails, which ends the test.
Reply send(std::uint16_t port, const TestRequest& request) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
  http::request<http::string_body> req{request.method, request.target, 11};
  if (request.host) req.set(http::field::host, *request.host);
  if (request.origin) req.set(http::field::origin, *request.origin);
  if (request.token) req.set(kTokenHeader, *request.token);
  if (request.cookie) req.set(http::field::cookie, *request.cookie);
  if (!request.body.empty()) req.set(http::field::content_type, "application/json");
  req.body() = request.body;
  // Derives Content-Length from the body, so it has to come after the body is set.
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  Reply reply;
  reply.status = res.result_int();
  reply.body = res.body();
  reply.headers = res.base();
  return reply;
}

// The shell with a page, its main-thread loop on a thread of its own, and a
// command table that records what reached it.
class ShellFixture : public ::testing::Test {
 protected:
  // The order matters: the server listens first, then the loop starts, and the main window is
  // created through that loop. `run_on_main` waits for the result, so `main_` is set before a test
  // body begins, even if the loop thread is slow to start and the task has to wait in the queue.
  void SetUp() override {
    ShellOptions options;
    options.assets.add("/index.html", std::string(kIndex));
    options.assets.add("/about.html", "<html><head></head><body>about</body></html>");
    options.assets.add("/assets/index.js", "console.log(1)");
    options.monitors = std::vector<Monitor>{{"A", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0}};
    app_ = std::make_unique<App>(std::move(options));
    app_->on_command([this](Call& call) {
      // Returning false passes the command back to the shell, which then answers that it wasn't
      // found.
      if (call.command != "echo") return false;
      calls_.fetch_add(1);
      // `Json` sorts its keys, and the conversion to the ordered type keeps that sorted order. The
      // answer therefore reads "args" before "from", although they are written here the other way
      // round.
      call.answer.resolve(Json{{"from", call.window->label()}, {"args", call.args}});
      return true;
    });
    app_->on_window_open([](App& app, const OpenRequest& request) -> std::shared_ptr<Window> {
      WindowOptions o;
      // The label is the part after '#': "about:blank#popout-a1" gives "popout-a1". Without a '#',
      // `npos + 1` wraps to 0 and the whole address becomes the label.
      o.label = request.url.substr(request.url.find('#') + 1);
      o.url = "about:blank";
      o.opener = request.opener;
      auto w = app.create_window(o);
      return w ? *w : nullptr;
    });
    ASSERT_TRUE(app_->start());
    loop_ = std::thread([this] {
      result_ = app_->run([](App&, RunEvent& e) {
        // Refuses exit requests without a code, such as the one that follows the last window's
        // destruction. The loop thus outlives a test that destroys the main window and ends on the
        // coded request in TearDown.
        if (e.kind == RunEventKind::ExitRequested && !e.exit_code) e.prevent_exit = true;
      });
    });
    WindowOptions main;
    main.label = "main";
    main.init_script = "window.__CORVANE_LANG__ = \"en\";";
    main_ = *app_->run_on_main([&] { return app_->create_window(main); });
  }
  // The request carries a code, so the run handler lets it through. The join must follow, because
  // destroying a `std::thread` that is still joinable terminates the process.
  void TearDown() override {
    app_->request_exit(0);
    loop_.join();
  }

  std::string invoke_body(std::string_view cmd, Json args = Json::object()) {
    return Json{{"cmd", cmd}, {"args", args}}.dump();
  }
  // Builds a bridge request that passes every check: POST, the page's origin and the token of `w`.
  // Tests change one part of it to see that part refused. Commands starting with "shell:" are the
  // window operations; others go to the fixture's handler.
  TestRequest bridge(std::string_view cmd, const std::shared_ptr<Window>& w, Json args = Json::object()) {
    TestRequest r;
    r.method = http::verb::post;
    r.target = "/__corvane/invoke";
    r.origin = std::string(kPageOrigin);
    r.token = w->bridge_token();
    r.body = invoke_body(cmd, std::move(args));
    return r;
  }
  // Cuts the origin off the front, 24 characters, and leaves a path that starts with '/'. The URL
  // must begin with `kPageOrigin`; nothing here checks it.
  std::string path_of(const std::string& url) { return url.substr(kPageOrigin.size()); }
  // The main window's cookie, from the load of its launch address.
  std::string load_cookie() {
    // Uses up the window's launch ticket, so a second call in the same test would get no cookie.
    // Tests that load the page more than once keep the first answer.
    TestRequest launch;
    launch.target = path_of(main_->launch_url());
    const std::string set_cookie(send(app_->port(), launch).headers[http::field::set_cookie]);
    // Keeps the "name=value" pair and drops the attributes behind the first ';', since a browser
    // sends back the pair alone.
    return set_cookie.substr(0, set_cookie.find(';'));
  }

  std::unique_ptr<App> app_;
  std::thread loop_;
  Result<int> result_ = 0;
  std::shared_ptr<Window> main_;
  std::atomic<int> calls_{0};
};

TEST_F(ShellFixture, TheLaunchTicketSetsTheCookieAndSendsTheBrowserOnFromThePagesOwnOrigin) {
  // A reload repeats the navigation that brought the page: the launch page's,
  // from a file, is cross-site and would go without a SameSite=Strict cookie.
  TestRequest launch;
  launch.target = path_of(main_->launch_url());
  const Reply hop = send(app_->port(), launch);
  ASSERT_EQ(hop.status, 200u);
  EXPECT_THAT(hop.body, Not(HasSubstr(main_->bridge_token())));
  // `location.replace` puts the page in the place of the launch address in the history, so going
  // back doesn't return to a spent ticket.
  EXPECT_THAT(hop.body, HasSubstr("location.replace(\"/index.html\")"));
  const std::string set_cookie(hop.headers[http::field::set_cookie]);
  EXPECT_THAT(set_cookie, HasSubstr("HttpOnly"));
  EXPECT_THAT(set_cookie, HasSubstr("SameSite=Strict"));
  std::smatch m;
  const std::string csp(hop.headers["Content-Security-Policy"]);
  // The pattern is anchored at both ends: the hop page may load nothing and run just the script
  // with this nonce. The check after it finds the same nonce on the tag, without which the browser
  // would refuse to run the script.
  ASSERT_TRUE(std::regex_search(csp, m, std::regex("^default-src 'none'; script-src 'nonce-([0-9a-f]{32})'$"))) << csp;
  EXPECT_THAT(hop.body, HasSubstr("<script nonce=\"" + std::string(m[1]) + "\">"));
  // The ticket works once.
  EXPECT_THAT(send(app_->port(), launch).body, Not(HasSubstr("corvane-window")));
  // A field that is absent reads as an empty string, so this also holds when no cookie is set at
  // all.
  EXPECT_THAT(std::string(send(app_->port(), launch).headers[http::field::set_cookie]), Not(HasSubstr("corvane-window")));
}

TEST_F(ShellFixture, MainPageGetsItsTokenOnlyThroughTheInjectedScript) {
  TestRequest page;
  // The cookie must come from the launch address first; the page request that follows relies on
  // the cookie alone and carries no ticket.
  page.cookie = load_cookie();
  page.target = "/index.html";
  const Reply first = send(app_->port(), page);
  ASSERT_EQ(first.status, 200u);
  const std::string csp(first.headers["Content-Security-Policy"]);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(csp, m, std::regex("'nonce-([0-9a-f]{32})'")));
  const std::string nonce = m[1];
  EXPECT_THAT(first.body, HasSubstr("<head><script nonce=\"" + nonce + "\">"));
  EXPECT_THAT(first.body, HasSubstr("\"" + main_->bridge_token() + "\""));
  EXPECT_THAT(first.body, HasSubstr("window.__CORVANE_LANG__ = \"en\";"));
  // The injected script comes before the page's own module.
  EXPECT_LT(first.body.find(main_->bridge_token()), first.body.find("./assets/index.js"));
  EXPECT_THAT(csp, HasSubstr("script-src 'self' 'wasm-unsafe-eval' 'nonce-"));
  EXPECT_THAT(csp, HasSubstr("ws://127.0.0.1:*"));

  // Every reload with the cookie gets the page with its bridge, each with a
  // nonce of its own; without the cookie, or with another, the page alone.
  const Reply reload = send(app_->port(), page);
  EXPECT_THAT(reload.body, HasSubstr(main_->bridge_token()));
  // The policy text contains the nonce, so comparing the whole header is enough to show that the
  // reload got a new one.
  EXPECT_NE(std::string(reload.headers["Content-Security-Policy"]), csp);
  for (std::optional<std::string> cookie : {std::optional<std::string>(), std::optional<std::string>("corvane-window=" + std::string(32, '0'))}) {
    page.cookie = cookie;
    const Reply other = send(app_->port(), page);
    EXPECT_EQ(other.status, 200u);
    EXPECT_THAT(other.body, Not(HasSubstr(main_->bridge_token())));
    EXPECT_THAT(other.body, HasSubstr("id=\"root\""));
  }
}

TEST_F(ShellFixture, AProxyRequestForThePageHostIsServed) {
  TestRequest r;
  // A browser sends its proxy the full address as the request target, where a direct request has
  // just the path. Both forms have to reach the same asset.
  r.target = "http://corvane.localhost/assets/index.js";
  const Reply reply = send(app_->port(), r);
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, "console.log(1)");
  EXPECT_EQ(std::string(reply.headers[http::field::content_type]), "text/javascript; charset=utf-8");
}

TEST_F(ShellFixture, AssetLookupFallsBackToHtmlThenIndex) {
  TestRequest r;
  // There is no asset "/about", so the answer comes from "/about.html"; the index page doesn't
  // contain the word "about". The second path matches no file either way and gets the index, which
  // lets the page handle its own routes.
  r.target = "/about";
  EXPECT_THAT(send(app_->port(), r).body, HasSubstr("about"));
  r.target = "/no/such/screen";
  EXPECT_THAT(send(app_->port(), r).body, HasSubstr("id=\"root\""));
}

TEST_F(ShellFixture, BridgeRequestsWithoutTheRightTokenHostOrOriginGetNothing) {
  struct Case {
    std::string name;
    std::function<void(TestRequest&)> spoil;
  };
  // Each case spoils a request that would otherwise succeed, so a 403 can be put down to that
  // change. The hosts and origins with ports show that the comparison is exact: even the default
  // port 80 is refused.
  const std::vector<Case> cases{
      {"no token", [](TestRequest& r) { r.token.reset(); }},
      {"another token", [](TestRequest& r) { r.token = std::string(32, 'a'); }},
      {"host with the port", [this](TestRequest& r) { r.host = fmt::format("127.0.0.1:{}", app_->port()); }},
      {"host with a port", [](TestRequest& r) { r.host = "corvane.localhost:80"; }},
      {"no host", [](TestRequest& r) { r.host.reset(); }},
      {"proxy request for another host", [](TestRequest& r) { r.target = "http://example.com/__corvane/invoke"; }},
      {"another origin", [](TestRequest& r) { r.origin = "http://evil.example"; }},
      {"origin with a port", [](TestRequest& r) { r.origin = "http://corvane.localhost:80"; }},
      {"no origin", [](TestRequest& r) { r.origin.reset(); }},
      {"preflight", [](TestRequest& r) { r.method = http::verb::options; }},
      {"tunnel", [](TestRequest& r) {
         r.method = http::verb::connect;
         r.target = "corvane.localhost:443";
       }},
  };
  for (const auto& c : cases) {
    TestRequest r = bridge("echo", main_);
    c.spoil(r);
    const Reply reply = send(app_->port(), r);
    EXPECT_EQ(reply.status, 403u) << c.name;
    EXPECT_EQ(reply.headers.count(http::field::access_control_allow_origin), 0u) << c.name;
  }
  // The refusals happen before dispatch: the command handler ran for none of the cases.
  EXPECT_EQ(calls_.load(), 0);

  // The unspoiled request goes through, which shows that the refusals above came from the changes
  // and not from the request they share.
  const Reply ok = send(app_->port(), bridge("echo", main_, Json{{"x", 1}}));
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body, R"({"ok":true,"value":{"args":{"x":1},"from":"main"}})");
  EXPECT_EQ(ok.headers.count(http::field::access_control_allow_origin), 0u);
  EXPECT_EQ(calls_.load(), 1);
}

TEST_F(ShellFixture, AnUnknownCommandIsAnsweredByTheShell) {
  // Command names are matched by case, so "Echo" isn't the fixture's "echo". The failure is
  // reported in the JSON answer with `ok` false.
  const Reply reply = send(app_->port(), bridge("Echo", main_));
  EXPECT_EQ(reply.body, R"({"ok":false,"value":"command Echo not found"})");
}

TEST_F(ShellFixture, WindowOperationsAreForTheMainWindowOnly) {
  // The page opens a pop-out; the shell decides and it gets a web view of its own.
  const Reply open =
      send(app_->port(), bridge("shell:open_window", main_, Json{{"url", "about:blank#popout-a1"}}));
  ASSERT_EQ(open.body, R"({"ok":true,"value":"popout-a1"})");
  auto popout = app_->window("popout-a1");
  ASSERT_TRUE(popout);

  // The pop-out's token is a live one, so the request reaches the shell; it is the window's label
  // that rules the operation out. The state is checked as well, because a refusal must leave the
  // window as it was.
  const Reply refused = send(app_->port(), bridge("shell:window.minimize", popout));
  EXPECT_EQ(refused.body, R"({"ok":false,"value":"window.minimize not allowed on window \"popout-a1\""})");
  EXPECT_FALSE(popout->state().minimized);

  // Being the main window isn't enough: an operation that the access table doesn't hold is refused
  // there too.
  const Reply denied = send(app_->port(), bridge("shell:window.set_size", main_));
  EXPECT_THAT(denied.body, HasSubstr("not allowed"));

  const Reply allowed = send(app_->port(), bridge("shell:window.minimize", main_));
  EXPECT_EQ(allowed.body, R"({"ok":true,"value":null})");
  EXPECT_TRUE(main_->state().minimized);

  // The pop-out still reaches the program's own commands.
  EXPECT_EQ(send(app_->port(), bridge("echo", popout)).body, R"({"ok":true,"value":{"args":{},"from":"popout-a1"}})");
}

TEST_F(ShellFixture, ACloseIsARequestThePageAnswersAndADestroyEndsTheWindow) {
  EXPECT_EQ(send(app_->port(), bridge("shell:window.close", main_)).body, R"({"ok":true,"value":null})");
  EXPECT_FALSE(main_->state().destroyed);
  // Closing sends the page an event and leaves the window alone; the page ends it with a separate
  // destroy. The payload is the JSON text "null", not an empty string.
  EXPECT_THAT(app_->emitted("main"), ::testing::Contains(std::pair<std::string, std::string>("close-requested", "null")));
  EXPECT_EQ(send(app_->port(), bridge("shell:window.destroy", main_)).body, R"({"ok":true,"value":null})");
  // `main_` shares ownership of the window, so its record can still be read after the destroy.
  EXPECT_TRUE(main_->state().destroyed);
}

TEST(AccessTable, HoldsTheMainWindowsOperationsOnly) {
  for (std::string_view op : {"window.minimize", "window.start_dragging", "window.toggle_maximize", "window.close",
                              "tray.set_tooltip", "event.listen"}) {
    EXPECT_TRUE(operation_allowed(op, "main")) << op;
    EXPECT_FALSE(operation_allowed(op, "popout-x1")) << op;
    // The label has to match exactly, including its case.
    EXPECT_FALSE(operation_allowed(op, "Main")) << op;
  }
  for (std::string_view op : {"window.set_size", "window.set_position", "window.create", "webview.create"}) {
    EXPECT_FALSE(operation_allowed(op, "main")) << op;
  }
}

// A page's event stream of one window, its response head read.
struct EventStream {
  asio::io_context io;
  // Declared after `io`, because members are initialised in that order and the stream is built
  // from it.
  beast::tcp_stream stream{io};
  // May already hold the first body bytes after the head is read, so later reads must go on with
  // this same buffer and parser.
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;

  // Reads just the response head, since the body of an event stream has no end to wait for. The
  // request is let in by its Host and token; it sends no Origin.
  EventStream(std::uint16_t port, const Window& window) {
    stream.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
    http::request<http::empty_body> req{http::verb::get, "/__corvane/events", 11};
    req.set(http::field::host, kPageHost);
    req.set(kTokenHeader, window.bridge_token());
    http::write(stream, req);
    http::read_header(stream, buffer, parser);
  }
};

TEST_F(ShellFixture, EventsReachTheWindowsStream) {
  EventStream events(app_->port(), *main_);
  auto& stream = events.stream;
  auto& buffer = events.buffer;
  auto& parser = events.parser;
  ASSERT_EQ(parser.get().result_int(), 200u);
  // Emit until the stream is registered and a line arrives.
  std::string seen;
  for (int i = 0; i < 200 && seen.find('\n') == std::string::npos; ++i) {
    ASSERT_TRUE(app_->emit_to("main", "lang-changed", "\"pt-BR\""));
    stream.expires_after(std::chrono::milliseconds(50));
    boost::system::error_code ec;
    http::read_some(stream, buffer, parser, ec);
    seen = parser.get().body();
  }
  // The payload is JSON text and goes into the line as it stands: the quotes around pt-BR are the
  // ones passed to `emit_to`, not added or escaped on the way.
  EXPECT_THAT(seen, HasSubstr(R"({"event":"lang-changed","payload":"pt-BR"})"));
  EXPECT_EQ(app_->emitted("main").front(), (std::pair<std::string, std::string>{"lang-changed", "\"pt-BR\""}));
}

// The event lines of `events` once it holds `count` of them (fewer when the
// stream ends or stays quiet for 30 s).
std::vector<std::string> event_lines(EventStream& events, std::size_t count) {
  // Splits the body at newlines and leaves out an unfinished tail: "a\nb\nc" gives "a" and "b"
  // until the next newline arrives. The lines are counted afresh after each read, because one read
  // can bring several lines or part of one.
  auto lines = [&] {
    std::vector<std::string> out;
    std::string_view body = events.parser.get().body();
    for (std::size_t end; (end = body.find('\n')) != std::string_view::npos; body.remove_prefix(end + 1)) {
      out.emplace_back(body.substr(0, end));
    }
    return out;
  };
  while (lines().size() < count) {
    // The stream's time limit holds for asynchronous reads only.
    events.stream.expires_after(std::chrono::seconds(30));
    boost::system::error_code ec;
    http::async_read_some(events.stream, events.buffer, events.parser,
                          [&](boost::system::error_code e, std::size_t) { ec = e; });
    // An `io_context` that ran out of work stays stopped, and `run` would return at once without
    // this. `run` then blocks until the read ends or times out, so the handler may write to the
    // local `ec`.
    events.io.restart();
    events.io.run();
    if (ec) break;
  }
  return lines();
}

TEST_F(ShellFixture, EventsSentBeforeThePagesStreamAttachesReachItInOrder) {
  // No page has been served yet, so this event is missing from the lines expected below, which
  // start at 1.
  ASSERT_TRUE(app_->emit_to("main", "ping", "0"));  // before there is a page
  TestRequest page;
  page.target = "/index.html";
  page.cookie = load_cookie();
  ASSERT_THAT(send(app_->port(), page).body, HasSubstr(main_->bridge_token()));
  // The page listens and calls the program, whose answer leads to events,
  // before the page's stream reaches the server.
  ASSERT_EQ(send(app_->port(), bridge("echo", main_)).status, 200u);
  ASSERT_TRUE(app_->emit_to("main", "ping", "1"));
  ASSERT_TRUE(app_->emit_to("main", "ping", "2"));
  {
    // The inner scope closes this stream at its end, as a page going away would. Events 1 and 2
    // were held back for it, and 3 is sent while it is open; all three must arrive in the order
    // they were sent.
    EventStream events(app_->port(), *main_);
    ASSERT_EQ(events.parser.get().result_int(), 200u);
    ASSERT_TRUE(app_->emit_to("main", "ping", "3"));
    EXPECT_EQ(event_lines(events, 3),
              (std::vector<std::string>{R"({"event":"ping","payload":1})", R"({"event":"ping","payload":2})",
                                        R"({"event":"ping","payload":3})"}));
  }
  EXPECT_TRUE(testing::eventually([&] { return app_->event_streams("main") == 0; }, std::chrono::seconds(30)));
  // A reload: the new page gets what was sent after it was served, nothing
  // of the old page's.
  ASSERT_TRUE(app_->emit_to("main", "ping", "4"));
  ASSERT_THAT(send(app_->port(), page).body, HasSubstr(main_->bridge_token()));
  ASSERT_TRUE(app_->emit_to("main", "ping", "5"));
  EventStream again(app_->port(), *main_);
  EXPECT_EQ(event_lines(again, 1), std::vector<std::string>{R"({"event":"ping","payload":5})"});
}

TEST_F(ShellFixture, AnEventStreamThePageClosedEndsBeforeAnyEvent) {
  EventStream events(app_->port(), *main_);
  ASSERT_EQ(events.parser.get().result_int(), 200u);
  EXPECT_EQ(app_->event_streams("main"), 1u);
  // A reload closes the old stream; no event follows to show it's gone.
  events.stream.close();
  EXPECT_TRUE(testing::eventually([&] { return app_->event_streams("main") == 0; }, std::chrono::seconds(30)));
}

TEST_F(ShellFixture, DeeplyNestedBridgeBodiesAreRefusedAndTheServerGoesOn) {
  // Builds a body of exactly `levels` levels: 4 gives `{"x":[[]]}` as the arguments. `levels` must
  // be at least 2, or the subtraction wraps.
  auto with_args_nested = [](std::size_t levels) {
    // The request object and "args" are the first two levels.
    return R"({"cmd":"echo","args":{"x":)" + std::string(levels - 2, '[') + std::string(levels - 2, ']') + "}}";
  };
  TestRequest r = bridge("echo", main_);
  r.body = with_args_nested(kMaxBridgeDepth);
  EXPECT_EQ(send(app_->port(), r).status, 200u);
  // One level past the limit checks the boundary. The 100,000 levels are a depth at which a reader
  // that recursed per level could run out of stack, so the server has to refuse the body and still
  // answer the next request.
  for (std::size_t levels : {kMaxBridgeDepth + 1, std::size_t(100'000)}) {
    r.body = with_args_nested(levels);
    const Reply reply = send(app_->port(), r);
    EXPECT_EQ(reply.status, 400u) << levels;
    EXPECT_THAT(reply.body, HasSubstr("deeper than 127 levels")) << levels;
  }
  EXPECT_EQ(calls_.load(), 1);
  EXPECT_EQ(send(app_->port(), bridge("echo", main_)).status, 200u);
}

TEST(BridgeRequest, ReadsACommandAndItsArgumentsOrRefuses) {
  struct Case {
    std::string body;
    std::string expected;  // "cmd args" or "error: message"
  };
  // The last two cases fix the limit: 128 arrays are too deep, while 127 pass the depth check and
  // fail later for not being an object. Arguments that are missing or not an object become an
  // empty object, and the order of the keys doesn't matter.
  const std::vector<Case> cases{
      {R"({"cmd":"echo","args":{"x":[1,{"y":null}]}})", R"(echo {"x":[1,{"y":null}]})"},
      {R"({"args":{"a":1},"cmd":"echo"})", R"(echo {"a":1})"},
      {R"({"cmd":"echo"})", "echo {}"},
      {R"({"cmd":"echo","args":[1]})", "echo {}"},
      {R"({"cmd":1})", "error: the request has no command"},
      {R"([{"cmd":"echo"}])", "error: the request isn't a JSON object"},
      {R"({"cmd":"echo"} x)", "error: the request isn't JSON"},
      {"", "error: the request isn't JSON"},
      {std::string(128, '[') + std::string(128, ']'), "error: the request nests deeper than 127 levels"},
      {std::string(127, '[') + std::string(127, ']'), "error: the request isn't a JSON object"},
  };
  for (const auto& c : cases) {
    auto r = read_bridge_request(c.body);
    EXPECT_EQ(r ? r->cmd + " " + r->args.dump() : "error: " + r.error().message(), c.expected) << c.body;
  }
}

// The descriptor of this process's socket listening on `port`.
std::optional<int> listening_socket(std::uint16_t port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // The entries of this folder are named by descriptor number. The list includes files and pipes
    // as well; `getsockname` fails on those and they are passed over.
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in address{};
    socklen_t size = sizeof address;
    int listening = 0;
    socklen_t flag_size = sizeof listening;
    // Connections the server accepted have the same local port as the listener, so the port alone
    // doesn't identify it; SO_ACCEPTCONN is set just on the socket that listens. The family is
    // checked before the port, as the address is read as IPv4.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0 && address.sin_family == AF_INET &&
        ntohs(address.sin_port) == port &&
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_size) == 0 && listening != 0) {
      return fd;
    }
  }
  return std::nullopt;
}

TEST(ShellServer, AFailedAcceptPausesAndServingResumesAfterIt) {
  // Declared before the `App`, which keeps a pointer to it, so that it is destroyed after it.
  ManualClock clock;
  ShellOptions options;
  options.assets.add("/index.html", "<html><head></head><body>served</body></html>");
  options.runtime_threads = 1;  // the manual clock's sleepers run on one thread
  options.clock = &clock;
  App app(std::move(options));
  ASSERT_TRUE(app.start());
  const auto fd = listening_socket(app.port());
  ASSERT_TRUE(fd);
  // A socket that stops listening fails every accept at once, as one does
  // while the process is out of descriptors (which would starve the
  // sanitizers' own checks in this process too).
  ASSERT_EQ(::shutdown(*fd, SHUT_RD), 0);
  // Retrying at once would never reach the clock.
  EXPECT_TRUE(testing::eventually([&] { return clock.sleepers() == 1; }, std::chrono::seconds(30)));
  // Makes the same socket listen again. Its port is then read from the socket instead of
  // `app.port()`, so the request goes to wherever it listens now.
  ASSERT_EQ(::listen(*fd, 16), 0);
  sockaddr_in address{};
  socklen_t size = sizeof address;
  ASSERT_EQ(::getsockname(*fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
  std::promise<void> advanced;
  // The clock is advanced on the runtime's single thread, where its sleepers run, so the two can't
  // overlap. The wait keeps the locals captured by reference alive and makes sure the clock has
  // moved before the request is sent.
  asio::post(app.executor(), [&] {
    clock.advance(std::chrono::seconds(1));
    advanced.set_value();
  });
  advanced.get_future().wait();
  TestRequest page;
  page.target = "/index.html";
  // The connection can wait in the listen backlog until the server accepts again, so the request
  // needn't be timed against the end of the pause.
  const Reply reply = send(ntohs(address.sin_port), page);
  EXPECT_EQ(reply.status, 200u);
  EXPECT_THAT(reply.body, HasSubstr("served"));
}

TEST(RunLoop, RunsSetupFirstAndEndsWithTheRequestedCode) {
  // Never started, so there is no server; the loop runs on the test's thread.
  App app(ShellOptions{});
  std::vector<std::string> order;
  app.on_setup([&](App&) {
    order.push_back("setup");
    return Result<void>{};
  });
  // Tasks posted before `run` wait in the queue until setup and Ready are done. The request
  // without a code is then refused by the handler and the loop goes on to the one with code 7,
  // which ends it.
  app.post([&] { order.push_back("posted"); });
  app.post([&] { app.request_exit(std::nullopt); });
  app.post([&] { app.request_exit(7); });
  auto code = app.run([&](App&, RunEvent& e) {
    switch (e.kind) {
      case RunEventKind::Ready: order.push_back("ready"); break;
      case RunEventKind::ExitRequested:
        order.push_back(e.exit_code ? fmt::format("exit? {}", *e.exit_code) : "exit? none");
        if (!e.exit_code) e.prevent_exit = true;
        break;
      case RunEventKind::Exit: order.push_back("exit"); break;
    }
  });
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 7);
  EXPECT_THAT(order, ::testing::ElementsAre("setup", "ready", "posted", "exit? none", "exit? 7", "exit"));
}

TEST(RunLoop, AFailedSetupEndsTheRun) {
  App app(ShellOptions{});
  app.on_setup([](App&) -> Result<void> { return fail("no tray"); });
  auto code = app.run([](App&, RunEvent&) {});
  ASSERT_FALSE(code);
  // The chain puts the step that failed before its cause, and `run` returns it as an error in
  // place of an exit code.
  EXPECT_EQ(code.error().chain(), "the setup step failed: no tray");
}

TEST(RunLoop, ClosingTheLastWindowAsksToExitWithoutACode) {
  App app(ShellOptions{});
  std::vector<std::optional<int>> requests;
  app.on_setup([](App& a) -> Result<void> {
    WindowOptions o;
    o.label = "main";
    auto w = a.create_window(o);
    if (!w) return std::unexpected(w.error());
    (*w)->destroy();
    // The handler refuses the request caused by the destroyed window, so without this second one
    // `run` would never return. It is queued and therefore comes after it in `requests`.
    a.post([&a] { a.request_exit(3); });
    return {};
  });
  auto code = app.run([&](App&, RunEvent& e) {
    if (e.kind == RunEventKind::ExitRequested) {
      requests.push_back(e.exit_code);
      if (!e.exit_code) e.prevent_exit = true;
    }
  });
  EXPECT_EQ(*code, 3);
  EXPECT_EQ(requests, (std::vector<std::optional<int>>{std::nullopt, 3}));
}

TEST(TrayModel, ClicksReachOnlyEnabledItemsAndThePictureRendersToPng) {
  Tray tray("corvane", std::nullopt, "Vantorel",
            Menu{{std::nullopt, "status", false, false}, MenuItem::separator_item(), {"open", "Open", true, false},
                 {"off", "Off", false, false}});
  std::vector<std::string> clicked;
  tray.on_menu([&](const std::string& id) { clicked.push_back(id); });
  // A disabled item and an unknown id are both ignored without an error; the click on "open" is
  // the one that reaches the handler.
  tray.click_menu("off");
  tray.click_menu("nope");
  tray.click_menu("open");
  EXPECT_EQ(clicked, std::vector<std::string>{"open"});

  // Two RGBA pixels: opaque red, then blue with alpha 128, so the round trip also shows that
  // partial transparency is kept.
  Image image{2, 1, {255, 0, 0, 255, 0, 0, 255, 128}};
  auto png = encode_png(image);
  ASSERT_TRUE(png);
  // A PNG file starts with a byte that isn't text, followed by the letters "PNG", hence the offset
  // of 1.
  EXPECT_EQ(png->substr(1, 3), "PNG");
  auto back = decode_png(*png);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, image);
  // A 2 by 2 picture needs 16 bytes (4 per pixel); with 3 the encoder has to fail instead of
  // reading past the end.
  EXPECT_FALSE(encode_png(Image{2, 2, {1, 2, 3}}));
}

TEST(Injection, PutsTheScriptAfterTheHeadTag) {
  // The tag is found whatever its case and attributes, and the script goes right behind its '>'.
  // Without a head tag it goes to the very front, so it still runs before the page's own scripts.
  EXPECT_EQ(inject_script("<HTML><HEAD lang=x><title>t</title>", "n", "s()"),
            "<HTML><HEAD lang=x><script nonce=\"n\">s()</script><title>t</title>");
  EXPECT_EQ(inject_script("<p>", "n", "s()"), "<script nonce=\"n\">s()</script><p>");
  EXPECT_EQ(js_string("a\"</script>\\\n"), R"("a\"\u003c/script\u003e\\\n")");
}

// Moving the pointer of a shown window is the window host's to do: its
// failure is the call's, and only a move it made is recorded.
TEST(WindowPointer, MovesThroughTheWindowHostOrFails) {
  struct Host final : WindowHost {
    Result<void> open(Window&, const std::string&) override { return {}; }
    void close(Window&) override {}
    Result<void> focus(Window&) override { return {}; }
    Result<void> warp_pointer(Window& window, PhysicalPosition point) override {
      // Recorded before the refusal, so `moves` counts the attempts, including the one that fails.
      moves.emplace_back(window.label(), point);
      if (refuse) return fail("can't move the pointer: no window of process 7 is shown");
      return {};
    }
    bool refuse = true;
    std::vector<std::pair<std::string, PhysicalPosition>> moves;
  };
  ShellOptions options;
  // An empty list still counts as given, so the X server isn't asked and the test needs no
  // display.
  options.monitors = std::vector<Monitor>{};
  App app(std::move(options));
  auto owned = std::make_unique<Host>();
  // Keeps a way to reach the host after its ownership moves to the app. The object itself stays
  // where it is on the heap, so the reference holds as long as the app keeps the host.
  Host& host = *owned;
  app.set_window_host(std::move(owned));
  WindowOptions main;
  main.label = "main";
  auto window = app.create_window(main);
  ASSERT_TRUE(window) << window.error().chain();

  auto refused = (*window)->warp_pointer({11, -1});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), "can't move the pointer: no window of process 7 is shown");
  // The refused move must not show in the record, or the state would name a position the pointer
  // never had.
  EXPECT_EQ((*window)->state().pointer, std::nullopt);

  host.refuse = false;
  ASSERT_TRUE((*window)->warp_pointer({11, -1}));
  EXPECT_EQ((*window)->state().pointer, (PhysicalPosition{11, -1}));
  EXPECT_EQ(host.moves.size(), 2u);
  EXPECT_EQ(host.moves.back(), (std::pair<std::string, PhysicalPosition>{"main", {11, -1}}));
}

}  // namespace
}  // namespace corvane::shell::webview
