/*
 * Turns the peer's tree into a list in which every folder comes before its contents. Each
 * top-level entry, and then each child from its folder's listing, goes through one naming step
 * that makes the name valid, claims a key for it and numbers it on a clash. The local path that
 * step returns becomes the parent for everything below, so children follow a renamed folder. One
 * context runs through the whole pass and holds the claimed keys, so the order of the entries
 * decides who keeps a plain name.
 */
#include "src/clipfiles/flatten.h"

#include <map>

#include "base/log.h"
#include "base/utf16.h"
#include "link/files/lower_case.h"

namespace corvane::clipfiles {

namespace {

constexpr std::string_view kClipFilesTarget = "corvane_lib::clipfiles::windows";

// Works on single bytes of UTF-8. The bytes of characters outside ASCII are 0x80 or higher and
// pass unchanged, which is why the caller casts to unsigned first.
bool is_forbidden_in_name(unsigned char c) {
  if (c < 0x20) return true;
  switch (c) {
    case '"':
    case '*':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|': return true;
    default: return false;
  }
}

// Only the part before the first dot counts, in either case: "aux.txt" and "lpt9.log" are
// reserved, while "COM10" has five characters and isn't.
bool is_reserved_device_name(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' && stem[3] <= '9';
}

// A name Windows accepts: no forbidden characters, no trailing dots or
// spaces, no device name.
std::string valid_local_name(std::string name) {
  for (char& c : name) {
    if (is_forbidden_in_name(static_cast<unsigned char>(c))) c = '_';
  }
  if (name.empty()) {
    name = "_";
  } else if (name.back() == '.' || name.back() == ' ') {
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
    // "end. " becomes "end_" and "..." becomes "_", so the result is never empty and no longer
    // ends in a dot or space.
    name += '_';
  }
  // Comes last because it must judge the final name: "CON." has become "CON_" by now and needs no
  // prefix.
  if (is_reserved_device_name(name)) name.insert(0, "_");
  return name;
}

// The extra unit per component stands for the separator behind it, or for the NUL behind the last
// one.
std::size_t local_path_units(const FilePath& path) {
  std::size_t units = 0;
  for (const auto& component : path) units += utf8_to_utf16(component).size() + 1;
  return units;
}

bool is_file_or_folder(const proto::FileEntry& entry) {
  return entry.kind == proto::FileKind::File || entry.kind == proto::FileKind::Dir;
}

}  // namespace

std::string local_name_key(const FilePath& parent, std::string_view name) {
  std::string key;
  for (std::size_t i = 0; i < parent.size(); ++i) {
    if (i > 0) key += '\\';
    key += parent[i];
  }
  key += '\\';
  key += link::files::full_lower_case(name);
  return key;
}

std::optional<FilePath> add_flat_item(const proto::FileEntry& entry, const FilePath& parent, FilePath peer_path,
                                      ListingContext& context, std::vector<FlatItem>& result) {
  std::string name = valid_local_name(entry.path.empty() ? std::string{} : entry.path.back());
  ++context.key_lookups;
  // The insert both tests and claims the key, so the first entry of a name keeps it.
  if (!context.used_keys.insert(local_name_key(parent, name)).second) {
    const std::size_t dot = name.rfind('.');
    // A dot in front starts no extension: ".profile" becomes ".profile (2)", not " (2).profile".
    const bool has_extension = dot != std::string::npos && dot != 0;
    const std::string base = has_extension ? name.substr(0, dot) : name;
    const std::string extension = has_extension ? name.substr(dot) : std::string{};
    // Names whose "(0)" candidates share a key share every candidate's key
    // (digits neither change under lower case nor change how the letters
    // around them do), and keys are never given back: the numbers below the
    // remembered one are all taken still.
    auto& next = context.next_number.try_emplace(local_name_key(parent, base + " (0)" + extension), 2).first->second;
    // Numbers can be taken by names the peer really offers: after "a", "a" and "a (3)", the next
    // "A" starts at 3, finds it used and becomes "A (4)".
    for (;; ++next) {
      std::string candidate = base + " (" + std::to_string(next) + ")" + extension;
      ++context.key_lookups;
      if (context.used_keys.insert(local_name_key(parent, candidate)).second) {
        name = std::move(candidate);
        ++next;
        break;
      }
    }
  }
  FilePath local = parent;
  local.push_back(std::move(name));
  // Measured after the numbering, since a suffix such as " (2)" adds four units.
  if (local_path_units(local) > kMaxLocalPathUnits) return std::nullopt;
  result.push_back(FlatItem{entry.mtime, std::move(peer_path), local,
                            entry.kind == proto::FileKind::Dir ? FlatKind::Folder : FlatKind::File, entry.size});
  return local;
}

std::expected<std::vector<FlatItem>, proto::FileError> flatten_peer_offer(link::files::RemoteClipFiles& source) {
  const link::files::Entries entries = source.items();
  std::vector<FlatItem> result;
  ListingContext context;
  std::uint64_t skipped = 0;
  for (const auto& top : entries) {
    link::files::Entries children;
    if (top.kind == proto::FileKind::Dir) {
      // Runs before the folder's own name is judged, so even a folder that is then left out must
      // be listed successfully.
      auto listed = source.list(top.path, true);
      if (!listed) return std::unexpected(listed.error());
      children = std::move(*listed);
    }
    if (!is_file_or_folder(top)) {
      ++skipped;
      continue;
    }
    const auto top_local = add_flat_item(top, {}, top.path, context, result);
    if (!top_local) {
      skipped += 1 + children.size();
      continue;
    }
    if (top.kind != proto::FileKind::Dir) continue;
    // Relative peer path of each accepted folder -> its local path; a child
    // whose folder isn't here (listed later, a link, left out) is left out.
    std::map<FilePath, FilePath> folders{{FilePath{}, *top_local}};
    for (const auto& child : children) {
      // An entry with an empty path has no last component to cut off; it counts as lying directly
      // in the top folder.
      const FilePath parent(child.path.begin(), child.path.empty() ? child.path.end() : child.path.end() - 1);
      const auto folder = folders.find(parent);
      if (folder == folders.end() || !is_file_or_folder(child)) {
        ++skipped;
        continue;
      }
      // The two paths part ways here: a file created as "Data (2)\x.txt" is still opened as
      // "Data", "x.txt".
      FilePath peer_path = top.path;
      peer_path.insert(peer_path.end(), child.path.begin(), child.path.end());
      const auto local = add_flat_item(child, folder->second, std::move(peer_path), context, result);
      if (!local) {
        ++skipped;
      } else if (child.kind == proto::FileKind::Dir) {
        // A folder that was left out is never entered, so everything below it finds no parent. If
        // a listing repeats a folder's path, the first one keeps the children.
        folders.emplace(child.path, *local);
      }
    }
  }
  if (skipped > 0) {
    log::get(kClipFilesTarget)->info("some of the peer's files can't be pasted here (links, paths too long) skipped={}",
                                     skipped);
  }
  return result;
}

}  // namespace corvane::clipfiles
