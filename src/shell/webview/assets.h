// The web UI's built files as the shell serves them: the table of assets,
// the lookup with its fallbacks, the content security policy, and the
// injection of the shell's own script into HTML documents.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::shell::webview {

struct Asset {
  std::string bytes;
  std::string content_type;
};

// Path ("/index.html") to asset.
class AssetTable {
 public:
  AssetTable() = default;
  // Every regular file below `folder` (the web UI's build output), read once.
  static Result<AssetTable> from_folder(const std::filesystem::path& folder);
  void add(std::string path, std::string bytes);

  // "/" is "/index.html"; a missing path falls back to path + ".html", then
  // to "/index.html" (logging each step); none when even that is missing.
  struct Found {
    std::string path;
    const Asset* asset;
  };
  std::optional<Found> lookup(std::string_view path) const;
  std::size_t size() const { return assets_.size(); }

 private:
  std::map<std::string, Asset, std::less<>> assets_;
};

// The media type of a file name's extension.
std::string_view content_type_for(std::string_view path);

// The release policy with `nonce` allowed for the injected script.
std::string content_security_policy(std::string_view nonce);

// 128 random bits as 32 lower-case hex digits.
std::string random_hex128();

// `html` with `<script nonce="...">script</script>` put right after its
// <head> (or at its start when it has none), before the page's own scripts.
std::string inject_script(std::string_view html, std::string_view nonce, std::string_view script);

// `text` as a JavaScript string literal in double quotes, safe inside a
// <script> element.
std::string js_string(std::string_view text);

}  // namespace corvane::shell::webview
