/*
 * Checks the conversion of controller messages and the view normalization through their public
 * functions, mostly at the edge values of each limit. Log output is part of what is checked: a
 * capture collects the lines, and the tests count them by level and text. The clipboard warning
 * state outlives a single test, so the test that depends on it first resets it. Conversions are
 * compared as whole events, with an empty optional standing for a dropped message.
 */
#include "link/host/events.h"

#include <gtest/gtest.h>

#include "base/log.h"

namespace corvane::link::host {
namespace {

namespace cm = proto::controller_msg;
namespace ie = proto::input_event;
namespace se = session_event;

// Matches on a substring and counts warn level only, so a repeat logged at debug isn't included.
std::size_t warnings(const log::Capture& capture, std::string_view text) {
  std::size_t n = 0;
  for (const auto& l : capture.lines()) {
    if (l.level == log::Level::warn && l.text.find(text) != std::string::npos) ++n;
  }
  return n;
}

TEST(SessionEvents, SettingsAreClamped) {
  struct Case {
    std::uint8_t fps;
    std::uint32_t kbps;
    std::uint8_t want_fps;
    std::uint32_t want_kbps;
  };
  // The first two cases lie outside both ranges: 0 fps becomes 1 and 50 kbit/s becomes 100, then
  // 200 fps becomes 120 and 250000 becomes 100000. The last two sit on or just inside the limits
  // and must come back unchanged.
  for (const Case c : {Case{0, 50, 1, 100}, Case{200, 250000, 120, 100000}, Case{30, 100, 30, 100},
                       Case{120, 101, 120, 101}}) {
    // Codec 7 stands for an unknown codec and must fall back to H264, while `max_short` has to
    // pass through untouched.
    proto::QualitySettings q{.fps = c.fps, .bitrate_kbps = c.kbps, .max_short = 720,
                             .codec = proto::Codec(7)};
    auto e = to_session_event(cm::Settings{q});
    ASSERT_TRUE(e);
    auto& s = std::get<se::Settings>(*e).settings;
    EXPECT_EQ(s.fps, c.want_fps) << int(c.fps);
    EXPECT_EQ(s.bitrate_kbps, c.want_kbps) << c.kbps;
    EXPECT_EQ(s.max_short, 720);
    EXPECT_EQ(s.codec, proto::Codec::H264);
  }
}

TEST(SessionEvents, TextLimitsPassAtTheLimitAndWarnAbove) {
  // The warning state is a function-local static, so a run left open earlier in the process would
  // turn the first expected warning into a debug line.
  oversized_clipboard_text_warning().end_run();
  log::Capture capture;
  // Exactly at the limit still passes; one byte more is dropped.
  EXPECT_TRUE(to_session_event(cm::Clipboard{std::string(1'048'576, 'a')}));
  EXPECT_FALSE(to_session_event(cm::Clipboard{std::string(1'048'577, 'a')}));
  // A controller that keeps sending them is warned about once a run.
  EXPECT_FALSE(to_session_event(cm::Clipboard{std::string(1'048'578, 'a')}));
  EXPECT_EQ(capture.count("corvane_link::host::streams", log::Level::debug, "ignoring an oversized clipboard text len=1048578"),
            1u);
  EXPECT_TRUE(to_session_event(cm::Chat{std::string(kMaxChatTextBytes, 'a')}));
  EXPECT_FALSE(to_session_event(cm::Chat{std::string(kMaxChatTextBytes + 1, 'a')}));
  EXPECT_EQ(warnings(capture, "ignoring an oversized clipboard text len=1048577"), 1u);
  // The shared prefix matches both oversized texts so far, so a count of one shows that the second
  // wasn't logged as a warning.
  EXPECT_EQ(warnings(capture, "ignoring an oversized clipboard text"), 1u);
  EXPECT_EQ(warnings(capture, "ignoring oversized chat message len=4097"), 1u);
  // A text within the limit ends the run: the next oversized one is warned about again.
  EXPECT_TRUE(to_session_event(cm::Clipboard{std::string(10, 'a')}));
  EXPECT_FALSE(to_session_event(cm::Clipboard{std::string(1'048'579, 'a')}));
  EXPECT_EQ(warnings(capture, "ignoring an oversized clipboard text len=1048579"), 1u);
}

TEST(SessionEvents, InputKeepsOnlyEventsTheHostCanAct) {
  // Pairs a kept and a dropped value where it can: pad 3 is the last valid slot and pad 4 the
  // first invalid one, and button 9, phase 8 and action 40 have no name. Three of the eight events
  // survive, in their original order.
  const std::vector<proto::InputEvent> sent{
      ie::Gamepad{.pad = 3}, ie::Gamepad{.pad = 4}, ie::MouseButton{proto::MouseButton(9), true},
      ie::MouseButton{proto::MouseButton::Back, true}, ie::Touch{.phase = proto::TouchPhase(8)},
      ie::System{proto::SystemAction(40)}, ie::GamepadRemoved{5}, ie::GamepadRemoved{0}};
  auto e = to_session_event(cm::Input{1, sent});
  ASSERT_TRUE(e);
  const std::vector<proto::InputEvent> kept{ie::Gamepad{.pad = 3}, ie::MouseButton{proto::MouseButton::Back, true},
                                            ie::GamepadRemoved{0}};
  EXPECT_EQ(std::get<se::Input>(*e).events, kept);
  // When the filter removes the only event, the result is no event at all, the same as for a
  // message that was empty from the start.
  EXPECT_FALSE(to_session_event(cm::Input{1, {ie::Gamepad{.pad = 4}}}));
  EXPECT_FALSE(to_session_event(cm::Input{1, {}}));
}

TEST(SessionEvents, EachMessageKind) {
  using V = std::vector<proto::StreamView>;
  // Each view has a different second number, so the comparison would notice entries that were
  // reordered or mixed up, not just a wrong count.
  const V six{{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}};
  struct Case {
    proto::ControllerMsg msg;
    std::optional<SessionEvent> want;
  };
  const proto::TermRequest close = proto::term_request::Close{3};
  const std::vector<Case> cases{
      {cm::RequestKeyframe{17, 2}, se::Keyframe{se::KeyframeRequest{17, 2}}},
      {cm::SelectDisplay{2}, se::View{V{{2, 0}}}},
      {cm::View{six}, se::View{V(six.begin(), six.begin() + 4)}},
      {cm::View{V{{1, 9}}}, se::View{V{{1, 9}}}},
      {cm::Audio{true}, se::Audio{true}},
      {cm::Mic{true}, se::Mic{true}},
      {cm::Privacy{true}, se::Privacy{true}},
      {cm::Extend{false}, se::Extend{false}},
      {cm::Application{std::nullopt}, se::Application{std::nullopt}},
      {cm::Application{42u}, se::Application{42u}},
      {cm::Terminal{close}, se::Terminal{close}},
      {cm::Terminal{std::nullopt}, std::nullopt},
      {cm::Chat{"hi"}, se::Chat{"hi"}},
      {cm::Clipboard{"copied"}, se::Clipboard{"copied"}},
      {cm::Direct{}, std::nullopt},
      {cm::File{}, std::nullopt},
      {cm::Fs{}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The conversion takes its argument by value, so `c.msg` is still whole for the failure
    // messages below.
    auto got = to_session_event(c.msg);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << proto::controller_msg_name(c.msg);
    // The assertion above has already shown that both sides are empty, so there is nothing left to
    // compare.
    if (!got) continue;
    // Equal indexes mean that `std::get<T>` below finds the same alternative in the expected event
    // and can't throw.
    ASSERT_EQ(got->index(), c.want->index()) << proto::controller_msg_name(c.msg);
    std::visit(
        [&](const auto& g) {
          using T = std::decay_t<decltype(g)>;
          // No controller message converts to `RemoteFiles`, so reaching it is a failure. The
          // `constexpr` branch also keeps the comparison from being compiled for that type.
          if constexpr (std::is_same_v<T, se::RemoteFiles>) {
            FAIL();
          } else {
            EXPECT_EQ(g, std::get<T>(*c.want)) << proto::controller_msg_name(c.msg);
          }
        },
        *got);
  }
}

TEST(SessionEvents, ViewsAreReducedToTheDisplaysThatExist) {
  using V = std::vector<proto::StreamView>;
  auto displays = [](const V& v) {
    std::vector<int> d;
    for (auto s : v) d.push_back(s.display);
    return d;
  };
  // With three displays, 1 is taken, the second 1 is a duplicate, 5 doesn't exist and 0 is taken.
  // The order asked for is kept, not sorted.
  EXPECT_EQ(displays(normalize_stream_views(V{{1, 0}, {1, 0}, {5, 0}, {0, 0}}, 3)), (std::vector<int>{1, 0}));
  // Display 7 of two is dropped, which leaves nothing, so display 0 steps in. With no displays at
  // all, as in the next check, there is no such fallback.
  EXPECT_EQ(displays(normalize_stream_views(V{{7, 0}}, 2)), (std::vector<int>{0}));
  EXPECT_TRUE(normalize_stream_views(V{{0, 0}, {1, 0}}, 0).empty());
  EXPECT_EQ(displays(normalize_stream_views(V{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}}, 8)),
            (std::vector<int>{0, 1, 2, 3}));
  // Compares whole views, since `displays` would hide a lost second field.
  EXPECT_EQ(normalize_stream_views(V{{2, 480}}, 3), (V{{2, 480}}));
}

}  // namespace
}  // namespace corvane::link::host
