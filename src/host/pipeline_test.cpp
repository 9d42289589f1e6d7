// The encoding pipeline's thread against a capture whose pictures the test
// presents one by one (through the capture registry and its real thread),
// with recording encoders: packets and their headers, keyframe sources,
// settings changes that recreate only what changed, the failure counters,
// the notices of capture failures, oversized frames and threads that can't
// start, and every way the thread ends. The first picture end to end runs
// on the synthetic display world with OpenH264, decoded by OpenH264's own
// decoder.
#include "src/host/pipeline.h"
#include "src/host/session_pipelines.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/log.h"
#include "link/fake_lane_conn.h"
#include "link/lanes.h"
#include "link/secure/seal.h"
#include "platform/sim/display_world.h"
#include "proto/media.h"
#include "src/host/capture/test_support.h"
#include "src/host/encoder/test_support.h"
#include "src/host/media_clock.h"
#include "src/host/pace.h"
#include "src/host/pipeline_frame.h"
#include "src/host/pipeline_test_support.h"
#include "tests/support/eventually.h"

namespace corvane::host {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using corvane::testing::eventually;
using testing::FakeEncoder;
using testing::FakeEncoderLog;
using capture::testing::SkipClock;

constexpr std::string_view kPipelineLog = "corvane_lib::host::pipeline";

// The display the test presents pictures on: each update it pushes is
// published by the capture thread; with none it is a still desktop.
struct Desktop {
  std::mutex mutex;
  std::condition_variable opened;
  std::deque<capture::FrameUpdate> updates;
  int opens = 0;
  int failing_opens = 0;  // the first ones fail
  bool hold = false;      // the opening after the failing ones waits
  Clock* stamp = &Clock::system();  // what pictures are timed by

  class Source final : public capture::CaptureSource {
   public:
    explicit Source(Desktop& d) : d_(d) {}
    Result<capture::FrameUpdate> next_frame(std::chrono::nanoseconds, capture::FramePool&, bool) override {
      {
        std::lock_guard lock(d_.mutex);
        if (!d_.updates.empty()) {
          auto u = std::move(d_.updates.front());
          d_.updates.pop_front();
          return u;
        }
      }
      std::this_thread::sleep_for(1ms);
      return capture::FrameUpdate{};
    }
    void set_frame_rate(std::uint8_t) override {}

   private:
    Desktop& d_;
  };

  capture::CaptureEnvironment environment(Clock& clock) {
    capture::CaptureEnvironment env;
    env.clock = &clock;
    env.open_display = [this](std::uint8_t screen) -> Result<std::unique_ptr<capture::CaptureSource>> {
      std::unique_lock lock(mutex);
      if (++opens <= failing_opens) return fail("display {} is gone", screen);
      opened.wait(lock, [&] { return !hold; });
      return std::make_unique<Source>(*this);
    };
    env.open_window = [](const auto&) -> Result<std::unique_ptr<capture::CaptureSource>> {
      return fail("no windows here");
    };
    env.start_thread = [](std::string, std::function<void()> body) { std::thread(std::move(body)).detach(); };
    return env;
  }

  // A new picture of w × h numbered pixels, captured now.
  void present(std::uint32_t w, std::uint32_t h) {
    capture::FrameUpdate u;
    u.frame = testing::numbered_picture(w, h, stamp->now());
    push(std::move(u));
  }
  // The same with a texture on `gpu` beside its pixels.
  void present_texture(std::uint32_t w, std::uint32_t h, const std::shared_ptr<capture::GpuDevice>& gpu) {
    capture::FrameUpdate u;
    u.frame = testing::numbered_picture(w, h, stamp->now());
    u.frame->texture = capture::FrameTexture{gpu, capture::create_frame_texture(*gpu->device, w, h).value(), w, h, 0};
    push(std::move(u));
  }
  void push(capture::FrameUpdate u) {
    std::lock_guard lock(mutex);
    updates.push_back(std::move(u));
  }
  int open_count() {
    std::lock_guard lock(mutex);
    return opens;
  }
  void release() {
    std::lock_guard lock(mutex);
    hold = false;
    opened.notify_all();
  }
};

// What the pipeline sent to the controller; answers can be scripted.
struct Messages {
  std::mutex mutex;
  std::vector<proto::HostMsg> sent;
  std::optional<link::SendQueueError> answer;  // every push answers this when set

