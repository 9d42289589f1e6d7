/*
 * Turns what is on the clipboard into at most one item to send, without making the polling caller
 * wait for the program that owns it. A poll compares the clipboard's sequence number with the
 * session's; when they differ it uses the cached result for that number, or posts a background
 * read and returns nothing until a later poll collects it. No timer drives this: finished, late
 * and failed reads are noticed only when someone polls. The cache, the pending read and the
 * failure count are shared under one mutex, while each session's handle decides what is new to it.
 */
#include "src/clipboard/reader.h"

#include "src/clipboard/agent_tray.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/log.h"
#include "src/clipboard/writer.h"

namespace corvane::clipboard {

namespace asio = boost::asio;
namespace clip = platform::clip;

namespace {

constexpr std::string_view kTarget = "corvane_lib::clipboard";
constexpr std::string_view kClipTarget = "corvane_lib::winsvc::clip";

clip::Clipboard& clipboard_of(const ClipReadEnv& env) {
  return env.clipboard != nullptr ? *env.clipboard : clip::clipboard();
}

std::string seconds_text(Clock::duration d) {
  return fmt::format("{}s", std::chrono::duration<double>(d).count());
}

// Decrements the in-flight count however the read task ends.
struct InFlightGuard {
  // Only the decrement happens here; start_read adds the one beforehand. Sharing ownership of the
  // counter lets an abandoned read finish after its ClipReadState is gone.
  explicit InFlightGuard(std::shared_ptr<std::atomic<std::uint32_t>> c) : count(std::move(c)) {}
  std::shared_ptr<std::atomic<std::uint32_t>> count;
  InFlightGuard(const InFlightGuard&) = delete;
  InFlightGuard& operator=(const InFlightGuard&) = delete;
  ~InFlightGuard() {
    if (count) count->fetch_sub(1);
  }
};

// What one step of an attempt found: the read's result, or the next step.
struct PassOn {};
using Step = std::variant<std::optional<ClipContent>, PassOn, ClipError>;

// PassOn sends the attempt on to the image step, while an error ends the attempt and leads to a
// retry.
Step read_files(const ClipReadEnv& env) {
  if (env.files_via_tray) {
    if (auto answer = env.files_via_tray()) {
      // A silent tray doesn't lead to a local file read; an image or text can still be sent.
      if (std::holds_alternative<tray_files::NoAnswer>(*answer)) {
        log::get(kClipTarget)->warn("the tray didn't tell which files are on the clipboard");
        return PassOn{};
      }
      if (const auto* f = std::get_if<tray_files::Failed>(&*answer)) return ClipError{ClipErrorKind::Other, f->error};
      auto& paths = std::get<tray_files::Paths>(*answer).paths;
      if (paths.empty()) return PassOn{};
      return std::optional<ClipContent>(content::Files{std::move(paths)});
    }
  }
  auto list = read_clipboard_file_list(clipboard_of(env));
  if (!list) return list.error();
  if (!*list) return PassOn{};
  return std::optional<ClipContent>(content::Files{std::move(**list)});
}

// No image, an undecodable one or one over the limits lets the text step run. Other errors, such
// as a clipboard that can't be opened, end the attempt.
Step read_image_step(const ClipReadEnv& env) {
  auto image = read_image(clipboard_of(env));
  if (!image) {
    const auto kind = image.error().kind;
    if (kind == ClipErrorKind::NotAvailable || kind == ClipErrorKind::Unconvertible) return PassOn{};
    return image.error();
  }
  // The 64-bit copies keep the products from overflowing. 16384 x 1024 is exactly 16,777,216
  // pixels and fits; 16384 x 1025 doesn't, though both sides are allowed.
  const std::uint64_t w = image->width, h = image->height;
  const bool fits = w >= 1 && h >= 1 && w <= kMaxImageSide && h <= kMaxImageSide && w * h <= kMaxImagePixels &&
                    image->rgba.size() == w * h * 4;
  if (fits) {
    if (auto png = encode_png(*image); png && png->size() <= kMaxPng) {
      // Taken from the pixels rather than the PNG bytes, so equal images match however they were
      // compressed.
      const auto fingerprint = image_fingerprint(w, h, image->rgba);
      return std::optional<ClipContent>(content::Image{
          fingerprint, std::make_shared<const std::vector<std::uint8_t>>(std::move(*png))});
    }
  }
  log::get(kTarget)->debug("skipping a clipboard image that could not be encoded within the limits width={} height={}",
                           w, h);
  return PassOn{};
}

// As the last step it answers with an empty result where the others pass on. Missing, empty or
// oversized text is a finished read with nothing to send, so it is neither retried nor counted as
// a failure.
Step read_text_step(const ClipReadEnv& env) {
  auto text = read_text(clipboard_of(env), kMaxText);
  if (!text) {
    const auto kind = text.error().kind;
    if (kind == ClipErrorKind::NotAvailable || kind == ClipErrorKind::TooLarge) return std::optional<ClipContent>();
    return text.error();
  }
  if (text->empty()) return std::optional<ClipContent>();
  return std::optional<ClipContent>(content::Text{std::move(*text)});
}

}  // namespace

ClipResult<std::optional<ClipContent>> read_local_clipboard(const ClipReadEnv& env) {
  auto& clipboard = clipboard_of(env);
  if (clipboard.is_format_available(clipboard.register_format(kRemoteFilesFormat))) return std::nullopt;
  ClipError last;
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    // Pauses come only between attempts, so three failed attempts add 80 ms at most.
    if (attempt > 0) env.clock->wait_for(kAttemptPause, {});
    bool failed = false;
    for (auto* step : {&read_files, &read_image_step, &read_text_step}) {
      Step s = step(env);
      // An empty optional ends the read too: it means nothing to send, not try the next step.
      if (auto* done = std::get_if<std::optional<ClipContent>>(&s)) return std::move(*done);
      if (auto* e = std::get_if<ClipError>(&s)) {
        last = std::move(*e);
        failed = true;
        break;
      }
    }
    if (!failed) return std::nullopt;
  }
  return std::unexpected(std::move(last));
}

