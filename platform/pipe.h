// Local named pipes in place of "\\.\pipe\<name>": Unix stream sockets in the
// machine's folder of shared objects (root's /run/corvane, made by root with
// mode 0755 so that only root creates names there; CORVANE_MACHINE_DIR moves
// it for tests).
//
// A server holds the name's lock file (<name>.lock) for its life, so the
// first instance fails while a live server holds the name; a socket file
// left by a server that is gone (killed) is replaced. The socket file
// appears only once it listens (bound as <name>.new, then renamed),
// and the server removes it and its lock file when it ends, so that a
// client never meets a name nobody listens on but a killed server's. Any
// local user may connect (the socket is 0666,
// as interactive users may open the pipe); the server asks each client's
// process id and user from the kernel (SO_PEERCRED), and the client checks
// that the server is run by the expected owner before it talks to it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "base/error.h"
#include "platform/fd.h"

namespace corvane::platform {

using PipeSocket = boost::asio::local::stream_protocol::socket;

// The folder of machine-wide objects (pipes, the host lock), created when
// missing; an error when someone other than root or this user owns it or
// others may write it.
Result<std::filesystem::path> machine_folder();

struct PeerCredentials {
  int pid = 0;
  uid_t uid = 0;
};
// The process and user at the other end, as the kernel recorded them when
// the connection was made.
Result<PeerCredentials> peer_credentials(const PipeSocket& socket);

class PipeServer {
 public:
  // Binds `name` (the first instance): "can't create <path>: Address already
  // in use" while another live server holds it.
  static Result<std::unique_ptr<PipeServer>> create_first(boost::asio::any_io_executor executor, std::string_view name);
  // Removes the name (when it is still this server's) and its lock file.
  ~PipeServer();
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  // The next client.
  boost::asio::awaitable<Result<PipeSocket>> accept();
  const std::filesystem::path& path() const { return path_; }

 private:
  PipeServer(boost::asio::local::stream_protocol::acceptor acceptor, std::filesystem::path path, ino_t inode,
             UniqueFd lock)
      : acceptor_(std::move(acceptor)), path_(std::move(path)), inode_(inode), lock_(std::move(lock)) {}
  boost::asio::local::stream_protocol::acceptor acceptor_;
  std::filesystem::path path_;
  ino_t inode_;
  UniqueFd lock_;  // flock'ed for the server's life
};

// What a client accepts as the server's owner: root by default (the
// service's account); tests that run as a user accept their own.
struct PipeOwner {
  uid_t uid = 0;
};

// The errors of `connect_pipe`, as the callers tell them apart.
enum class PipeError : std::uint8_t { Missing, AccessDenied, Other };
PipeError pipe_error_kind(const Error& error);

// Connects to `name`. Missing: nobody serves the name. AccessDenied: the
// server runs as another user than `owner` (the connection is closed before
// a byte is read or written).
boost::asio::awaitable<Result<PipeSocket>> connect_pipe(boost::asio::any_io_executor executor, std::string_view name,
                                                        PipeOwner owner = {});

}  // namespace corvane::platform
