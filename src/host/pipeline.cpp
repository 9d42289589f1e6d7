/*
 * Runs one encoding pipeline on a thread of its own: pictures come from a capture subscription,
 * are encoded, and leave as packets on a media channel. start_pipeline() builds the state shared
 * with callers and launches the thread, whose loop runs rounds until a stop or a step that can't
 * go on. A round applies changed settings, waits for the capture, forwards cursor news, picks a
 * new picture or a repeat of the last one, then waits for its turn and for room in the flow before
 * encoding and sending. Callers reach the running thread through PipelineShared, which holds the
 * settings, the keyframe wish and the stop source.
 */
#include "src/host/pipeline.h"

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "base/thread.h"
#include "base/run_on.h"
#include "proto/notice.h"
#include "src/host/encoder/mf.h"
#include "src/host/encoder/openh264.h"
#include "src/host/media_clock.h"
#include "src/host/pace.h"
#include "src/host/pipeline_frame.h"

namespace corvane::host {

namespace asio = boost::asio;
using std::chrono::milliseconds;

namespace {

// Joins of ended pipeline threads: never on the async threads.
asio::thread_pool& join_pool() {
  // Created on first use and shared by all pipelines. With two threads, a third join queues until
  // one of the others ends.
  static asio::thread_pool pool(2);
  return pool;
}

std::string settings_text(const proto::QualitySettings& s) {
  return fmt::format(
      "QualitySettings {{ fps: {}, bitrate_kbps: {}, max_short: {}, adaptive: {}, codec: {}, draw_cursor: {} }}",
      s.fps, s.bitrate_kbps, s.max_short, s.adaptive, encoder::codec_text(s.codec), s.draw_cursor);
}

std::uint8_t screen_of(const capture::CaptureTarget& target) {
  const auto* display = std::get_if<std::uint8_t>(&target);
  // A target that isn't a display number also gives 0, so a 0 in the log doesn't prove it was the
  // first display.
  return display != nullptr ? *display : 0;
}

// A named thread; Linux keeps the first 15 characters of the name. It is
// detached once its pipeline is dropped, so it carries a mark that the
// program's exit waits for.
Result<std::thread> start_encoder_thread(std::string name, std::function<void()> body) {
  try {
    // Made before the thread starts, so the thread never runs unmarked.
    auto mark = std::make_shared<DetachedThreadMark>();
    return std::thread([name = std::move(name), body = std::move(body), mark = std::move(mark)]() mutable {
      name_this_thread(name);
      body();
      body = nullptr;  // the channels the pipeline held go before the mark
      mark.reset();
    });
  } catch (const std::system_error& e) {
    // A thread that can't be started becomes an error result, which start_pipeline() reports to
    // the host's message queue.
    return fail(Error::from_code(e.code()));
  }
}

// The encoder in use and what it was made for.
struct EncoderSlot {
  std::unique_ptr<encoder::VideoEncoder> encoder;
  proto::Codec codec = proto::Codec::H264;
  std::uint8_t fps = 0;
  std::uint16_t max_short = 0;
  // Compared with the incoming picture, not with the encoded size, which may be smaller because of
  // max_short.
  std::uint32_t source_width = 0, source_height = 0;  // the capture's size
  bool texture_picture = false;
  std::optional<std::uint64_t> gpu;  // the device of a texture picture
  bool takes_textures = false;
  FrameScratch scratch;

  explicit EncoderSlot(std::size_t workers) : scratch(workers) {}

