// The text of config.toml: the nesting check and the parse, the settings read
// from it, and the editor. Beyond "no crash": a text the parser takes is
// taken by the editor and renders back byte for byte, and the edits the
// setters make (set a key, remove one, fill a table) keep it valid TOML with
// the values they set.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/log.h"
#include "src/config/settings.h"
#include "src/config/toml_edit.h"

namespace {

[[noreturn]] void fault(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The settings' warnings would only slow the run down.
  (void)corvane::log::set_filter("off");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::config;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_toml(text);
  if (!parsed) return 0;
  (void)config_from_toml(*parsed);

  auto doc = TomlDocument::parse(text);
  if (!doc) fault("the editor refuses a text the parser takes", doc.error().chain());
  if (doc->render() != text) fault("the editor changed a text it didn't edit", doc->render());

  doc->root_insert("autostart", TomlValue::boolean(false), "# about autostart\n");
  doc->root_insert("server", TomlValue::string("relay.test:4433"), "# about server\n");
  doc->root_remove("server_fp");
  auto edited = doc->render_checked();
  if (!edited) fault("setting top-level keys broke the text", edited.error().chain());
  auto again = parse_toml(*edited);
  if (!again || (*again)["autostart"].value_exact<bool>() != false ||
      (*again)["server"].value_exact<std::string>() != "relay.test:4433" || again->contains("server_fp")) {
    fault("the edited text doesn't hold the values set", *edited);
  }
  if (TomlDocument::parse(*edited).value().render() != *edited) fault("an edited text doesn't render back", *edited);

  // A writer's table: rewritten from inline or dotted keys when it is one.
  const toml::node* code = again->get("code");
  if (code == nullptr || code->is_table()) {
    if (code != nullptr) doc->root_to_table("code", *code->as_table());
    doc->table_set("code", "code", TomlValue::integer(7));
    auto with_table = doc->render_checked();
    if (!with_table) fault("setting a key of a table broke the text", with_table.error().chain());
    auto table = parse_toml(*with_table);
    if (!table || (*table)["code"]["code"].value_exact<std::int64_t>() != 7) {
      fault("the table doesn't hold the value set", *with_table);
    }
  }
  return 0;
}
