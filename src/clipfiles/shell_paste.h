// A file manager's paste of virtual files, for tests: takes the data object
// from the clipboard, reads FileGroupDescriptorW, creates each folder and
// writes each file from its FileContents stream (read in 64 KiB calls until
// S_FALSE) under `folder`, turning the descriptor's "\" into folders.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "base/encoding.h"
#include "platform/clipboard.h"
#include "src/clipfiles/data_object.h"

namespace corvane::clipfiles::testing {

struct PastedName {
  std::string path;  // as the descriptor gave it, "\" between components
  std::uint32_t attributes = 0;
  std::uint64_t size = 0;
  std::uint64_t write_time = 0;
};

inline std::uint32_t get_u32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The descriptor block's entries.
inline std::vector<PastedName> read_descriptor(std::span<const std::uint8_t> block) {
  std::vector<PastedName> out;
  if (block.size() < 4) return out;
  const std::uint32_t count = get_u32(block.data());
  for (std::uint32_t i = 0; i < count && 4 + (i + 1) * kFileDescriptorBytes <= block.size(); ++i) {
    const std::uint8_t* d = block.data() + 4 + i * kFileDescriptorBytes;
    std::u16string name;
    for (std::size_t u = 0; u < 260; ++u) {
      const char16_t c = static_cast<char16_t>(d[72 + 2 * u] | (d[73 + 2 * u] << 8));
      if (c == 0) break;
      name += c;
    }
    out.push_back({utf16_to_utf8(name), get_u32(d + 36),
                   (static_cast<std::uint64_t>(get_u32(d + 64)) << 32) | get_u32(d + 68),
                   get_u32(d + 56) | (static_cast<std::uint64_t>(get_u32(d + 60)) << 32)});
  }
  return out;
}

// The HRESULT of the first call that failed, or S_OK with every item made.
inline platform::com::HResult shell_paste(platform::clip::Clipboard& clipboard, const std::filesystem::path& folder,
                                          std::vector<PastedName>* names = nullptr) {
  namespace com = platform::com;
  const ClipFileFormats formats = register_clip_file_formats(clipboard);
  com::Ptr<com::DataObject> object;
  if (auto hr = clipboard.ole_get_clipboard(object.put()); com::failed(hr)) return hr;
  com::FormatEtc want{formats.group_descriptor, nullptr, com::kAspectContent, -1, com::kTymedHGlobal};
  com::StgMedium medium;
  if (auto hr = object->get_data(&want, &medium); com::failed(hr)) return hr;
  std::vector<std::uint8_t> block(com::global_size(medium.hglobal));
  std::memcpy(block.data(), com::global_lock(medium.hglobal), block.size());
  com::global_unlock(medium.hglobal);
  com::release_stg_medium(medium);
  const auto items = read_descriptor(block);
  if (names != nullptr) *names = items;
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::string relative = items[i].path;
    std::ranges::replace(relative, '\\', '/');
    const std::filesystem::path target = folder / relative;
    if (items[i].attributes & kAttributeDirectory) {
      std::filesystem::create_directories(target);
      continue;
    }
    com::FormatEtc contents{formats.contents, nullptr, com::kAspectContent, static_cast<std::int32_t>(i),
                            com::kTymedIStream};
    if (auto hr = object->get_data(&contents, &medium); com::failed(hr)) return hr;
    auto stream = com::Ptr<com::Stream>::adopt(medium.stream);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      std::uint32_t got = 0;
      const auto hr = stream->read(buffer.data(), static_cast<std::uint32_t>(buffer.size()), &got);
      out.write(buffer.data(), got);
      if (com::failed(hr)) return hr;
      if (hr == com::kFalse || got == 0) break;
    }
  }
  return com::kOk;
}

}  // namespace corvane::clipfiles::testing
