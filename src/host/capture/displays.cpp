/*
 * Turns the DXGI outputs into an ordered display list and keeps stream views valid when that list
 * changes. list_desktop_outputs enumerates and sorts, and list_displays flattens its result into
 * messages whose index is the position in that order. Since a position can shift whenever a
 * monitor comes or goes, diff_display_lists matches old and new lists by the name display_name
 * produced, then passes the surviving views through normalize_stream_views. No state is kept here
 * between calls.
 */
#include "src/host/capture/displays.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/encoding.h"
#include "src/host/capture/hybrid.h"

namespace corvane::host::capture {

namespace gfx = platform::gfx;

namespace {

// GetMonitorInfoW's primary flag, else "starts at (0, 0)". Asked afresh at
// every comparison, as the system may answer differently over time.
bool is_primary(const gfx::OutputDesc& d) {
  // When the system gives no answer, the origin decides: Windows places the top-left corner of the
  // primary monitor at (0, 0) of the virtual desktop.
  if (auto p = gfx::graphics().monitor_is_primary(d.monitor)) return *p;
  return d.desktop.left == 0 && d.desktop.top == 0;
}

std::string utf16_to_utf8(std::u16string_view s) { return *corvane::utf16_to_utf8(s, false); }

}  // namespace

Result<std::vector<DesktopOutput>> list_desktop_outputs() {
  patch_hybrid_gpu_preference();
  auto factory = gfx::graphics().create_dxgi_factory1();
  if (!factory) return std::unexpected(std::move(factory.error()).context("CreateDXGIFactory1"));
  if (!*factory) return fail("CreateDXGIFactory1");
  std::vector<DesktopOutput> entries;
  for (std::uint32_t a = 0;; ++a) {
    auto adapter = (*factory)->enum_adapters1(a);
    // An error ends the enumeration just as the end of the list does, so what was found up to then
    // is still returned.
    if (!adapter || !*adapter) break;
    for (std::uint32_t o = 0;; ++o) {
      auto output = (*adapter)->enum_outputs(o);
      if (!output || !*output) break;
      auto desc = (*output)->desc();
      // One unreadable or detached output is skipped without ending the loop, so the outputs after
      // it are still found.
      if (!desc || !desc->attached_to_desktop) continue;
      entries.push_back(DesktopOutput{*adapter, *output, *desc});
    }
  }
  factory->reset();
  // Stability matters for outputs with equal keys, such as mirrored ones: they keep their
  // enumeration order.
  std::stable_sort(entries.begin(), entries.end(), [](const DesktopOutput& a, const DesktopOutput& b) {
    const bool pa = is_primary(a.desc), pb = is_primary(b.desc);
    if (pa != pb) return pa;
    if (a.desc.desktop.left != b.desc.desktop.left) return a.desc.desktop.left < b.desc.desktop.left;
    return a.desc.desktop.top < b.desc.desktop.top;
  });
  return entries;
}

std::string display_name(const gfx::OutputDesc& desc) {
  std::u16string_view raw(desc.device_name.data(), desc.device_name.size());
  while (!raw.empty() && raw.back() == u'\0') raw.remove_suffix(1);
  std::string name = utf16_to_utf8(raw);
  while (name.starts_with("\\\\.\\")) name.erase(0, 4);
  return name;
}

std::vector<proto::DisplayInfo> list_displays() {
  auto outputs = list_desktop_outputs();
  if (!outputs) return {};
  std::vector<proto::DisplayInfo> displays;
  // The index travels as a uint8_t, so the list stops after 256 entries, with 255 as the last
  // index.
  for (std::size_t i = 0; i < outputs->size() && i < 256; ++i) {
    const auto& d = (*outputs)[i].desc;
    displays.push_back(proto::DisplayInfo{
        .index = static_cast<std::uint8_t>(i),
        .name = display_name(d),
        .x = d.desktop.left,
        .y = d.desktop.top,
        .width = static_cast<std::uint32_t>(d.desktop.right - d.desktop.left),
        .height = static_cast<std::uint32_t>(d.desktop.bottom - d.desktop.top),
        .primary = is_primary(d),
    });
  }
  return displays;
}

std::string display_list_text(const std::vector<proto::DisplayInfo>& displays) {
  std::string out = "[";
  for (std::size_t i = 0; i < displays.size(); ++i) {
    const auto& d = displays[i];
    if (i > 0) out += ", ";
    out += fmt::format("DisplayInfo {{ index: {}, name: {:?}, x: {}, y: {}, width: {}, height: {}, primary: {} }}",
                       d.index, d.name, d.x, d.y, d.width, d.height, d.primary);
  }
  return out + "]";
}

std::vector<proto::StreamView> normalize_stream_views(std::vector<proto::StreamView> views,
                                                      std::size_t display_count) {
  std::vector<proto::StreamView> out;
  for (const auto& v : views) {
    // Views are taken in the order given, so a fifth valid one is dropped. Of two views on the
    // same display the first wins, together with its max_short.
    if (out.size() == 4) break;
    if (v.display >= display_count) continue;
    if (std::any_of(out.begin(), out.end(), [&](const auto& o) { return o.display == v.display; })) continue;
    out.push_back(v);
  }
  if (out.empty()) out.push_back(proto::StreamView{.display = 0, .max_short = 0});
  return out;
}

std::vector<proto::StreamView> diff_display_lists(const std::vector<proto::DisplayInfo>& previous,
                                                  const std::vector<proto::StreamView>& views,
                                                  const std::vector<proto::DisplayInfo>& current,
                                                  std::optional<std::string_view> avoid) {
  // Avoiding the only name left would leave nothing to show, so the wish is dropped. An empty
  // current list ends up here too. Past this point a set avoid guarantees that current holds some
  // other name, which the search in the fallback below relies on.
  if (avoid && std::none_of(current.begin(), current.end(), [&](const auto& d) { return d.name != *avoid; })) {
    avoid.reset();
  }
  std::vector<proto::StreamView> survivors;
  for (const auto& v : views) {
    if (v.display >= previous.size()) continue;
    const auto& name = previous[v.display].name;
    if (avoid && name == *avoid) continue;
    auto it = std::find_if(current.begin(), current.end(), [&](const auto& d) { return d.name == name; });
    if (it == current.end()) continue;
    // Only the index is rewritten and max_short stays. If B moves from index 1 to 0, a view {1,
    // 720} becomes {0, 720}.
    survivors.push_back(proto::StreamView{.display = static_cast<std::uint8_t>(it - current.begin()),
                                          .max_short = v.max_short});
  }
  if (!survivors.empty()) return normalize_stream_views(std::move(survivors), current.size());
  // No view survived, so the first display that isn't avoided takes over. With current = V, A and
  // avoid = V that is index 1.
  if (avoid) {
    auto it = std::find_if(current.begin(), current.end(), [&](const auto& d) { return d.name != *avoid; });
    return {proto::StreamView{.display = static_cast<std::uint8_t>(it - current.begin()), .max_short = 0}};
  }
  if (!current.empty()) return {proto::StreamView{.display = 0, .max_short = 0}};
  return {};
}

}  // namespace corvane::host::capture
