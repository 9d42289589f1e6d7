// The data object that puts one offer of the peer's files on the clipboard
// as virtual files: "FileGroupDescriptorW" names everything a paste creates,
// "FileContents" hands out one stream per file whose bytes come from the
// peer only while they are read, "Preferred DropEffect" asks for a copy and
// "Corvane Remote Files" marks the object as this program's own.
// Free-threaded: any thread may call both the object and its streams.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string_view>
#include <variant>

#include "platform/clipboard.h"
#include "platform/com.h"
#include "src/clipfiles/flatten.h"

namespace corvane::clipfiles {

// The format by which the program's clipboard readers know its own virtual
// files and leave them alone.
inline constexpr std::string_view kRemoteFilesFormat = "Corvane Remote Files";

struct ClipFileFormats {
  platform::clip::Format group_descriptor = 0;  // "FileGroupDescriptorW"
  platform::clip::Format contents = 0;          // "FileContents"
  platform::clip::Format drop_effect = 0;       // "Preferred DropEffect"
  platform::clip::Format remote_files = 0;      // "Corvane Remote Files"
};

// The four formats, registered on `clipboard` in that order.
ClipFileFormats register_clip_file_formats(platform::clip::Clipboard& clipboard);

inline constexpr std::size_t kFileDescriptorBytes = 592;
inline constexpr std::uint32_t kDescriptorFlags = 0x80004064;  // unicode, progress UI, size, write time, attributes
inline constexpr std::uint32_t kAttributeDirectory = 16;
inline constexpr std::uint32_t kAttributeNormal = 128;

// FILETIME (100 ns since 1601) of a time in ms since the Unix epoch; 0 for none.
std::uint64_t file_time(std::optional<std::uint64_t> unix_ms);

// The FILEGROUPDESCRIPTORW block of `items`: a u32 count and one
// descriptor per item, at least one descriptor's room.
std::vector<std::uint8_t> file_group_descriptor(const std::vector<FlatItem>& items);

// Makes the data object with one reference, which the caller owns.
platform::com::DataObject* make_peer_files_data_object(std::shared_ptr<link::files::RemoteClipFiles> source,
                                                       ClipFileFormats formats);

}  // namespace corvane::clipfiles
