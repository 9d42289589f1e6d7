// The agent's clip pipe server: binds the first instance of its session's
// name, accepts trays of that session only (asking the kernel which process
// connected), and serves each one until its pipe closes. The most recently
// accepted tray is the current link of the bridge record; older ones keep
// being served, 16 at most: a further one takes the place of the one idle
// longest. Log target corvane_lib::winsvc::clip.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "platform/pipe.h"
#include "platform/session.h"
#include "src/winsvc/clip/bridge.h"
#include "src/winsvc/connection_slots.h"

namespace corvane::winsvc::clip {

// Trays connected at once.
inline constexpr std::size_t kMaxClipTrays = 16;

struct ClipServerEnv {
  std::uint32_t session = 0;
  ClipBridgeState* state = nullptr;  // null: the process's
  platform::SessionProvider* sessions = nullptr;  // null: the process's
  Clock* clock = &Clock::system();
};

class ClipPipeServer {
 public:
  // "can't create <path>: ..." when another server holds the name.
  static Result<std::unique_ptr<ClipPipeServer>> start(ClipServerEnv env);
  // Stops accepting, ends every connection and joins their threads.
  ~ClipPipeServer();
  ClipPipeServer(const ClipPipeServer&) = delete;
  ClipPipeServer& operator=(const ClipPipeServer&) = delete;

 private:
  // Ends one connection from any thread, before or while it runs.
  class Ender {
   public:
    bool attach(ClipConnection* connection);
    void detach();
    void end();

   private:
    std::mutex mutex_;
    ClipConnection* connection_ = nullptr;
    bool ended_ = false;
  };
  explicit ClipPipeServer(ClipServerEnv env);
  void accept_loop(std::stop_token stop);
  void serve(platform::UniqueFd socket, Ender& ender, ConnectionSlots::Slot& slot);

  ClipServerEnv env_;
  std::unique_ptr<boost::asio::io_context> io_;
  std::unique_ptr<platform::PipeServer> pipe_;
  std::mutex mutex_;
  std::list<std::shared_ptr<Ender>> connections_;
  bool stopping_ = false;
  ConnectionSlots slots_{kMaxClipTrays};
  // The large frames all connections read at once, timed on the env's
  // clock; outlives them.
  FrameBudget frames_;
  // A thread per connection, those let go still ending beside the served.
  RequestWorkers served_{2 * kMaxClipTrays, 0};
  std::jthread acceptor_;
};

// The agent's start-up: the server of this process's session, which the
// agent keeps until it ends (its socket and lock file go with it); null
// when it can't start, which is logged.
std::unique_ptr<ClipPipeServer> spawn_clip_pipe_server();

}  // namespace corvane::winsvc::clip
