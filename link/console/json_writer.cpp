/*
 * Appends JSON text to a string owned by the caller, adding no white space of its own and never
 * clearing what is already there. write_json_value walks an nlohmann tree recursively and passes
 * each scalar to the writer for its type, which can also be called directly. JsonObjectWriter
 * places the commas between members: its key() writes the name and returns the string, ready for
 * the value to be appended.
 */
#include "link/console/json_writer.h"

#include <charconv>
#include <cmath>

namespace corvane::link::console {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The fewest significant digits that read back to `value` (the shortest
// scientific form), written out in plain decimal: 1e+21 as
// 1000000000000000000000.0, 1e-07 as 0.0000001.
template <class F>
void write_float(std::string& out, F value) {
  // JSON has no form for infinity or NaN. They must also leave here because their text has no
  // exponent, which the code below relies on finding.
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  char buffer[64];
  // The longest shortest-form double takes 24 characters, so the buffer can't run out and ec needs
  // no check. 1234.5 comes out as 1.2345e+03.
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  const std::size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  if (mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  // from_chars accepts a minus but not a plus, so only the plus is skipped: e+03 is read from 03,
  // e-07 from -07.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
  if (exponent < 0) {
    out.append("0.");
    // The first digit stands at place -exponent after the point: with -7, six zeros come before
    // it.
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits);
    return;
  }
  // The number of digits before the point: 1.2345e+03 has 4, giving 1234.5, while 1e+21 has 22, so
  // 21 zeros are added. Zero has exponent 0 and becomes 0.0.
  const auto whole = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= whole) {
    out.append(digits);
    out.append(whole - digits.size(), '0');
    out.append(".0");
  } else {
    out.append(digits, 0, whole);
    out.push_back('.');
    out.append(digits, whole);
  }
}

}  // namespace

void write_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes from 0x80 up pass through unchanged and unchecked, so the caller must supply valid
    // UTF-8. Plain bytes wait in a run and are appended together at the next escape or at the end.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.substr(run));
  out.push_back('"');
}

void write_json_u64(std::string& out, std::uint64_t n) {
  // Twenty digits are the most a 64-bit value needs, so the conversion always fits.
  char buffer[24];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, n);
  out.append(buffer, end);
}

void write_json_i64(std::string& out, std::int64_t n) {
  char buffer[24];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, n);
  out.append(buffer, end);
}

void write_json_bool(std::string& out, bool b) { out.append(b ? "true" : "false"); }
// Kept as a float all the way, because the shortest form depends on the type: 0.1F gives 0.1, but
// widened to double it would give 0.10000000149011612.
void write_json_f32(std::string& out, float f) { write_float(out, f); }
void write_json_f64(std::string& out, double d) { write_float(out, d); }

void write_json_value(std::string& out, const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null:
    case T::discarded: out.append("null"); return;
    case T::boolean: write_json_bool(out, value.get_ref<const bool&>()); return;
    // Signed and unsigned integers are stored as separate types, and get_ref must name the stored
    // one. Keeping them apart also preserves values above the signed maximum.
    case T::number_unsigned: write_json_u64(out, value.get_ref<const std::uint64_t&>()); return;
    case T::number_integer: write_json_i64(out, value.get_ref<const std::int64_t&>()); return;
    case T::number_float: write_json_f64(out, value.get_ref<const double&>()); return;
    case T::string: write_json_string(out, value.get_ref<const std::string&>()); return;
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.push_back(',');
        first = false;
        write_json_value(out, item);
      }
      out.push_back(']');
      return;
    }
    case T::object: {
      JsonObjectWriter o(out);
      // key() runs as an argument, so the name and colon are in the string before the value is
      // written.
      for (const auto& [k, v] : value.items()) write_json_value(o.key(k), v);
      o.close();
      return;
    }
    case T::binary: {
      // Not produced by any handler; written as the array of its bytes.
      out.push_back('[');
      bool first = true;
      for (std::uint8_t b : value.get_binary()) {
        if (!first) out.push_back(',');
        first = false;
        write_json_u64(out, b);
      }
      out.push_back(']');
      return;
    }
  }
}

// Exactly one value must be appended to the returned string before the next call, which starts
// with a comma.
std::string& JsonObjectWriter::key(std::string_view name) {
  if (!first_) out_.push_back(',');
  first_ = false;
  write_json_string(out_, name);
  out_.push_back(':');
  return out_;
}

}  // namespace corvane::link::console
