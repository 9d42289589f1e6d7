/*
 * Loads the web UI's assets into memory, checks them, and prepares pages for serving. `from_table`
 * reads the index and hands it to `from_index`, whose parser pulls in the Brotli streams,
 * decompresses each entry once to check its size and hash, and keeps the compressed form, so
 * damage shows at load and not at a request. `lookup` then picks an asset and `contents` unpacks
 * it. The functions after these make a nonce, add it to a policy and put a script into HTML; the
 * browser runs the script only if both got the same nonce.
 */
#include "src/shell/webview/assets.h"

#include <brotli/decode.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/log.h"

namespace corvane::shell::webview {
namespace {

const auto& logger() {
  static const auto l = log::get("corvane_shell::assets");
  return l;
}

}  // namespace

namespace {

constexpr std::string_view kTableDir = "_table";
constexpr int kTableVersion = 1;
// Far beyond any page; a larger size in the index is a damaged table.
constexpr std::size_t kMaxAssetSize = 256u << 20;

// The limit is tested after each chunk, so no more than 64 KiB beyond it is held. A file shorter
// than the limit passes here; `parse_table` compares the exact size.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("can't open {}", path.string());
  std::string bytes;
  char chunk[64 * 1024];
  // The last read usually comes up short and sets the fail state, so `gcount` decides whether its
  // bytes still count. A file of 100 KiB gives 65536 bytes, then 36864 with a failed read, then 0.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    bytes.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > limit) return fail("{} is larger than its index says", path.string());
  }
  if (in.bad()) return fail("can't read {}", path.string());
  return bytes;
}

std::string sha256_hex(std::string_view bytes) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return encode_hex(digest);
}

bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The stream's name as the index gives it: "<sha256>.br", nothing that could
// leave the table's folder.
bool valid_stream_name(std::string_view name) {
  return name.size() == 64 + 3 && name.ends_with(".br") && is_lower_hex(name.substr(0, 64));
}

// Media types of text get their character set.
std::string served_type(std::string_view type) {
  // "text/html" becomes "text/html; charset=utf-8"; a text type that already has a parameter, or
  // "image/png", stays as it is.
  if (type.starts_with("text/") && type.find(';') == std::string_view::npos) return fmt::format("{}; charset=utf-8", type);
  return std::string(type);
}

Result<void> parse_table(std::string_view index, const AssetTable::StreamReader& read_stream,
                         const std::function<void(std::string, Asset)>& put, std::string& policy) {
  // With exceptions off, broken JSON gives a discarded value, which `is_object` refuses as well.
  const auto doc = nlohmann::json::parse(index, nullptr, false);
  if (!doc.is_object()) return fail("assets.json isn't a JSON object");
  // `contains` has to come first: reading a missing key of a const object through [] is undefined.
  if (!doc.contains("version") || doc["version"] != kTableVersion) return fail("assets.json has an unknown version");
  const auto csp = doc.find("csp");
  if (csp == doc.end() || !csp->is_object() || !csp->contains("release") || !(*csp)["release"].is_string()) {
    return fail("assets.json has no release policy");
  }
  policy = (*csp)["release"].get<std::string>();
  const auto assets = doc.find("assets");
  if (assets == doc.end() || !assets->is_array()) return fail("assets.json has no list of assets");
  std::map<std::string, std::shared_ptr<const std::string>> streams;
  for (const auto& entry : *assets) {
    const auto text = [&](const char* key) -> std::optional<std::string> {
      if (!entry.is_object() || !entry.contains(key) || !entry[key].is_string()) return std::nullopt;
      return entry[key].get<std::string>();
    };
    const auto count = [&](const char* key) -> std::optional<std::size_t> {
      if (!entry.is_object() || !entry.contains(key) || !entry[key].is_number_unsigned()) return std::nullopt;
      const auto n = entry[key].get<std::uint64_t>();
      // `contents` allocates its output from this size, so the cap keeps a damaged index from
      // asking for more than 256 MiB. A refused size is reported as an incomplete entry.
      if (n > kMaxAssetSize) return std::nullopt;
      return static_cast<std::size_t>(n);
    };
    const auto path = text("path"), type = text("type"), stored = text("stored"), sha256 = text("sha256");
    const auto bytes = count("bytes"), stored_bytes = count("storedBytes");
    if (!path || !type || !stored || !sha256 || !bytes || !stored_bytes) return fail("an asset's entry is incomplete");
    if (!path->starts_with('/')) return fail("the asset path `{}` doesn't begin with /", *path);
    if (!valid_stream_name(*stored)) return fail("the stream name `{}` of {} isn't a SHA-256 name", *stored, *path);
    // A second entry that names the same stream finds the string already read and shares it.
    auto& stream = streams[*stored];
    if (!stream) {
      auto data = read_stream(*stored, *stored_bytes);
      if (!data) return std::unexpected(data.error());
      stream = std::make_shared<const std::string>(std::move(*data));
    }
    // Tested for a shared stream too, as each entry brings its own `storedBytes`.
    if (stream->size() != *stored_bytes) return fail("{} has {} bytes, its index says {}", *stored, stream->size(), *stored_bytes);
    Asset asset{served_type(*type), stream, true, *bytes};
    auto plain = AssetTable::contents(asset);
    if (!plain) return std::unexpected(plain.error().context(fmt::format("can't decompress {}", *path)));
    if (sha256_hex(*plain) != *sha256) return fail("{} doesn't match its SHA-256", *path);
    put(*path, std::move(asset));
  }
  return {};
}

}  // namespace