  HostMsgSink sink() {
    return [this](const proto::HostMsg& msg) -> std::expected<void, link::SendQueueError> {
      std::lock_guard lock(mutex);
      if (answer) return std::unexpected(*answer);
      sent.push_back(msg);
      return {};
    };
  }
  template <class T>
  std::vector<T> of() {
    std::lock_guard lock(mutex);
    std::vector<T> out;
    for (const auto& m : sent) {
      if (const auto* t = std::get_if<T>(&m)) out.push_back(*t);
    }
    return out;
  }
  std::vector<proto::Notice> notices() {
    std::vector<proto::Notice> out;
    for (const auto& n : of<proto::host_msg::NoticeMsg>()) {
      if (n.notice) out.push_back(*n.notice);
    }
    return out;
  }
};

// Every encoder the pipeline made, in order.
struct Encoders {
  std::mutex mutex;
  std::vector<std::shared_ptr<FakeEncoderLog>> made;
  std::vector<proto::Codec> hardware_tries;
  std::vector<bool> textures_offered;
  int hardware_made = 0;
  int software_failures = 0;  // the first software creations fail
  int software_tries = 0;
  bool hardware_works = false;
  // Applied to each new encoder.
  std::function<void(FakeEncoder&)> configure;

  std::size_t count() {
    std::lock_guard lock(mutex);
    return made.size();
  }
  int hardware_count() {
    std::lock_guard lock(mutex);
    return hardware_made;
  }
  int software_count() {
    std::lock_guard lock(mutex);
    return software_tries;
  }
  std::shared_ptr<FakeEncoderLog> at(std::size_t i) {
    std::lock_guard lock(mutex);
    return made.at(i);
  }

  std::unique_ptr<encoder::VideoEncoder> make(bool hardware, std::uint32_t w, std::uint32_t h,
                                              bool textures = false) {
    auto log = std::make_shared<FakeEncoderLog>();
    made.push_back(log);
    auto e = std::make_unique<FakeEncoder>(
        encoder::EncoderInfo{proto::Codec::H264, hardware ? "fake gpu" : "fake", hardware, w, h, 0}, log, textures);
    if (configure) configure(*e);
    return e;
  }
};

class PipelineTest : public ::testing::Test {
 protected:
  PipelineTest() {
    env.clock = &Clock::system();
    env.available_codecs = [] { return std::vector<proto::Codec>{proto::Codec::H264}; };
    env.scaling_workers = 2;
    env.start_thread = [](std::string name, std::function<void()> body) -> Result<std::thread> {
      EXPECT_EQ(name.rfind("corvane-encoder-", 0), 0u) << name;
      return std::thread(std::move(body));
    };
    env.hardware = [this](proto::Codec codec, std::uint32_t w, std::uint32_t h, std::uint8_t, std::uint32_t,
                          const capture::CapturedFrame* gpu_frame) -> Result<std::unique_ptr<encoder::VideoEncoder>> {
      std::lock_guard lock(encoders.mutex);
      encoders.hardware_tries.push_back(codec);
      encoders.textures_offered.push_back(gpu_frame != nullptr);
      if (!encoders.hardware_works) return fail("no hardware encoder here");
      ++encoders.hardware_made;
      return encoders.make(true, w, h, gpu_frame != nullptr);
    };
    env.software = [this](std::uint32_t w, std::uint32_t h, std::uint8_t,
                          std::uint32_t) -> Result<std::unique_ptr<encoder::VideoEncoder>> {
      std::lock_guard lock(encoders.mutex);
      if (++encoders.software_tries <= encoders.software_failures) return fail("out of memory");
      return encoders.make(false, w, h);
    };
    settings.fps = 60;
    settings.bitrate_kbps = 8000;
    settings.codec = proto::Codec::H264;
  }
  ~PipelineTest() override {
    for (auto& p : pipelines) stop(p);
    desktop.release();
    EXPECT_TRUE(eventually([] { return capture::testing::running_capture_threads() == 0; }));
  }

  Pipeline& start(std::uint8_t stream = 0) {
    pipelines.push_back(start_pipeline(
        PipelineStart{std::uint8_t{0}, settings, VideoPacketSender(channel), flow, cursor, messages.sink(), stream},
        env));
    return pipelines.back();
  }
  static void stop(Pipeline& p) {
    asio::io_context io;
    asio::co_spawn(io, stop_pipeline(p), asio::detached);
    io.run();
  }
  bool ended() { return logs.contains(kPipelineLog, log::Level::info, "encoding pipeline stopped"); }

  // The next packet on the channel, waiting for it.
  std::optional<std::vector<std::uint8_t>> packet(std::chrono::milliseconds limit = 5s) {
    std::optional<std::vector<std::uint8_t>> p;
    eventually([&] { return (p = channel->try_receive()).has_value(); }, limit);
    return p;
  }
  static proto::MediaHeader header_of(const std::vector<std::uint8_t>& packet) {
    return proto::MediaHeader::parse(std::span(packet).subspan(4)).value();
  }
  // Presents pictures (taking what the pipeline sends) until the encoder
  // `i` exists and has encoded one.
  bool encoded_by(std::size_t i, std::uint32_t w = 320, std::uint32_t h = 180) {
    return eventually([&] {
      drain();
      if (encoders.count() > i && encoders.at(i)->count() > 0) return true;
      desktop.present(w, h);
      std::this_thread::sleep_for(5ms);
      return false;
    });
  }
  // Takes what the pipeline sends until `done` holds.
  template <class F>
  bool drained_until(F done) {
    return eventually([&] {
      drain();
      return done();
    });
  }
  void drain() {
    while (channel->try_receive()) {
    }
    flow->clear_in_flight();
  }