// A block that can't be fetched or parsed counts as no file list, so the caller goes on to the
// image; other errors from opening are returned and retried.
ClipResult<std::optional<std::vector<std::string>>> read_clipboard_file_list(clip::Clipboard& clipboard) {
  auto opened = clipboard.open();
  if (!opened) {
    const auto kind = opened.error().kind;
    if (kind == ClipErrorKind::NotAvailable || kind == ClipErrorKind::Unconvertible) return std::nullopt;
    return std::unexpected(opened.error());
  }
  auto block = (*opened)->get(clip::kHDrop);
  if (!block) return std::nullopt;
  auto paths = paths_of_drop_files(*block);
  if (!paths) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(paths->size());
  for (const auto& p : *paths) out.push_back(wtf8_of(p));
  return out;
}

ClipReadState::ClipReadState(ClipReadEnv env) : env_(std::move(env)) {
  if (!env_.blocking) env_.blocking = clipboard_blocking_executor();
}

ClipReadState::~ClipReadState() = default;

bool ClipReadState::writer_running() const {
  return env_.writer_running ? env_.writer_running() : clip_writer_running();
}

// Needs mutex_ held and pending_ set. The zero wait only asks whether the read is done, so it
// never blocks.
void ClipReadState::collect(std::uint32_t now_seq) {
  auto& p = *pending_;
  if (p.result.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    ReadResult result;
    try {
      // Throws when the task dropped its promise. Nothing is cached then, so the same content can
      // be read again.
      result = p.result.get();
    } catch (const std::future_error&) {
      log::get(kTarget)->warn("reading the clipboard panicked");
      pending_.reset();
      return;
    }
    if (auto* content = std::get_if<std::shared_ptr<const ClipContent>>(&result)) {
      if (failures_ >= kFailuresBeforeWarning) log::get(kTarget)->info("reading the clipboard works again");
      failures_ = 0;
      // Filed under the number seen when the read began. If the clipboard has moved on, poll finds
      // no match and starts another read. A null content is cached as well, which stops repeated
      // reads of content with nothing to send.
      last_.emplace(p.seq, std::move(*content));
    } else {
      const auto& e = std::get<ClipError>(result);
      // Equality makes the tenth failure in a row the only warning; the eleventh is back at debug
      // level.
      if (++failures_ == kFailuresBeforeWarning) {
        log::get(kTarget)->warn("reading the clipboard keeps failing: {}", e.description);
      } else {
        log::get(kTarget)->debug("reading the clipboard failed: {}", e.description);
      }
    }
    pending_.reset();
    return;
  }
  const auto waited = env_.clock->now() - p.started;
  if (waited < kNoAnswerAfter) return;
  // A read is given up only when it is both late and outdated; a younger one is left to finish
  // even if the content has changed.
  if (now_seq != p.seq) {
    log::get(kTarget)->warn(
        "reading the clipboard got no answer in {} and the content has changed since, reading the new content "
        "instead seq={}",
        seconds_text(waited), p.seq);
    pending_.reset();  // the task runs on unheard, still counted in flight
  } else if (!p.warned) {
    log::get(kTarget)->warn(
        "reading the clipboard got no answer in {}, still waiting (the program that copied it may be slow or not "
        "responding) seq={}",
        seconds_text(waited), p.seq);
    p.warned = true;
  }
}

