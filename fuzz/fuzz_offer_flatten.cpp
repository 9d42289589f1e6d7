// A peer's offer of clipboard files flattened into what a paste creates: the
// offer's items, then the recursive listing the peer answers for each of its
// folders, both CBOR lists of FileEntry as the peer's messages carry them.
// Whatever the names, every flat item gets a local path Windows accepts,
// unique within its folder whatever the case, within the descriptor's name
// field, below a folder listed before it.
#include <set>
#include <span>
#include <string>

#include "fuzz/fuzz_check.h"
#include "base/utf16.h"
#include "link/files/remote_clip.h"
#include "src/clipfiles/flatten.h"

// A namespace of its own: the replay build compiles every target in one batch.
namespace offer_flatten_fuzz {

using namespace corvane;
using corvane::fuzz::require;
using link::files::Entries;
using link::files::FilePath;

class FuzzedOffer final : public link::files::RemoteClipFiles {
 public:
  FuzzedOffer(Entries items, Entries listing) : items_(std::move(items)), listing_(std::move(listing)) {}
  Entries items() const override { return items_; }
  std::expected<Entries, proto::FileError> list(const FilePath&, bool) override {
    if (++lists_ > 64) return std::unexpected(proto::FileError::TooMany);
    return listing_;
  }
  std::unique_ptr<link::files::RemoteFileHandle> open(const FilePath&, std::uint64_t, std::optional<std::uint64_t>) override {
    return nullptr;
  }
  void ready() override {}
  std::uint64_t key() const override { return 1; }

 private:
  Entries items_;
  Entries listing_;
  int lists_ = 0;
};

bool usable_component(const std::string& name) {
  if (name.empty() || name.back() == '.' || name.back() == ' ') return false;
  for (unsigned char c : name) {
    if (c < 0x20 || std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

std::size_t units(const FilePath& path) {
  std::size_t n = 0;
  for (const auto& c : path) n += utf8_to_utf16(c).size() + 1;
  return n;
}

}  // namespace offer_flatten_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace offer_flatten_fuzz;
  proto::cbor::Reader reader(std::span(data, size));
  auto items = proto::cbor::decode_value<Entries>(reader);
  if (!items) return 0;
  Entries listing;
  if (!reader.at_end()) {
    auto listed = proto::cbor::decode_value<Entries>(reader);
    if (!listed) return 0;
    listing = std::move(*listed);
  }
  // As the session keeps an offer: its plain roots only.
  FuzzedOffer offer(link::files::keep_plain_offer_items(*items), std::move(listing));
  auto flat = clipfiles::flatten_peer_offer(offer);
  if (!flat) return 0;
  std::set<std::string> keys;
  std::set<FilePath> folders{FilePath{}};
  for (const auto& item : *flat) {
    require(!item.local_path.empty(), "a flat item has no local path");
    for (const auto& component : item.local_path) require(usable_component(component), "a local name Windows refuses");
    require(units(item.local_path) <= clipfiles::kMaxLocalPathUnits, "a local path too long for its descriptor");
    const FilePath parent(item.local_path.begin(), item.local_path.end() - 1);
    require(folders.contains(parent), "a flat item comes before its folder");
    require(keys.insert(clipfiles::local_name_key(parent, item.local_path.back())).second,
            "two flat items have the same local name");
    if (item.kind == clipfiles::FlatKind::Folder) folders.insert(item.local_path);
  }
  return 0;
}
