// The peer's offered files as the clipboard code reaches them from threads
// of its own (the virtual-files thread, the shell's reading threads): one
// offer is a `RemoteClipFiles`, one open file of it a `RemoteFileHandle`.
// Both block the calling thread while the session's runtime does the work,
// so they must never be called on a thread that runs the runtime's tasks.
//
// The tray's offer over the clipboard pipe is a second implementation of
// the same two interfaces.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "link/files/fetch.h"
#include "proto/file_msg.h"

namespace corvane::link::files {

// One offer of the peer's clipboard files as the session hands it on: the
// session's exchange, the offered roots (already filtered to plain, unique
// names), the peer's clip id and whether it is a clipboard image.
struct PeerOffer {
  SessionFiles engine;
  std::shared_ptr<const Entries> items;
  std::uint32_t clip = 0;
  bool image = false;
};

// Of the peer's offered roots, only what a paste may place: roots of one
// component that is a plain file name, of several with one name (byte for
// byte) the first; the order is kept.
Entries keep_plain_offer_items(const Entries& items);

// The peer's Offer as this side keeps it: its plain items, and an image only
// when the message carried exactly one item.
PeerOffer accept_peer_offer(SessionFiles engine, const proto::file_msg::Offer& offer);

// One open file of a peer's offer, owned by one user. Dropping it ends the
// reading (the running fetch is cancelled).
class RemoteFileHandle {
 public:
  virtual ~RemoteFileHandle() = default;
  // Fills the start of `buffer` with the next bytes: 0 only at the end (or
  // for an empty buffer). Blocks until the peer's bytes arrive.
  virtual std::expected<std::size_t, proto::FileError> read(std::span<std::uint8_t> buffer) = 0;
  // Moves to min(offset, size) and answers it.
  virtual std::uint64_t seek(std::uint64_t offset) = 0;
  virtual std::uint64_t position() const = 0;
  virtual std::uint64_t size() const = 0;
  // The last component of the path; empty for an empty path.
  virtual std::string name() const = 0;
};

// One offer of the peer's files, shared by whoever placed it and whoever
// reads it.
class RemoteClipFiles {
 public:
  virtual ~RemoteClipFiles() = default;
  // The offer's root items.
  virtual Entries items() const = 0;
  // The entries under the folder `path` of the offer (with `recursive`, the
  // whole tree, paths relative to `path`). Blocks until the peer answers.
  virtual std::expected<Entries, proto::FileError> list(const FilePath& path, bool recursive) = 0;
  // A reader of one file; sends nothing until its first read.
  virtual std::unique_ptr<RemoteFileHandle> open(const FilePath& path, std::uint64_t size,
                                                 std::optional<std::uint64_t> mtime) = 0;
  // Tells the peer that its offer is on this side's clipboard.
  virtual void ready() = 0;
  // The offer's identity on this side: the engine number in the high 32
  // bits (its own high bits fall off), the clip id in the low 32 bits.
  virtual std::uint64_t key() const = 0;
};

// `list_remote_files` run to completion on the calling thread while the
// engine's runtime drives it. `closed` at once when called on a thread that
// runs the runtime (it would wait for itself), and when the runtime drops
// the work unfinished (it was destroyed).
std::expected<Entries, proto::FileError> list_remote_files_blocking(const SessionFiles& session, std::uint32_t clip,
                                                                    FilePath path, bool recursive);

// `RemoteFileReader::read` run to completion on the calling thread, under
// the same rule as `list_remote_files_blocking`. The reader must be used by
// no one else meanwhile.
std::expected<std::size_t, proto::FileError> read_remote_file_blocking(RemoteFileReader& reader,
                                                                       std::span<std::uint8_t> buffer);

// The key of offer `clip` of the exchange whose engine has `engine_number`.
std::uint64_t peer_offer_key(std::uint64_t engine_number, std::uint32_t clip);

// `RemoteClipFiles` over a `PeerOffer`: `list` and the readers' `read` are
// the blocking forms above, `ready` sends Ready{clip}.
std::shared_ptr<RemoteClipFiles> remote_clip_files(PeerOffer offer);

// Whether `clip` is still the peer's current clipboard content: the newest
// of its offers, not replaced by clipboard text since, and the session's
// exchange not ended.
bool is_current_peer_offer(const FilesEngine& engine, std::uint32_t clip);

}  // namespace corvane::link::files
