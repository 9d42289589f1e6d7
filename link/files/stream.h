// Streaming accepted fetches on file lanes: each fetch the server accepted
// gets a task that opens the file through the offer's source, opens a file
// lane of its own, writes the fetch number and then the file's bytes from
// the asked offset to its size, in sealed frames of at most 256 KiB of data,
// never at or past the credit limit the peer grants. The task ends with a
// clean finish of the lane, with Failed, or with a reset of the lane.
//
// The lane takes the session's direct connection when one is up. Through
// the relay, a session with a relay limit serves only offers that fit it
// whole (checked once per offer, on the blocking executor); any other fetch
// is refused `tooLarge` before its lane opens.
//
// The file lane as written here (little-endian):
//   [9-byte lane header: session id, code 6]   (written by the lane opener)
//   [u32 fetch number]
//   per chunk: [u32 L = n + 24][n bytes AES-256-GCM][16-byte tag][u64 counter]
//   end of stream
//
// The streamer's tasks run on its executor; file reads run on the blocking
// executor, one chunk in flight per fetch. Destroying the streamer cancels
// every serve. Log target "corvane_link::files::serve".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "base/task_set.h"
#include "link/files/serve.h"
#include "link/lane_conn.h"
#include "link/secure/primitives.h"

namespace corvane::link::files {

inline constexpr std::size_t kFileChunk = 262'144;
inline constexpr std::size_t kFileSealOverhead = 24;
inline constexpr std::uint32_t kFileLaneFrameLimit = kFileChunk + kFileSealOverhead;
inline constexpr auto kFileLaneWriteLimit = std::chrono::seconds(60);
// Codes on file lanes: the fetching side stops a lane it no longer wants
// with 16 (and a cancelled serve resets with it); a serve that failed resets
// with 17; a lane stopped with 32 says the fetch is too large for the path.
inline constexpr std::uint32_t kLaneCodeUnwanted = 16;
inline constexpr std::uint32_t kLaneCodeServeFailed = 17;
inline constexpr std::uint32_t kLaneCodeTooLarge = 32;

// How one serve ended.
struct ServeOutcome {
  enum class Kind { Sent, Error, Cancelled, Stopped, LaneLost };
  Kind kind = Kind::Sent;
  proto::FileError error = proto::FileError::Io;  // Error
  std::uint64_t code = 0;                         // Stopped: the receiver's stop code
};

// The session's connections as a serve finds them when it opens its lane:
// the direct connection while one is up (else null) and the relay
// connection (null once the session has gone).
struct FileLaneConns {
  ConnPtr direct;
  ConnPtr relay;
};
using FileLaneConnsFn = std::function<FileLaneConns()>;

class FetchStreamer : public std::enable_shared_from_this<FetchStreamer> {
 public:
  // File lanes go to the direct connection when one is up, else to the
  // relay connection, with `session_id` in their header. `serve_secret`:
  // the session's secret for the fetches this side serves (wiped when the
  // streamer goes). Blocking reads and relay-fit checks run on `blocking`
  // (the shared pool when empty).
  FetchStreamer(boost::asio::any_io_executor executor, Clock& clock, std::uint64_t session_id, FileLaneConnsFn conns,
                const secure::Bytes32& serve_secret, boost::asio::any_io_executor blocking = {});
  ~FetchStreamer();
  FetchStreamer(const FetchStreamer&) = delete;
  FetchStreamer& operator=(const FetchStreamer&) = delete;

  // Starts the serve task of an accepted fetch. Never waits; safe from any
  // thread.
  void serve(std::shared_ptr<FilesServer> server, ServeRequest request);
  std::size_t running() const { return tasks_.size(); }

  // The serve's body up to its outcome; `lane` holds the lane once opened.
  // The caller races it against the cancel flag.
  boost::asio::awaitable<ServeOutcome> stream(const ServeRequest& request, SendStreamPtr& lane);

 private:
  boost::asio::awaitable<void> run(std::shared_ptr<FilesServer> server, ServeRequest request);
  // The connection for the serve's lane: the direct one when it is up;
  // through the relay only when the offer fits the relay limit (else
  // `tooLarge`). Null when the session has gone.
  boost::asio::awaitable<std::expected<ConnPtr, proto::FileError>> lane_connection(const ServeRequest& request);

  boost::asio::any_io_executor blocking_;
  Clock& clock_;
  std::uint64_t session_id_;
  FileLaneConnsFn conns_;
  secure::Bytes32 serve_secret_;
  TaskSet tasks_;
};

// Accepted fetches of `server` go to `streamer` for as long as it lives.
void attach_fetch_streamer(FilesServer& server, const std::shared_ptr<FetchStreamer>& streamer);

// Writes one buffer on a file lane within 60 s: ok, Stopped with the
// receiver's code, or LaneLost (any other failure, or the deadline).
boost::asio::awaitable<std::optional<ServeOutcome>> write_file_lane_chunk(LaneSendStream& lane, Clock& clock,
                                                                          Bytes bytes);

}  // namespace corvane::link::files