  // Whether the encoder still fits the picture and settings. The bitrate is left out because
  // set_bitrate() changes it on a running encoder; a change in any value compared here costs a new
  // encoder and a keyframe.
  bool made_for(const capture::CapturedFrame& picture, const proto::QualitySettings& s) const {
    const std::optional<std::uint64_t> device =
        picture.texture ? std::optional(picture.texture->gpu->id) : std::nullopt;
    // A picture without a texture has no device, and two empty optionals compare equal, so such
    // pictures match a slot made for one.
    return picture.width == source_width && picture.height == source_height &&
           picture.texture.has_value() == texture_picture && device == gpu && s.fps == fps &&
           s.max_short == max_short && s.codec == codec;
  }
};

class EncodingPipeline {
 public:
  // The 30 fps only stand in until start() has read the settings. `env` is kept by reference and
  // must outlive the pipeline object.
  EncodingPipeline(PipelineInputs in, const PipelineEnvironment& env)
      : in_(std::move(in)),
        shared_(*in_.shared),
        flow_(*shared_.flow),
        env_(env),
        clock_(*env.clock),
        stop_(shared_.stop.get_token()),
        log_(log::get(kPipelineLogTarget)),
        pacing_(30, clock_.now()) {}

  void run() {
    if (start()) {
      while (round()) {
      }
    }
    // Reached after a failed start too, so finish() has to cope with a subscription or encoder
    // that was never made.
    finish();
  }

 private:
  // End travels up to run() and ends the pipeline. Go means the next round may run, even if this
  // picture was dropped.
  enum class Step { Go, End };

  // ---- start and end ----

  bool start() {
    // The thread would run above normal priority; on this platform our
    // threads keep the default.
    std::tie(settings_, seen_generation_) = shared_.read_settings();
    if (!subscribe(settings_)) return false;
    pacing_ = FramePacing(settings_.fps, clock_.now());
    flow_.set_quality(settings_.bitrate_kbps, settings_.adaptive);
    log_->info("encoding pipeline started stream={} screen={} settings={}", in_.stream, screen_of(in_.source),
               settings_text(settings_));
    return !shared_.stopped();
  }

  // Serves both the start and a switch of cursor drawing. On failure the old subscription stays in
  // place and finish() releases it.
  bool subscribe(const proto::QualitySettings& s) {
    auto made = capture::subscribe_capture(in_.source, s.fps, s.draw_cursor);
    if (!made) {
      const auto text = fmt::format("{:#}", made.error().context("can't start the capture"));
      log_->warn("{}", text);
      send_with_retries(proto::host_msg::NoticeMsg{proto::notice::CaptureFailed{text}});
      return false;
    }
    if (subscription_) capture::unsubscribe_capture(*subscription_);
    subscription_ = *made;
    // Records what the subscription was made with; apply_settings() compares new settings with
    // this to see whether a switch is needed.
    draw_cursor_ = s.draw_cursor;
    return true;
  }

  void finish() {
    log_->info("encoding pipeline stopped stream={} screen={}", in_.stream, screen_of(in_.source));
    slot_.reset();
    last_frame_.reset();
    failure_sent_.reset();
    if (subscription_) capture::unsubscribe_capture(*subscription_);
    subscription_.reset();
  }

  // ---- one round ----

  bool round() {
    if (shared_.generation.load() != seen_generation_ && !apply_settings()) return false;

    const auto news = wait_for_capture();
    // Cursor news goes out before the decision about a picture, so the cursor can move over a
    // still screen without a frame being encoded.
    if (cursor_.due(news.cursor_changes) && !forward_cursor(news)) return false;

    const std::uint64_t count = draw_cursor_ ? news.overlay_count : news.frame_count;
    // Pictures that arrived between rounds collapse into one: if the count went from 7 to 10, a
    // single fresh round follows and takes the latest.
    const bool fresh = count > last_frame_counter_;
    if (!fresh) {
      // The same failure is reported once, however many rounds it lasts; a different one is
      // reported again.
      if (news.failure && news.failure != failure_sent_) {
        if (!send_with_retries(proto::host_msg::NoticeMsg{proto::notice::CaptureFailed{*news.failure}})) {
          return false;
        }
        failure_sent_ = news.failure;
      }
      // With no last picture there is nothing to repeat, and a wanted keyframe stays pending until
      // a picture comes.
      if (!last_frame_ ||
          !pacing_.should_repeat(shared_.keyframe_wanted.load(), flow_.recovery_pending(), clock_.now())) {
        return !shared_.stopped();
      }
    } else if (failure_sent_) {
      if (!send_with_retries(proto::host_msg::NoticeMsg{proto::notice::CaptureRecovered{}})) return false;
      failure_sent_.reset();
    }

    // Pacing, then the flow's admission of a frame of the budgeted size.
    if (auto not_before = pacing_.take_not_before(); not_before && *not_before > clock_.now()) {
      clock_.wait_until(*not_before, stop_);
    }
    // The wait above can be cut short by a stop, so this is checked before asking for room.
    if (shared_.stopped()) return false;
    // The size isn't known yet, so a frame's share of the rate is asked for: 16,666 bytes at 8000
    // kbps and 60 fps. send_frame() asks again with the real size. Waiting before the picture is
    // taken lets a newer one replace it meanwhile.
    if (!flow_.wait_for_room(frame_budget_bytes(flow_.bitrate_kbps(), settings_.fps), stop_)) return false;

    return take_and_encode(fresh) == Step::Go && !shared_.stopped();
  }

