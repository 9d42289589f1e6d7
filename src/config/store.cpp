#include "src/config/store.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/log.h"
#include "platform/atomic_file.h"
#include "platform/fd.h"
#include "platform/system.h"
#include "src/config/settings.h"
#include "src/config/texts.h"
#include "src/config/ui_language.h"

namespace corvane::config {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStoreLogTarget = "corvane_lib::config";

// config_file_lock and what it guards.
std::mutex g_lock;
std::optional<std::string> g_last_text;
std::atomic<bool> g_writes_stopped{false};

std::shared_ptr<spdlog::logger> logger() { return log::get(kStoreLogTarget); }

// Reads a whole file; "not found" is told apart from every other failure.
// Only a regular file of at most kMaxConfigFileBytes is read: it is opened
// without blocking (a FIFO would wait for a writer for ever) and checked by
// its open descriptor, so a link to a device or a folder is refused too.
struct ReadResult {
  enum Kind { Ok, NotFound, Failed } kind;
  std::string text;
  Error error;
};

ReadResult read_text(const fs::path& path) {
  auto failed = [&](Error cause) {
    return ReadResult{ReadResult::Failed, {}, std::move(cause).context(fmt::format("can't read {}", path.string()))};
  };
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return {ReadResult::NotFound, {}, {}};
    return failed(errno_error(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(errno_error(errno));
  if (!S_ISREG(st.st_mode)) return failed(Error("it isn't a regular file"));
  auto too_large = [&] { return failed(Error(fmt::format("it's larger than {} bytes", kMaxConfigFileBytes))); };
  if (static_cast<std::uint64_t>(st.st_size) > kMaxConfigFileBytes) return too_large();
  std::string text;
  // One byte more than the limit tells a file that grew since fstat.
  text.resize(kMaxConfigFileBytes + 1);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno_error(errno));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done > kMaxConfigFileBytes) return too_large();
  text.resize(done);
  return {ReadResult::Ok, std::move(text), {}};
}

std::string_view trimmed_line(std::string_view s) {
  const auto ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Under the lock: the document to edit (the file's, or a rebuilt one when it
// is missing), or the error that forbids writing.
Result<TomlDocument> load_for_edit(const fs::path& path) {
  ReadResult r = read_text(path);
  switch (r.kind) {
    case ReadResult::NotFound:
      return build_config_document(g_last_text ? std::optional<std::string_view>(*g_last_text) : std::nullopt);
    case ReadResult::Failed: return fail(r.error);
    case ReadResult::Ok: break;
  }
  auto doc = TomlDocument::parse(r.text);
  if (!doc) return fail("{} isn't valid TOML, leaving it alone: {}", path.string(), doc.error().chain());
  return doc;
}

// Under the lock: renders `doc`, checks it and writes it.
Result<void> write_document(const fs::path& path, const TomlDocument& doc) {
  auto text = doc.render_checked();
  if (!text) return fail(text.error());
  if (auto w = write_file_atomically(path, *text); !w) return w;
  g_last_text = std::move(*text);
  return {};
}

}  // namespace

std::optional<fs::path> config_file_path() {
  auto exe = platform::program_path();
  if (!exe || !exe->has_parent_path() || exe->parent_path().empty()) return std::nullopt;
  return exe->parent_path() / "config.toml";
}

Result<std::optional<std::string>> read_config_file_text() {
  auto path = config_file_path();
  if (!path) return std::optional<std::string>();
  ReadResult r = read_text(*path);
  switch (r.kind) {
    case ReadResult::Ok: return std::optional<std::string>(std::move(r.text));
    case ReadResult::NotFound: return std::optional<std::string>();
    case ReadResult::Failed: break;
  }
  return fail(r.error);
}

Result<void> update_config_file(const ConfigEdit& edit) {
  auto path = config_file_path();
  if (!path) {
    logger()->warn("no configuration file for this process, the change isn't saved");
    return {};
  }
  std::lock_guard lock(g_lock);
  if (g_writes_stopped.load()) {
    logger()->warn("configuration writes are stopped, the change isn't saved");
    return {};
  }
  auto doc = load_for_edit(*path);
  if (!doc) return fail(doc.error());
  if (auto e = edit(*doc); !e) return e;
  return write_document(*path, *doc);
}

void toml_root_insert(TomlDocument& doc, std::string_view key, const TomlValue& value, std::string_view comment) {
  doc.root_insert(key, value, comment);
}

void toml_root_remove(TomlDocument& doc, std::string_view key) { doc.root_remove(key); }

Result<void> prepare_config_table(TomlDocument& doc, std::string_view name, std::string_view leading) {
  auto view = doc.view();
  if (!view) return fail(view.error());
  const toml::node* node = view->get(name);
  if (node == nullptr) {
    doc.add_table(name, std::string(leading));
    return {};
  }
  const toml::table* table = node->as_table();
  if (table == nullptr) return fail("`{}` in config.toml must be a table", name);
  // Refusing an inline table would block every later save of that table;
  // rewriting it keeps every key and lets the writer add its own.
  doc.root_to_table(name, *table);
  return {};
}

void write_server_trust_table(TomlDocument& doc, std::string_view server, const Fingerprint& fingerprint) {
  if (!doc.has_table_header("server_trust")) {
    // Missing, or not a table: an empty table at the end with its comment.
    doc.root_remove("server_trust");
    doc.add_table("server_trust", fmt::format("\n{}", server_trust_comment(current_ui_language())));
  }
  doc.table_set("server_trust", "server", TomlValue::string(server));
  doc.table_set("server_trust", "fp", TomlValue::string(hex_encode_fingerprint(fingerprint)));
}

Result<TomlDocument> build_config_document(std::optional<std::string_view> previous_text) {
  const UiLanguage lang = current_ui_language();
  auto doc = TomlDocument::parse(config_template(lang));
  if (!doc) return fail(doc.error().context("the configuration template doesn't parse"));
  if (!previous_text) return doc;
  auto prev_doc = TomlDocument::parse(*previous_text);
  if (!prev_doc) return doc;
  auto prev_view = prev_doc->view();
  if (!prev_view) return doc;
  const toml::table& prev = *prev_view;

  auto insert = [&](std::string_view key, const TomlValue& v) {
    doc->root_insert(key, v, key_comment(key, lang));
  };
  if (auto s = prev["server"].value_exact<std::string>(); s && !trimmed_line(*s).empty()) {
    insert("server", TomlValue::string(trimmed_line(*s)));
  }
  if (auto s = prev["server_fp"].value_exact<std::string>()) insert("server_fp", TomlValue::string(*s));
  if (auto b = prev["autostart"].value_exact<bool>()) insert("autostart", TomlValue::boolean(*b));
  if (auto s = prev["language"].value_exact<std::string>()) {
    if (auto l = parse_config_language(*s)) insert("language", TomlValue::string(language_code(*l)));
  }
  if (auto s = prev["theme"].value_exact<std::string>()) {
    if (auto t = parse_config_theme(*s)) insert("theme", TomlValue::string(theme_name(*t)));
  }
  for (std::string_view key : {"lock_on_end", "remote_terminal", "prevent_sleep", "pause_awdl"}) {
    if (auto b = prev[key].value_exact<bool>()) insert(key, TomlValue::boolean(*b));
  }
  if (auto s = prev["update_channel"].value_exact<std::string>()) {
    const auto t = trimmed_line(*s);
    if (t == "stable" || t == "prerelease") insert("update_channel", TomlValue::string(t));
  }
  if (auto b = prev["check_updates"].value_exact<bool>()) insert("check_updates", TomlValue::boolean(*b));

  if (const toml::table* code = prev["code"].as_table()) doc->copy_table_keys_from(*prev_doc, "code", *code);
  if (const toml::table* trust = prev["server_trust"].as_table()) {
    auto server = (*trust)["server"].value_exact<std::string>();
    auto fp_text = (*trust)["fp"].value_exact<std::string>();
    if (server && fp_text) {
      if (auto fp = parse_server_fingerprint(*fp_text); fp && *fp) write_server_trust_table(*doc, *server, **fp);
    }
  }
  // The records that must never be lost, in the order they had.
  std::vector<std::pair<std::size_t, std::string_view>> records;
  for (std::string_view name : {"host", "controller", "paired", "device"}) {
    const toml::node* node = prev.get(name);
    if (node == nullptr) continue;
    const bool wanted = (name == "host" || name == "controller")
                            ? node->is_table()
                            : (node->is_array() && node->as_array()->is_array_of_tables());
    if (!wanted) continue;
    records.emplace_back(prev_doc->first_position(name).value_or(0), name);
  }
  std::sort(records.begin(), records.end());
  for (const auto& [pos, name] : records) doc->copy_tables_from(*prev_doc, name, *prev.get(name));
  // The carried pieces must still make a valid document.
  if (auto checked = doc->render_checked(); !checked) return fail(checked.error());
  return doc;
}

Result<void> write_file_atomically(const fs::path& path, std::string_view text) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(Error::from_code(ec).context(fmt::format("can't create {}", path.parent_path().string())));
  }
  fs::path tmp = path;
  tmp.replace_extension("toml.tmp");
  // The file holds secrets: it keeps the mode it has, and a new one is for
  // its owner only. On disk before the rename, so a crash can't leave an
  // empty config.toml.
  mode_t mode = 0600;
  struct stat target {};
  if (::stat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode)) mode = target.st_mode & 0777;
  return platform::replace_file(path, text, {.temporary = tmp, .mode = mode, .exact_mode = true, .durable = true});
}