  log::Capture logs;
  ManualClock manual_clock;  // outlives the pipelines that run on it
  SkipClock capture_clock;  // the capture thread's retries and pacing take no time
  Desktop desktop;
  capture::CaptureEnvironment capture_env = desktop.environment(capture_clock);
  capture::testing::ScopedCaptureEnvironment capture_scope{capture_env};
  asio::io_context io;
  std::shared_ptr<link::host::MediaPacketChannel> channel =
      std::make_shared<link::host::MediaPacketChannel>(io.get_executor(), link::host::kVideoPacketDepth);
  std::shared_ptr<link::VideoFlow> flow = std::make_shared<link::VideoFlow>(Clock::system());
  std::shared_ptr<CursorOwner> cursor = std::make_shared<CursorOwner>();
  Messages messages;
  Encoders encoders;
  PipelineEnvironment env;
  proto::QualitySettings settings;
  std::deque<Pipeline> pipelines;
};

TEST_F(PipelineTest, PicturesBecomePacketsAfterTheEncoderIsAnnounced) {
  start(2);
  desktop.present(641, 361);
  auto first = packet();
  ASSERT_TRUE(first);
  const auto h1 = header_of(*first);
  EXPECT_EQ(h1.kind, proto::MediaKind::Video);
  EXPECT_EQ(h1.flags, proto::kVideoKeyframe);
  EXPECT_EQ(h1.header_len, 24);
  EXPECT_EQ(h1.seq, 1u);
  EXPECT_EQ(h1.stream, 2);
  EXPECT_EQ(h1.codec, 0);
  EXPECT_EQ(h1.width, 640);  // the encoder's size
  EXPECT_EQ(h1.height, 360);
  EXPECT_GT(h1.capture_us, 0u);
  EXPECT_EQ(first->size(), 4u + 24 + 1000);

  const auto announced = messages.of<proto::host_msg::Encoder>();
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].info, (encoder::EncoderInfo{proto::Codec::H264, "fake", false, 640, 360, 2}));
  EXPECT_TRUE(logs.contains(encoder::kLogTarget, log::Level::info,
                            "encoder created encoder=fake hw=false gpu=false codec=H264 src_w=641 src_h=361 "
                            "w=640 h=360 kbps=8000"));
  EXPECT_TRUE(logs.contains(encoder::kLogTarget, log::Level::warn, "hardware encoder unavailable: "));

  desktop.present(641, 361);
  auto second = packet();
  ASSERT_TRUE(second);
  EXPECT_EQ(header_of(*second).flags, 0);
  EXPECT_EQ(header_of(*second).seq, 2u);
  EXPECT_EQ(encoders.count(), 1u);
  EXPECT_EQ(pipelines.back().shared()->last_keyframe_seq, 1u);
}

// The session's pipeline control keeps each stream's channel open across
// pipelines: a replaced pipeline's end doesn't close the media writer's side.
TEST_F(PipelineTest, ASessionsStreamKeepsItsChannelWhenItsPipelineIsReplaced) {
  auto other = [&] { return VideoPacketSender(std::make_shared<link::host::MediaPacketChannel>(io.get_executor(), 2)); };
  SessionPipelines control({other(), VideoPacketSender(channel), other(), other()}, messages.sink(), env);
  const StreamPipelineStart request{std::uint8_t{0}, settings, flow, cursor, 1};
  auto first = control.start_pipeline(request);
  desktop.present(320, 180);
  auto p1 = packet();
  ASSERT_TRUE(p1);
  EXPECT_EQ(header_of(*p1).stream, 1);

  {
    asio::io_context io;
    asio::co_spawn(io, control.stop_pipeline(std::move(first)), asio::detached);
    io.run();
  }
  EXPECT_FALSE(channel->closed());
  auto second = control.start_pipeline(request);
  ASSERT_TRUE(encoded_by(1));
  EXPECT_FALSE(channel->closed());
  asio::io_context io;
  asio::co_spawn(io, control.stop_pipeline(std::move(second)), asio::detached);
  io.run();
}