  // Returns the capture's state on a new picture, a cursor change or the end of the wait limit.
  // Any other wake goes back to waiting for the time that is left.
  capture::CaptureShared::Slot wait_for_capture() {
    const auto& capture = *subscription_->shared;
    const auto limit = pacing_.wait_limit(clock_.now());
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Read before the slot: a change published between the two reads then shows up as a
      // different word in wait_wake(), instead of being slept through until the limit.
      const auto word = capture.wake_word();
      auto slot = capture.read_slot();
      const std::uint64_t count = draw_cursor_ ? slot.overlay_count : slot.frame_count;
      const auto left = until - std::chrono::steady_clock::now();
      // A cursor message still to be sent again doesn't cut the wait short: it
      // goes with this round whatever wakes it.
      if (count > last_frame_counter_ || slot.cursor_changes > cursor_.seen_state() || left <= left.zero()) {
        return slot;
      }
      // Rounded up, since 0.3 ms left would otherwise become a wait of 0 ms and the loop would
      // spin.
      capture.wait_wake(word, std::chrono::ceil<milliseconds>(left));
    }
  }

  bool forward_cursor(const capture::CaptureShared::Slot& news) {
    const CursorNews cursor{news.cursor_changes, news.cursor_shape_generation, news.pointer_state,
                            news.cursor_on_display, news.cursor_shape};
    return cursor_.run(cursor, *shared_.cursor, in_.messages, in_.stream) == CursorStep::Outcome::Continue;
  }

  // ---- settings ----

  bool apply_settings() {
    // Settings and generation come from one read, so settings stored after it carry another
    // generation and are applied in the next round.
    std::tie(settings_, seen_generation_) = shared_.read_settings();
    if (settings_.draw_cursor != draw_cursor_) {
      log_->info("switching the capture max_short={} draw={}", settings_.max_short, settings_.draw_cursor);
      // Subscribed anew before the old subscription ends, so a capture of
      // the same source keeps running.
      if (!subscribe(settings_)) return false;
      last_frame_.reset();
      // The switch changes which counter is read. Kept at 500, the old value would hide new
      // pictures while the other counter was still at 3; from 0, any picture already there counts
      // as fresh.
      last_frame_counter_ = 0;
      pacing_.stop_refinement();
      cursor_.reset();
    }
    subscription_->shared->set_subscriber_fps(subscription_->id, settings_.fps);
    pacing_.set_interval(settings_.fps);
    flow_.set_quality(settings_.bitrate_kbps, settings_.adaptive);
    if (slot_) {
      slot_->encoder->set_bitrate(flow_.bitrate_kbps());
      // These settings need a new encoder, but a still screen brings no new picture to trigger it.
      // The keyframe wish makes the next round encode the last picture again.
      if (last_frame_ && !slot_->made_for(*last_frame_, settings_)) shared_.keyframe_wanted = true;
    }
    log_->info("quality settings updated settings={}", settings_text(settings_));
    return true;
  }

