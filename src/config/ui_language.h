// The process-wide UI language.
#pragma once

#include <cstdint>
#include <optional>

namespace corvane::config {

enum class UiLanguage : std::uint8_t {
  None = 0,
  Chinese = 1,
  English = 2,
  PortugueseBrazil = 3,
};

// Decided on first use: the `language` setting when there is one, else the
// user's Windows UI language (primary language 0x04 Chinese, 0x16 Portuguese
// (Brazil), any other English). Safe from any thread.
UiLanguage current_ui_language();

// Changes the process's UI language (the language setting of the main window).
void set_current_ui_language(UiLanguage lang);

namespace testing {
// Forgets the decided language, so the next use decides again.
void reset_ui_language();
}  // namespace testing

}  // namespace corvane::config
