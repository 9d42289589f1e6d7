// The web UI's built files as the shell serves them: the table of assets
// that the web UI's build writes beside the page (`<out>/_table/assets.json`
// and one Brotli stream per distinct content), the lookup with its
// fallbacks, the content security policy, and the injection of the shell's
// own script into HTML documents.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::shell::webview {

// One served path. Paths with equal contents share one stored stream.
struct Asset {
  std::string content_type;
  // The Brotli stream, or the bytes themselves when not `compressed`.
  std::shared_ptr<const std::string> stored;
  bool compressed = false;
  std::size_t size = 0;  // bytes once decompressed
};

// Path ("/index.html") to asset, with the release policy of HTML documents.
class AssetTable {
 public:
  AssetTable() = default;
  // The table in `<folder>/_table/`: its index read and checked, every
  // stream read once and checked against its size and SHA-256. Fails with
  // "can't read the web UI's asset table in {folder}: cause".
  static Result<AssetTable> from_table(const std::filesystem::path& folder);
  // The same from the index's text, each stream read by `read_stream` (its
  // name as the index gives it, and the most bytes it may have).
  using StreamReader = std::function<Result<std::string>(std::string_view name, std::size_t limit)>;
  static Result<AssetTable> from_index(std::string_view index, const StreamReader& read_stream);
  // An uncompressed asset (pages made in code and tests).
  void add(std::string path, std::string bytes);

  // The asset's bytes: a compressed one is decompressed on every call, as
  // nothing is cached.
  static Result<std::string> contents(const Asset& asset);
  // The release policy HTML documents are served with, before the shell
  // adds its nonce.
  const std::string& policy() const { return policy_; }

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
  std::string policy_;
};

// The media type of a file name's extension.
std::string_view content_type_for(std::string_view path);

// The release policy the web UI's build writes, as a table made in code uses it.
std::string_view default_content_security_policy();

// `policy` with `nonce` allowed for the injected script: `'nonce-...'` added
// to its script-src directive (a directive of its own when it has none).
std::string content_security_policy(std::string_view policy, std::string_view nonce);

// 128 random bits as 32 lower-case hex digits.
std::string random_hex128();

// `html` with `<script nonce="...">script</script>` put right after its
// <head> (or at its start when it has none), before the page's own scripts.
std::string inject_script(std::string_view html, std::string_view nonce, std::string_view script);

// `text` as a JavaScript string literal in double quotes, safe inside a
// <script> element.
std::string js_string(std::string_view text);

}  // namespace corvane::shell::webview
