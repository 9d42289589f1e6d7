// Capture to decoded picture, end to end: frames captured from the synthetic
// display world and from a real X server (Xvfb, started by the test) are
// scaled, encoded by the software encoder and by the hardware encoder over
// the simulated transform (from memory and from the captured texture), and
// decoded again with OpenH264's decoder, an independent peer.
#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "platform/linux/x11_graphics.h"
#include "platform/linux/xvfb_fixture.h"
#include "platform/sim/display_world.h"
#include "platform/sim/media_foundation_sim.h"
#include "src/host/capture/capture.h"
#include "src/host/encoder/mf.h"
#include "src/host/encoder/openh264.h"
#include "src/host/encoder/scale.h"
#include "src/host/encoder/test_support.h"
#include "tests/support/eventually.h"

// Xlib last: its macros (None, Status, Bool ...) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace corvane::host::encoder {
namespace {

using namespace std::chrono_literals;
using namespace corvane::host::encoder::testing;
namespace sim = platform::sim;

// The display world's pattern (gradients, a diagonal ramp that moves with
// the frame and the frame counter's black and white blocks) decodes at 40 to
// 47 dB from our BT.709 streams; read back with the BT.601 matrix instead it
// falls to 30 or 31 dB, its colours off by several levels. 36 dB sits
// between, as for the software encoder's own round trip.

using corvane::testing::eventually;

// A subscription that ends with the scope and waits for its capture thread
// to end, before the display it captures goes.
class ScopedSubscription {
 public:
  explicit ScopedSubscription(capture::Subscription s) : s_(std::move(s)) {}
  ~ScopedSubscription() {
    capture::unsubscribe_capture(s_);
    if (s_.shared->stopped()) {
      EXPECT_TRUE(eventually([&] { return s_.shared->thread_ended(); }));
    }
  }
  ScopedSubscription(const ScopedSubscription&) = delete;
  ScopedSubscription& operator=(const ScopedSubscription&) = delete;
  const capture::Subscription& operator*() const { return s_; }

 private:
  capture::Subscription s_;
};

// The first captured frame whose frame counter (the display world's pattern
// carries it in its top-left blocks) satisfies `wanted`, its pixels read back.
struct Captured {
  capture::FramePtr frame;
  std::vector<std::uint8_t> pixels;
  std::uint16_t counter = 0;
};
template <class Wanted>
std::optional<Captured> frame_where(const capture::Subscription& sub, std::uint32_t w, std::uint32_t h,
                                    Wanted wanted) {
  Captured c;
  const bool got = eventually([&] {
    auto frame = sub.shared->read_slot().latest_frame;
    if (!frame) return false;
    auto bytes = capture::read_back_gpu_frame(*frame);
    if (!bytes) return false;
    auto counter = sim::read_frame_counter(*bytes, w, h);
    if (!counter || !wanted(*counter)) return false;
    c = Captured{frame, std::vector<std::uint8_t>(bytes->begin(), bytes->end()), *counter};
    return true;
  });
  if (!got) return std::nullopt;
  return c;
}
std::optional<Captured> next_frame(const capture::Subscription& sub, std::uint32_t w, std::uint32_t h,
                                   std::optional<std::uint16_t> after) {
  return frame_where(sub, w, h, [&](std::uint16_t n) { return n != after; });
}

// Encodes, decodes and compares one picture: above the floor with BT.709,
// below it when read back as BT.601, and the frame counter survives (when
// the picture is at the size that carries it). The frame joins `stream`.
void expect_decoded(Decoder& decoder, const EncodeResult& out, const std::vector<std::uint8_t>& source,
                    std::uint32_t w, std::uint32_t h, std::optional<std::uint16_t> counter,
                    std::vector<std::uint8_t>* stream = nullptr) {
  ASSERT_TRUE(out) << out.error().chain();
  ASSERT_TRUE(out->has_value());
  if (stream != nullptr) stream->insert(stream->end(), (*out)->data.begin(), (*out)->data.end());
  auto picture = decoder.decode((*out)->data);
  ASSERT_TRUE(picture) << picture.error().chain();
  ASSERT_EQ(picture->width, w);
  ASSERT_EQ(picture->height, h);
  const auto decoded = to_bgra(*picture, kBt709);
  EXPECT_GT(psnr(decoded, source), kPsnrFloor);
  EXPECT_LT(psnr(to_bgra(*picture, kBt601), source), kPsnrFloor);
  if (counter) {
    EXPECT_EQ(sim::read_frame_counter(decoded, w, h), counter);
  }
}

TEST(CaptureEncode, SyntheticFramesAreScaledEncodedAndDecodedForTwoSubscribers) {
  constexpr std::uint32_t kSw = 640, kSh = 360, kW = 320, kH = 180;
  sim::SimDisplayWorld world;
  platform::gfx::testing::ScopedGraphics scope(world);
  world.add_adapter(u"gpu");
  world.add_output(0, {.name = u"\\\\.\\DISPLAY1", .desktop = {0, 0, kSw, kSh}, .primary = true});

  // One capture serves both streams.
  ScopedSubscription slow(capture::subscribe_capture(std::uint8_t{0}, 30, false).value());
  ScopedSubscription fast(capture::subscribe_capture(std::uint8_t{0}, 60, false).value());
  ASSERT_EQ((*slow).shared, (*fast).shared);

  auto software = SoftwareEncoder::create(kW, kH, 60, 8000);
  ASSERT_TRUE(software) << software.error().chain();
  std::vector<FrameScaler> scalers(2);
  std::vector<std::uint8_t> scaled(std::size_t{kW} * kH * 4);
  Decoder decoder;
  std::optional<std::uint16_t> last;
  for (int i = 0; i < 3; ++i) {
    auto c = next_frame(*(i % 2 == 0 ? slow : fast), kSw, kSh, last);
    ASSERT_TRUE(c) << "no new frame " << i;
    last = c->counter;
    ASSERT_TRUE(scale_in_bands(SourceImage{c->pixels, kSw, kSh}, kW, kH, scalers, scaled));
    // The counter's blocks shrink with the picture; the comparison is with the scaled frame.
    expect_decoded(decoder, (*software)->encode_memory(scaled, i == 0), scaled, kW, kH, std::nullopt);
  }
}

TEST(CaptureEncode, SyntheticTexturesGoThroughTheHardwareEncodersGpuPath) {
  constexpr std::uint32_t kW = 320, kH = 180;
  sim::SimDisplayWorld world;
  platform::gfx::testing::ScopedGraphics scope(world);
  world.add_adapter(u"gpu");
  world.add_output(0, {.name = u"\\\\.\\DISPLAY1", .desktop = {0, 0, kW, kH}, .primary = true});
  ScopedSubscription sub(capture::subscribe_capture(std::uint8_t{0}, 60, false).value());
  auto first = next_frame(*sub, kW, kH, std::nullopt);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->frame->texture);

