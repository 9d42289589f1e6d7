/*
 * Computes the fingerprints by which clipboard contents are compared, using one SipHash state per
 * call. Text and pixels are fed in directly, while file paths are first split into a prefix and
 * components so that equivalent spellings feed the hash the same input. Images arrive with a
 * fingerprint already made, which is passed through.
 */
#include "src/clipboard/content.h"

#include <algorithm>
#include <bit>

#include "base/siphash.h"

namespace corvane::clipboard {
namespace {

bool is_path_separator(char c, bool verbatim) { return c == '\\' || (!verbatim && c == '/'); }

bool is_drive_prefix(std::string_view s) {
  return s.size() >= 2 && s[1] == ':' && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
}

// The next component of `rest` up to a separator (both slash kinds count).
std::string_view take_prefix_part(std::string_view& rest) {
  std::size_t end = 0;
  while (end < rest.size() && rest[end] != '\\' && rest[end] != '/') ++end;
  auto part = rest.substr(0, end);
  // When the part runs to the end there is no separator to drop, so the removal is capped at what
  // is left.
  rest.remove_prefix(std::min(end + 1, rest.size()));
  return part;
}

void write_prefix_part(SipHasher13& h, std::string_view part) {
  // The length goes first so that neighbouring parts can't run together: "ab" then "c" differs
  // from "a" then "bc".
  h.write_u64(part.size());
  h.write(part);
}

// A Windows path's prefix, hashed as its kind and parts; `rest` is what
// follows it. Returns whether the path is verbatim ("\\?\").
bool hash_prefix(SipHasher13& h, std::string_view& rest) {
  const auto starts = [&](std::string_view p) { return rest.substr(0, p.size()) == p; };
  if (starts(R"(\\?\)")) {
    rest.remove_prefix(4);
    if (rest.substr(0, 4) == R"(UNC\)") {
      rest.remove_prefix(4);
      h.write_u64(1);
      write_prefix_part(h, take_prefix_part(rest));
      write_prefix_part(h, take_prefix_part(rest));
    } else if (is_drive_prefix(rest)) {
      h.write_u64(2);
      h.write_u8(static_cast<std::uint8_t>(rest[0]));
      rest.remove_prefix(2);
    } else {
      h.write_u64(0);
      write_prefix_part(h, take_prefix_part(rest));
    }
    return true;
  }
  if (starts(R"(\\.\)")) {
    rest.remove_prefix(4);
    h.write_u64(3);
    write_prefix_part(h, take_prefix_part(rest));
  } else if (rest.size() >= 2 && is_path_separator(rest[0], false) && is_path_separator(rest[1], false)) {
    rest.remove_prefix(2);
    h.write_u64(4);
    write_prefix_part(h, take_prefix_part(rest));
    write_prefix_part(h, take_prefix_part(rest));
  } else if (is_drive_prefix(rest)) {
    h.write_u64(5);
    // The letter is hashed as spelt, so "C:" and "c:" count as different drives.
    h.write_u8(static_cast<std::uint8_t>(rest[0]));
    rest.remove_prefix(2);
  }
  return false;
}

void hash_path(SipHasher13& h, std::string_view path) {
  std::string_view rest = path;
  const bool verbatim = hash_prefix(h, rest);
  std::uint64_t count = 0;
  bool after_separator = false;
  while (!rest.empty()) {
    std::size_t end = 0;
    while (end < rest.size() && !is_path_separator(rest[end], verbatim)) ++end;
    const auto part = rest.substr(0, end);
    // Empty parts come from repeated separators. A "." is dropped only after a separator, so the
    // one that opens ".\a" still counts.
    const bool skip = part.empty() || (!verbatim && after_separator && part == ".");
    if (!skip) {
      h.write(part);
      // Components are written without lengths, so this running value records where they end. For
      // "ana\doc.txt" the lengths 3 and 7 give 0xF000000000000001, while "anadoc.txt", with the
      // same bytes, gives 0x8000000000000002.
      count = std::rotr(count + part.size(), 2);
    }
    after_separator = end < rest.size();
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  h.write_u64(count);
}

}  // namespace

std::uint64_t text_fingerprint(std::string_view utf8) {
  SipHasher13 h(0, 0);
  h.write(utf8);
  // 0xFF never occurs in valid UTF-8, so it can't be mistaken for part of the text.
  h.write_u8(0xFF);
  return h.finish() | 1;
}

std::uint64_t image_fingerprint(std::uint64_t width, std::uint64_t height, std::span<const std::uint8_t> rgba) {
  SipHasher13 h(0, 0);
  h.write(std::string_view("rgba"));
  h.write_u8(0xFF);
  h.write_u64(width);
  h.write_u64(height);
  h.write_u64(width * height * 4);
  h.write(rgba);
  return h.finish() | 1;
}

std::uint64_t files_fingerprint(const std::vector<std::string>& paths) {
  SipHasher13 h(0, 0);
  h.write(std::string_view("files"));
  h.write_u8(0xFF);
  h.write_u64(paths.size());
  for (const auto& p : paths) hash_path(h, p);
  return h.finish() | 1;
}

std::uint64_t clip_fingerprint(const ClipContent& content) {
  if (const auto* t = std::get_if<content::Text>(&content)) return text_fingerprint(t->utf8);
  // Taken from the pixels earlier, so two different PNG encodings of one picture still compare
  // equal.
  if (const auto* i = std::get_if<content::Image>(&content)) return i->fingerprint;
  return files_fingerprint(std::get<content::Files>(content).paths);
}

}  // namespace corvane::clipboard
