/*
 * Keeps the tray's picture, tooltip, menu and handlers behind one mutex: setters replace a value
 * whole, and getters return a copy made while the lock is held. Clicks pick their handler under
 * that lock and call it after release. The PNG functions touch no tray state and pass codec errors
 * on to the caller.
 */
#include "src/shell/webview/tray.h"

#include <span>
#include <utility>

#include "src/image/png.h"

namespace corvane::shell::webview {

void Tray::set_icon(std::optional<Image> icon) {
  std::lock_guard lock(mutex_);
  icon_ = std::move(icon);
}
void Tray::set_tooltip(std::string text) {
  std::lock_guard lock(mutex_);
  tooltip_ = std::move(text);
}
void Tray::set_menu(Menu menu) {
  std::lock_guard lock(mutex_);
  menu_ = std::move(menu);
}
std::optional<Image> Tray::icon() const {
  std::lock_guard lock(mutex_);
  return icon_;
}
std::string Tray::tooltip() const {
  std::lock_guard lock(mutex_);
  return tooltip_;
}
Menu Tray::menu() const {
  std::lock_guard lock(mutex_);
  return menu_;
}
void Tray::on_menu(MenuHandler handler) {
  std::lock_guard lock(mutex_);
  menu_handler_ = std::move(handler);
}
void Tray::on_icon(IconHandler handler) {
  std::lock_guard lock(mutex_);
  icon_handler_ = std::move(handler);
}

void Tray::click_menu(const std::string& id) {
  MenuHandler handler;
  {
    std::lock_guard lock(mutex_);
    bool found = false;
    for (const auto& item : menu_) {
      // An item without an id never matches, since an empty optional is unequal to every string.
      if (item.id == id && item.enabled && !item.separator) found = true;
    }
    if (!found) return;
    // Copied so the call can happen unlocked: the mutex isn't recursive, and a handler that calls
    // set_menu or on_menu would otherwise deadlock.
    handler = menu_handler_;
  }
  if (handler) handler(id);
}

void Tray::click_icon(TrayClick click) {
  IconHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = icon_handler_;
  }
  if (handler) handler(click);
}

Result<std::string> encode_png(const Image& image) {
  auto png = image::encode_png(image.width, image.height, image.rgba);
  if (!png) return std::unexpected(std::move(png.error()));
  // Built from iterators, so zero bytes inside the PNG don't cut the string short.
  return std::string(png->begin(), png->end());
}

Result<Image> decode_png(std::string_view bytes) {
  auto decoded = image::decode_png(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  Image out;
  out.width = decoded->width;
  out.height = decoded->height;
  out.rgba = std::move(decoded->rgba);
  return out;
}

}  // namespace corvane::shell::webview