Result<void> refresh_config_file() {
  auto path = config_file_path();
  if (!path) return {};
  ReadResult r = read_text(*path);
  if (r.kind == ReadResult::Ok) {
    if (parse_toml(r.text)) {
      std::lock_guard lock(g_lock);
      g_last_text = std::move(r.text);
    }
    return {};
  }
  if (r.kind == ReadResult::Failed) return fail(r.error);
  {
    std::lock_guard lock(g_lock);
    if (g_writes_stopped.load()) return {};
    auto doc = load_for_edit(*path);
    if (!doc) return fail(doc.error());
    if (auto w = write_document(*path, *doc); !w) return w;
  }
  logger()->info("created {}", path->string());
  return {};
}

void stop_config_writes() {
  std::lock_guard lock(g_lock);
  g_writes_stopped.store(true);
}

bool config_writes_stopped() { return g_writes_stopped.load(); }

// ---------------------------------------------------------------------------
// The watcher

struct ConfigWatcher::State {
  fs::path path;
  Clock* clock;
  Clock::duration interval;
  std::atomic<bool> finished{false};
};

namespace {

void watch_config_file(ConfigWatcher::State& st, std::stop_token stop);

}  // namespace

ConfigWatcher::ConfigWatcher(fs::path path, Clock& clock, Clock::duration interval)
    : state_(std::make_shared<State>()) {
  state_->path = std::move(path);
  state_->clock = &clock;
  state_->interval = interval;
  thread_ = std::jthread([state = state_](std::stop_token stop) {
    pthread_setname_np(pthread_self(), "corvane-config");
    watch_config_file(*state, stop);
    state->finished.store(true);
  });
}