TEST_F(PipelineTest, AKeyframeRequestOnAStillScreenEncodesTheLastPictureAgainAsAKeyframe) {
  start();
  desktop.present(320, 180);
  ASSERT_TRUE(packet());
  // The refinement repeats of the still picture come and go first.
  ASSERT_TRUE(eventually([&] {
    drain();
    return encoders.at(0)->count() >= 1 + kRefineRepeats;
  }));
  std::this_thread::sleep_for(100ms);
  drain();
  EXPECT_EQ(encoders.at(0)->count(), 1u + kRefineRepeats);

  request_keyframe(*pipelines.back().shared(), std::nullopt);
  auto repeat = packet();
  ASSERT_TRUE(repeat);
  EXPECT_EQ(header_of(*repeat).flags, proto::kVideoKeyframe);
  EXPECT_EQ(encoders.count(), 1u);
  auto log = encoders.at(0);
  std::lock_guard lock(log->mutex);
  EXPECT_TRUE(log->inputs.back().keyframe);  // under the log's lock
}

TEST_F(PipelineTest, AKeyframeTheEncoderKeptBackIsAskedForAgain) {
  encoders.configure = [](FakeEncoder& e) { e.script.push_back(std::optional<encoder::EncodedFrame>()); };
  start();
  desktop.present(320, 180);
  ASSERT_TRUE(eventually([&] { return encoders.count() == 1 && encoders.at(0)->count() >= 2; }));
  EXPECT_TRUE(encoders.at(0)->input(0)->keyframe);
  EXPECT_TRUE(encoders.at(0)->input(1)->keyframe);
  auto p = packet();
  ASSERT_TRUE(p);
  EXPECT_EQ(header_of(*p).seq, 1u);
  EXPECT_EQ(header_of(*p).flags, proto::kVideoKeyframe);
}

TEST_F(PipelineTest, LongTermReferencesAreMarkedAndARecoveryFrameCarriesItsReference) {
  env.software = [this](std::uint32_t w, std::uint32_t h, std::uint8_t,
                        std::uint32_t) -> Result<std::unique_ptr<encoder::VideoEncoder>> {
    std::lock_guard lock(encoders.mutex);
    auto log = std::make_shared<FakeEncoderLog>();
    encoders.made.push_back(log);
    return std::make_unique<FakeEncoder>(encoder::EncoderInfo{proto::Codec::H264, "ltr", false, w, h, 0}, log,
                                         false, 2);
  };
  start();
  std::vector<std::vector<std::uint8_t>> packets;
  for (int i = 0; i < 3; ++i) {
    desktop.present(320, 180);
    auto p = packet();
    ASSERT_TRUE(p);
    packets.push_back(*p);
  }
  // The keyframe stands alone; every later frame names the frame it refers
  // to (here the one before it) in the 6-byte extension.
  EXPECT_EQ(header_of(packets[0]).flags, proto::kVideoKeyframe);
  EXPECT_EQ(header_of(packets[0]).header_len, 24);
  for (std::uint8_t i : {1, 2}) {
    EXPECT_EQ(header_of(packets[i]).header_len, 30);
    EXPECT_EQ(std::vector(packets[i].begin() + 28, packets[i].begin() + 34),
              (std::vector<std::uint8_t>{1, 4, i, 0, 0, 0}));
  }
  {
    auto log = encoders.at(0);
    std::lock_guard lock(log->mutex);
    // The keyframe carries no action; the next two frames fill the slots.
    ASSERT_EQ(log->ltr_actions.size(), 2u);
    EXPECT_EQ(log->ltr_actions[0], (encoder::LtrAction{true, 0, false, 0}));
    EXPECT_EQ(log->ltr_actions[1], (encoder::LtrAction{true, 1, false, 0}));
  }
  // The controller lost what came after frame 2: the still picture is
  // encoded again from the long-term reference that holds frame 2.
  ASSERT_TRUE(flow->on_lost(2));
  auto recovery = packet();
  ASSERT_TRUE(recovery);
  const auto h = header_of(*recovery);
  EXPECT_EQ(h.seq, 4u);
  EXPECT_EQ(h.flags, 0);
  EXPECT_EQ(h.header_len, 30);
  EXPECT_EQ(std::vector(recovery->begin() + 28, recovery->begin() + 34),
            (std::vector<std::uint8_t>{1, 4, 2, 0, 0, 0}));
  EXPECT_EQ(recovery->size(), 4u + 30 + 1000);
  auto log = encoders.at(0);
  std::lock_guard lock(log->mutex);
  EXPECT_EQ(log->ltr_actions.back(), (encoder::LtrAction{false, 0, true, 0}));
}

TEST_F(PipelineTest, KeyframeRequestsNamingAnOlderFrameThanTheLastKeyframeAreIgnored) {
  PipelineShared shared(flow, cursor, settings);
  struct Case {
    std::uint32_t last_keyframe;
    std::optional<std::uint32_t> after;
    bool wanted;
  };
  for (const Case c : {Case{0, 5, true}, Case{10, std::nullopt, true}, Case{10, 9, false}, Case{10, 10, true},
                       Case{10, 11, true}, Case{2, 0xfffffffe, false}, Case{0xfffffffe, 2, true}}) {
    shared.keyframe_wanted = false;
    shared.last_keyframe_seq = c.last_keyframe;
    request_keyframe(shared, c.after);
    EXPECT_EQ(shared.keyframe_wanted, c.wanted) << c.last_keyframe << " " << c.after.value_or(0);
  }
}

