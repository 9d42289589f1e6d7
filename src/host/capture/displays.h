// The displays of the desktop in the program's display order (primary
// first, then by left edge, then by top edge): the position in this list is
// the display index that captures, session messages and stream views use.
// Blocking calls; callers run them on a blocking pool or their own thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/graphics.h"
#include "proto/controller_msg.h"
#include "proto/host_msg.h"

namespace corvane::host::capture {

struct DesktopOutput {
  std::shared_ptr<platform::gfx::Adapter> adapter;
  std::shared_ptr<platform::gfx::Output> output;
  platform::gfx::OutputDesc desc;
};

// Every output attached to the desktop, in display order. Runs the hybrid-GPU
// fix first. Fails only when no DXGI factory can be made.
Result<std::vector<DesktopOutput>> list_desktop_outputs();

// One DisplayInfo per desktop output, in the same order; empty when DXGI
// can't be used at all.
std::vector<proto::DisplayInfo> list_displays();

// The device name without NULs and the "\\.\" prefix ("DISPLAY12").
std::string display_name(const platform::gfx::OutputDesc& desc);

// The debug text of a display list, as the "displays changed" log shows it.
std::string display_list_text(const std::vector<proto::DisplayInfo>& displays);

// The host link's normalisation of a view list: at most 4 views, each
// display shown once, indices below `display_count`, and one view on display
// 0 when nothing is left.
std::vector<proto::StreamView> normalize_stream_views(std::vector<proto::StreamView> views,
                                                      std::size_t display_count);

// Carries the stream views of `previous` over to `current` by display name;
// no view may show `avoid` unless it is the only name left.
std::vector<proto::StreamView> diff_display_lists(const std::vector<proto::DisplayInfo>& previous,
                                                  const std::vector<proto::StreamView>& views,
                                                  const std::vector<proto::DisplayInfo>& current,
                                                  std::optional<std::string_view> avoid);

}  // namespace corvane::host::capture
