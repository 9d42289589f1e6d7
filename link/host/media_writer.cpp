/*
 * Seals the session frames, video packets and audio packets bound for one controller and puts them
 * on the relay or the direct connection. run_media_writer starts one coroutine per source, gives
 * each its key and its channel or queue lane, and gathers their results on a shared channel. The
 * video writers hand each finished stream to a SentFrameHistory, which guards its entries with its
 * own lock. Shutdown rests on destructors: small closer objects close lanes and packet channels
 * whether a part returns, fails or is destroyed while suspended. The writer ends with success only
 * after its sources have been closed.
 */
#include "link/host/media_writer.h"

#include <exception>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/log.h"
#include "base/task_set.h"
#include "link/host/streams.h"
#include "link/lanes.h"
#include "link/transport.h"

namespace corvane::link::host {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kWriteLogTarget = "corvane_link::host::write";
constexpr std::size_t kLengthPrefix = 4;
constexpr std::size_t kMinHeaderLen = 24;
constexpr std::uint8_t kVideoKind = 1;

std::shared_ptr<spdlog::logger> write_logger() { return log::get(kWriteLogTarget); }

std::uint32_t read_u32(std::span<const std::uint8_t> b, std::size_t at) {
  // Little-endian; the caller guarantees that at + 4 bytes exist. Each byte is widened before its
  // shift, so a top byte of 128 or more doesn't overflow a signed int.
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// Kind 1, a header length of 24 or more that the packet holds after its
// 4-byte prefix.
bool is_video_packet(std::span<const std::uint8_t> p) {
  // Below 8 bytes p[7] can't be read, and below 4 the subtraction further down would wrap.
  if (p.size() < 8) return false;
  const std::size_t header_len = p[7];
  // A 27-byte packet with header length 24 fails, as only 23 bytes follow the prefix. What passes
  // has at least 28 bytes, so write_video_stream can read the sequence at 8..11 without another
  // check.
  return header_len >= kMinHeaderLen && header_len <= p.size() - kLengthPrefix && p[4] == kVideoKind;
}

// Closes a packet channel when the writer that drains it ends.
struct ChannelCloser {
  std::shared_ptr<MediaPacketChannel> channel;
  ~ChannelCloser() {
    // Both a part and run_media_writer hold a closer for the same channel, so close() is called
    // twice on it.
    if (channel) channel->close();
  }
};

// Keeps the StreamWriteError as a detail, because write_video_stream looks for it to tell a lost
// connection from other failures.
Error write_error(const StreamWriteError& e) { return e.to_error().with_detail(e); }

// Opens a Video(n) lane on the direct connection and writes the frame, both
// within one second.
asio::awaitable<Result<SendStreamPtr>> write_frame_direct(LaneConn& direct, std::uint64_t session_id,
                                                          std::uint8_t stream,
                                                          std::span<const std::uint8_t> sealed, Clock& clock) {
  // One deadline covers both steps: an open that takes 300 ms leaves 700 ms for the write.
  const auto deadline = clock.now() + kDirectFrameDeadline;
  auto open = open_session_lane(direct, clock, session_id, LaneKind::video(stream));
  auto timer = clock.sleep_until(deadline);
  // The first to finish cancels the other; index 1 means the timer won.
  auto opened = co_await (std::move(open) || std::move(timer));
  if (opened.index() == 1) co_return fail("timed out opening a frame stream on the direct path");
  auto& lane = std::get<0>(opened);
  if (!lane) co_return std::unexpected(std::move(lane.error()));
  auto written = co_await write_video_frame(**lane, sealed, clock, deadline);
  if (!written) co_return std::unexpected(Error("the direct path stalled", std::move(written.error())));
  co_return std::move(*lane);
}

}  // namespace

void SentFrameHistory::record(std::uint32_t seq, SendStreamPtr stream) {
  // Declared before the lock and so destroyed after it: the oldest stream is let go once the mutex
  // is free.
  SendStreamPtr released;
  std::lock_guard lock(mutex_);
  if (entries_.size() >= kSentFrameHistoryDepth) {
    released = std::move(entries_.front().stream);
    entries_.pop_front();
  }
  entries_.push_back(Entry{seq, std::move(stream)});
}

std::size_t SentFrameHistory::acknowledge(std::uint32_t seq) {
  // Outlives the lock as in record, so the streams are released outside it.
  std::deque<Entry> released;
  std::lock_guard lock(mutex_);
  // Below 1 means at or before seq, across the wrap too: 0xFFFFFFFF against 0 gives -1 and goes, 1
  // against 0 gives 1 and stops the loop.
  while (!entries_.empty() && seq_diff(entries_.front().seq, seq) < 1) {
    released.push_back(std::move(entries_.front()));
    entries_.pop_front();
  }
  return released.size();
}

std::size_t SentFrameHistory::abandon_after(std::uint32_t seq) {
  std::lock_guard lock(mutex_);
  std::size_t removed = 0;
  std::deque<Entry> kept;
  // Looks at every entry, so the result doesn't depend on the sequences being in order;
  // acknowledge looks at the front only.
  for (auto& e : entries_) {
    if (seq_diff(e.seq, seq) > 0) {
      if (e.stream) (void)e.stream->reset(0);
      ++removed;
    } else {
      kept.push_back(std::move(e));
    }
  }
  entries_.swap(kept);
  return removed;
}

std::vector<std::uint32_t> SentFrameHistory::sequences() const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint32_t> out;
  for (const auto& e : entries_) out.push_back(e.seq);
  return out;
}

