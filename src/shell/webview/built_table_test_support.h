// A web UI's built asset table made in a test (test code only): the index
// and one Brotli stream per distinct content, as the web UI's build writes
// them beside the page.
#pragma once

#include <brotli/encode.h>
#include <openssl/sha.h>

#include <array>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "src/config/test_support.h"

namespace corvane::testing {

// The release policy in the index; tests can compare against this constant.
constexpr std::string_view kBuiltTablePolicy =
    "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
    "connect-src 'self' ipc: http://ipc.localhost ws://127.0.0.1:*";

inline std::string brotli_compress(std::string_view bytes) {
  // The encoder needs its whole room up front; the bound covers the worst case, where the data
  // doesn't shrink.
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  std::size_t size = out.size();
  // size goes in as the room available and comes back as the bytes written, which the resize below
  // cuts to.
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                    reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

inline std::string sha256_hex(std::string_view bytes) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> d{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d.data());
  return encode_hex(d);
}

// A table as the web UI's build writes it: the index and one stream per
// distinct content, an alias sharing its original's stream.
struct BuiltTable {
  config::testing::TempDir dir;
  // Keeps keys in the order they were added, so the written index has a stable layout.
  nlohmann::ordered_json index;
  BuiltTable() {
    std::filesystem::create_directories(table());
    index = {{"version", 1}, {"csp", {{"release", kBuiltTablePolicy}, {"development", "x"}}}, {"assets", nlohmann::json::array()}};
    put("/index.html", "text/html", "<!doctype html><html><head><title>V</title></head><body><div id=\"root\"></div></body></html>");
    // 5010 bytes, nearly all one letter, so the stored size is far below the original one.
    put("/assets/index.js", "text/javascript", std::string(5000, 'a') + "export {};");
    // The length 11 is given because the literal ends in three NULs, where a plain C string would
    // stop after 8 bytes.
    put("/vantorel-icon.png", "image/png", std::string("\x89PNG\r\n\x1a\n\0\0\0", 11) + std::string(300, '\x07'));
    // The same bytes as the icon above, so both entries name one stream.
    put("/qb-icon.png", "image/png", std::string("\x89PNG\r\n\x1a\n\0\0\0", 11) + std::string(300, '\x07'));
    save();
  }
  std::filesystem::path table() const { return dir.path / "_table"; }
  // Changes the index in memory only; save() must follow before a reader sees the entry.
  void put(std::string path, std::string type, std::string bytes) {
    const auto stream = brotli_compress(bytes);
    // Named by the hash of the uncompressed bytes, so equal contents write the same file again.
    const std::string name = sha256_hex(bytes) + ".br";
    config::testing::write_file(table() / name, stream);
    index["assets"].push_back({{"path", path},
                               {"type", type},
                               {"stored", name},
                               {"bytes", bytes.size()},
                               {"storedBytes", stream.size()},
                               {"sha256", sha256_hex(bytes)}});
  }
  // Returns a reference into the index, so a test can alter a field and then call save(). An
  // unknown path throws.
  nlohmann::ordered_json& entry(std::string_view path) {
    for (auto& e : index["assets"]) {
      if (e["path"] == path) return e;
    }
    throw std::runtime_error("no such entry");
  }
  void save() { config::testing::write_file(table() / "assets.json", index.dump(1)); }
};

}  // namespace corvane::testing
