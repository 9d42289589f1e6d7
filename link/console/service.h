// The console endpoint: a WebSocket listener on 127.0.0.1 at a port the
// system assigns, behind a secret path token of 32 lower-case hex digits
// and a check of the page's Origin, through which the web UI drives
// controller sessions. `console_url` creates it once per process; every
// accepted connection is admitted (handshake within 10 s, path and Origin,
// the console service being on) and then runs its own console session
// until the page goes, the service is switched off or the relay server
// settings change.
//
// Log target "corvane_lib::console".
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/watch.h"
#include "link/console/context.h"
#include "link/console/session.h"
#include "link/relay/settings.h"

namespace corvane::link::console {

inline constexpr std::string_view kServiceLogTarget = "corvane_lib::console";

inline constexpr std::size_t kConsoleReadBuffer = 131'072;
inline constexpr std::size_t kConsoleWriteBuffer = 131'072;
inline constexpr std::size_t kConsoleMaxMessage = 4'194'304;

// What the console needs of the application (the shell's state); the shell
// implements it, tests use a small fake.
class ConsoleApp {
 public:
  virtual ~ConsoleApp() = default;
  // A copy of the console's key pair, taken under the application's lock;
  // none while the console service is off.
  virtual std::optional<ConsoleIdentity> console_identity() = 0;
  // Whether the console service is on.
  virtual Watch<bool>& console_enabled() = 0;
  // The relay server settings; a new value ends every console connection.
  virtual Watch<std::shared_ptr<const relay::RelaySettings>>& relay_settings() = 0;
  // The page's application information for these relay settings (six
  // members: hostname, version, server, pinned, lang, configPath).
  virtual nlohmann::json app_info(const relay::RelaySettings& settings) = 0;
};

using ConsoleToken = std::array<char, 32>;

// 16 secure random bytes as 32 lower-case hex digits.
ConsoleToken make_console_token();

// Whether an upgrade request may proceed: its path (query left out, empty
// meaning "/") is "/" and the token, compared in constant time, and its
// Origin is one of the three page origins.
bool check_console_request(const boost::beast::http::request<boost::beast::http::string_body>& request,
                           std::string_view token);

// The endpoint of one process: the listener, its token and its URL.
class ConsoleEndpoint {
 public:
  // Binds 127.0.0.1:0 and spawns the accept loop on `executor`; nothing is
  // left behind on failure.
  static Result<std::shared_ptr<ConsoleEndpoint>> start(boost::asio::any_io_executor executor,
                                                        std::shared_ptr<ConsoleApp> app, ConsoleEnv env = {});
  ~ConsoleEndpoint();

  const std::string& url() const { return url_; }
  std::uint16_t port() const { return port_; }
  std::string_view token() const { return {token_.data(), token_.size()}; }
  // Stops accepting and ends every connection (for tests and shutdown).
  void stop();

  // Private to service.cpp; named here so its accept loop can hold it.
  struct State;

 private:
  explicit ConsoleEndpoint(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
  std::string url_;
  std::uint16_t port_ = 0;
  ConsoleToken token_{};
};

// The process's once-only endpoint cell: the first successful call creates
// the endpoint, every later call returns the same URL; a failed attempt
// stores nothing. Safe from any thread.
class ConsoleUrlCell {
 public:
  // The URL, or the Problem `failed` with the error text.
  std::expected<std::string, Problem> console_url(boost::asio::any_io_executor executor,
                                                  std::shared_ptr<ConsoleApp> app, ConsoleEnv env = {});
  std::shared_ptr<ConsoleEndpoint> endpoint() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<ConsoleEndpoint> endpoint_;
};

// One accepted connection: admission, then the session until it ends.
boost::asio::awaitable<void> run_console_connection(boost::asio::ip::tcp::socket socket, ConsoleToken token,
                                                    std::shared_ptr<ConsoleApp> app, ConsoleEnv env);

}  // namespace corvane::link::console
