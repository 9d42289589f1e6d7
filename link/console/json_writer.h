// The console's JSON writer: compact text, keys in the order the caller
// writes them. Strings escape only the quotation mark, the backslash and the
// control characters (as \b \t \n \f \r or \u00xx with lower-case digits);
// everything else, "/" and non-ASCII included, is written as it stands.
// Floats are written in plain decimal (no exponent), with the fewest digits
// that read back to the same value and ".0" when whole; infinities and NaN
// as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane::link::console {

void write_json_string(std::string& out, std::string_view text);
void write_json_u64(std::string& out, std::uint64_t n);
void write_json_i64(std::string& out, std::int64_t n);
void write_json_bool(std::string& out, bool b);
void write_json_f32(std::string& out, float f);
void write_json_f64(std::string& out, double d);
// A generic tree (the "ok" of a reply): objects with their keys in ascending
// byte order, as the tree keeps them.
void write_json_value(std::string& out, const nlohmann::json& value);

// Writes one object: `key()` before each value, `close()` at the end.
class JsonObjectWriter {
 public:
  explicit JsonObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  std::string& key(std::string_view name);
  void close() { out_.push_back('}'); }

  // Shorthands for one key and its value.
  void string(std::string_view name, std::string_view value) { write_json_string(key(name), value); }
  void u64(std::string_view name, std::uint64_t value) { write_json_u64(key(name), value); }
  void i64(std::string_view name, std::int64_t value) { write_json_i64(key(name), value); }
  void boolean(std::string_view name, bool value) { write_json_bool(key(name), value); }
  void f32(std::string_view name, float value) { write_json_f32(key(name), value); }
  void null(std::string_view name) { key(name).append("null"); }
  void opt_string(std::string_view name, const std::optional<std::string>& value) {
    if (value) string(name, *value);
    else null(name);
  }
  template <class T>
  void opt_u64(std::string_view name, const std::optional<T>& value) {
    if (value) u64(name, *value);
    else null(name);
  }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace corvane::link::console
