// Plain records of the web-view shell: geometry, monitors, colours, pictures,
// window settings and the run and window events.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane::shell::webview {

// Logical (DPI-independent) pixels.
struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};
struct LogicalPosition {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPosition&) const = default;
};
// Physical (device) pixels.
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};
struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Rect&) const = default;
};

// A monitor as the window system describes it, in physical pixels; the work
// area is the monitor less panels and docks.
struct Monitor {
  std::string name;
  Rect area;
  Rect work_area;
  double scale = 1.0;
  // Two monitors are the same when position and size are equal.
  bool same_as(const Monitor& other) const { return area == other.area; }
};

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

// 8-bit RGBA pixels, row by row.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  bool operator==(const Image&) const = default;
};

enum class WindowTheme : std::uint8_t { None, Light, Dark };

struct WindowOptions {
  std::string label;
  // A page of the served assets ("index.html") or "about:blank".
  std::string url = "index.html";
  std::string title;
  std::optional<LogicalSize> inner_size;
  std::optional<LogicalSize> min_inner_size;
  std::optional<LogicalPosition> position;
  WindowTheme theme = WindowTheme::None;
  std::optional<Rgba> background;
  // The browser's profile folder; none shares the opener's.
  std::optional<std::filesystem::path> data_dir;
  // Runs in every document of the window before the page's own scripts.
  std::string init_script;
  // The label of the window whose page asked for this one (pop-outs).
  std::string opener;
};

enum class RunEventKind : std::uint8_t {
  Ready,          // the loop runs; the setup hook has run
  ExitRequested,  // see `exit_code` and `prevent_exit`
  Exit,           // the loop is about to end
};

struct RunEvent {
  RunEventKind kind = RunEventKind::Ready;
  // ExitRequested: the requested code; none when the shell asks by itself
  // (its last window closed).
  std::optional<int> exit_code;
  // ExitRequested: set by the handler to keep the loop running.
  bool prevent_exit = false;
};

enum class WindowEventKind : std::uint8_t { Created, Destroyed, Focused, TitleChanged };

// What a page asks for with window.open.
struct OpenRequest {
  std::string url;
  std::optional<LogicalSize> size;
  std::optional<LogicalPosition> position;
  std::string opener;  // the requesting window's label
};

}  // namespace corvane::shell::webview
