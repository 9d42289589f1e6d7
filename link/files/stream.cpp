/*
 * Sends a requested clipboard file to the peer on a lane of its own, sealed with a key made for
 * that fetch. Each serve is a coroutine that races the sending against the request's cancel flag,
 * and opening and reading the file run on a blocking executor. The sending opens and checks the
 * file, picks a connection, writes the fetch number and then sealed chunks as far as the peer's
 * credit allows. Its outcome goes back to the coroutine that started the race, which alone resets
 * the lane, answers the peer and tells the listener.
 */
#include "link/files/stream.h"

#include <algorithm>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/log.h"
#include "link/lanes.h"
#include "link/secure/keys.h"
#include "link/secure/seal.h"

namespace corvane::link::files {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using proto::FileError;
using Kind = ServeOutcome::Kind;

namespace {

std::shared_ptr<spdlog::logger> stream_logger() { return log::get("corvane_link::files::serve"); }

ServeOutcome error_outcome(FileError e) { return ServeOutcome{Kind::Error, e, 0}; }
ServeOutcome lane_lost() { return ServeOutcome{Kind::LaneLost, FileError::Io, 0}; }

// Tells a cancelled coroutine from a failed operation. The catch blocks below rethrow the first,
// so that a cancel isn't reported as a file error.
bool aborted(const boost::system::system_error& e) {
  return e.code() == asio::error::operation_aborted;
}

// Completes once the cancel flag reads true.
asio::awaitable<void> wait_cancelled(Watch<bool>& cancel) {
  for (;;) {
    auto seen = cancel.snapshot();
    if (*seen.value) co_return;
    co_await cancel.changed(seen.version);
  }
}

// The credit limit once it exceeds `position`.
asio::awaitable<std::uint64_t> wait_credit(Watch<std::uint64_t>& credit, std::uint64_t position) {
  for (;;) {
    // The version belongs to the value just read, so the wait is for a change after that one.
    // Credit equal to the position isn't enough: at least one byte must be sendable.
    auto seen = credit.snapshot();
    if (*seen.value > position) co_return *seen.value;
    co_await credit.changed(seen.version);
  }
}

// Blocking: a frame buffer for `n` bytes read from `reader` after 4 bytes
// of room for the length, with capacity for the sealing overhead.
std::expected<Bytes, FileError> read_fetch_chunk(FileReader& reader, std::size_t n) {
  Bytes buffer;
  // Reserved in full now so that sealing in place can grow the buffer without moving it.
  buffer.reserve(4 + n + kFileSealOverhead);
  buffer.resize(4 + n);
  std::size_t filled = 0;
  // A read may return fewer bytes than asked for, so it goes on until the chunk is full. Its size
  // was promised from the file's size, which makes an early end a change to the file.
  while (filled < n) {
    auto got = reader.read(std::span(buffer).subspan(4 + filled, n - filled));
    // A permission error stays one; every other read error is io.
    if (!got) return std::unexpected(got.error() == FileError::Denied ? FileError::Denied : FileError::Io);
    if (*got == 0) return std::unexpected(FileError::Changed);  // the file got shorter
    filled += *got;
  }
  return buffer;
}

}  // namespace

asio::awaitable<std::optional<ServeOutcome>> write_file_lane_chunk(LaneSendStream& lane, Clock& clock, Bytes bytes) {
  // Named: GCC 12 mishandles temporaries with destructors in a co_await.
  auto write = lane.write_chunk(std::move(bytes));
  auto deadline = clock.sleep_for(kFileLaneWriteLimit);
  // Whichever finishes first cancels the other, so a peer that stops reading can't hold the serve
  // beyond the limit. An empty result means the chunk was written.
  auto done = co_await (std::move(write) || std::move(deadline));
  if (done.index() == 1) co_return lane_lost();
  auto& written = std::get<0>(done);
  if (written) co_return std::nullopt;
  // The peer refused the lane; its code is kept because run() answers differently depending on it.
  if (written.error().kind == StreamWriteError::Kind::Stopped) {
    co_return ServeOutcome{Kind::Stopped, FileError::Io, written.error().code};
  }
  co_return lane_lost();
}

FetchStreamer::FetchStreamer(asio::any_io_executor executor, Clock& clock, std::uint64_t session_id,
                             FileLaneConnsFn conns, const secure::Bytes32& serve_secret,
                             asio::any_io_executor blocking)
    : blocking_(blocking ? std::move(blocking) : files_blocking_pool()),
      clock_(clock),
      session_id_(session_id),
      conns_(std::move(conns)),
      serve_secret_(serve_secret),
      tasks_(std::move(executor), "corvane_link::files::serve") {}

FetchStreamer::~FetchStreamer() {
  // The serves derive their keys from the secret, so they are stopped before it is wiped.
  tasks_.stop();
  secure::wipe(serve_secret_);
}

void FetchStreamer::serve(std::shared_ptr<FilesServer> server, ServeRequest request) {
  tasks_.spawn("file serve", run(std::move(server), std::move(request)));
}

void attach_fetch_streamer(FilesServer& server, const std::shared_ptr<FetchStreamer>& streamer) {
  // Both pointers are weak: the handler is stored in the server, and a strong pointer back to it
  // would keep the server alive for good.
  std::weak_ptr<FetchStreamer> weak = streamer;
  std::weak_ptr<FilesServer> owner = server.weak_from_this();
  server.set_fetch_server([weak, owner](ServeRequest request) {
    auto s = weak.lock();
    auto files = owner.lock();
    // Without a streamer the ticket goes at once and the peer sees its
    // fetch end without a lane; the session is ending anyway.
    if (s && files) s->serve(std::move(files), std::move(request));
  });
}

// Prefers a direct connection, to which the relay limit doesn't apply. On the relay, an offer over
// the limit gives TooLarge. The result may also hold a null connection when there is none, which
// the caller has to check separately.
asio::awaitable<std::expected<ConnPtr, FileError>> FetchStreamer::lane_connection(const ServeRequest& request) {
  FileLaneConns conns = conns_();
  if (conns.direct) co_return std::move(conns.direct);
  if (request.relay_limit) {
    bool fits = false;
    try {
      auto checking = spawn_relay_fit_check(blocking_, request.offer, *request.relay_limit);
      fits = co_await std::move(checking);
    } catch (const boost::system::system_error& e) {
      if (aborted(e)) throw;
    } catch (const std::exception&) {
      // A check that failed counts as an offer that doesn't fit.
    }
    if (!fits) co_return std::unexpected(FileError::TooLarge);
  }
  co_return std::move(conns.relay);
}

asio::awaitable<ServeOutcome> FetchStreamer::stream(const ServeRequest& request, SendStreamPtr& lane) {
  const auto& f = request.fetch;
  ClipFileSource::Opened opened;
  try {
    // The job owns copies of what it needs, because it runs on another thread and may outlast a
    // cancelled coroutine.
    auto job = [source = request.offer->source, path = f.path, offset = f.offset] {
      return source->open(path, offset);
    };
    auto opening = call_on(blocking_, std::move(job));
    auto result = co_await std::move(opening);
    if (!result) co_return error_outcome(result.error());
    opened = std::move(*result);
  } catch (const boost::system::system_error& e) {
    if (aborted(e)) throw;
    co_return error_outcome(FileError::Io);
  } catch (const std::exception&) {
    co_return error_outcome(FileError::Io);
  }
  const auto& entry = opened.entry;
  if (entry.kind != proto::FileKind::File) co_return error_outcome(FileError::Invalid);
  // Times are compared only when both sides have one; the size is compared in any case. Both
  // checks come before the lane is opened, so a changed file costs none.
  if (entry.mtime && f.mtime && *entry.mtime != *f.mtime) co_return error_outcome(FileError::Changed);
  if (entry.size != f.size) co_return error_outcome(FileError::Changed);

  auto conn = co_await lane_connection(request);
  if (!conn) co_return error_outcome(conn.error());
  if (!*conn) co_return lane_lost();
  auto opened_lane = co_await open_session_lane(**conn, clock_, session_id_, LaneKind::file());
  if (!opened_lane) co_return lane_lost();
  // From here on run() can reset the lane, also when this coroutine is cancelled and its frame is
  // gone.
  lane = std::move(*opened_lane);
  Bytes number(4);
  // Lowest byte first: fetch 258 is written as 2, 1, 0, 0. It goes unsealed, ahead of the chunks.
  for (int b = 0; b < 4; ++b) number[b] = static_cast<std::uint8_t>(f.fetch >> (8 * b));
  {
    // Named: GCC 12 destroys a temporary in a co_await expression twice.
    auto writing = write_file_lane_chunk(*lane, clock_, std::move(number));
    if (auto stopped = co_await std::move(writing)) co_return *stopped;
  }

  secure::AeadKey derived = secure::derive_file_fetch_key(serve_secret_, f.fetch);
  secure::SealKey key(derived);
  secure::wipe(derived);
  // Shared with the read jobs, so a read still running after a cancel keeps its reader.
  std::shared_ptr<FileReader> reader = std::move(opened.reader);
  std::uint64_t position = f.offset;
  while (position < f.size) {
    const std::uint64_t limit = co_await wait_credit(request.control->credit, position);
    // At least 1, as the limit is above the position. With position 10, credit 50 and size 100 it
    // is 40, unless kFileChunk is smaller.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>({limit - position, f.size - position, kFileChunk}));
    std::expected<Bytes, FileError> chunk = std::unexpected(FileError::Io);
    try {
      auto job = [reader, n] { return read_fetch_chunk(*reader, n); };
      auto reading = call_on(blocking_, std::move(job));
      chunk = co_await std::move(reading);
    } catch (const boost::system::system_error& e) {
      if (aborted(e)) throw;
    } catch (const std::exception&) {
    }
    if (!chunk) co_return error_outcome(chunk.error());
    if (auto sealed = key.seal_in_place(*chunk, 4); !sealed) co_return error_outcome(FileError::Io);
    // The length counts the sealed bytes that follow, not its own four, and stays outside the
    // seal.
    const auto length = static_cast<std::uint32_t>(n + kFileSealOverhead);
    for (int b = 0; b < 4; ++b) (*chunk)[b] = static_cast<std::uint8_t>(length >> (8 * b));
    auto writing = write_file_lane_chunk(*lane, clock_, std::move(*chunk));
    if (auto stopped = co_await std::move(writing)) co_return *stopped;
    // Position and credit count the file's bytes, without seal or length.
    position += n;
  }
  if (auto finished = lane->finish(); !finished) co_return lane_lost();
  co_return ServeOutcome{Kind::Sent, FileError::Io, 0};
}

asio::awaitable<void> FetchStreamer::run(std::shared_ptr<FilesServer> server, ServeRequest request) {
  const std::uint32_t fetch = request.fetch.fetch;
  const std::string name = request.fetch.path.empty() ? std::string() : request.fetch.path.back();
  // Kept here and not in stream(), so that it is still at hand once the race has ended that
  // coroutine.
  SendStreamPtr lane;
  ServeOutcome outcome;
  {
    auto body = stream(request, lane);
    auto cancelled = wait_cancelled(request.control->cancel);
    auto raced = co_await (std::move(body) || std::move(cancelled));
    if (raced.index() == 0) outcome = std::get<0>(raced);
    else outcome = ServeOutcome{Kind::Cancelled, FileError::Io, 0};
  }
  auto reset = [&](std::uint32_t code) {
    if (lane) (void)lane->reset(code);  // a reset that fails changes nothing
  };
  switch (outcome.kind) {
    case Kind::Sent: stream_logger()->debug("a clipboard file was sent fetch={}", fetch); break;
    case Kind::Error:
      stream_logger()->debug("can't send a clipboard file fetch={} error={}", fetch, file_error_text(outcome.error));
      server->send_message(proto::file_msg::Failed{fetch, outcome.error});
      reset(kLaneCodeServeFailed);
      server->send_file_event(name, outcome.error);
      break;
    case Kind::Stopped:
      // The peer stopped the lane because the file is too large for it, so it gets a Failed
      // message and the listener hears of it. Other stop codes only reset the lane.
      if (outcome.code == kLaneCodeTooLarge) {
        server->send_message(proto::file_msg::Failed{fetch, FileError::TooLarge});
        server->send_file_event(name, FileError::TooLarge);
      } else {
        reset(0);
      }
      break;
    case Kind::LaneLost:
      // A lane that never opened tells the fetcher nothing: without an
      // answer it would wait until the session ends rather than retry.
      if (!lane) server->send_message(proto::file_msg::Failed{fetch, FileError::Closed});
      reset(0);
      break;
    // No message goes out: the cancel came from the peer or from the end of the session.
    case Kind::Cancelled: reset(kLaneCodeUnwanted); break;
  }
  // The request's ticket goes with this frame: the serve leaves the table.
}

}  // namespace corvane::link::files