asio::awaitable<Result<void>> write_session_frames(SendQueueDrain drain, unsigned lane, secure::SealKey key,
                                                   SendStreamPtr stream, std::shared_ptr<MediaPaths> mirror,
                                                   Clock& clock) {
  // Has its own copy of the drain and closes the lane even if this coroutine is destroyed while it
  // waits. It exists only once the body has started; until then SendQueueLanes does the closing.
  struct LaneCloser {
    SendQueueDrain drain;
    unsigned lane;
    ~LaneCloser() { drain.close_lane(lane); }
  } closer{drain, lane};
  for (;;) {
    auto next = co_await drain.next_frame(lane);
    if (!next) break;
    Bytes frame;
    frame.reserve((*next)->size() + secure::kSealOverhead);
    frame.assign((*next)->begin(), (*next)->end());
    // Lets go of the queued frame before the write, which may wait long; from here on only the
    // copy is used.
    next->reset();
    if (auto sealed = secure::seal_frame(key, frame); !sealed) co_return std::unexpected(std::move(sealed.error()));
    Result<void> written;
    // The frame is sealed once, and the shared buffer lets both paths use the same bytes without
    // copying them.
    if (mirror) {
      auto shared = std::make_shared<const Bytes>(std::move(frame));
      written = co_await write_control_lane_frame(*mirror, *stream, clock, shared);
    } else {
      written = co_await write_session_frame(*stream, clock, std::move(frame));
    }
    if (!written) co_return written;
  }
  // Reached only when the lane has ended and its frames are written; a failure above returns
  // without finishing the stream.
  if (auto f = stream->finish(); !f) co_return std::unexpected(write_error(f.error()));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> write_video_frame(LaneSendStream& stream, std::span<const std::uint8_t> sealed,
                                                Clock& clock, Clock::time_point deadline) {
  // Writes a copy, so the caller's sealed bytes stay whole for another try over the relay.
  auto write = stream.write_chunk(Bytes(sealed.begin(), sealed.end()));
  auto timer = clock.sleep_until(deadline);
  auto done = co_await (std::move(write) || std::move(timer));
  Result<void> outcome;
  if (done.index() == 1) {
    outcome = fail("timed out writing a video frame");
  } else if (auto& w = std::get<0>(done); !w) {
    outcome = std::unexpected(write_error(w.error()));
  } else if (auto f = stream.finish(); !f) {
    outcome = std::unexpected(write_error(f.error()));
  }
  // Covers a failed finish as well as a failed or timed-out write, so no error leaves the stream
  // half open.
  if (!outcome) (void)stream.reset(0);
  co_return outcome;
}

asio::awaitable<Result<void>> write_video_stream(std::uint64_t session_id, std::uint8_t stream,
                                                 VideoWriterInput input, MediaPaths& paths, Clock& clock) {
  ChannelCloser closer{input.packets};
  for (;;) {
    auto packet = co_await input.packets->receive();
    if (!packet) co_return Result<void>{};
    if (!is_video_packet(*packet)) co_return fail("not a video packet");
    // Has to be read before sealing, which encrypts the header in place, and before the packet is
    // moved from.
    const std::uint32_t seq = read_u32(*packet, 8);
    Bytes sealed = std::move(*packet);
    sealed.reserve(sealed.size() + secure::kSealOverhead);
    if (auto s = secure::seal_frame(input.key, sealed); !s) co_return std::unexpected(std::move(s.error()));

    // The local pointer keeps this connection alive across the waits, even if the media path
    // changes meanwhile.
    if (ConnPtr direct = *paths.media().get()) {
      auto lane = co_await write_frame_direct(*direct, session_id, stream, sealed, clock);
      if (lane) {
        input.history->record(seq, std::move(*lane));
        continue;
      }
      write_logger()->debug("writing video to the direct path failed: {:#} stream={}", lane.error(), stream);
      // Names the connection that failed, so a newer direct connection set during the attempt
      // stays in use.
      paths.fall_back_from_direct(direct);
    }

    auto lane = co_await open_session_lane(*paths.relay(), clock, session_id, LaneKind::video(stream));
    if (!lane) co_return std::unexpected(std::move(lane.error()));
    // The 10 s start once the stream is open; the time spent opening it isn't counted.
    auto written = co_await write_video_frame(**lane, sealed, clock, clock.now() + kRelayFrameDeadline);
    if (written) {
      input.history->record(seq, std::move(*lane));
      continue;
    }
    // A timeout carries no StreamWriteError, so cause is null and the relay is asked whether it
    // has closed. If it hasn't, the frame is dropped, stays out of the history, and the loop goes
    // on.
    const auto* cause = written.error().find_detail<StreamWriteError>();
    const bool lost = cause != nullptr && cause->kind == StreamWriteError::Kind::ConnectionLost;
    if (lost || co_await relay_close_reason(*paths.relay())) co_return written;
    write_logger()->debug("a video frame couldn't be written: {:#} stream={} seq={}", written.error(), stream, seq);
  }
}

asio::awaitable<Result<void>> write_audio_datagrams(std::uint64_t session_id,
                                                    std::shared_ptr<MediaPacketChannel> packets,
                                                    secure::SealKey key, MediaPaths& paths, Clock& clock) {
  ChannelCloser closer{packets};
  AudioHistory history;
  for (;;) {
    auto packet = co_await packets->receive();
    if (!packet) co_return Result<void>{};
    const std::span<const std::uint8_t> whole(*packet);
    const auto payload = whole.size() > kLengthPrefix ? whole.subspan(kLengthPrefix) : whole.subspan(0, 0);
    auto body = build_redundant_audio_datagram(history, payload);
    // The history is left without this packet, so later datagrams don't repeat it.
    if (!body) {
      write_logger()->debug("dropped an audio packet too large for a datagram len={}", whole.size());
      continue;
    }
    auto sealed = secure::seal_audio_datagram(key, session_id, *body);
    if (!sealed) co_return std::unexpected(std::move(sealed.error()));
    const ConnPtr direct = *paths.media().get();
    LaneConn& conn = direct ? *direct : *paths.relay();
    auto sent = co_await send_datagram_with_room(conn, clock, *sealed);
    if (sent) continue;
    // A failed send on the direct connection only costs this packet; there is no second try over
    // the relay and no change of path here.
    if (!direct && sent.error().kind == DatagramSendError::Kind::ConnectionLost) {
      co_return std::unexpected(sent.error().to_error());
    }
    write_logger()->debug("dropped an audio packet: {}", sent.error());
  }
}

asio::awaitable<Result<void>> run_media_writer(MediaWriterInputs inputs) {
  // Filled before inputs.video is moved into the parts. Declared ahead of the task set, so the
  // channels are closed here after the parts are gone.
  std::array<ChannelCloser, secure::kVideoStreams + 1> closers;
  for (std::size_t n = 0; n < secure::kVideoStreams; ++n) closers[n].channel = inputs.video[n].packets;
  closers.back().channel = inputs.audio;
  Clock& clock = *inputs.clock;
  const std::shared_ptr<MediaPaths> paths = inputs.paths;
  const SendQueueDrain& drain = inputs.lanes.drain();

  // Each part reports its end here; the first failure ends the writer, and
  // the set, going with this frame, abandons the others where they stand.
  constexpr std::size_t kParts = 3 + secure::kVideoStreams;
  // Each part sends one result and there is room for all of them, so try_send never finds the
  // channel full.
  auto ends = std::make_shared<Channel<Result<void>>>(co_await asio::this_coro::executor, kParts);
  TaskSet parts(co_await asio::this_coro::executor, std::string(kWriteLogTarget));
  auto spawn = [&](std::string name, asio::awaitable<Result<void>> work) {
    // The lambda captures nothing: its arguments are stored in the coroutine, while captures would
    // die with the lambda object at the end of this statement.
    parts.spawn(std::move(name),
                [](asio::awaitable<Result<void>> work, std::shared_ptr<Channel<Result<void>>> ends,
                   std::shared_ptr<MediaPaths> /*kept alive while the part runs*/) -> asio::awaitable<void> {
                  auto result = co_await std::move(work);
                  (void)ends->try_send(std::move(result));
                }(std::move(work), ends, paths));
  };
  spawn("control lane writer", write_session_frames(drain, 0, std::move(inputs.control_key),
                                                    std::move(inputs.control_lane), paths, clock));
  // The null mirror keeps this lane on the relay only.
  spawn("bulk lane writer",
        write_session_frames(drain, 1, std::move(inputs.bulk_key), std::move(inputs.bulk_lane), nullptr, clock));
  for (std::uint8_t n = 0; n < secure::kVideoStreams; ++n) {
    spawn(fmt::format("video writer {}", n),
          write_video_stream(inputs.session_id, n, std::move(inputs.video[n]), *paths, clock));
  }
  spawn("audio writer", write_audio_datagrams(inputs.session_id, inputs.audio, std::move(inputs.audio_key), *paths, clock));
  for (std::size_t done = 0; done < kParts; ++done) {
    // Results come in the order the parts end, not the order they were started.
    auto end = co_await ends->receive();
    if (!end) co_return fail("the media writer's parts ended early");
    if (!*end) co_return std::move(*end);
  }
  co_return Result<void>{};
}

}  // namespace corvane::link::host
