// The peer's offered files as one flat, ordered list of what a paste
// creates: every file and folder with a local path relative to the paste
// target that Windows accepts and that is unique within its folder whatever
// the letter case. Links, other kinds and paths too long for a file
// descriptor's name field are left out, with everything below them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "link/files/remote_clip.h"

namespace corvane::clipfiles {

using link::files::FilePath;

enum class FlatKind : std::uint8_t { File = 0, Folder = 1 };

struct FlatItem {
  std::optional<std::uint64_t> mtime;  // ms since the Unix epoch
  FilePath peer_path;                  // what the peer's `open` understands
  FilePath local_path;                 // relative to the paste target
  FlatKind kind = FlatKind::File;
  std::uint64_t size = 0;
  bool operator==(const FlatItem&) const = default;
};

// A local path counts (UTF-16 units + 1) per component; above this it
// doesn't fit a descriptor's 260-unit name with its NUL.
inline constexpr std::size_t kMaxLocalPathUnits = 259;

// The name keys already used by one flattening. A clash resumes the search
// for a free " (n)" where the last one of the same name ended, so names
// repeated many times cost one lookup each, not one per earlier copy.
struct ListingContext {
  std::unordered_set<std::string> used_keys;
  // The key of "base (0)ext" -> the next number to try for that name.
  std::unordered_map<std::string, std::uint64_t> next_number;
  std::uint64_t key_lookups = 0;  // what the flattening cost
};

// Lists the offer: `items()` once and a recursive `list` per top-level
// folder. Blocks while the peer answers; any failed listing fails the whole.
std::expected<std::vector<FlatItem>, proto::FileError> flatten_peer_offer(link::files::RemoteClipFiles& source);

// Names one entry below `parent` and appends it to `result`; nullopt: left
// out because its local path would be too long (its name stays taken).
std::optional<FilePath> add_flat_item(const proto::FileEntry& entry, const FilePath& parent, FilePath peer_path,
                                      ListingContext& context, std::vector<FlatItem>& result);

// The parent's components joined with "\", then "\" and the name in full
// Unicode lower case.
std::string local_name_key(const FilePath& parent, std::string_view name);

}  // namespace corvane::clipfiles
