/*
 * Merges the copies of one lane's sealed frames, which arrive over several streams, into one
 * sequence of outputs. Each stream gets a reader coroutine that puts its frames, end or error into
 * a bounded channel and wakes the merge; next_frame() takes these items one at a time, files them
 * by seal counter and returns what is ready. Ordered lanes keep frames sealed and open them
 * strictly by counter, while video frames are opened on arrival, because skipping a gap depends on
 * their content. Readers touch only MergeShared, which they co-own; the key and the reorder state
 * belong to whoever runs next_frame().
 */
#include "link/merge.h"

#include <algorithm>
#include <atomic>
#include <exception>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/channel.h"
#include "base/log.h"
#include "base/notifier.h"
#include "link/wire.h"

namespace corvane::link {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLogTarget = "corvane_link::merge";
// Progress times older than this are dropped from the shared window.
constexpr auto kProgressWindow = 2s;
// A frame counts as stalled only if its stream stood still at least this long and it also arrived
// out of order.
constexpr auto kStallThreshold = 15ms;

// Shared by the merges of the process. The ids are keys in `in_flight`, so two live readers of one
// merge must not have the same one; the first id given out is 1.
std::atomic<std::uint64_t> g_next_reader{0};

std::uint32_t read_u32le(const std::uint8_t* p) {
  // Each byte is widened before its shift, since a plain byte would become a signed int and could
  // overflow when shifted by 24. The caller guarantees four readable bytes.
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

// Whether the key would take counter `c` now (window or strict check only).
bool replay_accepts(const secure::ReplayState& s, std::uint64_t c) {
  if (s.mode == secure::ReplayMode::Strict) return c == s.next;
  if (c >= s.top) return true;
  // Bit 0 of `seen` stands for counter top - 1. With top = 200, counter 199 gives d = 0 and
  // counter 72 gives d = 127, the oldest still tracked; 71 gives 128 and is refused. The range
  // test must come first, as it also keeps the shift in range.
  const std::uint64_t d = s.top - 1 - c;
  return d <= 127 && ((s.seen >> d) & 1) == 0;
}

// The first counter the key expects.
std::uint64_t first_counter(const secure::OpenKey& key) {
  const auto& s = key.replay();
  return s.mode == secure::ReplayMode::Strict ? s.next : s.top;
}

}  // namespace

std::uint64_t micros_since_origin(Clock::time_point t) {
  const auto since = t.time_since_epoch();
  // A time before the origin would turn into a huge number in the unsigned cast, so it becomes 0.
  if (since.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

std::size_t merge_channel_capacity(LaneKind kind) {
  // About 4 MiB worth of the largest frames, but at least 2 and at most 16 items. Video(0) with
  // its limit of 33,554,456 divides to 0 and gets 2; a limit of 262,144 gives 16.
  return std::clamp<std::size_t>(4'194'304 / lane_frame_limit(kind), 2, 16);
}

std::uint64_t merge_reader_budget(LaneKind kind) {
  // Two of the largest frames for video (a frame being read while the one
  // before waits for the merge), 8 MiB of direct copies for ordered lanes.
  if (kind.is_video()) return 2 * std::uint64_t{lane_frame_limit(kind)};
  return kDirectReorderBudget;
}

std::string MergeSource::text() const {
  switch (kind) {
    case Kind::Relay: return "Relay";
    case Kind::Direct: return "Direct";
    case Kind::Frame: return fmt::format("Frame {{ direct: {}, reader: {} }}", direct, reader);
  }
  return "Relay";
}

// ---- ordered ----

Result<void> OrderedReorder::insert(std::uint64_t counter, Pending frame, bool from_relay) {
  if (counter < next_) return {};                 // a late copy
  if (pending_.contains(counter)) return {};      // a duplicate
  // Taken now because the frame is moved into the map below.
  const std::uint64_t n = frame.sealed.size();
  // The frame that is due skips the byte limit; otherwise a full buffer could refuse the one frame
  // that lets it drain.
  if (counter != next_) {
    // The relay lane is one ordered stream, and next_frame() hands out the due frame before it
    // inserts another item. A relay frame ahead of next_ that no direct copy has brought therefore
    // means a gap in the relay's own sequence, which nothing will fill.
    if (from_relay) return fail("a session frame was dropped or reordered");
    if (pending_bytes_ + n > kDirectReorderBudget) return {};  // the relay brings it again
  }
  pending_bytes_ += n;
  pending_.emplace(counter, std::move(frame));
  return {};
}

// Leaves next_ unchanged; the caller moves it on with advance() once the frame has been opened.
std::optional<OrderedReorder::Pending> OrderedReorder::take_next() {
  auto it = pending_.find(next_);
  if (it == pending_.end()) return std::nullopt;
  Pending p = std::move(it->second);
  pending_.erase(it);
  pending_bytes_ -= p.sealed.size();
  return p;
}

// ---- video ----

Result<VideoFrameInfo> classify_video_frame(std::span<const std::uint8_t> p) {
  // Byte 3 is the header length. Requiring it to be at least 24 and no longer than the packet
  // makes the fixed fields read below, and the records up to header_len, safe to index.
  if (p.size() < 4 || p[3] < 24 || p[3] > p.size() || p[0] != 1) {
    return fail("unexpected packet on the video stream");
  }
  const std::size_t header_len = p[3];
  VideoFrameInfo info;
  info.seq = read_u32le(p.data() + 4);
  if (p[1] & 1) {
    info.cls = VideoClass::Keyframe;
    return info;
  }
  // Type, length, value records fill the header after byte 24. With a header length of 30, a type
  // 1 record at 24 has its length 4 at 25 and the reference in bytes 26 to 29. A record that would
  // run past the header ends the search, and the frame counts as Delta.
  std::size_t at = 24;
  while (at + 2 <= header_len) {
    const std::uint8_t type = p[at];
    const std::uint8_t len = p[at + 1];
    if (at + 2 + len > header_len) break;
    if (type == 1 && len == 4) {
      info.cls = VideoClass::LongTermReference;
      info.reference = read_u32le(p.data() + at + 2);
      return info;
    }
    at += 2 + len;
  }
  info.cls = VideoClass::Delta;
  return info;
}

void VideoReassembly::insert(std::uint64_t frame, Entry entry) {
  // The frame must not be pending already: replacing an entry would leave the old one's bytes in
  // the total. insert_video() checks this first.
  pending_bytes_ += entry.plaintext.size();
  pending_.insert_or_assign(frame, std::move(entry));
}

bool VideoReassembly::is_decodable(std::uint64_t frame, const VideoFrameInfo& info) const {
  switch (info.cls) {
    case VideoClass::Keyframe: return true;
    case VideoClass::LongTermReference:
      // The reference is a sequence number from the packet, looked up among the frames handed out
      // lately, while the Delta case compares seal counters.
      return std::find(recent_seqs_.begin(), recent_seqs_.end(), info.reference) != recent_seqs_.end();
    // A delta needs the frame right before it to have been handed out, so after one drop the
    // following deltas are dropped too, until a keyframe or a usable long-term reference.
    case VideoClass::Delta: return last_handed_out_ && frame == last_handed_out_->first + 1;
  }
  return false;
}

Clock::time_point VideoReassembly::deadline(std::optional<Clock::time_point> earliest) const {
  using fsec = std::chrono::duration<double>;
  Clock::time_point base;
  fsec wait;
  if (!last_report_) {
    // waiting_since_ must be set here; next_ready() sets it before asking and wake_deadline()
    // returns early without it.
    base = *waiting_since_;
    // First wait: 1.5 round trips plus 30 ms, kept within 60 to 800 ms. A round trip of 100 ms
    // gives 180 ms.
    wait = fsec(std::min(0.8, std::max(0.06, (1.5 * rtt_ms_ + 30.0) / 1000.0)));
  } else {
    base = *last_report_;
    // After a loss report the next one waits two round trips, within 100 ms to 1 s, so 200 ms for
    // the same 100 ms.
    wait = fsec(std::min(1.0, std::max(0.1, 2.0 * rtt_ms_ / 1000.0)));
  }
  // `earliest` is the oldest last progress among streams still being read. While even the slowest
  // of them advances, the missing frame may be on its way, so the wait starts over from there.
  if (earliest && *earliest > base) base = *earliest;
  return base + std::chrono::duration_cast<Clock::duration>(wait);
}

std::optional<MergeOutput> VideoReassembly::next_ready(Clock::time_point now, std::uint64_t now_us,
                                                       std::optional<Clock::time_point> earliest) {
  for (;;) {
    if (auto it = pending_.find(next_); it != pending_.end()) {
      const std::uint64_t frame = it->first;
      Entry e = std::move(it->second);
      pending_.erase(it);
      pending_bytes_ -= e.plaintext.size();
      ++next_;
      // A frame held back behind another gets the time the previous one was released, not its own
      // arrival. Arrived at 1,000 and the previous delivery at 5,000 gives 5,000.
      const std::uint64_t time = std::max(last_delivery_us_, e.arrival_us);
      last_delivery_us_ = now_us;
      if (is_decodable(frame, e.info)) {
        last_handed_out_ = {frame, e.info.seq};
        recent_seqs_.push_back(e.info.seq);
        if (recent_seqs_.size() > kRecentSeqs) recent_seqs_.pop_front();
        waiting_since_.reset();
        last_report_.reset();
        stall_reported_ = false;
        return MergedFrame{std::move(e.plaintext), time, e.direct};
      }
      // The counter is used up although nothing is decodable; last_handed_out_ stays, so later
      // deltas are still judged against the last good frame.
      return DroppedFrame{time, e.info.seq};
    }
    // With nothing pending there is no sign of a gap, so no wait runs and no loss is reported.
    if (pending_.empty()) {
      waiting_since_.reset();
      return std::nullopt;
    }
    // Waiting is pointless once too much is held or some pending frame can be decoded without the
    // missing ones.
    bool skip = pending_.size() > kMaxWaitPendingFrames || pending_bytes_ > kMaxWaitPendingBytes;
    for (auto it = pending_.begin(); !skip && it != pending_.end(); ++it) {
      skip = is_decodable(it->first, it->second.info);
    }
    if (skip) {
      // Goes to the first pending frame, not straight to the decodable one. With next_ = 10 and
      // pending delta 12 and keyframe 14, it moves to 12, which is reported as dropped, then on
      // the next call to 14, which is handed out.
      const std::uint64_t to = pending_.begin()->first;
      log::get(kLogTarget)->debug("video: not waiting for missing frames lane={} from={} to={}",
                                  kind_, next_, to);
      next_ = to;
      continue;
    }
    if (!waiting_since_) waiting_since_ = now;
    const std::uint32_t decoded = last_handed_out_ ? last_handed_out_->second : 0;
    const auto due = deadline(earliest);
    if (now < due) {
      // The stall is reported once per wait, and only before the loss deadline; a decodable frame
      // handed out rearms it.
      if (stall_reported_ || now < *waiting_since_ + kStallReportAfter) return std::nullopt;
      stall_reported_ = true;
      return StalledFrame{decoded};
    }
    log::get(kLogTarget)->debug("video: a frame isn't coming lane={} missing={} decoded={}", kind_,
                                next_, decoded);
    // next_ stays where it is, so the missing frame can still arrive, and the report repeats on
    // the longer schedule in deadline() until the gap is filled or skipped.
    last_report_ = now;
    return LostFrame{decoded};
  }
}

std::optional<Clock::time_point> VideoReassembly::wake_deadline(
    std::optional<Clock::time_point> earliest) const {
  if (!waiting_since_) return std::nullopt;
  auto due = deadline(earliest);
  // Must match the two times next_ready() acts on, or the merge would sleep through a stall report
  // or wake with nothing to do.
  if (!stall_reported_ && *waiting_since_ + kStallReportAfter < due) {
    due = *waiting_since_ + kStallReportAfter;
  }
  return due;
}

// ---- readers ----

// A reader's claim on the merge's reader byte budget; given back when the
// frame's buffer has been handed over to the merge (or dropped).
class BudgetCharge {
 public:
  BudgetCharge() = default;
  explicit BudgetCharge(std::shared_ptr<std::atomic<std::uint64_t>> used) : used_(std::move(used)) {}
  // The source's count is set to zero so that the same bytes aren't given back twice.
  BudgetCharge(BudgetCharge&& o) noexcept : used_(std::move(o.used_)), bytes_(std::exchange(o.bytes_, 0)) {}
  BudgetCharge& operator=(BudgetCharge&& o) noexcept {
    if (this != &o) {
      release();
      used_ = std::move(o.used_);
      bytes_ = std::exchange(o.bytes_, 0);
    }
    return *this;
  }
  ~BudgetCharge() { release(); }
  // Takes `n` more bytes unless that would pass `limit`.
  bool take(std::uint64_t n, std::uint64_t limit) {
    // A charge without a counter, as relay readers have, accepts any amount.
    if (!used_) return true;
    // Several readers may add at once. A failed exchange reloads `cur` and the limit is tested
    // again, so the total never passes `limit` through this path.
    std::uint64_t cur = used_->load();
    do {
      if (cur + n > limit) return false;
    } while (!used_->compare_exchange_weak(cur, cur + n));
    bytes_ += n;
    return true;
  }
  // Zeroing the count makes a second call harmless, which matters because insert_video() releases
  // early and the destructor runs later.
  void release() {
    if (used_ && bytes_) used_->fetch_sub(bytes_);
    bytes_ = 0;
  }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> used_;
  std::uint64_t bytes_ = 0;
};

// One result of a reader. The charge travels with the bytes, so they stay counted while the item
// waits in the channel.
struct MergedItem {
  struct Frame {
    Bytes bytes;
  };
  struct End {};
  std::variant<Frame, End, Error> outcome;
  // Taken when the frame's length has been read, before its body; stays 0 for an end or an error
  // that comes instead of a length.
  std::uint64_t arrival_us = 0;
  Clock::duration stall{};
  MergeSource source;
  BudgetCharge charge;
};

// Shared between a merge and its readers, which may outlive it briefly.
struct MergeShared {
  MergeShared(asio::any_io_executor ex, Clock& c, LaneKind k)
      : clock(c), kind(k), items(ex, merge_channel_capacity(k)), wake(ex) {}
  // Only a reference, so the clock has to outlive the readers as well as the merge.
  Clock& clock;
  LaneKind kind;
  // Bounded: a reader with a finished frame waits in send() when the merge falls behind.
  Channel<MergedItem> items;
  Notifier wake;  // an item was sent or a reader finished

  std::mutex finished_mutex;
  std::deque<std::exception_ptr> finished;  // null: a clean finish

  // Video progress: the window is locked before the map, never the other way.
  std::mutex window_mutex;
  std::deque<Clock::time_point> window;
  mutable std::mutex in_flight_mutex;
  std::map<std::uint64_t, Clock::time_point> in_flight;

  std::shared_ptr<std::atomic<std::uint64_t>> reader_bytes =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  // Raised by add_source() before the reader starts, lowered by DirectReaderCount when it ends.
  std::atomic<std::size_t> direct_readers{0};
};

namespace {

struct ReaderProgress {
  std::optional<Clock::time_point> latest;
  Clock::duration stall{};
};

void note_progress(MergeShared& sh, const MergeSource& source, ReaderProgress& p) {
  if (source.kind != MergeSource::Kind::Frame) return;
  const auto now = sh.clock.now();
  std::lock_guard window_lock(sh.window_mutex);
  if (p.latest) {
    // Finds the first progress of another stream after this one's own last progress; the time
    // since then is how long this stream stood still while others moved. Own progress at 0 ms,
    // others at 5 and 12 ms, now 25 ms: the stall is 20 ms. The largest one of the frame is kept.
    auto it = std::upper_bound(sh.window.begin(), sh.window.end(), *p.latest);
    if (it != sh.window.end()) p.stall = std::max(p.stall, now - *it);
  }
  while (!sh.window.empty() && now - sh.window.front() > kProgressWindow) sh.window.pop_front();
  sh.window.push_back(now);
  p.latest = now;
  std::lock_guard map_lock(sh.in_flight_mutex);
  // A reader sends its item only after its last progress note, so the entry isn't put back once
  // insert_item() has erased it.
  sh.in_flight[source.reader] = now;
}

// Counts a running direct reader for as long as it lives.
struct DirectReaderCount {
  std::atomic<std::size_t>* count;
  ~DirectReaderCount() {
    if (count) count->fetch_sub(1);
  }
};

asio::awaitable<void> run_lane_reader(std::shared_ptr<MergeShared> sh, RecvStreamPtr stream,
                                      MergeSource source) {
  // Points into *sh, which is still alive when this local is destroyed, because a coroutine's
  // parameters outlive its locals.
  DirectReaderCount counted{source.kind == MergeSource::Kind::Direct ? &sh->direct_readers : nullptr};
  const std::uint32_t limit = lane_frame_limit(sh->kind);
  const std::uint64_t budget = merge_reader_budget(sh->kind);
  // Relay readers of ordered lanes are exempt: their frames can't be given up, while a direct copy
  // can.
  const bool budgeted = source.kind != MergeSource::Kind::Relay;
  for (;;) {
    ReaderProgress progress;
    MergedItem item;
    item.source = source;
    if (budgeted) item.charge = BudgetCharge(sh->reader_bytes);
    auto length = co_await read_frame_length(*stream, limit);
    if (!length) {
      item.outcome = length.error().to_error();
    } else if (!*length) {
      item.outcome = MergedItem::End{};
    } else {
      item.arrival_us = micros_since_origin(sh->clock.now());
      note_progress(*sh, source, progress);
      Bytes body;
      BodyReadOptions options;
      options.on_progress = [&] { note_progress(*sh, source, progress); };
      if (budgeted) {
        // Charged as the buffer grows, not by the announced length, so a stream that announces a
        // large frame and sends little holds little of the budget.
        options.on_grow = [&](std::size_t added) { return item.charge.take(added, budget); };
      }
      auto read = co_await read_frame_body(*stream, **length, body, options);
      if (read) {
        item.outcome = MergedItem::Frame{std::move(body)};
      } else {
        item.outcome = read.error().to_error();
      }
    }
    item.stall = progress.stall;
    // An end or an error finishes any reader; a Frame source carries a single frame, so it
    // finishes after that as well.
    const bool last = !std::holds_alternative<MergedItem::Frame>(item.outcome) ||
                      source.kind == MergeSource::Kind::Frame;
    if (!co_await sh->items.send(std::move(item))) co_return;  // the merge is gone
    // Comes after the send, so the woken merge finds the item in the channel.
    sh->wake.notify();
    if (last) co_return;
  }
}

}  // namespace

// ---- merge ----

Merge::Merge(asio::any_io_executor executor, Clock& clock, LaneKind kind, secure::OpenKey key,
             InboxReceiver<IncomingLane> inbox)
    : clock_(clock),
      kind_(kind),
      key_(std::move(key)),
      inbox_(std::move(inbox)),
      shared_(std::make_shared<MergeShared>(executor, clock, kind)),
      readers_(executor, std::string(kLogTarget)),
      lane_watch_(executor, std::string(kLogTarget)) {
  // Exactly one of video_ and ordered_ is set, for the merge's whole life; the other methods
  // choose their path by it.
  if (kind.is_video()) {
    video_.emplace(kind, first_counter(key_));
  } else {
    ordered_.emplace(first_counter(key_));
    // New lanes wake the merge through the same notifier as items do, so
    // that waiting for the next frame is one wait, not a race of two.
    if (auto watch = inbox_.watch()) {
      // The lambda captures nothing and takes its state as parameters, because the closure is gone
      // after this block while the coroutine runs on. spawn_reader() does the same.
      auto task = [](InboxReceiver<IncomingLane>::Watch lanes, std::shared_ptr<MergeShared> sh) -> asio::awaitable<void> {
        for (;;) {
          co_await lanes.wait();
          // Notifies before checking for the end, so the merge also wakes to see that the inbox
          // has ended.
          sh->wake.notify();
          if (lanes.senders_gone()) co_return;
        }
      };
      lane_watch_.spawn("lane watch", task(std::move(*watch), shared_));
    }
  }
}

Merge::~Merge() {
  lane_watch_.stop();
  readers_.stop();
  // Makes a reader's send() return false, so one that is still running gives up instead of waiting
  // for room.
  shared_->items.close();
}

void Merge::set_round_trip_ms(double ms) {
  if (video_) video_->set_round_trip_ms(ms);
}

Result<void> Merge::add_source(RecvStreamPtr lane, bool came_direct) {
  auto log = log::get(kLogTarget);
  if (video_) {
    // The count goes down only when insert_item() takes the stream's item, so finished frames
    // still queued count as live. A stream over the limit is stopped without failing the merge.
    if (live_video_sources_ >= kMaxLiveVideoSources) {
      log->debug("too many video streams in flight, stopped one lane={}", kind_);
      lane->stop(0);
      return {};
    }
    ++live_video_sources_;
    spawn_reader(std::move(lane), MergeSource::frame(came_direct, g_next_reader.fetch_add(1) + 1));
    return {};
  }
  if (came_direct) {
    if (shared_->direct_readers.load() >= kMaxDirectSources) {
      log->debug("too many direct lanes at once, stopped one lane={}", kind_);
      lane->stop(0);
      return {};
    }
    shared_->direct_readers.fetch_add(1);
    spawn_reader(std::move(lane), MergeSource::direct_lane());
    return {};
  }
  // Unlike direct lanes, the relay lane can't be replaced: a second one is an error even after the
  // first has ended.
  if (relay_ != RelayState::NotOpened) return fail("the relay opened {} twice", kind_);
  relay_ = RelayState::Open;
  spawn_reader(std::move(lane), MergeSource::relay());
  return {};
}

void Merge::spawn_reader(RecvStreamPtr lane, MergeSource source) {
  auto task = [](std::shared_ptr<MergeShared> sh, RecvStreamPtr s, MergeSource src) -> asio::awaitable<void> {
    std::exception_ptr failure;
    try {
      co_await run_lane_reader(sh, std::move(s), src);
    } catch (...) {
      // Kept for next_frame(), which turns it into an error for its caller; a null pointer records
      // a clean finish.
      failure = std::current_exception();
    }
    {
      std::lock_guard lock(sh->finished_mutex);
      sh->finished.push_back(failure);
    }
    sh->wake.notify();
  };
  readers_.spawn(fmt::format("{} reader", kind_), task(shared_, std::move(lane), source));
}

std::optional<Clock::time_point> Merge::earliest_progress() const {
  std::lock_guard lock(shared_->in_flight_mutex);
  std::optional<Clock::time_point> earliest;
  for (const auto& [reader, at] : shared_->in_flight) {
    if (!earliest || at < *earliest) earliest = at;
  }
  return earliest;
}

Result<void> Merge::insert_item(MergedItem item) {
  // Done for any outcome: a failed stream left in `in_flight` would hold back the loss deadline's
  // progress time, and one left in the count would keep ended() false.
  if (item.source.kind == MergeSource::Kind::Frame) {
    {
      std::lock_guard lock(shared_->in_flight_mutex);
      shared_->in_flight.erase(item.source.reader);
    }
    if (live_video_sources_ > 0) --live_video_sources_;
  }
  // False for each video stream, even one that came over the relay, since those are Frame sources.
  // One failed video stream is therefore only logged, while a failed relay lane ends the merge.
  const bool from_relay = item.source.kind == MergeSource::Kind::Relay;
  if (auto* error = std::get_if<Error>(&item.outcome)) {
    if (from_relay) return fail(std::move(*error));
    log::get(kLogTarget)->debug("a session stream ended: {:#} lane={} source={}", *error, kind_,
                                item.source);
    return {};
  }
  if (std::holds_alternative<MergedItem::End>(item.outcome)) {
    if (from_relay) relay_ = RelayState::Ended;
    return {};
  }
  Bytes& bytes = std::get<MergedItem::Frame>(item.outcome).bytes;
  // Checked before the read below, which takes the counter from the last eight bytes.
  if (bytes.size() < secure::kSealOverhead) return fail("a session frame is too short");
  const std::uint64_t counter = read_u64le(bytes.data() + bytes.size() - 8);
  if (video_) return insert_video(counter, item);
  // The bytes move into the reorder buffer, which has its own limit; the reader's charge is given
  // back when `item` is destroyed on return.
  return ordered_->insert(
      counter, OrderedReorder::Pending{std::move(bytes), item.arrival_us, item.source.came_direct()},
      from_relay);
}

Result<void> Merge::insert_video(std::uint64_t counter, MergedItem& item) {
  Bytes& bytes = std::get<MergedItem::Frame>(item.outcome).bytes;
  if (counter < video_->next_frame()) {
    // Late: counted as a stalled frame when it never arrived before.
    if (replay_accepts(key_.replay(), counter)) stats_->record(true);
    return {};
  }
  if (video_->is_pending(counter)) return {};
  // Asked before opening, so that a counter the key would refuse is skipped quietly instead of
  // becoming an error that ends the merge.
  if (!replay_accepts(key_.replay(), counter)) return {};
  auto opened = key_.open_in_place(bytes);
  if (!opened) return fail(secure::to_error(opened.error()));
  // Cuts the buffer to the plaintext, so that classifying and the pending byte count don't include
  // the seal.
  bytes.resize(opened->size());
  auto info = classify_video_frame(bytes);
  if (!info) return std::unexpected(std::move(info.error()));
  // Has to be asked before the insert below changes what is pending.
  const bool reordered = video_->would_reorder(counter);
  stats_->record(reordered && item.stall >= kStallThreshold);
  item.charge.release();  // the bytes now count as pending
  video_->insert(counter, VideoReassembly::Entry{std::move(bytes), *info, item.arrival_us,
                                                 item.source.came_direct()});
  return {};
}

std::optional<MergeOutput> Merge::ordered_next_ready() {
  auto next = ordered_->take_next();
  if (!next) return std::nullopt;
  auto opened = key_.open_in_place(next->sealed);
  if (!opened) return MergeOutput(secure::to_error(opened.error()));
  // Only after a successful open: on failure the counter stays and the caller gets the error.
  ordered_->advance();
  next->sealed.resize(opened->size());
  return MergeOutput(MergedFrame{std::move(next->sealed), next->arrival_us, next->direct});
}

bool Merge::ended() {
  // The live count drops only as items are taken, so no video frame is left in the channel at this
  // point.
  if (video_) return !inbox_open_ && live_video_sources_ == 0;
  // Direct lanes don't matter here, as they only bring copies. The relay's end is queued behind
  // its frames, so those were handled before this turns true.
  return relay_ == RelayState::Ended || (relay_ == RelayState::NotOpened && !inbox_open_);
}

// Each pass first returns what is ready, then handles a single event and starts over. The ordered
// path depends on this: the due frame must be out before the next relay frame is inserted.
asio::awaitable<MergeOutput> Merge::next_frame() {
  for (;;) {
    const auto now = clock_.now();
    std::optional<Clock::time_point> earliest;
    if (ordered_) {
      if (auto out = ordered_next_ready()) co_return std::move(*out);
    } else {
      earliest = earliest_progress();
      if (auto out = video_->next_ready(now, micros_since_origin(now), earliest)) {
        co_return std::move(*out);
      }
    }
    if (ended()) co_return MergeEnd{};

    // Everything that has arrived is handled before waiting again, in this
    // order: finished readers, items, new lanes.
    std::exception_ptr failure;
    bool finished = false;
    {
      std::lock_guard lock(shared_->finished_mutex);
      if (!shared_->finished.empty()) {
        failure = shared_->finished.front();
        shared_->finished.pop_front();
        finished = true;
      }
    }
    if (finished) {
      if (!failure) continue;
      // Used when what the reader threw isn't a std::exception and so has no text.
      std::string why = "the task was cancelled";
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        why = e.what();
      } catch (...) {
      }
      co_return Error("session stream reader failed", Error(why));
    }
    if (auto item = shared_->items.try_receive()) {
      if (auto r = insert_item(std::move(*item)); !r) co_return std::move(r.error());
      continue;
    }
    if (inbox_open_) {
      if (auto lane = inbox_.try_receive()) {
        if (auto r = add_source(std::move(lane->stream), lane->via_direct); !r) {
          co_return std::move(r.error());
        }
        continue;
      }
      if (inbox_.ended()) {
        // Starts over rather than waiting, because ended() may be true now.
        inbox_open_ = false;
        continue;
      }
    }

    std::optional<Clock::time_point> wake_at;
    if (video_) wake_at = video_->wake_deadline(earliest);
    // Time has passed since `now` was read; a deadline already reached goes back to next_ready()
    // instead of into a wait.
    if (wake_at && *wake_at <= clock_.now()) continue;
    if (inbox_open_ && wake_at) {
      // The first of these to finish cancels the others. Video waits on the inbox itself because
      // it has no lane watch.
      co_await (shared_->wake.wait() || inbox_.wait() || clock_.sleep_until(*wake_at));
    } else if (inbox_open_ && !ordered_) {
      co_await (shared_->wake.wait() || inbox_.wait());
    } else if (wake_at) {
      co_await (shared_->wake.wait() || clock_.sleep_until(*wake_at));
    } else {
      // Reached by ordered lanes, whose lane watch notifies here too, and by video without a
      // deadline once no more lanes can come.
      co_await shared_->wake.wait();
    }
  }
}

}  // namespace corvane::link
