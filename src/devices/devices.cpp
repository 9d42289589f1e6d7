/*
 * Moves the saved device list between three forms: TOML tables whose codes are protected, Device
 * values with plain codes, and JSON for the UI. Loading parses the tables, opens the codes and
 * normalises the result. Saving takes two calls in order: prepare_saved_devices protects the codes
 * and carries over entries that can't be opened here, then write_saved_devices replaces the tables
 * with exactly that list. A malformed optional field in the file is dropped and its entry kept,
 * whereas one malformed entry in the JSON fails the whole list.
 */
#include "src/devices/devices.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/log.h"
#include "proto/handshake.h"
#include "src/config/protected.h"
#include "src/config/store.h"
#include "src/config/texts.h"
#include "src/config/toml_edit.h"
#include "src/config/ui_language.h"

namespace corvane::devices {
namespace {

using config::TomlValue;

// Counted in characters, not bytes, so a text of this length can take up to 800 bytes of UTF-8.
constexpr std::size_t kMaxText = 200;

std::string trim(std::string_view s) {
  const auto ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// The first `n` characters (Unicode scalar values) of UTF-8 text.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the sequence: 0xC3 steps 2 bytes, 0xE2 steps 3. A sequence
    // cut short at the end can carry i past the text, hence the std::min below.
    i += b < 0x80 ? 1 : (b & 0xe0) == 0xc0 ? 2 : (b & 0xf0) == 0xe0 ? 3 : 4;
    ++count;
  }
  return std::string(s.substr(0, std::min(i, s.size())));
}

// Trimmed again after the cut, so that a cleaned text comes out of it unchanged.
std::string clean_text(std::string_view s) { return trim(first_chars(trim(s), kMaxText)); }

std::optional<std::string> clean_alias(std::string_view s) {
  std::string a = clean_text(s);
  // A blank alias becomes no alias, which keeps the rule that a present alias is never empty.
  if (a.empty()) return std::nullopt;
  return a;
}

std::optional<std::string> clean_mouse(std::string_view s) {
  std::string m = trim(s);
  if (m == "desktop" || m == "game") return m;
  return std::nullopt;
}

std::string_view codec_file_name(proto::Codec c) {
  switch (c) {
    case proto::Codec::H265: return "h265";
    case proto::Codec::AV1: return "av1";
    default: return "h264";  // H.264, and codecs this version doesn't know
  }
}

// All or nothing: one missing, mistyped or out-of-range field drops the whole quality. value_exact
// converts nothing, so `fps = 60.0` is refused like a string would be.
std::optional<proto::QualitySettings> parse_quality(const toml::table& t) {
  auto fps = t["fps"].value_exact<std::int64_t>();
  auto bitrate = t["bitrate_kbps"].value_exact<std::int64_t>();
  auto max_short = t["max_short"].value_exact<std::int64_t>();
  auto adaptive = t["adaptive"].value_exact<bool>();
  auto codec = t["codec"].value_exact<std::string>();
  if (!fps || !bitrate || !max_short || !adaptive || !codec) return std::nullopt;
  // Must come before the narrowing casts below; a bitrate of 4294967296, for instance, would wrap
  // to 0 in 32 bits.
  if (*fps < 1 || *fps > 120 || *bitrate < 0 || *bitrate > 4294967295LL || *max_short < 0 || *max_short > 65535) {
    return std::nullopt;
  }
  std::string lower = *codec;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  proto::QualitySettings q;
  if (lower == "h264") q.codec = proto::Codec::H264;
  else if (lower == "h265") q.codec = proto::Codec::H265;
  else if (lower == "av1") q.codec = proto::Codec::AV1;
  else return std::nullopt;
  q.fps = static_cast<std::uint8_t>(*fps);
  q.bitrate_kbps = static_cast<std::uint32_t>(*bitrate);
  q.max_short = static_cast<std::uint16_t>(*max_short);
  q.adaptive = *adaptive;
  return q;
}

// The code comes as its own argument because the caller has already trimmed and checked it.
// Optional fields without a value get no key, and parse_device_table turns the missing key back
// into the same default.
std::vector<std::pair<std::string, TomlValue>> device_entries(const Device& d, const std::string& code) {
  std::vector<std::pair<std::string, TomlValue>> e;
  e.emplace_back("code", TomlValue::string(code));
  e.emplace_back("name", TomlValue::string(clean_text(d.name)));
  if (d.alias) {
    if (auto a = clean_alias(*d.alias)) e.emplace_back("alias", TomlValue::string(*a));
  }
  if (std::string os = clean_text(d.os); !os.empty()) e.emplace_back("os", TomlValue::string(os));
  // 0 means never used and has no date to write; the missing key reads back as 0.
  if (d.last_used > 0) {
    // Years beyond 9999 have no TOML date-time form; such a time isn't written.
    if (auto t = TomlValue::utc_datetime_ms(d.last_used)) e.emplace_back("last_used", *t);
  }
  if (d.quality) {
    const auto& q = *d.quality;
    e.emplace_back("quality", TomlValue::inline_table({
                                  {"fps", TomlValue::integer(q.fps)},
                                  {"bitrate_kbps", TomlValue::integer(q.bitrate_kbps)},
                                  {"max_short", TomlValue::integer(q.max_short)},
                                  {"adaptive", TomlValue::boolean(q.adaptive)},
                                  {"codec", TomlValue::string(codec_file_name(q.codec))},
                              }));
  }
  if (d.mouse && (*d.mouse == "desktop" || *d.mouse == "game")) e.emplace_back("mouse", TomlValue::string(*d.mouse));
  if (d.swap_ctrl_command) e.emplace_back("swap_ctrl_command", TomlValue::boolean(true));
  if (d.resume) e.emplace_back("resume", TomlValue::string(encode_base64(*d.resume)));
  if (d.host_key) {
    if (auto k = normalize_host_key(*d.host_key)) e.emplace_back("host_key", TomlValue::string(*k));
  }
  return e;
}

// A failed read, no text and invalid TOML all give nullopt; the caller can't tell them apart.
std::optional<toml::table> read_config_table() {
  auto text = config::read_config_file_text();
  if (!text || !*text) return std::nullopt;
  auto parsed = config::parse_toml(**text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

bool is_valid_plain_code(std::string_view code) {
  // The size is tested first, so that code[0] isn't read from an empty view.
  return code.size() == 6 && code[0] != '0' &&
         std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Lower-casing leaves one spelling per key, so the same key typed in another case compares equal
// as a string. Text that parse_hex_key32 turns down gives nullopt.
std::optional<std::string> normalize_host_key(std::string_view text) {
  std::string k = trim(text);
  for (char& c : k) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  if (!proto::parse_hex_key32(k)) return std::nullopt;
  return k;
}

// Only the code decides whether the table counts as a device; every other field falls back by
// itself. The code may still be plain or protected at this point, which decrypt_device_code sorts
// out.
std::optional<Device> parse_device_table(const toml::table& t) {
  auto code = t["code"].value_exact<std::string>();
  if (!code) return std::nullopt;
  const std::string trimmed = trim(*code);
  // write_saved_devices applies the same bounds to the trimmed code, so change them together, or
  // entries that are read here get skipped when written.
  if (trimmed.empty() || trimmed.size() > 1024) return std::nullopt;
  Device d;
  d.code = *code;
  d.name = clean_text(t["name"].value_exact<std::string>().value_or(""));
  if (auto a = t["alias"].value_exact<std::string>()) d.alias = clean_alias(*a);
  d.os = clean_text(t["os"].value_exact<std::string>().value_or(""));
  if (const toml::node* lu = t.get("last_used")) {
    // An integer is taken as Unix milliseconds unchanged, while a date or date-time is converted.
    // Any other type, a time of day alone included, leaves 0.
    if (auto ms = lu->value_exact<std::int64_t>()) {
      d.last_used = *ms;
    } else if (lu->is_date() || lu->is_date_time()) {
      d.last_used = config::toml_datetime_to_unix_ms(*lu).value_or(0);
    }
  }
  if (const toml::table* q = t["quality"].as_table()) d.quality = parse_quality(*q);
  if (auto m = t["mouse"].value_exact<std::string>()) d.mouse = clean_mouse(*m);
  d.swap_ctrl_command = t["swap_ctrl_command"].value_exact<bool>().value_or(false);
  if (auto r = t["resume"].value_exact<std::string>()) {
    // The length has to be exactly 16: a longer value would make the copy below overrun the array,
    // and a shorter one would leave zeros that look like real data.
    if (auto bytes = decode_base64(trim(*r)); bytes && bytes->size() == 16) {
      std::array<std::uint8_t, 16> resume{};
      std::copy(bytes->begin(), bytes->end(), resume.begin());
      d.resume = resume;
    }
  }
  if (auto k = t["host_key"].value_exact<std::string>()) d.host_key = normalize_host_key(*k);
  return d;
}

std::vector<Device> read_device_tables(const toml::table& document) {
  std::vector<Device> out;
  const toml::array* arr = document["device"].as_array();
  // A single element that isn't a table rules out the whole array. The check also guarantees that
  // as_table() below doesn't return null.
  if (arr == nullptr || !arr->is_array_of_tables()) return out;
  for (const auto& item : *arr) {
    // Counts the accepted tables, so malformed ones don't use up the limit.
    if (out.size() >= kMaxDeviceTables) break;
    if (auto d = parse_device_table(*item.as_table())) out.push_back(std::move(*d));
  }
  return out;
}

// nullopt means that the code can't be opened here or doesn't open to six digits.
// load_saved_devices leaves such an entry out, while prepare_saved_devices carries it over as it
// was read.
std::optional<Device> decrypt_device_code(const Device& device) {
  // A code standing in the file in plain form is accepted too; prepare_saved_devices protects it
  // once it is part of the list given to it.
  if (is_valid_plain_code(device.code)) return device;
  auto opened = config::unprotect_config_value(device.code, config::ProtectedPurpose::SavedDeviceCode);
  if (!opened) return std::nullopt;
  std::string code(opened->begin(), opened->end());
  if (!is_valid_plain_code(code)) return std::nullopt;  // also rules out anything but ASCII digits
  Device out = device;
  out.code = std::move(code);
  return out;
}

std::vector<Device> normalize_saved_devices(std::vector<Device> list) {
  std::erase_if(list, [](const Device& d) { return !is_valid_plain_code(d.code); });
  // Sorting before the loop decides which entries survive: the newest of each code, then the
  // newest of all codes up to the limit. The stable sort keeps the given order among equal times.
  std::stable_sort(list.begin(), list.end(),
                   [](const Device& a, const Device& b) { return a.last_used > b.last_used; });
  std::set<std::string> seen;
  std::vector<Device> out;
  for (auto& d : list) {
    // With 123456 last used at 300 and again at 100, the entry with 300 comes first and the one
    // with 100 is skipped here.
    if (!seen.insert(d.code).second) continue;
    if (out.size() >= kMaxDevices) break;
    d.name = clean_text(d.name);
    d.os = clean_text(d.os);
    d.alias = d.alias ? clean_alias(*d.alias) : std::nullopt;
    d.host_key = d.host_key ? normalize_host_key(*d.host_key) : std::nullopt;
    d.mouse = d.mouse ? clean_mouse(*d.mouse) : std::nullopt;
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<Device> load_saved_devices() {
  if (!config::config_file_path()) return {};
  auto text = config::read_config_file_text();
  if (!text || !*text) return {};
  auto parsed = config::parse_toml(**text);
  if (!parsed) {
    log::get("corvane_lib::devices")->warn("config.toml isn't valid TOML, can't read the saved devices");
    return {};
  }
  std::vector<Device> opened;
  for (const auto& d : read_device_tables(*parsed)) {
    if (auto o = decrypt_device_code(d)) opened.push_back(std::move(*o));
  }
  // Has to follow the opening of the codes: normalising removes whatever isn't six digits, so a
  // code still protected would be lost, and duplicates only show on plain codes.
  return normalize_saved_devices(std::move(opened));
}

Result<std::vector<Device>> prepare_saved_devices(const std::vector<Device>& list) {
  std::vector<Device> out = normalize_saved_devices(list);
  for (auto& d : out) {
    auto sealed = config::protect_config_value(config::ProtectedPurpose::SavedDeviceCode, std::string_view(d.code));
    // One failure ends the whole call. Skipping the device instead would make write_saved_devices
    // delete it from the file.
    if (!sealed) return fail(sealed.error());
    d.code = std::move(*sealed);
  }
  // Entries that open here are not carried over, since the given list replaces them; otherwise a
  // device removed in the UI would come back.
  if (auto table = read_config_table()) {
    for (const auto& d : read_device_tables(*table)) {
      if (!decrypt_device_code(d)) out.push_back(d);  // another account's or computer's entry
    }
  }
  // The account's own devices, at most 50, stand first, so the cut only reaches carried-over
  // entries: 50 own and 180 others leave 150 of the others.
  if (out.size() > kMaxDeviceTables) out.resize(kMaxDeviceTables);
  return out;
}

Result<void> write_saved_devices(const std::vector<Device>& prepared) {
  // Fetched before the update begins, because the first call may load the settings, which would
  // then happen in the middle of changing the file.
  const config::UiLanguage lang = config::current_ui_language();
  return config::update_config_file([&](config::TomlDocument& doc) -> Result<void> {
    // Removes every device table, those of other accounts included; they survive only by being in
    // `prepared`.
    doc.root_remove("device");
    bool first = true;
    const std::size_t n = std::min(prepared.size(), kMaxDeviceTables);
    for (std::size_t i = 0; i < n; ++i) {
      const std::string code = trim(prepared[i].code);
      // An unusable code skips its entry without failing the write.
      if (code.empty() || code.size() > 1024 || code.find_first_of("\r\n") != std::string::npos) continue;
      // Appended rather than `"\n" + comment`: GCC 12's optimiser warns wrongly
      // (-Wrestrict) about the insert that the operator makes.
      std::string lead = "\n";
      if (first) lead.append(config::device_comment(lang));
      doc.append_array_table("device", std::move(lead), device_entries(prepared[i], code));
      // Cleared only once a table has been appended, so that a skipped first entry doesn't take
      // the comment with it.
      first = false;
    }
    return {};
  });
}

std::string serialize_saved_devices_json(const std::vector<Device>& list) {
  using nlohmann::ordered_json;
  ordered_json arr = ordered_json::array();
  for (const auto& d : list) {
    ordered_json o;
    o["code"] = d.code;
    // An absent optional is written as null rather than left out, so each object has the same
    // keys; the parser reads null as absent for these fields.
    o["alias"] = d.alias ? ordered_json(*d.alias) : ordered_json(nullptr);
    o["name"] = d.name;
    o["os"] = d.os;
    if (d.resume) {
      ordered_json r = ordered_json::array();
      for (auto b : *d.resume) r.push_back(b);
      o["resume"] = r;
    } else {
      o["resume"] = nullptr;
    }
    o["hostKey"] = d.host_key ? ordered_json(*d.host_key) : ordered_json(nullptr);
    o["lastUsed"] = d.last_used;
    if (d.quality) {
      const auto& q = *d.quality;
      ordered_json qo;
      qo["fps"] = q.fps;
      qo["bitrateKbps"] = q.bitrate_kbps;
      qo["maxShort"] = q.max_short;
      qo["adaptive"] = q.adaptive;
      switch (q.codec) {
        case proto::Codec::H264: qo["codec"] = "h264"; break;
        case proto::Codec::H265: qo["codec"] = "h265"; break;
        case proto::Codec::AV1: qo["codec"] = "av1"; break;
        // A codec without a name goes out as its number, which parse_saved_devices_json casts
        // back, so it survives the trip through the UI.
        default: qo["codec"] = static_cast<std::uint32_t>(q.codec);
      }
      qo["drawCursor"] = q.draw_cursor;
      o["quality"] = qo;
    } else {
      o["quality"] = nullptr;
    }
    o["mouse"] = d.mouse ? ordered_json(*d.mouse) : ordered_json(nullptr);
    o["swapCtrlCommand"] = d.swap_ctrl_command;
    arr.push_back(std::move(o));
  }
  // Invalid UTF-8 in a recorded name can't stop the list from reaching the UI.
  return arr.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Checks types and number ranges only. Code format, text lengths, duplicates and order are left to
// normalize_saved_devices, which prepare_saved_devices runs.
Result<std::vector<Device>> parse_saved_devices_json(std::string_view text) {
  using nlohmann::json;
  // The false turns off exceptions; text that isn't JSON gives a discarded value instead.
  json root = json::parse(text, nullptr, false);
  if (root.is_discarded()) return fail("invalid saved device list: not JSON");
  if (!root.is_array()) return fail("invalid saved device list: not an array");
  // Returns false only for a wrong type; a missing or null key counts as fine and leaves `out`
  // untouched.
  auto opt_string = [](const json& o, const char* key, std::optional<std::string>& out) -> bool {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  // Takes non-negative integers up to `max`, whether the library holds them as signed or unsigned;
  // -1 and 5.0 are refused. Callers rely on the limit when they narrow the result.
  auto unsigned_in = [](const json& v, std::uint64_t max, std::uint64_t& out) {
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) return false;
    out = v.get<std::uint64_t>();
    return out <= max;
  };
  std::vector<Device> list;
  for (std::size_t i = 0; i < root.size(); ++i) {
    const json& o = root[i];
    auto bad = [&](std::string_view what) { return fail("invalid saved device list: entry {} has {}", i, what); };
    if (!o.is_object()) return bad("no object");
    Device d;
    auto code = o.find("code");
    if (code == o.end() || !code->is_string()) return bad("no code");
    d.code = code->get<std::string>();
    std::optional<std::string> name, os;
    if (!opt_string(o, "alias", d.alias) || !opt_string(o, "hostKey", d.host_key) ||
        !opt_string(o, "mouse", d.mouse) || !opt_string(o, "name", name) || !opt_string(o, "os", os)) {
      return bad("a text field of the wrong type");
    }
    d.name = name.value_or("");
    d.os = os.value_or("");
    if (auto it = o.find("lastUsed"); it != o.end()) {
      // Null is refused here, unlike for resume and quality; leaving the key out gives 0.
      if (!it->is_number_integer()) return bad("an invalid lastUsed");
      d.last_used = it->get<std::int64_t>();
    }
    if (auto it = o.find("swapCtrlCommand"); it != o.end()) {
      if (!it->is_boolean()) return bad("an invalid swapCtrlCommand");
      d.swap_ctrl_command = it->get<bool>();
    }
    if (auto it = o.find("resume"); it != o.end() && !it->is_null()) {
      // With the size settled here, the loop can index all 16 elements without a check of its own.
      if (!it->is_array() || it->size() != 16) return bad("an invalid resume");
      std::array<std::uint8_t, 16> r{};
      for (std::size_t k = 0; k < 16; ++k) {
        std::uint64_t b = 0;
        if (!unsigned_in((*it)[k], 255, b)) return bad("an invalid resume");
        r[k] = static_cast<std::uint8_t>(b);
      }
      d.resume = r;
    }
    if (auto it = o.find("quality"); it != o.end() && !it->is_null()) {
      const json& q = *it;
      if (!q.is_object()) return bad("an invalid quality");
      proto::QualitySettings qs;
      std::uint64_t fps = 0, bitrate = 0, max_short = 0;
      // Each contains() must stand before its q[...]: on a const json object, operator[] with a
      // missing key is undefined behaviour.
      if (!q.contains("fps") || !unsigned_in(q["fps"], 255, fps) || !q.contains("bitrateKbps") ||
          !unsigned_in(q["bitrateKbps"], 4294967295ULL, bitrate) || !q.contains("maxShort") ||
          !unsigned_in(q["maxShort"], 65535, max_short) || !q.contains("adaptive") || !q["adaptive"].is_boolean() ||
          !q.contains("codec")) {
        return bad("an invalid quality");
      }
      qs.fps = static_cast<std::uint8_t>(fps);
      qs.bitrate_kbps = static_cast<std::uint32_t>(bitrate);
      qs.max_short = static_cast<std::uint16_t>(max_short);
      qs.adaptive = q["adaptive"].get<bool>();
      const json& c = q["codec"];
      std::uint64_t n = 0;
      // Names are matched in lower case only, unlike in the config file; a value that is no known
      // name must be a 32-bit number.
      if (c == "h264") qs.codec = proto::Codec::H264;
      else if (c == "h265") qs.codec = proto::Codec::H265;
      else if (c == "av1") qs.codec = proto::Codec::AV1;
      else if (unsigned_in(c, 4294967295ULL, n)) qs.codec = static_cast<proto::Codec>(n);
      else return bad("an invalid codec");
      // Optional, unlike the other quality fields: without it QualitySettings keeps its own
      // default.
      if (auto dc = q.find("drawCursor"); dc != q.end()) {
        if (!dc->is_boolean()) return bad("an invalid drawCursor");
        qs.draw_cursor = dc->get<bool>();
      }
      d.quality = qs;
    }
    list.push_back(std::move(d));
  }
  return list;
}

}  // namespace corvane::devices