TEST_F(PipelineTest, ASettingsChangeRecreatesOnlyWhatChanged) {
  auto& p = start();
  ASSERT_TRUE(encoded_by(0));
  drain();

  // A new bit rate: the same encoder, told the new rate.
  auto s = settings;
  s.bitrate_kbps = 3000;
  update_pipeline_settings(*p.shared(), s);
  ASSERT_TRUE(drained_until([&] { return logs.contains(kPipelineLog, log::Level::info, "quality settings updated"); }));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(encoders.at(0)->mutex);
    return !encoders.at(0)->bitrates.empty() && encoders.at(0)->bitrates.back() == 3000;
  }));
  desktop.present(320, 180);
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(encoders.count(), 1u);

  // Two changes in a row: the second one counts; a new rate or size limit
  // makes a new encoder at the next picture, with a keyframe.
  s.fps = 30;
  update_pipeline_settings(*p.shared(), s);
  s.max_short = 90;
  update_pipeline_settings(*p.shared(), s);
  EXPECT_EQ(p.shared()->generation, 3u);
  ASSERT_TRUE(encoded_by(1));
  EXPECT_TRUE(encoders.at(0)->was_dropped());
  EXPECT_TRUE(encoders.at(1)->input(0)->keyframe);
  const auto announced = messages.of<proto::host_msg::Encoder>();
  ASSERT_EQ(announced.size(), 2u);
  EXPECT_EQ(announced[1].info.width, 160u);
  EXPECT_EQ(announced[1].info.height, 90u);

  // Drawing the pointer: the capture is switched without stopping it.
  s.draw_cursor = true;
  update_pipeline_settings(*p.shared(), s);
  ASSERT_TRUE(drained_until(
      [&] { return logs.contains(kPipelineLog, log::Level::info, "switching the capture max_short=90 draw=true"); }));
  EXPECT_EQ(desktop.open_count(), 1);
  EXPECT_EQ(logs.count("corvane_lib::host::capture", log::Level::info, "capture started"), 1u);
}

TEST_F(PipelineTest, AThreadThatCantStartEndsThePipelineWithANotice) {
  env.start_thread = [](std::string, std::function<void()>) -> Result<std::thread> {
    return fail(Error::from_code(std::make_error_code(std::errc::resource_unavailable_try_again)));
  };
  auto& p = start();
  EXPECT_FALSE(p.running());
  const auto notices = messages.notices();
  ASSERT_EQ(notices.size(), 1u);
  const auto* failed = std::get_if<proto::notice::CaptureFailed>(&notices[0]);
  ASSERT_NE(failed, nullptr);
  EXPECT_TRUE(failed->detail.starts_with("can't start the encoding thread: ")) << failed->detail;
  stop(p);  // returns at once
}

TEST_F(PipelineTest, AScalingThreadThatCantStartEndsThePipelineWithANotice) {
  encoders.configure = [](FakeEncoder& e) {
    e.script.push_back(fail(Error("can't start a scaling thread: no threads left")
                                .with_detail(encoder::ScalingThreadNotStarted{})));
  };
  start();
  desktop.present(320, 180);
  ASSERT_TRUE(eventually([&] { return ended(); }));
  const auto notices = messages.notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(std::get<proto::notice::CaptureFailed>(notices[0]).detail,
            "can't start a scaling thread: no threads left");
  EXPECT_FALSE(channel->try_receive());
}

// Two frames of 32 MiB cost seconds of memory traffic under the sanitizers.
class PipelineLargeFrameSlow : public PipelineTest {};

TEST_F(PipelineLargeFrameSlow, AFrameOfTheLargestSizeIsSentOneByteMoreEndsThePipeline) {
  encoders.configure = [](FakeEncoder& e) {
    e.script.push_back(encoder::EncodedFrame{std::vector<std::uint8_t>(kMaxEncodedFrame), std::nullopt, true});
    e.script.push_back(encoder::EncodedFrame{std::vector<std::uint8_t>(kMaxEncodedFrame + 1), std::nullopt, false});
  };
  start();
  desktop.present(320, 180);
  auto largest = packet(30s);  // a busy machine takes its time with 32 MiB
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->size(), 4 + 24 + kMaxEncodedFrame);
  flow->clear_in_flight();
  desktop.present(320, 180);
  ASSERT_TRUE(eventually([&] { return ended(); }, 30s));
  const auto notices = messages.notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(std::get<proto::notice::CaptureFailed>(notices[0]).detail, "encoded frame exceeds the video budget");
  EXPECT_FALSE(channel->try_receive());
}

