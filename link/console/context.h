// The state of one console connection that the text dispatcher and the
// background tasks work on, and what a connection is made with.
//
// Everything here lives on the connection's executor (one strand); only the
// outbox is also used from other threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/task_set.h"
#include "link/console/event.h"
#include "link/console/file_bridge.h"
#include "link/console/remote_files.h"
#include "link/controller/dispatch.h"
#include "link/console_outbox.h"
#include "link/controller/link.h"
#include "link/controller/session.h"
#include "link/secure/noise.h"

namespace corvane::link::console {

inline constexpr auto kConsoleReadLimit = std::chrono::seconds(45);
inline constexpr auto kConsolePingInterval = std::chrono::seconds(15);
inline constexpr auto kConsoleHandshakeLimit = std::chrono::seconds(10);
// Connect tasks, remote listings and reads of one connection together.
inline constexpr std::size_t kMaxConsoleTasks = 64;
// The channel number of remote read answers; no session may use it.
inline constexpr std::uint32_t kRemoteReadChannel = 0xFFFF'FFFF;
inline constexpr std::size_t kMaxChatBytes = 4096;
inline constexpr std::size_t kMaxTerminalInput = 1'048'576;
inline constexpr std::size_t kTerminalInputPiece = 16'384;

// The console's key pair (X25519 secret key, then public key). Every copy is
// wiped when it goes; it is never formatted or logged.
class ConsoleIdentity {
 public:
  explicit ConsoleIdentity(const secure::StaticKeypair& keys) : keys_(keys) {}
  ConsoleIdentity(const ConsoleIdentity& o) : keys_(o.keys_) {}
  ConsoleIdentity& operator=(const ConsoleIdentity& o) {
    keys_ = o.keys_;
    return *this;
  }
  ~ConsoleIdentity();
  const secure::StaticKeypair& keys() const { return keys_; }

 private:
  secure::StaticKeypair keys_;
};

// What a console connection is made with besides its socket; tests replace
// the clock and the controller client's surroundings.
struct ConsoleEnv {
  Clock* clock = &Clock::system();
  controller::ClientEnv client;
  // A session's local clipboard, for consoles of a program that has one
  // (the desktop program's shell); empty: the host's clipboard goes to the
  // page, which keeps its own (the browser's).
  std::function<std::shared_ptr<controller::ClipboardBridge>()> clipboard;
};

// The console's handle on its controller client: shared by the context and
// every connect task; the last clone to go closes every session of the
// client and stops its relay link.
using ClientHandle = std::shared_ptr<controller::ControllerClientHandle>;

struct ConsoleContext {
  ConsoleContext(boost::asio::any_io_executor executor, nlohmann::json info, ClientHandle handle,
                 ConsoleOutbox out, ConsoleEnv e)
      : app_info(std::move(info)),
        client(std::move(handle)),
        outbox(std::move(out)),
        env(std::move(e)),
        files(std::make_shared<ConsoleFileBridge>(outbox, *env.clock)),
        tasks(std::move(executor), "corvane_link::console") {}

  nlohmann::json app_info;
  ClientHandle client;
  ConsoleOutbox outbox;
  ConsoleEnv env;
  // The page's side of the clipboard files it offers.
  std::shared_ptr<ConsoleFileBridge> files;
  // The host files the web UI reads, until it closes them.
  RemoteFileTable remote_files;
  // Declared last: destroyed first, so that every background task is
  // cancelled before what it refers to goes.
  TaskSet tasks;
};

}  // namespace corvane::link::console
