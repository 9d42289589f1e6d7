/*
 * Checks display ordering and the carrying over of stream views against a simulated set of
 * adapters and outputs. Each listing test builds a world, puts it in place through ScopedGraphics
 * and then calls the real listing code, so enumeration, sorting and naming run together. The diff
 * tests need no world, as diff_display_lists works on plain lists. Both table-driven suites take
 * their inputs and expected results from the case structs.
 */
#include "src/host/capture/displays.h"

#include <gtest/gtest.h>

#include "platform/sim/display_world.h"
#include "platform/sim/module_sim.h"
#include "src/host/capture/hybrid.h"

namespace corvane::host::capture {
namespace {

namespace gfx = platform::gfx;
using platform::sim::SimOutputConfig;

struct Out {
  std::size_t adapter;
  const char16_t* name;
  gfx::Rect rect;
  // Empty means the simulated monitor gives no primary flag, which sends is_primary to its check
  // of the origin.
  std::optional<bool> primary;
  bool attached = true;
};

struct OrderCase {
  const char* name;
  std::vector<Out> outputs;
  // The expected names after the prefix is removed, in display order.
  std::vector<std::string> order;
};

class DisplayOrder : public ::testing::TestWithParam<OrderCase> {
 protected:
  platform::sim::SimDisplayWorld world;
  // Declared after world so that it is destroyed first, while the world it was given still exists.
  platform::gfx::testing::ScopedGraphics scope{world};
};

TEST_P(DisplayOrder, ListsAttachedOutputsPrimaryFirstThenLeftThenTop) {
  world.add_adapter(u"gpu0");
  world.add_adapter(u"gpu1");
  for (const auto& o : GetParam().outputs) {
    world.add_output(o.adapter, SimOutputConfig{.name = o.name, .desktop = o.rect, .attached = o.attached,
                                                .primary = o.primary});
  }
  std::vector<std::string> names;
  const auto displays = list_displays();
  for (std::size_t i = 0; i < displays.size(); ++i) {
    // Each index must equal the position in the sorted list, whatever adapter the output came
    // from.
    EXPECT_EQ(displays[i].index, i);
    names.push_back(displays[i].name);
  }
  EXPECT_EQ(names, GetParam().order);
}

const gfx::Rect kAt0{0, 0, 1920, 1080};
const gfx::Rect kRight{1920, 0, 3840, 1080};
// Shares its left edge with kLeftBottom, so only the top edges, -500 against 580, can order the
// two.
const gfx::Rect kLeftTop{-1920, -500, 0, 580};
const gfx::Rect kLeftBottom{-1920, 580, 0, 1660};

// In the unknown-monitor case DISPLAY2 sits at (0, 0) and so counts as primary. The other two
// follow by left edge, -1920 before 1920, which gives 2, 3, 1. In the last case all three
// rectangles are equal and none is primary, so B, A, C comes out as enumerated and not by name.
// The lambda turns the case names into test names, so they must be unique and hold no spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, DisplayOrder,
    ::testing::Values(
        OrderCase{"PrimaryOnTheRight",
                  {{0, u"\\\\.\\DISPLAY2", kAt0, false}, {0, u"\\\\.\\DISPLAY1", kRight, true}},
                  {"DISPLAY1", "DISPLAY2"}},
        OrderCase{"SameLeftEdgeUpperFirst",
                  {{0, u"\\\\.\\DISPLAY1", kAt0, true},
                   {0, u"\\\\.\\DISPLAY3", kLeftBottom, false},
                   {1, u"\\\\.\\DISPLAY2", kLeftTop, false}},
                  {"DISPLAY1", "DISPLAY2", "DISPLAY3"}},
        OrderCase{"UnknownMonitorIsPrimaryOnlyAtTheOrigin",
                  {{0, u"\\\\.\\DISPLAY1", kRight, std::nullopt}, {0, u"\\\\.\\DISPLAY2", kAt0, std::nullopt},
                   {0, u"\\\\.\\DISPLAY3", kLeftTop, false}},
                  {"DISPLAY2", "DISPLAY3", "DISPLAY1"}},
        OrderCase{"DetachedOutputTakesNoIndex",
                  {{0, u"\\\\.\\DISPLAY1", kAt0, true}, {0, u"\\\\.\\DISPLAY9", kLeftTop, false, false},
                   {1, u"\\\\.\\DISPLAY12", kRight, false}},
                  {"DISPLAY1", "DISPLAY12"}},
        OrderCase{"EqualKeysKeepEnumerationOrder",
                  {{0, u"\\\\.\\B", kRight, false}, {1, u"\\\\.\\A", kRight, false}, {1, u"\\\\.\\C", kRight, false}},
                  {"B", "A", "C"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Displays, InfoCarriesGeometryAndPrimaryFlag) {
  platform::sim::SimDisplayWorld world;
  platform::gfx::testing::ScopedGraphics scope{world};
  world.add_adapter(u"gpu0");
  world.add_output(0, SimOutputConfig{.name = u"\\\\.\\DISPLAY1", .desktop = kLeftTop, .primary = false});
  world.add_output(0, SimOutputConfig{.name = u"\\\\.\\DISPLAY2", .desktop = kAt0, .primary = true});
  const auto d = list_displays();
  ASSERT_EQ(d.size(), 2u);
  // The output added first lands at index 1, since the primary goes ahead of it despite the
  // smaller left edge. Its size comes from edges with negative coordinates: 0 - (-1920) = 1920 and
  // 580 - (-500) = 1080.
  EXPECT_EQ(d[1], (proto::DisplayInfo{1, "DISPLAY1", -1920, -500, 1920, 1080, false}));
  EXPECT_EQ(display_list_text({d[0]}),
            "[DisplayInfo { index: 0, name: \"DISPLAY2\", x: 0, y: 0, width: 1920, height: 1080, primary: true }]");
}

TEST(Displays, WithoutDxgiTheListIsEmpty) {
  platform::sim::SimDisplayWorld world;
  platform::gfx::testing::ScopedGraphics scope{world};
  world.add_adapter(u"gpu0");
  world.add_output(0, SimOutputConfig{.name = u"\\\\.\\DISPLAY1", .desktop = kAt0, .primary = true});
  // Two listings follow and each creates its own factory, so the failure has to happen twice.
  world.faults().fail("CreateDXGIFactory1", gfx::kEFail, 2);
  auto outputs = list_desktop_outputs();
  ASSERT_FALSE(outputs);
  // The name of the failed call is added as context in front of the underlying error.
  EXPECT_TRUE(outputs.error().chain().starts_with("CreateDXGIFactory1: "));
  EXPECT_TRUE(list_displays().empty());
}

TEST(Displays, EnumerationFailuresLeaveOutputsOut) {
  platform::sim::SimDisplayWorld world;
  platform::gfx::testing::ScopedGraphics scope{world};
  world.add_adapter(u"gpu0");
  world.add_output(0, SimOutputConfig{.name = u"\\\\.\\DISPLAY1", .desktop = kAt0, .primary = true});
  world.add_output(0, SimOutputConfig{.name = u"\\\\.\\DISPLAY2", .desktop = kRight});
  // The failure hits the first description that is read, that of DISPLAY1. DISPLAY2 must still be
  // listed, and it then stands at position 0.
  world.faults().fail("IDXGIOutput::GetDesc", gfx::kEFail);
  const auto d = list_displays();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].name, "DISPLAY2");
}

TEST(Displays, TheHybridFixRunsOnlyOnTheFirstListing) {
  // Earlier tests in the same process may already have listed displays, so the guard is cleared to
  // make the next listing count as the first.
  testing::reset_hybrid_patch_guard();
  platform::sim::SimModules modules;
  platform::testing::ScopedModules module_scope{modules};
  platform::sim::SimDisplayWorld world;
  platform::gfx::testing::ScopedGraphics scope{world};
  (void)list_displays();
  (void)list_displays();
  (void)list_desktop_outputs();
  // Three listings through both entry points must load a module just once between them.
  EXPECT_EQ(modules.loads(), 1);
  // Cleared again so that the run against these simulated modules doesn't carry over into later
  // tests.
  testing::reset_hybrid_patch_guard();
}

// ---- carrying views over a change -----------------------------------------

proto::DisplayInfo disp(std::uint8_t i, std::string name) { return proto::DisplayInfo{.index = i, .name = std::move(name)}; }
proto::StreamView view(std::uint8_t display, std::uint16_t max_short = 0) {
  return proto::StreamView{.display = display, .max_short = max_short};
}

struct DiffCase {
  const char* name;
  std::vector<proto::DisplayInfo> previous;
  std::vector<proto::StreamView> views;
  std::vector<proto::DisplayInfo> current;
  // Owns its text, while the function under test takes a view. The case object outlives the call,
  // so the view made from it stays valid.
  std::optional<std::string> avoid;
  std::vector<proto::StreamView> expected;
};

class DiffDisplays : public ::testing::TestWithParam<DiffCase> {};

// The whole vectors are compared, so the order of the views and their max_short values count as
// well as the displays.
TEST_P(DiffDisplays, ViewsFollowTheirDisplayByName) {
  const auto& c = GetParam();
  EXPECT_EQ(diff_display_lists(c.previous, c.views, c.current,
                               c.avoid ? std::optional<std::string_view>(*c.avoid) : std::nullopt),
            c.expected);
}

// In Reordered, B moves from 1 to 0 and its view keeps both its first place and its 720. In
// GoneAndAvoided, B has vanished and V is avoided, so the view lands on A at index 1. When V is
// the only display, avoiding it is given up and the view survives with its 1080. An index past the
// previous list has no name to follow and is dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiffDisplays,
    ::testing::Values(
        DiffCase{"Reordered", {disp(0, "A"), disp(1, "B")}, {view(1, 720), view(0)}, {disp(0, "B"), disp(1, "A")},
                 std::nullopt, {view(0, 720), view(1)}},
        DiffCase{"StreamedDisplayGone", {disp(0, "A"), disp(1, "B")}, {view(1)}, {disp(0, "A")}, std::nullopt,
                 {view(0)}},
        DiffCase{"GoneAndAvoided", {disp(0, "A"), disp(1, "B")}, {view(1)}, {disp(0, "V"), disp(1, "A")},
                 std::string("V"), {view(1)}},
        DiffCase{"OnlyTheAvoidedIsLeft", {disp(0, "V")}, {view(0, 1080)}, {disp(0, "V")}, std::string("V"),
                 {view(0, 1080)}},
        DiffCase{"AvoidedViewDropped", {disp(0, "A"), disp(1, "V")}, {view(1), view(0)}, {disp(0, "A"), disp(1, "V")},
                 std::string("V"), {view(0)}},
        DiffCase{"IndexOutOfThePreviousList", {disp(0, "A")}, {view(3), view(0)}, {disp(0, "A")}, std::nullopt,
                 {view(0)}},
        DiffCase{"AtMostFourViews",
                 {disp(0, "A"), disp(1, "B"), disp(2, "C"), disp(3, "D"), disp(4, "E")},
                 {view(0), view(1), view(2), view(3), view(4)},
                 {disp(0, "A"), disp(1, "B"), disp(2, "C"), disp(3, "D"), disp(4, "E")},
                 std::nullopt,
                 {view(0), view(1), view(2), view(3)}},
        DiffCase{"NoDisplaysLeft", {disp(0, "A")}, {view(0)}, {}, std::nullopt, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::host::capture
