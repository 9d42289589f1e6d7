/*
 * Runs the desktop duplication source against a simulated display world and checks the updates it
 * returns. A test builds a world with one adapter and one output, opens the source on it, queues
 * script steps and then pulls updates, comparing frame bytes with the pattern the simulator draws
 * for a given image number. The world has to exist before the source is opened, and faults in the
 * opening calls have to be set between the two. The fixture shares its world, pool, clock and log
 * capture between these steps, so call counts, recycled frames and log lines can be checked
 * afterwards.
 */
#include "src/host/capture/dxgi.h"

#include <cstring>

#include <gtest/gtest.h>

#include "base/log.h"
#include "platform/sim/display_world.h"
#include "src/host/capture/test_support.h"

namespace corvane::host::capture {
namespace {

namespace gfx = platform::gfx;
using platform::sim::ScriptStep;
using platform::sim::SimOutputConfig;
using namespace std::chrono_literals;

constexpr std::u16string_view kName = u"\\\\.\\DISPLAY1";
constexpr std::string_view kDxgi = "corvane_lib::host::capture::dxgi";

// One output of 160 × 40 on one adapter; the desktop changes only as scripted.
class DxgiSourceTest : public ::testing::Test {
 protected:
  // The rectangle is the desktop area in display orientation, so a test that turns the output
  // sideways has to pass swapped sides itself. Without `video` the adapter offers no video support
  // and frames go to memory.
  void make_world(bool video = true, gfx::ModeRotation rotation = gfx::ModeRotation::Identity,
                  gfx::Format format = gfx::Format::B8G8R8A8Unorm, gfx::Rect rect = {0, 0, 160, 40}) {
    world.add_adapter(u"gpu", video);
    world.add_output(0, SimOutputConfig{.name = std::u16string(kName), .desktop = rect, .rotation = rotation,
                                        .format = format, .primary = true});
    world.set_continuous(kName, false);
  }

  // Opens the first listed output and passes on the error of either the listing or the opening, so
  // a test of failures can inspect it.
  Result<std::unique_ptr<CaptureSource>> open() {
    auto outputs = list_desktop_outputs();
    if (!outputs) return std::unexpected(outputs.error());
    return open_dxgi_source(outputs->at(0), 0, clock);
  }

  // A failure is recorded without ending the test, and an empty update comes back, so callers
  // assert on `frame` before they use it. Tests that expect an error call `next_frame` directly
  // instead.
  FrameUpdate next(CaptureSource& s, bool draw = false) {
    auto u = s.next_frame(100ms, pool, draw);
    EXPECT_TRUE(u) << u.error().chain();
    return u ? std::move(*u) : FrameUpdate{};
  }

  // `n` counts the scripted images: 0 is the desktop before the first of them, 2 the desktop after
  // the second. For 160 × 40 the result has 25,600 bytes.
  std::vector<std::uint8_t> picture(std::uint32_t w, std::uint32_t h, std::uint32_t n) {
    std::vector<std::uint8_t> p(std::size_t{w} * h * 4);
    platform::sim::render_pattern(p, w, h, n);
    return p;
  }

  // Works for both kinds of frame, because the read-back returns at once when the pixels are
  // already in memory. The bytes are copied out since the span points into the frame, whose
  // storage can be unmapped or reused later.
  static std::vector<std::uint8_t> bytes_of(CapturedFrame& f) {
    auto p = read_back_gpu_frame(f);
    EXPECT_TRUE(p) << p.error().chain();
    return p ? std::vector<std::uint8_t>(p->begin(), p->end()) : std::vector<std::uint8_t>{};
  }