  // ---- encoders ----

  void close_encoder_timed() {
    if (!slot_) return;
    const auto began = std::chrono::steady_clock::now();
    slot_.reset();
    const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - began);
    if (took > kSlowEncoderClose) log_->warn("closing the encoder took long took_ms={}", took.count());
  }

  // Fills the slot for `picture`; End when the pipeline can't go on, Go with
  // an empty slot when creation failed and the picture is dropped.
  Step create_encoder(const capture::FramePtr& picture) {
    const EncodedSize size = encoded_size(picture->width, picture->height, settings_.max_short);
    // After two failed encodes with textures, none is offered any more. Neither failure counter is
    // reset while the pipeline lives.
    const bool offer_gpu = picture->texture.has_value() && texture_failures_ < 2;
    const std::uint32_t kbps = flow_.bitrate_kbps();
    // Hardware is skipped from the third counted failure on. A device failing every time is thus
    // tried twice with textures, then three times without, before only software is left.
    const encoder::EncoderRequest request{.codec = settings_.codec,
                                          .width = size.width,
                                          .height = size.height,
                                          .fps = settings_.fps,
                                          .kbps = kbps,
                                          .gpu_frame = offer_gpu ? picture.get() : nullptr,
                                          .skip_hardware = hardware_failures_ > 2};
    const auto began = std::chrono::steady_clock::now();
    const auto available = env_.available_codecs();
    auto made = encoder::create_encoder(request, available, env_.hardware, env_.software);
    if (!made) {
      log::get(encoder::kLogTarget)->warn("can't create the encoder: {:#}", made.error().context("OpenH264"));
      // take_and_encode() has already cleared the wish, so it is set again here; otherwise it
      // would be lost with the dropped picture.
      shared_.keyframe_wanted = true;
      // Keeps a creation that fails every time from being tried again without a pause.
      clock_.wait_for(kEncoderRetryDelay, stop_);
      return Step::Go;
    }
    const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - began);
    auto slot = std::make_unique<EncoderSlot>(env_.scaling_workers);
    slot->encoder = std::move(*made);
    slot->codec = settings_.codec;
    slot->fps = settings_.fps;
    slot->max_short = settings_.max_short;
    slot->source_width = picture->width;
    slot->source_height = picture->height;
    slot->texture_picture = picture->texture.has_value();
    if (picture->texture) slot->gpu = picture->texture->gpu->id;
    // An encoder may turn textures down even when one was offered. What it answers here decides
    // which failure counter a later error raises.
    slot->takes_textures = offer_gpu && slot->encoder->takes_textures();
    auto info = slot->encoder->info();
    log::get(encoder::kLogTarget)
        ->info("encoder created encoder={} hw={} gpu={} codec={} src_w={} src_h={} w={} h={} kbps={} took_ms={}",
               info.name, info.hardware, slot->takes_textures, encoder::codec_text(info.codec), picture->width,
               picture->height, info.width, info.height, kbps, took.count());
    info.stream = in_.stream;
    // Queued before the slot is filled, so the encoder's codec and size are announced ahead of its
    // first packet. If that fails, the new encoder is destroyed on return.
    if (!send_with_retries(proto::host_msg::Encoder{info})) return Step::End;
    slot_ = std::move(slot);
    return Step::Go;
  }

  // ---- one frame ----

  Step take_and_encode(bool fresh) {
    capture::FramePtr picture;
    Clock::time_point frame_time;
    // One instant for the whole frame: the refinement counts from it, and a repeat uses it as
    // frame time.
    const auto taken = clock_.now();
    if (fresh) {
      // Read again because newer pictures may have come during the waits for pacing and room.
      // Count and picture come from the same read, so the counter never marks an untaken picture
      // as seen.
      const auto slot = subscription_->shared->read_slot();
      const std::uint64_t count = draw_cursor_ ? slot.overlay_count : slot.frame_count;
      picture = draw_cursor_ ? slot.latest_overlay_frame : slot.latest_frame;
      last_frame_counter_ = count;
      if (!picture) return Step::Go;
      frame_time = picture->capture_time;
    } else {
      picture = last_frame_;
      // With its old capture time, a repeat would carry the same media time as the frame already
      // sent from that picture.
      frame_time = taken;
    }
    pacing_.advance_deadline(frame_time);
    // Takes the wish in one step, so a request arriving after this line stays for the next round.
    // The paths below that drop the frame set it again.
    bool keyframe = shared_.keyframe_wanted.exchange(false);

    // The old encoder is closed before a new one is created, so the two never hold their resources
    // at the same time.
    if (slot_ && !slot_->made_for(*picture, settings_)) close_encoder_timed();
    if (!slot_) {
      if (create_encoder(picture) == Step::End) return Step::End;
      if (!slot_) return Step::Go;  // dropped; the next round tries again
      // A new encoder has no earlier frames to refer to, so its first one must stand alone.
      keyframe = true;
    }
    auto& enc = *slot_->encoder;

    // An adaptive rate can move between frames without a settings change, so it is passed on for
    // every frame.
    enc.set_bitrate(flow_.bitrate_kbps());
    link::FramePlan plan = flow_.plan_frame(enc.ltr_slots());
    keyframe = keyframe || plan.keyframe;
    if (keyframe) {
      // The encoder isn't told about marks or references for a keyframe. Clearing them from the
      // plan keeps what record_sent_frame() later receives in line with what was asked of the
      // encoder.
      plan = link::FramePlan{.keyframe = true};
    } else if (plan.mark || plan.use_ltr) {
      enc.set_ltr_action({plan.mark, plan.mark_slot, plan.use_ltr, plan.use_slot});
    }
    // Runs before encoding, so a repeat that fails or yields nothing still counts. It must also
    // come before after_repeat(), which may end the refinement for this very frame.
    pacing_.refine(fresh || keyframe, taken);

    auto out = encode_captured_frame(enc, slot_->scratch, *picture, keyframe);
    if (!out) {
      // This failure lies in preparing the picture, not in the encoder, so it ends the pipeline
      // instead of raising a failure counter.
      if (out.error().find_detail<encoder::ScalingThreadNotStarted>() != nullptr) {
        log_->warn("can't prepare the picture: {:#}", out.error());
        send_with_retries(proto::host_msg::NoticeMsg{proto::notice::CaptureFailed{out.error().chain()}});
        return Step::End;
      }
      const bool gpu = slot_->takes_textures;
      log_->warn("encoding failed, recreating the encoder: {:#} gpu={}", out.error(), gpu);
      // A failure with textures is held against them alone, which leaves the hardware a chance
      // with ordinary pictures. A failing software encoder is recreated without being counted.
      if (gpu) {
        ++texture_failures_;
      } else if (enc.info().hardware) {
        ++hardware_failures_;
      }
      close_encoder_timed();
      shared_.keyframe_wanted = true;
      // Together with the keyframe wish, this lets the next round encode the same picture on a new
      // encoder even if the screen stays still.
      last_frame_ = picture;
      return Step::Go;
    }
    if (!*out) {
      // The encoder took the picture but gave no frame, so the request is still unanswered.
      if (keyframe) shared_.keyframe_wanted = true;
      last_frame_ = picture;
      return Step::Go;
    }
    const auto& frame = **out;
    if (send_frame(frame, plan, keyframe, fresh, frame_time) == Step::End) return Step::End;
    last_frame_ = picture;
    return Step::Go;
  }

  Step send_frame(const encoder::EncodedFrame& frame, const link::FramePlan& plan, bool asked_keyframe, bool fresh,
                  Clock::time_point frame_time) {
    const std::size_t length = frame.data.size();
    if (shared_.stopped()) return Step::End;
    if (length > kMaxEncodedFrame) {
      log_->warn("{} bytes={}", proto::kFrameExceedsVideoBudget, length);
      send_with_retries(proto::host_msg::NoticeMsg{proto::notice::CaptureFailed{std::string(proto::kFrameExceedsVideoBudget)}});
      return Step::End;
    }
    // The second admission uses the real size: a frame of 40,000 bytes asks for 40,024. It waits
    // rather than being dropped, because later frames may be encoded against it.
    if (!flow_.wait_for_room(encoded_frame_budget(length), stop_)) return Step::End;
    std::optional<link::LtrReport> report;
    if (frame.ltr) report = link::LtrReport{frame.ltr->marked, frame.ltr->used};
    // Recorded before sending, because the packet carries the sequence number given here. When the
    // packet can't be sent, the record is taken back with forget_frame().
    const auto sent = flow_.record_sent_frame(encoded_frame_budget(length), frame.keyframe, plan, report);
    // Follows what the encoder produced, not what was asked for; request_keyframe() relies on this
    // number.
    if (frame.keyframe) shared_.last_keyframe_seq = sent.seq;
    if (!fresh) pacing_.after_repeat(length, asked_keyframe);

    const auto& info = slot_->encoder->info();
    auto packet = build_video_packet({.keyframe = frame.keyframe,
                                      .codec = info.codec,
                                      .seq = sent.seq,
                                      .width = info.width,
                                      .height = info.height,
                                      .stream = in_.stream,
                                      .capture_us = media_time_micros(frame_time),
                                      .reference = sent.has_reference ? std::optional(sent.reference) : std::nullopt},
                                     frame.data);
    auto& channel = in_.packets.channel();
    for (;;) {
      switch (channel.try_send(packet)) {
        case link::host::MediaPacketChannel::TrySend::sent:
          return Step::Go;
        case link::host::MediaPacketChannel::TrySend::closed:
          flow_.forget_frame(sent.seq);
          return Step::End;
        case link::host::MediaPacketChannel::TrySend::full:
          // Leaves only the switch. The loop then waits and offers the same packet again.
          break;
      }
      if (shared_.stopped() || !clock_.wait_for(kSendRetryDelay, stop_)) {
        flow_.forget_frame(sent.seq);
        return Step::End;
      }
    }
  }

  // ---- messages ----

  // Pushes `msg`, waiting 5 ms after each full answer; false when the
  // pipeline stops, the queue is closed or the message is too large.
  bool send_with_retries(const proto::HostMsg& msg) {
    for (;;) {
      if (shared_.stopped()) return false;
      auto pushed = in_.messages(msg);
      if (pushed) return true;
      if (pushed.error() != link::SendQueueError::Full) return false;
      // The result can be ignored: a stop is noticed at the top of the loop.
      clock_.wait_for(kSendRetryDelay, stop_);
    }
  }

  // Must stay the first member. Members are initialised in declaration order, and the references
  // and stop token below are drawn from it.
  PipelineInputs in_;
  PipelineShared& shared_;
  link::VideoFlow& flow_;
  const PipelineEnvironment& env_;
  Clock& clock_;
  std::stop_token stop_;
  std::shared_ptr<spdlog::logger> log_;

  std::optional<capture::Subscription> subscription_;
  bool draw_cursor_ = false;
  std::uint64_t seen_generation_ = 0;
  proto::QualitySettings settings_;
  // Count of the last picture taken, from the overlay or the plain counter depending on
  // draw_cursor_.
  std::uint64_t last_frame_counter_ = 0;
  // The picture that repeats encode again; null until one has reached an encoder, and after a
  // capture switch.
  capture::FramePtr last_frame_;
  // The failure last reported and not yet followed by a recovery notice.
  std::optional<std::string> failure_sent_;
  std::unique_ptr<EncoderSlot> slot_;
  std::uint32_t texture_failures_ = 0;
  std::uint32_t hardware_failures_ = 0;
  FramePacing pacing_;
  CursorStep cursor_;
};

}  // namespace