TEST_F(PipelineTest, FailedEncodesRecreateTheEncoderAndThreeHardwareFailuresLeaveOpenH264) {
  encoders.hardware_works = true;
  encoders.configure = [](FakeEncoder& e) {
    if (e.info().hardware) e.script.push_back(fail("the device was removed"));
  };
  start();
  ASSERT_TRUE(encoded_by(3));
  EXPECT_EQ(encoders.hardware_count(), 3);
  EXPECT_TRUE(encoders.at(3)->input(0));
  EXPECT_EQ(logs.count(kPipelineLog, log::Level::warn,
                       "encoding failed, recreating the encoder: the device was removed gpu=false"),
            3u);
  // The software encoder's first frame is a keyframe.
  EXPECT_TRUE(encoders.at(3)->input(0)->keyframe);
}

TEST_F(PipelineTest, TwoFailedTextureEncodersLeaveTexturesButNotHardware) {
  encoders.hardware_works = true;
  encoders.configure = [](FakeEncoder& e) {
    if (e.takes_textures()) e.script.push_back(fail("the texture was lost"));
  };
  auto gpu = capture::testing::make_gpu(std::make_shared<platform::gfx::FaultPlan>());
  start();
  ASSERT_TRUE(eventually([&] {
    drain();
    if (encoders.count() > 2 && encoders.at(2)->count() > 0) return true;
    desktop.present_texture(320, 180, gpu);
    std::this_thread::sleep_for(5ms);
    return false;
  }));
  std::lock_guard lock(encoders.mutex);
  EXPECT_EQ(encoders.textures_offered, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(encoders.hardware_made, 3);
  EXPECT_EQ(logs.count(kPipelineLog, log::Level::warn, "encoding failed, recreating the encoder: the texture was lost gpu=true"),
            2u);
  const auto third = encoders.made[2]->input(0);
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->texture);  // read from memory
  EXPECT_EQ(third->bytes.size(), 320u * 180 * 4);
}

TEST_F(PipelineTest, RequestedCodecOutsideTheListTriesHardwareH264Once) {
  settings.codec = proto::Codec::AV1;
  start();
  ASSERT_TRUE(encoded_by(0));
  std::lock_guard lock(encoders.mutex);
  EXPECT_EQ(encoders.hardware_tries, std::vector<proto::Codec>{proto::Codec::H264});
}

TEST_F(PipelineTest, OpenH264ThatCantBeCreatedIsRetriedEvery500Milliseconds) {
  ManualClock& clock = manual_clock;
  env.clock = &clock;
  desktop.stamp = &clock;
  encoders.software_failures = 1;
  start();
  desktop.present(320, 180);
  ASSERT_TRUE(eventually([&] {
    return logs.contains(encoder::kLogTarget, log::Level::warn,
                         "can't create the encoder: OpenH264: can't initialize OpenH264: out of memory");
  }));
  desktop.present(320, 180);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(encoders.software_count(), 1);  // waiting its 500 ms
  clock.advance(499ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(encoders.software_count(), 1);
  // The next picture makes the encoder; a keyframe was wanted anyway.
  ASSERT_TRUE(eventually([&] {
    clock.advance(1ms);
    if (encoders.count() > 0 && encoders.at(0)->count() > 0) return true;
    desktop.present(320, 180);
    std::this_thread::sleep_for(2ms);
    return false;
  }));
  EXPECT_TRUE(encoders.at(0)->input(0)->keyframe);
  EXPECT_FALSE(ended());
}

TEST_F(PipelineTest, StoppingWhileTheFlowHoldsTheFrameBackEndsAtOnce) {
  for (int i = 0; i < 32; ++i) flow->record_sent_frame(10, false, {}, std::nullopt);
  auto& p = start();
  desktop.present(320, 180);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(encoders.count(), 0u) << "the frame waits for the flow";
  const auto began = std::chrono::steady_clock::now();
  stop(p);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  EXPECT_TRUE(ended());
}

TEST_F(PipelineTest, AClosedPacketChannelForgetsTheFrameAndEndsThePipeline) {
  channel->close();
  start();
  desktop.present(320, 180);
  ASSERT_TRUE(eventually([&] { return ended(); }));
  EXPECT_EQ(encoders.count(), 1u);
  EXPECT_TRUE(flow->snapshot().in_flight.empty());
  EXPECT_EQ(flow->snapshot().last_seq, 1u);
}

TEST_F(PipelineTest, TheLastSenderClosesThePacketChannel) {
  { VideoPacketSender sender(channel); }
  EXPECT_TRUE(channel->closed());
}

TEST_F(PipelineTest, ACaptureFailureIsReportedOnceAndItsRecoveryOnce) {
  desktop.failing_opens = 4;
  desktop.hold = true;
  start();
  ASSERT_TRUE(eventually([&] { return messages.notices().size() == 1; }));
  std::this_thread::sleep_for(100ms);  // rounds go on with the same failure text
  auto notices = messages.notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(std::get<proto::notice::CaptureFailed>(notices[0]).detail, "display 0 is gone");

  desktop.release();
  ASSERT_TRUE(encoded_by(0));
  desktop.present(320, 180);
  ASSERT_TRUE(eventually([&] { return encoders.at(0)->count() >= 2; }));
  notices = messages.notices();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<proto::notice::CaptureRecovered>(notices[1]));
}

