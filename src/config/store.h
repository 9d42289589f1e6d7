// config.toml as a store: where it lies, the one lock under which every
// change is made, the atomic replacement, the template a missing file is made
// from, and the watcher that recreates a deleted file.
//
// Readers read the file directly, without the lock: the replacement by rename
// means they see the old or the new text, never a mixture.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "src/config/relay_trust.h"
#include "src/config/toml_edit.h"

namespace corvane::config {

// The program's folder joined with "config.toml"; none when the program's
// path can't be found or has no parent folder (then readers see defaults and
// writers do nothing). No file input or output.
std::optional<std::filesystem::path> config_file_path();

// The largest config.toml read (bytes); the file is a few kilobytes, 200
// saved devices included.
inline constexpr std::size_t kMaxConfigFileBytes = 1 << 20;

// Reads config.toml without the lock: none when there is no path or no file,
// an error for any other read failure, and for anything but a regular file
// of at most kMaxConfigFileBytes (a link to a device, a FIFO, a folder).
// Never blocks on the file's kind.
Result<std::optional<std::string>> read_config_file_text();

using ConfigEdit = std::function<Result<void>(TomlDocument&)>;

// The one way to change config.toml: under the process-wide lock, reads the
// file (rebuilding a missing one from the template and the last valid text),
// applies `edit`, and replaces the file atomically. A file that isn't valid
// TOML is never overwritten. `edit`'s own error is returned unchanged.
// Blocking; async callers run it on a blocking pool.
Result<void> update_config_file(const ConfigEdit& edit);

// A fresh document from the template of the UI language, with the values of
// `previous_text` carried over (the known settings keys, [code], a valid
// [server_trust], [host], [controller], [[paired]] and [[device]]).
Result<TomlDocument> build_config_document(std::optional<std::string_view> previous_text);

// Sets a top-level key; `comment` ("# ...\n" lines) is used only for a new key.
void toml_root_insert(TomlDocument& doc, std::string_view key, const TomlValue& value,
                      std::string_view comment);
// Removes a top-level key, keeping the file's opening comment paragraph.
void toml_root_remove(TomlDocument& doc, std::string_view key);

// Creates missing folders, writes `path` with its extension replaced by
// "toml.tmp", flushes it to disk and renames it over `path`. The temporary
// file is created exclusively and never through a link (a leftover file or
// link of that name is removed first); the result keeps the mode of the file
// it replaces, and a new file is readable and writable by its owner only.
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view text);

// Makes the top-level `name` a `[name]` table that a writer can add keys to:
// a missing one is added at the end of the file with `leading` (blank and
// comment lines) before it, and one written inline (`name = { ... }`) or by
// dotted keys (`name.key = ...`) is rewritten as a `[name]` table with every
// key it had. Anything else of that name (a value, an array of tables)
// fails with "`name` in config.toml must be a table".
Result<void> prepare_config_table(TomlDocument& doc, std::string_view name, std::string_view leading);

// Creates or repairs [server_trust] and sets `server` and `fp` (64 lower-case digits).
void write_server_trust_table(TomlDocument& doc, std::string_view server, const Fingerprint& fingerprint);

// Start-up: creates the file from the template when it is missing, else
// remembers its text. An existing file is never rewritten here.
Result<void> refresh_config_file();

// From now on nothing in this process writes config.toml, and the watcher
// ends at its next wake-up (a per-user copy stepping aside for an all-users
// installation). Never undone.
void stop_config_writes();
bool config_writes_stopped();

// The watcher: every `interval` it looks at the file's last-write time,
// keeps the last valid text and recreates a deleted file. Runs on its own
// thread named "corvane-config" until destroyed or writes are stopped.
class ConfigWatcher {
 public:
  ConfigWatcher(std::filesystem::path path, Clock& clock,
                Clock::duration interval = std::chrono::seconds(3));
  ~ConfigWatcher();  // stops and joins the thread
  ConfigWatcher(const ConfigWatcher&) = delete;
  ConfigWatcher& operator=(const ConfigWatcher&) = delete;
  // Whether the thread has ended (writes were stopped).
  bool finished() const;

  struct State;  // shared with the thread

 private:
  std::shared_ptr<State> state_;
  std::jthread thread_;
};

// Starts the process's watcher for config_file_path() (none without a path);
// it runs until the process ends. A thread that can't start is logged.
void spawn_config_watcher();

namespace testing {
// Back to the state at process start: no last text, writes allowed.
void reset_config_store();
// The text last written or read and found valid (for tests).
std::optional<std::string> last_config_text();
}  // namespace testing

}  // namespace corvane::config
