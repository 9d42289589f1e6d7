#include "src/host/capture/windows.h"

#include <gtest/gtest.h>

#include "platform/sim/window_world.h"

namespace corvane::host::capture {
namespace {

namespace wnd = platform::wnd;
using platform::sim::SimWindowConfig;

class WindowListTest : public ::testing::Test {
 protected:
  wnd::Hwnd add(std::u16string title, std::uint32_t pid = 4000) {
    SimWindowConfig c;
    c.title = std::move(title);
    c.process_id = pid;
    c.thread_id = pid + 1;
    return world.create_window(c);
  }
  std::vector<std::string> titles() {
    std::vector<std::string> out;
    for (auto& w : list_app_windows()) out.push_back(w.info.title);
    return out;
  }

  platform::sim::SimWindowWorld world;
  wnd::testing::ScopedWindowSystem scope{world};
};

TEST_F(WindowListTest, ListsShowableWindowsOfOtherProcessesInSystemOrder) {
  world.set_process_id(77);
  const auto editor = add(u"  Editor\t");
  add(u"Own window", 77);
  add(u"   ");
  add(u"Palette");
  world.set_cloaked(add(u"Cloaked"), 2);
  world.set_affinity(add(u"Protected"), wnd::kWdaExcludeFromCapture);
  world.set_visible(add(u"Hidden"), false);
  world.set_shell_window(add(u"Shell"));
  const auto last = add(u"Mail");

  auto listed = list_app_windows();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].info.title, "Editor");
  EXPECT_EQ(listed[0].target.window, editor);
  EXPECT_EQ(listed[0].target.process_id, 4000u);
  EXPECT_EQ(listed[0].target.thread_id, 4001u);
  EXPECT_EQ(listed[0].info.width, 640u);
  EXPECT_EQ(listed[0].info.height, 480u);
  EXPECT_EQ(listed[0].info.id, 0u);
  EXPECT_EQ(listed[1].info.title, "Palette");
  EXPECT_EQ(listed[2].target.window, last);
  EXPECT_EQ(world.dpi_changes_outstanding(), 0);
}

TEST_F(WindowListTest, ToolWindowsAndUnreadableCloakingAreLeftOut) {
  SimWindowConfig c;
  c.title = u"Palette";
  c.ex_style = wnd::kWsExToolWindow;
  world.create_window(c);
  add(u"Browser");
  EXPECT_EQ(titles(), std::vector<std::string>{"Browser"});
  world.faults().fail("DwmGetWindowAttribute(DWMWA_CLOAKED)", 0x80004005, -1);
  EXPECT_TRUE(titles().empty());
  // An unreadable display affinity counts as none.
  world.faults().clear_all();
  world.faults().fail("GetWindowDisplayAffinity", 0x80004005, -1);
  EXPECT_EQ(titles(), std::vector<std::string>{"Browser"});
}

TEST_F(WindowListTest, LongTitlesAreCutTo160Units) {
  add(std::u16string(300, u'x'));
  std::u16string with_pair(159, u'a');
  with_pair += u"\U0001F600";  // the pair straddles unit 160
  add(with_pair);
  auto listed = titles();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], std::string(160, 'x'));
  EXPECT_EQ(listed[1], std::string(159, 'a') + "\xef\xbf\xbd");
}

TEST_F(WindowListTest, StopsAt96Windows) {
  std::vector<wnd::Hwnd> ids;
  for (int i = 0; i < 120; ++i) ids.push_back(add(u"w" + std::u16string(1, char16_t(u'A' + i % 26))));
  auto listed = list_app_windows();
  ASSERT_EQ(listed.size(), 96u);
  for (std::size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(listed[i].target.window, ids[i]);
}

TEST_F(WindowListTest, AnotherInputDesktopListsNothing) {
  add(u"Editor");
  for (auto [input, own, listed] : {std::tuple{std::optional<std::u16string>(u"Winlogon"),
                                               std::optional<std::u16string>(u"Winlogon"), false},
                                    std::tuple{std::optional<std::u16string>(u"DEFAULT"),
                                               std::optional<std::u16string>(u"default"), true},
                                    std::tuple{std::optional<std::u16string>(u"Default"),
                                               std::optional<std::u16string>(u"Winlogon"), false},
                                    std::tuple{std::optional<std::u16string>(), std::optional<std::u16string>(u"Default"),
                                               false}}) {
    world.set_input_desktop(input);
    world.set_thread_desktop(own);
    EXPECT_EQ(on_default_input_desktop(), listed);
    EXPECT_EQ(list_app_windows().size(), listed ? 1u : 0u);
  }
  EXPECT_EQ(world.dpi_changes_outstanding(), 0);
}

TEST_F(WindowListTest, FrameFallsBackToTheWindowRectangle) {
  const auto w = add(u"Editor");
  world.faults().fail("DwmGetWindowAttribute(DWMWA_EXTENDED_FRAME_BOUNDS)", 0x80004005, -1);
  auto info = describe_window({w, 4000, 4001}, 9);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->id, 9u);
  EXPECT_EQ(info->width, 654u);  // the window rectangle keeps its resize borders
  EXPECT_EQ(info->height, 487u);
  world.faults().fail("GetWindowRect", 0x80004005, -1);
  EXPECT_FALSE(describe_window({w, 4000, 4001}, 9));
  world.faults().clear_all();
  world.set_frame(w, {10, 10, 10, 50});  // empty
  EXPECT_FALSE(describe_window({w, 4000, 4001}, 9));
}

TEST_F(WindowListTest, TargetsMustKeepTheirOwner) {
  const auto w = add(u"Editor");
  EXPECT_TRUE(window_target_is_valid({w, 4000, 4001}));
  EXPECT_FALSE(window_target_is_valid({w, 0, 4001}));
  EXPECT_FALSE(window_target_is_valid({w, 4000, 4002}));
  EXPECT_FALSE(window_target_is_valid({w, 4003, 4001}));
  world.destroy_window(w);
  EXPECT_FALSE(window_target_is_valid({w, 4000, 4001}));
}

TEST(WindowInfo, DiffersInIdSizeOrTitle) {
  const proto::AppWindow a{1, "Editor", 640, 480};
  EXPECT_FALSE(window_info_differs(a, a));
  for (auto b : {proto::AppWindow{2, "Editor", 640, 480}, proto::AppWindow{1, "editor", 640, 480},
                 proto::AppWindow{1, "Editor", 641, 480}, proto::AppWindow{1, "Editor", 640, 479}}) {
    EXPECT_TRUE(window_info_differs(a, b));
  }
}

}  // namespace
}  // namespace corvane::host::capture