PipelineEnvironment default_pipeline_environment() {
  PipelineEnvironment env;
  env.hardware = [](proto::Codec codec, std::uint32_t w, std::uint32_t h, std::uint8_t fps, std::uint32_t kbps,
                    const capture::CapturedFrame* gpu_frame) {
    return encoder::create_mf_encoder(codec, w, h, fps, kbps, gpu_frame);
  };
  env.software = encoder::create_software_encoder;
  env.available_codecs = [] { return encoder::list_available_codecs(); };
  env.scaling_workers = encoder::encoder_worker_count();
  env.start_thread = start_encoder_thread;
  return env;
}

// Blocks the calling thread until the pipeline ends; `env` is used by reference all that time.
void run_encoding_pipeline(PipelineInputs inputs, const PipelineEnvironment& env) {
  EncodingPipeline(std::move(inputs), env).run();
}

// Asks for a stop but doesn't wait for it. Destroying a joinable std::thread would terminate the
// program, hence the detach; the thread lives on with its own inputs and environment. A moved-from
// Pipeline may have neither state nor thread.
Pipeline::~Pipeline() {
  if (shared_) shared_->stop.request_stop();
  if (thread_.joinable()) thread_.detach();
}

Pipeline start_pipeline(PipelineStart start, const PipelineEnvironment& env) {
  auto shared = std::make_shared<PipelineShared>(start.flow, start.cursor, start.settings);
  PipelineInputs inputs{start.source, shared, start.packets, start.messages, start.stream};
  // The environment is copied into the thread: the session's may go first.
  auto thread = env.start_thread(fmt::format("corvane-encoder-{}", start.stream),
                                 [inputs = std::move(inputs), env]() mutable {
                                   run_encoding_pipeline(std::move(inputs), env);
                                 });
  if (!thread) {
    const auto text = fmt::format("{:#}", thread.error().context("can't start the encoding thread"));
    log::get(kPipelineLogTarget)->warn("{} stream={}", text, start.stream);
    // Tried only once, as no pipeline thread exists that could wait and retry.
    if (!start.messages(proto::host_msg::NoticeMsg{proto::notice::CaptureFailed{text}})) {
      log::get(kPipelineLogTarget)->warn("the capture failure couldn't be queued stream={}", start.stream);
    }
    // The caller still gets the shared state, so settings and keyframe calls keep working, and
    // stop_pipeline() returns without a join.
    return Pipeline(std::move(shared), std::thread());
  }
  return Pipeline(std::move(shared), std::move(*thread));
}