Result<AssetTable> AssetTable::from_index(std::string_view index, const StreamReader& read_stream) {
  AssetTable table;
  // A path listed twice keeps its last entry. The policy is filled in before the assets are
  // checked, but a failure drops the whole table.
  auto parsed = parse_table(index, read_stream,
                            [&](std::string path, Asset asset) { table.assets_[std::move(path)] = std::move(asset); },
                            table.policy_);
  if (!parsed) return std::unexpected(parsed.error());
  // `lookup` ends its fallbacks at this page, so a table loaded here has an answer for every path.
  if (table.assets_.find("/index.html") == table.assets_.end()) return fail("it has no /index.html");
  return table;
}

Result<AssetTable> AssetTable::from_table(const std::filesystem::path& folder) {
  const auto dir = folder / kTableDir;
  auto table = [&]() -> Result<AssetTable> {
    auto index = read_file(dir / "assets.json", kMaxAssetSize);
    if (!index) return std::unexpected(index.error());
    // The name has passed `valid_stream_name` by now, so joining it to `dir` stays inside the
    // folder.
    return from_index(*index, [&](std::string_view name, std::size_t limit) { return read_file(dir / name, limit); });
  }();
  if (!table) {
    return std::unexpected(table.error().context(fmt::format("can't read the web UI's asset table in {}", folder.string())));
  }
  return table;
}

void AssetTable::add(std::string path, std::string bytes) {
  // Type and size are taken first, because `path` and `bytes` are moved from below.
  std::string type(content_type_for(path));
  const auto size = bytes.size();
  assets_[std::move(path)] = Asset{std::move(type), std::make_shared<const std::string>(std::move(bytes)), false, size};
  if (policy_.empty()) policy_ = std::string(default_content_security_policy());
}

Result<std::string> AssetTable::contents(const Asset& asset) {
  if (!asset.stored) return fail("the asset has no contents");
  if (!asset.compressed) return *asset.stored;
  // One call with the output sized from the index: a stream that decodes
  // to more or fewer bytes is refused.
  std::string out(asset.size, '\0');
  // Holds the room in `out` before the call and the bytes written after it. For 5010 bytes of
  // content, a size of 100 fails in the decoder for lack of room, while 6000 decodes, leaves 5010
  // here and fails the second test.
  std::size_t decoded = out.size();
  const auto result = BrotliDecoderDecompress(asset.stored->size(), reinterpret_cast<const std::uint8_t*>(asset.stored->data()),
                                              &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return fail("the Brotli stream is damaged or longer than its index says");
  if (decoded != asset.size) return fail("the Brotli stream gave {} bytes, its index says {}", decoded, asset.size);
  return out;
}

std::optional<AssetTable::Found> AssetTable::lookup(std::string_view path) const {
  // For "/settings/relay" the tries are that path, "/settings/relay.html" and "/index.html". The
  // result points into the table, so it is valid only while the table and that entry live.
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
  // The dot is part of each ending, so ".mjs" isn't taken for ".js" and the order of the entries
  // doesn't matter. Case counts: "PAGE.HTML" gets the fallback type.
  for (const auto& e : table) {
    if (path.ends_with(e.ext)) return e.type;
  }
  return "application/octet-stream";
}

std::string_view default_content_security_policy() {
  return "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data: blob:; font-src 'self' data:; worker-src 'self' blob:; "
         "connect-src 'self' ipc: http://ipc.localhost ws://127.0.0.1:*";
}

std::string content_security_policy(std::string_view policy, std::string_view nonce) {
  const std::string source = fmt::format(" 'nonce-{}'", nonce);
  std::string out(policy);
  // The directive at the policy's start or after a "; ".
  std::size_t at = out.starts_with("script-src") ? 0 : out.find("; script-src");
  if (at == std::string::npos) {
    if (!out.empty()) out += "; ";
    return out + "script-src" + source;
  }
  // Steps over the "; " so that the search for the directive's end doesn't stop at the separator
  // before it. In "default-src 'self'; script-src 'self'; style-src 'self'" the match at 18
  // becomes 20, and the nonce goes in before the ';' at 37.
  if (at != 0) at += 2;
  const auto end = out.find(';', at);
  out.insert(end == std::string::npos ? out.size() : end, source);
  return out;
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
  // Lowering byte by byte keeps the length, so a position found in `lower` also holds in `html`.
  // The cast is needed because `tolower` is undefined for negative values other than EOF.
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
  // Unsigned, so that UTF-8 bytes from 0x80 up aren't taken for control characters by the test
  // against 0x20 and pass through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // Escaped so that "</script>" in the text can't end the element around the literal;
      // JavaScript reads the escape back as the same character.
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
