#include "src/shell/webview/tray.h"

#include <png.h>

#include <cstring>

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
      if (item.id == id && item.enabled && !item.separator) found = true;
    }
    if (!found) return;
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
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() != std::size_t(image.width) * image.height * 4) {
    return fail("can't encode a picture of {}x{} with {} bytes", image.width, image.height, image.rgba.size());
  }
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.rgba.data(), 0, nullptr)) {
    return fail("can't encode the picture: {}", png.message);
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.rgba.data(), 0, nullptr)) {
    return fail("can't encode the picture: {}", png.message);
  }
  out.resize(size);
  return out;
}

Result<Image> decode_png(std::string_view bytes) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) {
    return fail("can't decode the picture: {}", png.message);
  }
  png.format = PNG_FORMAT_RGBA;
  Image image;
  image.width = png.width;
  image.height = png.height;
  image.rgba.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, image.rgba.data(), 0, nullptr)) {
    png_image_free(&png);
    return fail("can't decode the picture: {}", png.message);
  }
  return image;
}

}  // namespace corvane::shell::webview