// Needs mutex_ held and no pending read. The count rises before posting, so a read still queued in
// the pool takes a slot too.
void ClipReadState::start_read(std::uint32_t seq) {
  stuck_warned_ = false;
  auto promise = std::make_shared<std::promise<ReadResult>>();
  pending_.emplace(PendingRead{env_.clock->now(), seq, promise->get_future(), false});
  in_flight_->fetch_add(1);
  auto guard = std::make_shared<InFlightGuard>(in_flight_);
  // The task gets its own copy of the environment and never touches this object, since it may
  // outlive it.
  asio::post(env_.blocking, [env = env_, promise = std::move(promise), guard = std::move(guard)]() mutable {
    const auto started = env.clock->now();
    ClipResult<std::optional<ClipContent>> result;
    try {
      result = read_local_clipboard(env);
    } catch (const std::exception&) {
      promise.reset();  // the poll sees a read that ended without a result
      return;
    }
    // The slot is free before the result is seen, so a poll that collects
    // it may start the next read at once.
    guard.reset();
    if (const auto took = env.clock->now() - started; took >= kNoAnswerAfter) {
      log::get(kTarget)->info("a slow clipboard read returned took={}", seconds_text(took));
    }
    if (result) {
      std::shared_ptr<const ClipContent> content;
      if (*result) content = std::make_shared<const ClipContent>(std::move(**result));
      promise->set_value(std::move(content));
    } else {
      promise->set_value(std::move(result.error()));
    }
  });
}

std::optional<ClipContent> ClipReadState::poll(ClipSyncHandle& handle) {
  // Returning before handle.seq is touched keeps the change noticeable once the writer is done.
  if (writer_running()) return std::nullopt;
  auto& clipboard = clipboard_of(env_);
  const std::uint32_t s = clipboard.sequence_number();
  if (s == handle.seq) return std::nullopt;
  std::shared_ptr<const ClipContent> content;
  {
    std::lock_guard lock(mutex_);
    // May clear pending_, so this same poll can use the result or start the next read.
    if (pending_) collect(s);
    if (last_ && last_->first == s) {
      content = last_->second;
    } else {
      if (pending_) return std::nullopt;
      if (in_flight_->load() < kMaxReadsInFlight) {
        start_read(s);
      } else if (!stuck_warned_) {
        log::get(kTarget)->warn("{} clipboard reads are stuck, waiting for one of them to return", kMaxReadsInFlight);
        stuck_warned_ = true;
      }
      return std::nullopt;
    }
  }
  // If the clipboard changed or a write began meanwhile, the result may not belong to s. The
  // handle stays as it was and a later poll tries again.
  if (writer_running() || clipboard.sequence_number() != s) return std::nullopt;
  // Accepted even when nothing is sent, so this number isn't considered again for the session.
  handle.seq = s;
  if (!content) return std::nullopt;
  const std::uint64_t f = clip_fingerprint(*content);
  // Stores the new fingerprint and compares the old one in one step. Copying "one" twice gives a
  // new sequence number but the same fingerprint, so the second copy isn't sent.
  if (handle.last_fingerprint->exchange(f) == f) return std::nullopt;
  return clone_clip_content(*content);
}

ClipReadState& clip_read_state() {
  static auto* state = new ClipReadState([] {
    ClipReadEnv env;
    // The tray is looked up on each read, so one that appears later is used; without one, the
    // files are read here.
    env.files_via_tray = []() -> std::optional<TrayFilesAnswer> {
      auto tray = agent_tray();
      return tray ? tray->copied_files() : std::nullopt;
    };
    return env;
  }());  // lives as long as the process
  return *state;
}

std::optional<ClipContent> poll_local_clipboard(ClipSyncHandle& handle) { return clip_read_state().poll(handle); }

asio::any_io_executor clipboard_blocking_executor() {
  // Never destroyed: hung reads may still hold threads when the process ends.
  static auto* pool = new asio::thread_pool(6);
  return pool->get_executor();
}

}  // namespace corvane::clipboard