void update_pipeline_settings(PipelineShared& shared, const proto::QualitySettings& settings) {
  // Takes effect when the thread begins its next round; a round already under way finishes waiting
  // and encoding first.
  shared.store_settings(settings);
}

void request_keyframe(PipelineShared& shared, std::optional<std::uint32_t> after) {
  const std::uint32_t last = shared.last_keyframe_seq.load();
  // Skips the request if a keyframe later than `after` was already sent: with 100 asked and 103
  // sent the difference is 3, while 100 sent gives 0 and sets the wish. The signed difference
  // survives wraparound: 5 comes 11 after 4294967290. A stored 0 counts as no keyframe yet.
  if (after && last != 0 && static_cast<std::int32_t>(last - *after) >= 1) return;
  shared.keyframe_wanted = true;
}

asio::awaitable<void> stop_pipeline(Pipeline& pipeline) {
  // Requested before the join, which would otherwise wait for a thread that has no reason to end.
  pipeline.shared_->stop.request_stop();
  if (!pipeline.thread_.joinable()) co_return;
  // Moving the thread out leaves the pipeline without one, so neither its destructor nor a second
  // stop touches it during the join.
  auto join = [thread = std::move(pipeline.thread_)]() mutable { thread.join(); };
  // The join can't be interrupted: a cancelled caller waits for it too.
  co_await call_on(join_pool().get_executor(), std::move(join));
}

}  // namespace corvane::host