  sim::SimMediaFoundation mf;
  platform::mf::testing::ScopedMediaFoundation mf_scope(mf);
  const auto& luid = first->frame->texture->gpu->luid;
  mf.add_encoder(platform::mf::kSubtypeH264,
                 {.friendly_name = u"Sim GPU encoder",
                  .adapter_luid = std::uint64_t{static_cast<std::uint32_t>(luid.high)} << 32 | luid.low,
                  .script = {.async = true}});
  auto encoder = create_mf_encoder(Codec::H264, kW, kH, 60, 8000, first->frame.get());
  ASSERT_TRUE(encoder) << encoder.error().chain();
  ASSERT_TRUE((*encoder)->takes_textures());

  Decoder decoder;
  std::vector<std::uint8_t> stream;
  std::optional<std::uint16_t> last = first->counter;
  for (int i = 0; i < 3; ++i) {
    auto c = next_frame(*sub, kW, kH, last);
    ASSERT_TRUE(c) << "no new frame " << i;
    last = c->counter;
    expect_decoded(decoder, (*encoder)->encode_texture(*c->frame, i == 0), c->pixels, kW, kH, c->counter, &stream);
  }
  EXPECT_TRUE(mf.transforms().back()->inputs_from_textures.back());
  // A player reads the stream as BT.709, limited range.
  auto probe = ffprobe_stream(stream, "width,height,color_range,color_space");
  ASSERT_TRUE(probe) << probe.error().chain();
  EXPECT_EQ(*probe, "width=320\nheight=180\ncolor_range=tv\ncolor_space=bt709\n");
}

// Starting the X server and waiting for its pictures takes real time.
TEST(CaptureEncodeXvfbSlow, APictureDrawnUnderXvfbIsCapturedEncodedAndDecoded) {
  if (!platform::testing::Xvfb::installed()) GTEST_SKIP() << "Xvfb is not installed (/usr/bin/Xvfb)";
  constexpr std::uint32_t kW = 320, kH = 192;
  platform::testing::Xvfb xvfb(kW, kH);
  ASSERT_TRUE(xvfb.running());
  auto world = platform::gfx::make_x11_graphics(xvfb.display()).value();
  platform::gfx::testing::ScopedGraphics scope(*world);
  ScopedSubscription sub(capture::subscribe_capture(std::uint8_t{0}, 60, false).value());

  Display* client = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(client, nullptr);
  const std::unique_ptr<Display, int (*)(Display*)> close_client(client, XCloseDisplay);
  auto draw = [&](std::uint32_t n) {
    std::vector<std::uint8_t> px(std::size_t{kW} * kH * 4);
    sim::render_pattern(px, kW, kH, n);
    XImage* img = XCreateImage(client, DefaultVisual(client, 0), 24, ZPixmap, 0, reinterpret_cast<char*>(px.data()),
                               kW, kH, 32, kW * 4);
    XPutImage(client, DefaultRootWindow(client), DefaultGC(client, 0), img, 0, 0, 0, 0, kW, kH);
    img->data = nullptr;
    XFree(img);
    XSync(client, False);
    return px;
  };

  sim::SimMediaFoundation mf;
  platform::mf::testing::ScopedMediaFoundation mf_scope(mf);
  mf.add_encoder(platform::mf::kSubtypeH264, {.friendly_name = u"Sim encoder"});
  auto hardware = create_mf_encoder(Codec::H264, kW, kH, 60, 8000, nullptr);
  ASSERT_TRUE(hardware) << hardware.error().chain();
  auto software = SoftwareEncoder::create(kW, kH, 60, 8000);
  ASSERT_TRUE(software) << software.error().chain();
  Decoder hw_decoder, sw_decoder;
  for (std::uint32_t n = 21; n < 24; ++n) {
    const auto drawn = draw(n);
    auto c = frame_where(*sub, kW, kH, [&](std::uint16_t counter) { return counter == n; });
    ASSERT_TRUE(c) << "frame " << n << " never came";
    EXPECT_EQ(c->pixels, drawn);
    expect_decoded(hw_decoder, (*hardware)->encode_memory(c->pixels, n == 21), drawn, kW, kH, std::uint16_t(n));
    expect_decoded(sw_decoder, (*software)->encode_memory(c->pixels, n == 21), drawn, kW, kH, std::uint16_t(n));
  }
}

}  // namespace
}  // namespace corvane::host::encoder
