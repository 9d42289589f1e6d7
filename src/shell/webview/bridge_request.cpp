/*
 * Turns the text of a bridge call into a command and its arguments in two passes. The first runs
 * the JSON reader over a handler that counts open brackets and keeps nothing; the second builds
 * the document, and only after the first has accepted the same text. Callers get either a filled
 * request or one failure message.
 */
#include "src/shell/webview/bridge_request.h"

namespace corvane::shell::webview {
namespace {

using Json = nlohmann::json;

// A first pass that builds nothing: it only follows the nesting and stops
// the parse at the first level too deep.
class DepthCheck final : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  bool too_deep() const { return too_deep_; }

 private:
  bool enter() {
    // With the limit at 127, the 127th open bracket still passes; the 128th sets the flag, and
    // returning false ends the parse there.
    if (++depth_ > kMaxBridgeDepth) too_deep_ = true;
    return !too_deep_;
  }
  bool leave() {
    --depth_;
    return true;
  }
  std::size_t depth_ = 0;
  bool too_deep_ = false;
};

}  // namespace

Result<BridgeRequest> read_bridge_request(std::string_view body) {
  DepthCheck check;
  if (!Json::sax_parse(body, &check, Json::input_format_t::json, /*strict=*/true, /*ignore_comments=*/false)) {
    // A refused first pass has two causes, and only the flag tells them apart.
    if (check.too_deep()) return fail("the request nests deeper than {} levels", kMaxBridgeDepth);
    return fail("the request isn't JSON");
  }
  // With exceptions off, a failed parse gives a discarded value, which the object check below
  // refuses too.
  Json doc = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return fail("the request isn't a JSON object");
  auto cmd = doc.find("cmd");
  if (cmd == doc.end() || !cmd->is_string()) return fail("the request has no command");
  BridgeRequest request;
  request.cmd = cmd->get<std::string>();
  if (auto args = doc.find("args"); args != doc.end() && args->is_object()) {
    request.args = std::move(*args);
  } else {
    request.args = Json::object();
  }
  return request;
}

}  // namespace corvane::shell::webview