ConfigWatcher::~ConfigWatcher() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

bool ConfigWatcher::finished() const { return state_->finished.load(); }

namespace {

void watch_config_file(ConfigWatcher::State& st, std::stop_token stop) {
  // No file has the earliest time there is: the first look always reads.
  fs::file_time_type seen = fs::file_time_type::min();
  for (;;) {
    if (!st.clock->wait_for(st.interval, stop)) return;
    if (g_writes_stopped.load()) return;
    std::error_code ec;
    const auto status = fs::status(st.path, ec);
    if (ec && status.type() != fs::file_type::not_found) continue;
    if (status.type() != fs::file_type::not_found) {
      const auto mtime = fs::last_write_time(st.path, ec);
      if (ec) continue;
      if (seen == mtime) continue;
      seen = mtime;
      std::lock_guard lock(g_lock);
      ReadResult r = read_text(st.path);
      if (r.kind == ReadResult::Ok && parse_toml(r.text)) g_last_text = std::move(r.text);
      continue;
    }
    Result<void> outcome;
    {
      std::lock_guard lock(g_lock);
      if (g_writes_stopped.load()) continue;  // the thread ends at its next wake-up
      auto doc = load_for_edit(st.path);
      outcome = doc ? write_document(st.path, *doc) : Result<void>(fail(doc.error()));
    }
    if (outcome) {
      logger()->info("{} was deleted, recreated it", st.path.string());
    } else {
      logger()->warn("can't recreate {}: {:#}", st.path.string(), outcome.error());
    }
    seen = fs::file_time_type::min();
  }
}

}  // namespace

void spawn_config_watcher() {
  auto path = config_file_path();
  if (!path) return;
  static std::unique_ptr<ConfigWatcher> watcher;
  static std::mutex once;
  std::lock_guard lock(once);
  if (watcher) return;
  try {
    watcher = std::make_unique<ConfigWatcher>(*path, Clock::system());
  } catch (const std::system_error& e) {
    logger()->warn("can't watch the configuration file: {}", e.what());
  }
}

namespace testing {

void reset_config_store() {
  std::lock_guard lock(g_lock);
  g_last_text.reset();
  g_writes_stopped.store(false);
}

std::optional<std::string> last_config_text() {
  std::lock_guard lock(g_lock);
  return g_last_text;
}

}  // namespace testing
}  // namespace corvane::config
