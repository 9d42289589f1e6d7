// The texts the program writes into config.toml: the bilingual template and
// the comment lines above the keys and tables it adds. Each comment is whole
// lines ("# ...\n"); the caller puts the blank line before them.
#pragma once

#include <string>
#include <string_view>

#include "src/config/ui_language.h"

namespace corvane::config {

// The relay server compiled into the program.
inline constexpr std::string_view kBuiltinRelayHost = "relay.vantorel.net";
inline constexpr std::string_view kBuiltinRelayServer = "relay.vantorel.net:4433";
inline constexpr std::string_view kBuiltinRelayFallback = "relay.vantorel.net:443";
inline constexpr std::string_view kBuiltinServerFp = "webpki";

// The template of a new config.toml (Chinese for Chinese, else English).
std::string config_template(UiLanguage lang);

// Comment lines of a top-level settings key (empty for keys without one).
std::string key_comment(std::string_view key, UiLanguage lang);

std::string server_trust_comment(UiLanguage lang);
std::string controller_comment(UiLanguage lang);
std::string host_comment(UiLanguage lang);
std::string paired_comment(UiLanguage lang);
std::string device_comment(UiLanguage lang);

}  // namespace corvane::config
