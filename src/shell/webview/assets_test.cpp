/*
 * Checks that a built asset table loads, that damaged ones are refused, where the nonce goes in a
 * policy, and what a running shell answers. The table tests start from a `BuiltTable` on disk;
 * each damage case gets its own, alters it and expects a particular message. Loading checks things
 * in a fixed order, so a case has to keep the earlier checks satisfied to reach the one it is
 * about. The last test goes through HTTP and so covers bodies and headers together.
 */
#include "src/shell/webview/assets.h"


#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "src/config/test_support.h"
#include "src/shell/webview/built_table_test_support.h"
#include "src/shell/webview/shell.h"

namespace corvane::shell::webview {
namespace {

namespace fs = std::filesystem;
using config::testing::read_file;
using config::testing::TempDir;
using config::testing::write_file;
using ::testing::HasSubstr;
using corvane::testing::BuiltTable;

TEST(AssetTable, ServesTheBuildsTableDecompressedWithItsTypesAndPolicy) {
  BuiltTable built;
  auto table = AssetTable::from_table(built.dir.path);
  ASSERT_TRUE(table) << table.error().chain();
  EXPECT_EQ(table->size(), 4u);
  EXPECT_EQ(table->policy(), corvane::testing::kBuiltTablePolicy);

  const auto index = table->lookup("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->path, "/index.html");
  EXPECT_EQ(index->asset->content_type, "text/html; charset=utf-8");
  EXPECT_TRUE(index->asset->compressed);
  EXPECT_THAT(*AssetTable::contents(*index->asset), HasSubstr("<div id=\"root\">"));

  const auto script = table->lookup("/assets/index.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->asset->content_type, "text/javascript; charset=utf-8");
  // 5000 letters and the 10 characters of "export {};" make 5010 bytes, the size the damage cases
  // below count on.
  EXPECT_EQ(*AssetTable::contents(*script->asset), std::string(5000, 'a') + "export {};");
  // Stored compressed: the stream is much smaller than what is served.
  EXPECT_LT(script->asset->stored->size(), 100u);

  // The alias shares its original's stream and serves the same bytes.
  const auto icon = table->lookup("/vantorel-icon.png"), alias = table->lookup("/qb-icon.png");
  ASSERT_TRUE(icon && alias);
  EXPECT_EQ(icon->asset->content_type, "image/png");
  // Compares the shared pointers, not the text: both assets must hold the very same string.
  EXPECT_EQ(icon->asset->stored, alias->asset->stored);
  EXPECT_EQ(*AssetTable::contents(*icon->asset), *AssetTable::contents(*alias->asset));

  // An unknown path falls back to the page.
  EXPECT_EQ(table->lookup("/settings/relay")->path, "/index.html");
}

TEST(AssetTable, RefusesADamagedTable) {
  struct Case {
    const char* name;
    // Cases that edit `index` or one of its entries end with `save`; those that touch only files
    // don't.
    std::function<void(BuiltTable&)> damage;
    const char* cause;
  };
  // The truncation case uses this name on another `BuiltTable`, so it relies on each of them
  // naming the script's stream alike.
  const std::string js_stream = [] {
    BuiltTable b;
    return b.entry("/assets/index.js")["stored"].get<std::string>();
  }();
  // The two `storedBytes` cases meet different checks: 3 is the reader's limit and is exceeded
  // there, while 1000 lets the whole file through and fails the later comparison. With `bytes`,
  // 100 leaves the decoder without room, and 6000 leaves room over, which the count of 5010 gives
  // away. A size of -1 isn't an unsigned number, so it is treated like a missing one.
  const std::vector<Case> cases = {
      {"no index", [](BuiltTable& b) { fs::remove(b.table() / "assets.json"); }, "can't open"},
      {"not JSON", [](BuiltTable& b) { write_file(b.table() / "assets.json", "{\"version\":1,"); }, "isn't a JSON object"},
      {"another version", [](BuiltTable& b) { b.index["version"] = 2; b.save(); }, "unknown version"},
      {"no policy", [](BuiltTable& b) { b.index.erase("csp"); b.save(); }, "no release policy"},
      {"an entry without its size",
       [](BuiltTable& b) { b.entry("/assets/index.js").erase("bytes"); b.save(); }, "incomplete"},
      {"a negative size", [](BuiltTable& b) { b.entry("/assets/index.js")["bytes"] = -1; b.save(); }, "incomplete"},
      {"a stream outside the table",
       [](BuiltTable& b) { b.entry("/assets/index.js")["stored"] = "../../etc/passwd"; b.save(); }, "isn't a SHA-256 name"},
      {"a missing stream",
       [](BuiltTable& b) { fs::remove(b.table() / b.entry("/assets/index.js")["stored"].get<std::string>()); }, "can't open"},
      {"a stream longer than its index says",
       [](BuiltTable& b) { b.entry("/assets/index.js")["storedBytes"] = 3; b.save(); }, "larger than its index says"},
      {"a stream shorter than its index says",
       [](BuiltTable& b) { b.entry("/assets/index.js")["storedBytes"] = 1000; b.save(); }, "its index says 1000"},
      {"more bytes than the index says",
       [](BuiltTable& b) { b.entry("/assets/index.js")["bytes"] = 100; b.save(); }, "longer than its index says"},
      {"fewer bytes than the index says",
       [](BuiltTable& b) { b.entry("/assets/index.js")["bytes"] = 6000; b.save(); }, "gave 5010 bytes"},
      {"a truncated stream",
       [&](BuiltTable& b) {
         const auto path = b.table() / js_stream;
         const auto stream = read_file(path);
         write_file(path, stream.substr(0, stream.size() - 2));
         // The index is made to agree with the cut file; otherwise the size check would refuse it
         // before the decoder saw it.
         b.entry("/assets/index.js")["storedBytes"] = stream.size() - 2;
         b.save();
       },
       "can't decompress /assets/index.js"},
      {"other contents than its hash",
       [](BuiltTable& b) { b.entry("/assets/index.js")["sha256"] = std::string(64, '0'); b.save(); }, "SHA-256"},
      {"no page",
       [](BuiltTable& b) {
         // Takes out the page's entry. The others still pass their checks, and only the final look
         // for "/index.html" fails.
         b.index["assets"].erase(0);
         b.save();
       },
       "no /index.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh table for each case keeps one damage from showing up in the next.
    BuiltTable built;
    c.damage(built);
    auto table = AssetTable::from_table(built.dir.path);
    ASSERT_FALSE(table);
    // The chain must hold both the context with the folder, added by `from_table`, and the cause
    // found further down.
    EXPECT_THAT(table.error().chain(), HasSubstr("can't read the web UI's asset table in " + built.dir.path.string()));
    EXPECT_THAT(table.error().chain(), HasSubstr(c.cause));
  }
}

TEST(AssetTable, NonceJoinsTheScriptDirective) {
  struct Case {
    std::string_view policy, expected;
  };
  // A policy without the directive gets one appended after "; ", and an empty policy gets it with
  // no separator in front.
  const Case cases[] = {
      {"default-src 'self'; script-src 'self'; style-src 'self'",
       "default-src 'self'; script-src 'self' 'nonce-n1'; style-src 'self'"},
      {"script-src 'self' 'wasm-unsafe-eval'", "script-src 'self' 'wasm-unsafe-eval' 'nonce-n1'"},
      // Not fooled by a directive whose name ends the same way.
      {"default-src 'self'; x-script-src a", "default-src 'self'; x-script-src a; script-src 'nonce-n1'"},
      {"", "script-src 'nonce-n1'"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_security_policy(c.policy, "n1"), c.expected) << c.policy;
}

TEST(AssetTable, TheShellServesTheTableWithItsPolicyAndTheNonce) {
  BuiltTable built;
  ShellOptions options;
  auto table = AssetTable::from_table(built.dir.path);
  ASSERT_TRUE(table) << table.error().chain();
  options.assets = std::move(*table);
  options.monitors = std::vector<Monitor>{};
  App app(std::move(options));
  ASSERT_TRUE(app.start());
  namespace http = boost::beast::http;
  // Each call opens its own connection to the loopback port, so the shell must have started. The
  // request is HTTP/1.1 (11) and carries `kPageHost` as its host, not the address it connects to.
  auto get = [&](std::string target) {
    boost::asio::io_context io;
    boost::beast::tcp_stream stream(io);
    stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), app.port()));
    http::request<http::string_body> req{http::verb::get, target, 11};
    req.set(http::field::host, kPageHost);
    http::write(stream, req);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    return res;
  };
  const auto page = get("/");
  EXPECT_EQ(page.result_int(), 200u);
  EXPECT_THAT(page.body(), HasSubstr("<div id=\"root\">"));
  EXPECT_THAT(std::string(page[http::field::content_type]), HasSubstr("text/html"));
  // The nonce isn't known in advance, so the pattern asks for 32 lower-case hex digits at the end
  // of the script directive.
  EXPECT_THAT(std::string(page["Content-Security-Policy"]),
              ::testing::MatchesRegex("default-src 'self'; script-src 'self' 'wasm-unsafe-eval' 'nonce-[0-9a-f]{32}'; "
                                      "style-src .*ws://127\\.0\\.0\\.1:\\*"));
  const auto script = get("/assets/index.js");
  EXPECT_EQ(script.body(), std::string(5000, 'a') + "export {};");
  // Beast gives an empty text for a missing field, so a script sent without a policy header
  // passes.
  EXPECT_EQ(script["Content-Security-Policy"], "");
  EXPECT_EQ(get("/qb-icon.png").body(), get("/vantorel-icon.png").body());
}

}  // namespace
}  // namespace corvane::shell::webview
