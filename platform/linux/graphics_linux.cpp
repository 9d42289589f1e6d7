// The process's graphics world on Linux: the X server named by $DISPLAY, or
// an empty world (no adapters) when there is none, so a host without a
// display server lists no displays.
#include <cstdlib>

#include "platform/graphics.h"
#include "platform/linux/x11_graphics.h"

namespace corvane::platform::gfx::detail {
namespace {

class EmptyFactory final : public Factory {
 public:
  Result<std::shared_ptr<Adapter>> enum_adapters1(std::uint32_t) override {
    return std::unexpected(call_error("EnumAdapters1", kDxgiErrorNotFound));
  }
};

class EmptyGraphics final : public GraphicsSystem {
 public:
  Result<std::unique_ptr<Factory>> create_dxgi_factory1() override { return std::make_unique<EmptyFactory>(); }
  Result<CreatedDevice> d3d11_create_device(Adapter&, std::uint32_t) override {
    return std::unexpected(call_error("D3D11CreateDevice", kEInvalidArg));
  }
  std::optional<bool> monitor_is_primary(std::uint64_t) override { return std::nullopt; }
  std::optional<CursorInfo> get_cursor_info() override { return std::nullopt; }
  std::int64_t query_performance_counter() override { return 0; }
  std::int64_t query_performance_frequency() override { return 1'000'000'000; }
  Result<std::vector<DisplayPath>> query_display_config() override { return std::vector<DisplayPath>{}; }
};

}  // namespace

GraphicsSystem& default_graphics() {
  static std::unique_ptr<GraphicsSystem> world = []() -> std::unique_ptr<GraphicsSystem> {
    if (const char* display = std::getenv("DISPLAY"); display != nullptr && *display != '\0') {
      if (auto x = make_x11_graphics(display)) return std::move(*x);
    }
    return std::make_unique<EmptyGraphics>();
  }();
  return *world;
}

}  // namespace corvane::platform::gfx::detail
