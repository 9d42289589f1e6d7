// The console's file bridge: clipboard files that live in the web page are
// served to the host through it. The files engine lists an offered folder
// or reads an offered file by asking the page ("fileList", "fileRead") and
// waiting for the answer, which comes back as the call `fileListed` or as a
// file data frame ([u8 3][u32 req][u32 err][data]).
//
// The asking side blocks its thread for up to 60 s, so it runs on the files
// engine's blocking pool, never on the async threads; answers are delivered
// from the console session's task, which only puts them in their slot.
//
// One `ConsoleFileBridge` per console connection; one
// `ConsoleClipFileSource` per `offerFiles` call; one `ConsoleFileReader` per
// file the host reads. All are safe from any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "link/console_outbox.h"
#include "proto/file_msg.h"

namespace corvane::link::console {

inline constexpr auto kFileAnswerLimit = std::chrono::seconds(60);
inline constexpr std::uint32_t kMaxConsoleRead = 1'048'576;
inline constexpr std::string_view kConsoleDidntGiveFile = "the console didn't give the file";
// The err word of a file data answer or a remote read answer that succeeded.
inline constexpr std::uint32_t kFileDataOk = 0xFFFF'FFFF;

// The page's answer: a listing's entries, a read's bytes, or its error.
using FileAnswer = std::variant<std::vector<proto::FileEntry>, std::vector<std::uint8_t>, proto::FileError>;

// A file data frame from the page: more than 8 bytes, first byte 3; err
// 0xFFFFFFFF is data from offset 9, any other err that FileError (a number
// without a name kept as it came). Nothing for any other frame.
std::optional<std::pair<std::uint32_t, FileAnswer>> parse_console_file_data(std::span<const std::uint8_t> frame);

// [u32 0xFFFFFFFF][u32 req][u32 err][data]: the data on success, else the
// error's number and no data.
std::vector<std::uint8_t> build_remote_read_frame(std::uint32_t req,
                                                  const std::expected<std::vector<std::uint8_t>, proto::FileError>& result);

class ConsoleFileBridge {
 public:
  ConsoleFileBridge(ConsoleOutbox outbox, Clock& clock) : outbox_(std::move(outbox)), clock_(clock) {}
  ConsoleFileBridge(const ConsoleFileBridge&) = delete;
  ConsoleFileBridge& operator=(const ConsoleFileBridge&) = delete;

  // Blocking: asks the page and waits up to 60 s. Nothing when the request
  // couldn't be sent or no answer came in time.
  std::optional<FileAnswer> ask_list(std::vector<std::string> path);
  std::optional<FileAnswer> ask_read(std::vector<std::string> path, std::uint64_t offset, std::uint32_t len);

  // The page's answer to request `req`; dropped when nobody waits for it
  // (unknown, or already timed out). Never waits.
  void deliver(std::uint32_t req, FileAnswer answer);

  // For tests: requests waiting for their answer now.
  std::size_t pending() const;

 private:
  struct Slot {
    std::stop_source answered;
    std::optional<FileAnswer> answer;  // under the bridge's mutex
  };
  template <class Message>
  std::optional<FileAnswer> ask(Message message);

  ConsoleOutbox outbox_;
  Clock& clock_;
  mutable std::mutex mutex_;
  std::map<std::uint32_t, std::shared_ptr<Slot>> pending_;
  std::atomic<std::uint32_t> next_req_{1};
};

class ConsoleFileReader;

// The files of one `offerFiles` call, as the files engine serves them to
// the host: the offered items, folders listed through the page, files read
// through it.
class ConsoleClipFileSource {
 public:
  ConsoleClipFileSource(std::shared_ptr<ConsoleFileBridge> bridge, std::vector<proto::FileEntry> items)
      : bridge_(std::move(bridge)), items_(std::move(items)) {}

  const std::vector<proto::FileEntry>& items() const { return items_; }

  // Blocking. The entries of an offered folder (their paths relative to
  // it); `closed` when the page didn't answer in 60 s.
  std::expected<std::vector<proto::FileEntry>, proto::FileError> list(const std::vector<std::string>& path);

  struct Opened {
    std::unique_ptr<ConsoleFileReader> reader;
    std::uint64_t size = 0;
    std::optional<std::uint64_t> mtime;
  };
  // An offered item by its name, or a deeper file an earlier listing gave;
  // `notFound` otherwise.
  std::expected<Opened, proto::FileError> open(const std::vector<std::string>& path);

 private:
  std::shared_ptr<ConsoleFileBridge> bridge_;
  std::vector<proto::FileEntry> items_;
  std::mutex mutex_;
  std::map<std::vector<std::string>, proto::FileEntry> listed_;  // by full path
};

// One file the host reads, asked of the page 1 MiB at a time.
class ConsoleFileReader {
 public:
  ConsoleFileReader(std::shared_ptr<ConsoleFileBridge> bridge, std::vector<std::string> path, std::uint64_t end)
      : bridge_(std::move(bridge)), path_(std::move(path)), end_(end) {}

  // Blocking. Bytes read into `buffer`, 0 at the end; an error with code
  // permission_denied when the page refused, else "the console didn't give
  // the file".
  Result<std::size_t> read(std::span<std::uint8_t> buffer);
  std::uint64_t position() const { return position_; }
  // Moves to min(offset, the end).
  void seek(std::uint64_t offset) { position_ = std::min(offset, end_); }

 private:
  std::shared_ptr<ConsoleFileBridge> bridge_;
  std::vector<std::string> path_;
  std::uint64_t position_ = 0;
  std::uint64_t end_ = 0;
};

}  // namespace corvane::link::console