TEST_F(PipelineTest, ThePointerIsForwardedBesideTheVideo) {
  cursor->set_stream_count(1);
  start();
  capture::FrameUpdate u;
  u.cursor_shape = capture::CursorShape{std::vector<std::uint8_t>(16, 7), 2, 2, 0, 0};
  u.pointer_state = 1;
  desktop.push(std::move(u));
  ASSERT_TRUE(eventually([&] { return !messages.of<proto::host_msg::Cursor>().empty(); }));
  const auto images = messages.of<proto::host_msg::CursorImage>();
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].reference, (proto::CursorRef{0, 1}));
  EXPECT_EQ(messages.of<proto::host_msg::Cursor>()[0],
            (proto::host_msg::Cursor{proto::CursorVisibility::Visible, proto::CursorRef{0, 1}}));
}

TEST_F(PipelineTest, ACursorMessageThatFoundTheQueueFullGoesInALaterRound) {
  cursor->set_stream_count(1);
  {
    std::lock_guard lock(messages.mutex);
    messages.answer = link::SendQueueError::Full;
  }
  start();
  capture::FrameUpdate u;
  u.cursor_shape = capture::CursorShape{std::vector<std::uint8_t>(16, 7), 2, 2, 0, 0};
  u.pointer_state = 1;
  desktop.push(std::move(u));
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(messages.mutex);
    messages.answer.reset();
  }
  // Nothing new from the capture: the pipeline's own next round sends it.
  ASSERT_TRUE(eventually([&] { return !messages.of<proto::host_msg::Cursor>().empty(); }));
  EXPECT_EQ(messages.of<proto::host_msg::CursorImage>().size(), 1u);
  EXPECT_FALSE(ended());
}

TEST_F(PipelineTest, AClosedQueueEndsThePipeline) {
  messages.answer = link::SendQueueError::Closed;
  start();
  desktop.present(320, 180);
  ASSERT_TRUE(eventually([&] { return ended(); }));
  EXPECT_TRUE(encoders.at(0)->was_dropped());  // the new encoder couldn't be announced
  EXPECT_FALSE(channel->try_receive());
}

TEST_F(PipelineTest, DroppingTheHandleStillEndsTheThread) {
  start();
  pipelines.clear();
  EXPECT_TRUE(eventually([&] { return ended(); }));
}

// ---- the first picture, on the synthetic display world with OpenH264 ----
// Real capture, real encoding, the media writer sealing each frame on a
// stream of its own, and a quiet spell of real time: over a second.

