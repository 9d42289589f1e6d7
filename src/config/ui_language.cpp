/*
 * Holds one process-wide language behind a mutex, with None meaning that it isn't decided yet. The
 * first read decides it from the setting or the system and stores it; later reads return the
 * stored value.
 */
#include "src/config/ui_language.h"

#include <mutex>

#include "platform/system.h"
#include "src/config/settings.h"

namespace corvane::config {
namespace {

std::mutex g_language_mutex;
UiLanguage g_language = UiLanguage::None;

UiLanguage from_system() {
  switch (platform::primary_language(platform::user_ui_language())) {
    case 0x04: return UiLanguage::Chinese;
    case 0x16: return UiLanguage::PortugueseBrazil;
    default: return UiLanguage::English;
  }
}

}  // namespace

UiLanguage current_ui_language() {
  {
    std::lock_guard lock(g_language_mutex);
    if (g_language != UiLanguage::None) return g_language;
  }
  // Outside the lock: the settings load may itself ask for the language.
  const auto setting = current_config()->language;
  const UiLanguage decided = setting.value_or(from_system());
  std::lock_guard lock(g_language_mutex);
  // The lock was free in between, so another thread may have decided or set a language; that one
  // is kept and returned, not `decided`.
  if (g_language == UiLanguage::None) g_language = decided;
  return g_language;
}

void set_current_ui_language(UiLanguage lang) {
  std::lock_guard lock(g_language_mutex);
  g_language = lang;
}

namespace testing {
void reset_ui_language() {
  std::lock_guard lock(g_language_mutex);
  g_language = UiLanguage::None;
}
}  // namespace testing

}  // namespace corvane::config
