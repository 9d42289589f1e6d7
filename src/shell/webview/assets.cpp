#include "src/shell/webview/assets.h"

#include <openssl/rand.h>

#include <array>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "base/log.h"

namespace corvane::shell::webview {
namespace {

const auto& logger() {
  static const auto l = log::get("corvane_shell::assets");
  return l;
}

}  // namespace

Result<AssetTable> AssetTable::from_folder(const std::filesystem::path& folder) {
  AssetTable table;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(folder, ec), end;
  if (ec) return fail(Error::from_code(ec).context(fmt::format("can't read the web UI in {}", folder.string())));
  for (; it != end; it.increment(ec)) {
    if (ec) return fail(Error::from_code(ec).context(fmt::format("can't read the web UI in {}", folder.string())));
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return fail("can't read {}", it->path().string());
    table.add("/" + std::filesystem::relative(it->path(), folder).generic_string(), std::move(bytes));
  }
  if (table.assets_.find("/index.html") == table.assets_.end()) {
    return fail("the web UI in {} has no index.html", folder.string());
  }
  return table;
}

void AssetTable::add(std::string path, std::string bytes) {
  std::string type(content_type_for(path));
  assets_[std::move(path)] = Asset{std::move(bytes), std::move(type)};
}

std::optional<AssetTable::Found> AssetTable::lookup(std::string_view path) const {
  std::string p = path == "/" || path.empty() ? "/index.html" : std::string(path);
  if (auto it = assets_.find(p); it != assets_.end()) return Found{it->first, &it->second};
  logger()->debug("Asset `{}` not found; fallback to {}.html", p, p);
  if (auto it = assets_.find(p + ".html"); it != assets_.end()) return Found{it->first, &it->second};
  logger()->debug("Asset `{}` not found; fallback to index.html", p);
  if (auto it = assets_.find("/index.html"); it != assets_.end()) return Found{it->first, &it->second};
  return std::nullopt;
}

std::string_view content_type_for(std::string_view path) {
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr std::array<Entry, 12> table{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".txt", "text/plain; charset=utf-8"},
      {".json", "application/json"},
      {".wasm", "application/wasm"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".map", "application/json"},
  }};
  for (const auto& e : table) {
    if (path.ends_with(e.ext)) return e.type;
  }
  return "application/octet-stream";
}

std::string content_security_policy(std::string_view nonce) {
  return fmt::format(
      "default-src 'self'; script-src 'self' 'wasm-unsafe-eval' 'nonce-{0}'; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data: blob:; font-src 'self' data:; worker-src 'self' blob:; "
      "connect-src 'self' ipc: http://corvane.localhost ws://127.0.0.1:*",
      nonce);
}

std::string random_hex128() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // A shell without a random source can't protect its bridge.
    std::abort();
  }
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::string inject_script(std::string_view html, std::string_view nonce, std::string_view script) {
  const std::string tag = fmt::format("<script nonce=\"{}\">{}</script>", nonce, script);
  // Case-blind search for "<head" followed by its closing '>'.
  std::string lower(html);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t at = 0;
  if (auto head = lower.find("<head"); head != std::string::npos) {
    if (auto close = lower.find('>', head); close != std::string::npos) at = close + 1;
  }
  std::string out(html.substr(0, at));
  out += tag;
  out += html.substr(at);
  return out;
}

std::string js_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace corvane::shell::webview
