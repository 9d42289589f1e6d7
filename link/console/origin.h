// The page origins of the embedded web UI. The web-view shell serves the UI
// under its own URI scheme; depending on the platform the page's Origin is
// that scheme's "localhost", or the HTTP or HTTPS origin of the host
// "<scheme>.localhost". The console service admits exactly these three
// Origin values, byte for byte: no port, no trailing slash.
//
// The shell and the web UI's build use these same constants.
#pragma once

#include <array>
#include <string_view>

namespace corvane::link::console {

inline constexpr std::string_view kWebViewScheme = "corvane";

inline constexpr std::string_view kSchemeOrigin = "corvane://localhost";
inline constexpr std::string_view kHttpOrigin = "http://corvane.localhost";
inline constexpr std::string_view kHttpsOrigin = "https://corvane.localhost";

inline constexpr std::array<std::string_view, 3> kConsoleOrigins{kSchemeOrigin, kHttpOrigin, kHttpsOrigin};

// Each origin is derived from the one scheme.
static_assert(kSchemeOrigin.substr(0, kWebViewScheme.size()) == kWebViewScheme &&
              kSchemeOrigin.substr(kWebViewScheme.size()) == "://localhost");
static_assert(kHttpOrigin.substr(7, kWebViewScheme.size()) == kWebViewScheme &&
              kHttpOrigin.substr(7 + kWebViewScheme.size()) == ".localhost");
static_assert(kHttpsOrigin.substr(8, kWebViewScheme.size()) == kWebViewScheme &&
              kHttpsOrigin.substr(8 + kWebViewScheme.size()) == ".localhost");

}  // namespace corvane::link::console