  // Members are destroyed in reverse order, so the pool drops its frames, which may still have a
  // staging texture to unmap, while the world they came from is alive.
  platform::sim::SimDisplayWorld world;
  gfx::testing::ScopedGraphics scope{world};
  ManualClock clock;
  FramePool pool;
  log::Capture logs;
};

TEST_F(DxgiSourceTest, AStillDesktopYieldsOneImageThenEmptyUpdates) {
  make_world();
  auto s = open().value();
  // The first step only moves the pointer, so the picture that comes with it has to be number 0.
  world.script(kName, {ScriptStep::move(5, 5), ScriptStep::idle(), ScriptStep::idle()});
  auto first = next(*s);
  ASSERT_TRUE(first.frame) << "the first acquisition always takes the image";
  EXPECT_EQ(bytes_of(*first.frame), picture(160, 40, 0));
  EXPECT_TRUE(next(*s).empty());
  EXPECT_TRUE(next(*s).empty());
}

TEST_F(DxgiSourceTest, NewImagesCarryTheDesktopPicture) {
  make_world();
  auto s = open().value();
  world.script(kName, {ScriptStep::image(), ScriptStep::image()});
  next(*s);
  auto u = next(*s);
  ASSERT_TRUE(u.frame);
  EXPECT_TRUE(u.frame->texture) << "a video-capable device keeps frames on the GPU";
  EXPECT_EQ(bytes_of(*u.frame), picture(160, 40, 2));
  // `pixels()` has something to return only because `bytes_of` has just read the texture back;
  // before that it would be empty.
  EXPECT_EQ(platform::sim::read_frame_counter(u.frame->pixels(), 160, 40), 2);
}

TEST_F(DxgiSourceTest, APointerThatOnlyMovesGivesStateUpdatesAndOverlaysOnTheLastImage) {
  make_world();
  auto s = open().value();
  // An opaque white square of 2 × 2 pixels: 8 bytes a row, 16 bytes in all, with its hot spot in
  // the corner, so it covers exactly the pixels from the pointer's position on.
  const auto shape = platform::sim::SimPointerShape{
      {gfx::PointerShapeType::Color, 2, 2, 8, 0, 0}, std::vector<std::uint8_t>(16, 0xFF)};
  world.script(kName, {ScriptStep::image(), ScriptStep::pointer_shape(shape), ScriptStep::move(10, 20),
                       ScriptStep::move(11, 20)});
  auto image = next(*s);
  auto with_shape = next(*s);
  EXPECT_TRUE(with_shape.cursor_shape);
  EXPECT_FALSE(with_shape.frame);
  auto moved = next(*s);
  EXPECT_EQ(moved.pointer_state, static_cast<int>(PointerState::Shown));
  EXPECT_EQ(moved.cursor_on_display, 1);
  EXPECT_FALSE(moved.frame);

  const auto base = bytes_of(*image.frame);
  // The first call that asks for the cursor draws it at once on the last image.
  auto at_once = next(*s, true);
  ASSERT_TRUE(at_once.overlay_frame);
  // No pointer news shows that this call returned before taking the next scripted step, so the
  // move to (11, 20) is still waiting for the call after it.
  EXPECT_EQ(at_once.pointer_state, kNoPointerNews);
  auto px = bytes_of(*at_once.overlay_frame);
  // Pixel (10, 20) starts at byte (20 × 160 + 10) × 4 = 12,840. Three bytes are compared, which
  // leaves alpha out.
  EXPECT_EQ(std::memcmp(&px[(20 * 160 + 10) * 4], "\xFF\xFF\xFF", 3), 0);

  // A move without a new image redraws the overlay on the last image.
  auto drawn = next(*s, true);
  ASSERT_TRUE(drawn.overlay_frame);
  EXPECT_FALSE(drawn.frame);
  px = bytes_of(*drawn.overlay_frame);
  EXPECT_EQ(std::memcmp(&px[(20 * 160 + 11) * 4], "\xFF\xFF\xFF", 3), 0);
  // The square now covers columns 11 and 12, so column 10 must show the desktop again. An overlay
  // built on the previous overlay would still be white there.
  EXPECT_EQ(std::memcmp(&px[(20 * 160 + 10) * 4], &base[(20 * 160 + 10) * 4], 4), 0);
  EXPECT_EQ(bytes_of(*image.frame), base) << "the image itself is never drawn on";
}

// `mode` is what the output reports, `rotation` the quarter turns expected on the frame's texture,
// and `video` selects the GPU path or the memory path.
struct RotationCase {
  gfx::ModeRotation mode;
  std::uint8_t rotation;
  bool video;
};

class DxgiRotation : public DxgiSourceTest, public ::testing::WithParamInterface<RotationCase> {};

TEST_P(DxgiRotation, FramesComeOutUprightOnBothPaths) {
  const auto& c = GetParam();
  // One or three quarter turns swap the sides: the frame is 40 × 160 while its texture stays 160 ×
  // 40.
  const bool sideways = c.rotation % 2 == 1;
  // The desktop rectangle is in display orientation: 40 wide, 160 tall when turned.
  make_world(c.video, c.mode, gfx::Format::B8G8R8A8Unorm,
             sideways ? gfx::Rect{0, 0, 40, 160} : gfx::Rect{0, 0, 160, 40});
  auto s = open().value();
  world.script(kName, {ScriptStep::image()});
  auto u = next(*s);
  ASSERT_TRUE(u.frame);
  EXPECT_EQ(u.frame->width, sideways ? 40u : 160u);
  EXPECT_EQ(u.frame->height, sideways ? 160u : 40u);
  if (c.video) {
    ASSERT_TRUE(u.frame->texture);
    EXPECT_EQ(u.frame->texture->rotation, c.rotation);
    EXPECT_EQ(u.frame->texture->width, 160u);
  } else {
    EXPECT_FALSE(u.frame->texture);
    // On the memory path the pixels are there as soon as the frame is delivered, before any
    // read-back.
    EXPECT_TRUE(u.frame->has_pixels());
  }
  // The expected picture is drawn upright at the frame's size, so a wrong turn direction fails as
  // surely as a missing turn.
  EXPECT_EQ(bytes_of(*u.frame), picture(u.frame->width, u.frame->height, 1));
  if (c.rotation != 0) {
    EXPECT_TRUE(logs.contains(kDxgi, log::Level::info, "the display is rotated"));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DxgiRotation,
                         ::testing::Values(RotationCase{gfx::ModeRotation::Identity, 0, true},
                                           RotationCase{gfx::ModeRotation::Rotate90, 1, true},
                                           RotationCase{gfx::ModeRotation::Rotate180, 2, true},
                                           RotationCase{gfx::ModeRotation::Rotate270, 3, true},
                                           RotationCase{gfx::ModeRotation::Identity, 0, false},
                                           RotationCase{gfx::ModeRotation::Rotate90, 1, false},
                                           RotationCase{gfx::ModeRotation::Rotate180, 2, false},
                                           RotationCase{gfx::ModeRotation::Rotate270, 3, false}));

TEST_F(DxgiSourceTest, MemoryFramesHandlePaddedStagingRows) {
  make_world(false);
  // A row of 160 pixels takes 640 bytes, and padding puts the next row further on. A copy in one
  // block would skew the picture, so the rows have to be copied one by one.
  world.set_row_pitch_padding(36);
  auto s = open().value();
  world.script(kName, {ScriptStep::image()});
  auto u = next(*s);
  ASSERT_TRUE(u.frame);
  EXPECT_EQ(bytes_of(*u.frame), picture(160, 40, 1));
}

TEST_F(DxgiSourceTest, AnFp16DesktopBecomesBgra) {
  make_world(true, gfx::ModeRotation::Identity, gfx::Format::R16G16B16A16Float);
  // A white level of 2500 means 2500 / 1000 × 80 = 200 nits. With 1.0 in FP16 standing for 80
  // nits, SDR white lies at 2.5, the factor used in the picture below.
  world.set_display_paths(std::vector<gfx::DisplayPath>{{std::u16string(kName), 2500u}});
  world.set_fp16_picture(kName, [](std::uint32_t x, std::uint32_t, std::uint32_t) {
    // The left half has red at half of SDR white and a negative blue, which must be clamped; the
    // right half is black.
    return x < 80 ? std::array<float, 4>{2.5f * 0.5f, 0.0f, -1.0f, 1.0f} : std::array<float, 4>{0, 0, 0, 1};
  });
  auto s = open().value();
  world.script(kName, {ScriptStep::image()});
  auto u = next(*s);
  ASSERT_TRUE(u.frame);
  const auto px = bytes_of(*u.frame);
  // 1.25 × 0.4 = 0.5 linear, below the roll-off: sRGB 0.7354 → 188; negative → 0.
  EXPECT_EQ(px[(10 * 160 + 100) * 4 + 2], 0);
  // The output is BGRA, so offset 2 is red and offset 0 is blue.
  EXPECT_EQ(px[(10 * 160 + 10) * 4 + 2], 188);
  EXPECT_EQ(px[(10 * 160 + 10) * 4 + 0], 0);
  EXPECT_TRUE(logs.contains("corvane_lib::host::capture::dxgi::hdr", log::Level::info,
                            "converting FP16 desktop to SDR on the GPU sdr_white_nits=200"));
}

TEST_F(DxgiSourceTest, ABgraDesktopTouchesNoHdrObject) {
  make_world();
  auto s = open().value();
  world.script(kName, {ScriptStep::image()});
  // A frame has to arrive first, or the zero call counts below would prove nothing about
  // capturing.
  ASSERT_TRUE(next(*s).frame);
  EXPECT_EQ(world.faults().calls("CreateDeferredContext"), 0);
  EXPECT_EQ(world.faults().calls("D3DCompile"), 0);
}

TEST_F(DxgiSourceTest, AnUnsupportedDesktopFormatFailsTheOpening) {
  make_world(true, gfx::ModeRotation::Identity, gfx::Format::Nv12);
  auto s = open();
  ASSERT_FALSE(s);
  // The message carries the numeric format value, 103 for NV12.
  EXPECT_EQ(s.error().chain(), "unsupported desktop pixel format: DXGI_FORMAT(103)");
}

TEST_F(DxgiSourceTest, DuplicateOutput1FailureFallsBackToDuplicateOutput) {
  make_world();
  world.faults().fail("DuplicateOutput1", gfx::kEFail);
  ASSERT_TRUE(open());
  EXPECT_TRUE(logs.contains(kDxgi, log::Level::debug, "DuplicateOutput1 failed (0x80004005), trying DuplicateOutput"));
  EXPECT_EQ(world.faults().calls("DuplicateOutput"), 1);
}

TEST_F(DxgiSourceTest, AFailedDuplicationNamesTheCall) {
  make_world();
  // A fault with `kOk` makes the call report success without delivering an object. The source must
  // treat that as a failure too, which is why the log line shows 0x00000000.
  world.faults().fail("DuplicateOutput1", gfx::kOk);
  world.faults().fail("DuplicateOutput", gfx::kDxgiErrorUnsupported);
  auto s = open();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().chain().starts_with("DuplicateOutput: "));
  EXPECT_TRUE(logs.contains(kDxgi, log::Level::debug, "DuplicateOutput1 failed (0x00000000)"));
}

// `faults` pairs a call with the result it is made to give, `error` is the start of the expected
// error chain, and `gpu_frames` tells whether a captured frame has a texture.
struct DeviceCase {
  const char* name;
  std::vector<std::pair<std::string, gfx::HResult>> faults;
  std::string error;  // empty: opens
  bool gpu_frames;
};

class DxgiDevice : public DxgiSourceTest, public ::testing::WithParamInterface<DeviceCase> {};

TEST_P(DxgiDevice, OpeningFollowsTheDeviceAnswers) {
  make_world();
  // The device is created while the source opens, so the faults must be in place before `open()`.
  for (const auto& [call, hr] : GetParam().faults) world.faults().fail(call, hr);
  auto s = open();
  if (!GetParam().error.empty()) {
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().chain().starts_with(GetParam().error)) << s.error().chain();
    return;
  }
  ASSERT_TRUE(s) << s.error().chain();
  world.script(kName, {ScriptStep::image()});
  auto u = next(**s);
  ASSERT_TRUE(u.frame);
  EXPECT_EQ(u.frame->texture.has_value(), GetParam().gpu_frames);
}

// Each faulty case spoils only the video-capable attempt: the source still opens and delivers
// frames in memory. The case without faults keeps them on the GPU.
INSTANTIATE_TEST_SUITE_P(
    Cases, DxgiDevice,
    ::testing::Values(
        DeviceCase{"NullDeviceTwice", {{"D3D11CreateDevice", gfx::kOk}}, "", false},
        DeviceCase{"NoVideoInterface", {{"QueryInterface(ID3D11VideoDevice)", gfx::kENoInterface}}, "", false},
        DeviceCase{"NoMultithread", {{"ID3D11Multithread", gfx::kENoInterface}}, "", false},
        DeviceCase{"NullContext", {{"D3D11CreateDevice.context", gfx::kOk}}, "", false},
        DeviceCase{"Fine", {}, "", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DxgiSourceTest, DeviceFailuresOfBothAttemptsFailTheOpening) {
  make_world();
  // The count of 2 covers the attempt with video support and the plain one after it. The first
  // failure is only logged; the second becomes the error of the opening.
  world.faults().fail("D3D11CreateDevice", gfx::kOk, 2);
  auto s = open();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().chain(), "D3D11 device is null");
  EXPECT_TRUE(logs.contains(kDxgi, log::Level::debug, "no D3D11 video support: D3D11 device is null"));
}

TEST_F(DxgiSourceTest, WhenEveryPooledFrameIsHeldANewOneIsMade) {
  make_world();
  auto s = open().value();
  std::vector<FramePtr> held;
  for (int i = 0; i < 8; ++i) world.script(kName, {ScriptStep::image()});
  for (int i = 0; i < 8; ++i) {
    auto u = next(*s);
    ASSERT_TRUE(u.frame);
    // A held frame has more than the pool's reference, so it must not be handed out again while
    // the test keeps it.
    for (const auto& h : held) EXPECT_NE(h.get(), u.frame.get());
    held.push_back(u.frame);
  }
  // Eight frames were made, but the pool keeps six; the other two live only through `held`.
  EXPECT_EQ(pool.size(), FramePool::kMaxFrames);
  // Pooled frames can be recycled from here on, and a reused texture must still belong to the
  // device its frame names.
  held.clear();
  world.script(kName, {ScriptStep::image()});
  auto u = next(*s);
  EXPECT_EQ(u.frame->texture->gpu->device->id(), u.frame->texture->texture->device_id());
}

TEST_F(DxgiSourceTest, CaptureTimeIsThePresentTimeUnlessOlderThanFiveSeconds) {
  make_world();
  auto s = open().value();
  auto recent = ScriptStep::image();
  recent.present_age = 10'000'000;  // 1 s at 10 MHz
  auto stale = ScriptStep::image();
  stale.present_age = 60'000'001;  // just over 6 s
  world.script(kName, {recent, stale});
  auto a = next(*s);
  // The manual clock has not moved since the capture, so the expected times can be compared
  // exactly.
  EXPECT_EQ(a.frame->capture_time, clock.now() - 1s);
  auto b = next(*s);
  EXPECT_EQ(b.frame->capture_time, clock.now());
}

TEST_F(DxgiSourceTest, LostAccessIsAnErrorAndTheTimeoutIsNot) {
  make_world();
  auto s = open().value();
  world.script(kName, {ScriptStep::idle(), ScriptStep::failure(gfx::kDxgiErrorAccessLost)});
  EXPECT_TRUE(next(*s).empty());
  // The `next` helper would report this error as a test failure, so the source is called directly.
  auto lost = s->next_frame(100ms, pool, false);
  ASSERT_FALSE(lost);
  EXPECT_EQ(gfx::hresult_of(lost.error()), gfx::kDxgiErrorAccessLost);
}

TEST_F(DxgiSourceTest, AFailedMapStillReleasesTheFrame) {
  make_world(false);
  auto s = open().value();
  world.script(kName, {ScriptStep::image(), ScriptStep::image()});
  world.faults().fail("Map", gfx::kEOutOfMemory);
  auto failed = s->next_frame(100ms, pool, false);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().chain().starts_with("Map: "));
  auto u = next(*s);
  ASSERT_TRUE(u.frame) << "the duplication's frame was released";
  // Image 1 was lost with the failed map, so the next picture is number 2.
  EXPECT_EQ(bytes_of(*u.frame), picture(160, 40, 2));
}

TEST_F(DxgiSourceTest, AHiddenPointerAsksTheSystemWhereTheCursorIs) {
  // The display starts at x = 1920, so the system's cursor position, given in desktop coordinates,
  // has to be tested against this rectangle and not against 0 to 160.
  make_world(true, gfx::ModeRotation::Identity, gfx::Format::B8G8R8A8Unorm, {1920, 0, 2080, 40});
  auto s = open().value();
  world.script(kName, {ScriptStep::move(0, 0, false), ScriptStep::move(0, 0, false), ScriptStep::move(0, 0, false)});
  world.set_cursor_info(gfx::CursorInfo{.showing = true, .handle = 5, .x = 1930, .y = 10});
  auto inside = next(*s);
  EXPECT_EQ(inside.pointer_state, static_cast<int>(PointerState::ShownUnreported));
  EXPECT_EQ(inside.cursor_on_display, 1);
  world.set_cursor_info(gfx::CursorInfo{.showing = true, .handle = 5, .x = 100, .y = 10});
  // At x = 100 the cursor is outside this display: it counts as shown, but not here.
  auto elsewhere = next(*s);
  EXPECT_EQ(elsewhere.pointer_state, static_cast<int>(PointerState::Shown));
  EXPECT_EQ(elsewhere.cursor_on_display, 0);
  // The position is the same as in the first case and inside the display, so the handle alone
  // makes the pointer count as hidden.
  world.set_cursor_info(gfx::CursorInfo{.showing = true, .handle = UINT64_MAX, .x = 1930, .y = 10});
  EXPECT_EQ(next(*s).pointer_state, static_cast<int>(PointerState::Hidden));
}

}  // namespace
}  // namespace corvane::host::capture