TEST(PipelineOpenH264Slow, FramesOfTheSyntheticDisplayReachTheMediaWriterAndDecodeToItsPattern) {
  constexpr std::uint32_t kW = 320, kH = 180;
  platform::sim::SimDisplayWorld world;
  platform::gfx::testing::ScopedGraphics scope(world);
  world.add_adapter(u"gpu");
  world.add_output(0, {.name = u"\\\\.\\DISPLAY1", .desktop = {0, 0, kW, kH}, .primary = true});

  // The media writer of stream 0 over an in-memory relay connection; the
  // test thread runs its executor.
  asio::io_context io;
  auto [relay, relay_peer] = link::testing::make_fake_conn_pair(io.get_executor());
  link::MediaPaths paths(relay);
  link::secure::AeadKey key{};
  key[0] = 7;
  auto history = std::make_shared<link::host::SentFrameHistory>();
  auto channel = std::make_shared<link::host::MediaPacketChannel>(io.get_executor(), link::host::kVideoPacketDepth);
  ManualClock writer_clock;
  std::optional<Result<void>> written;
  asio::co_spawn(io,
                 link::host::write_video_stream(1, 0, {channel, link::secure::SealKey(key), history}, paths,
                                                writer_clock),
                 [&](std::exception_ptr, Result<void> r) { written = std::move(r); });
  auto run_io = [&] {
    io.restart();
    while (io.poll() > 0) {
    }
  };

  auto flow = std::make_shared<link::VideoFlow>(Clock::system());
  auto [queue, drain] = link::SessionSendQueue::create(io.get_executor());
  auto env = default_pipeline_environment();
  env.hardware = [](auto&&...) -> Result<std::unique_ptr<encoder::VideoEncoder>> { return fail("no hardware"); };
  env.available_codecs = [] { return std::vector<proto::Codec>{proto::Codec::H264}; };
  const proto::QualitySettings settings{.fps = 30, .bitrate_kbps = 8000, .codec = proto::Codec::H264};
  Pipeline p = start_pipeline(PipelineStart{std::uint8_t{0}, settings, VideoPacketSender(channel), flow,
                                            std::make_shared<CursorOwner>(), queue_sink(queue), 0},
                              env);

  // The next frame the writer finished, opened as the controller opens it:
  // its media header and encoded frame.
  std::size_t taken = 0;
  auto next_written = [&]() -> std::optional<std::vector<std::uint8_t>> {
    if (!eventually([&] {
          run_io();
          flow->clear_in_flight();
          const auto streams = relay->opened();
          return streams.size() > taken && streams[taken].finished();
        })) {
      return std::nullopt;
    }
    auto bytes = relay->opened()[taken++].written();
    std::vector<std::uint8_t> unit(bytes.begin() + link::kLaneHeaderSize + 4, bytes.end());
    link::secure::OpenKey open(key, link::secure::ReplayMode::Window);
    auto plain = open.open_in_place(unit);
    if (!plain) return std::nullopt;
    return std::vector<std::uint8_t>(plain->begin(), plain->end());
  };
  // Decodes one written frame with `d` and compares it with the pattern of
  // the frame number it carries.
  auto check = [&](encoder::testing::Decoder& d, const std::vector<std::uint8_t>& unit) -> proto::MediaHeader {
    const auto header = proto::MediaHeader::parse(unit).value();
    EXPECT_EQ(header.width, kW);
    EXPECT_EQ(header.height, kH);
    auto picture = d.decode(std::vector<std::uint8_t>(unit.begin() + header.header_len, unit.end()));
    EXPECT_TRUE(picture) << picture.error().chain();
    if (!picture) return header;
    const auto bgra = encoder::testing::to_bgra(*picture, encoder::testing::kBt709);
    const auto counter = platform::sim::read_frame_counter(bgra, kW, kH);
    EXPECT_TRUE(counter);
    std::vector<std::uint8_t> expected(std::size_t{kW} * kH * 4);
    platform::sim::render_pattern(expected, kW, kH, counter.value_or(0));
    EXPECT_GT(encoder::testing::psnr(bgra, expected), 36.0);
    return header;
  };

  encoder::testing::Decoder decoder;
  auto first = next_written();
  ASSERT_TRUE(first);
  EXPECT_EQ(check(decoder, *first).flags, proto::kVideoKeyframe);
  for (int i = 0; i < 2; ++i) {
    auto later = next_written();
    ASSERT_TRUE(later);
    check(decoder, *later);
  }

  // A still screen: once its repeats are done, a keyframe request gives a
  // keyframe that a decoder that saw nothing before decodes.
  world.set_continuous(u"\\\\.\\DISPLAY1", false);
  // The refinement repeats sharpen the still picture, then nothing comes.
  const auto quiet_from = std::chrono::steady_clock::now();
  auto last_seen = quiet_from;
  // Quiet for longer than the repeats' 200 ms spacing, so a slow machine
  // doesn't take the gap between two repeats for the end.
  while (std::chrono::steady_clock::now() - last_seen < 450ms) {
    ASSERT_LT(std::chrono::steady_clock::now() - quiet_from, 10s) << "the still picture keeps coming";
    run_io();
    flow->clear_in_flight();
    if (relay->opened().size() > taken && relay->opened()[taken].finished()) {
      check(decoder, *next_written());
      last_seen = std::chrono::steady_clock::now();
    }
    std::this_thread::sleep_for(1ms);
  }
  request_keyframe(*p.shared(), std::nullopt);
  encoder::testing::Decoder fresh;
  // A repeat already on its way may still come first.
  std::optional<std::vector<std::uint8_t>> key_frame;
  for (int i = 0; i < 3 && !key_frame; ++i) {
    auto unit = next_written();
    ASSERT_TRUE(unit);
    if (proto::MediaHeader::parse(*unit).value().flags == proto::kVideoKeyframe) key_frame = std::move(unit);
  }
  ASSERT_TRUE(key_frame) << "no keyframe after the request";
  const auto key_header = check(fresh, *key_frame);
  EXPECT_EQ(key_header.flags, proto::kVideoKeyframe);
  EXPECT_EQ(p.shared()->last_keyframe_seq, key_header.seq);

  // The encoder was announced on the session's send queue.
  EXPECT_GE(drain.queued_frames(0), 1u);
  // Once the pipeline ends, its channel closes and the writer finishes.
  bool stopped = false;
  asio::co_spawn(io, stop_pipeline(p), [&](std::exception_ptr) { stopped = true; });
  ASSERT_TRUE(eventually([&] {
    run_io();
    return stopped && written.has_value();
  }));
  EXPECT_TRUE(*written) << written->error().chain();
  EXPECT_EQ(history->sequences().size(), relay->opened().size());
  EXPECT_TRUE(eventually([] { return capture::testing::running_capture_threads() == 0; }));
}

}  // namespace
}  // namespace corvane::host
