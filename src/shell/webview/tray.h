// The tray as a model: picture, tooltip, menu and clicks. No desktop tray
// host is needed; tests drive the clicks and can render the picture to PNG.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "src/shell/webview/types.h"

namespace corvane::shell::webview {

struct MenuItem {
  // None for items without an id of the program's (status lines).
  std::optional<std::string> id;
  std::string text;
  bool enabled = true;
  bool separator = false;

  static MenuItem separator_item() { return MenuItem{std::nullopt, "", false, true}; }
  bool operator==(const MenuItem&) const = default;
};
using Menu = std::vector<MenuItem>;

enum class TrayClick : std::uint8_t { LeftUp, LeftDown, Right, Double, Move };

// All members are thread-safe; handlers run on the thread that clicks.
class Tray {
 public:
  using MenuHandler = std::function<void(const std::string& id)>;
  using IconHandler = std::function<void(TrayClick)>;

  Tray(std::string id, std::optional<Image> icon, std::string tooltip, Menu menu)
      : id_(std::move(id)), icon_(std::move(icon)), tooltip_(std::move(tooltip)), menu_(std::move(menu)) {}

  const std::string& id() const { return id_; }
  void set_icon(std::optional<Image> icon);
  void set_tooltip(std::string text);
  void set_menu(Menu menu);
  std::optional<Image> icon() const;
  std::string tooltip() const;
  Menu menu() const;

  void on_menu(MenuHandler handler);
  void on_icon(IconHandler handler);
  // A click on the enabled item `id` (disabled or unknown items do nothing).
  void click_menu(const std::string& id);
  void click_icon(TrayClick click);

 private:
  const std::string id_;
  mutable std::mutex mutex_;
  std::optional<Image> icon_;
  std::string tooltip_;
  Menu menu_;
  MenuHandler menu_handler_;
  IconHandler icon_handler_;
};

// The picture as a PNG file's bytes (8-bit RGBA).
Result<std::string> encode_png(const Image& image);
// A PNG file's bytes decoded to 8-bit RGBA.
Result<Image> decode_png(std::string_view bytes);

}  // namespace corvane::shell::webview
