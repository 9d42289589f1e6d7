/*
 * Hands out one logger per target and decides which of its lines reach standard error. Each logger
 * writes to two sinks: a filter in front of stderr and a fan-out to the open captures. Normally
 * the logger's own level does the filtering; while a capture is open the loggers drop to trace so
 * that it sees their lines, and the stderr filter asks level_for again. One Registry keeps the
 * directives, loggers and capture count under its mutex. A logging thread already holds a sink's
 * lock when it takes that mutex, so nothing may log or swap sinks while holding it.
 */
#include "base/log.h"
#include "base/log_modes.h"

#include <algorithm>
#include <cstdlib>
#include <map>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

namespace corvane::log {

namespace {

struct Directive {
  std::string target;  // empty: the default
  Level level;
};

// The match is exact, so "INFO" is no level: alone in a filter it becomes a target at trace, and
// after an "=" it makes the whole filter fail.
Result<Level> parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, Level> kLevels[] = {
      {"trace", Level::trace}, {"debug", Level::debug}, {"info", Level::info},
      {"warn", Level::warn},   {"error", Level::err},   {"off", Level::off}};
  for (auto [name, level] : kLevels) {
    if (text == name) return level;
  }
  return fail("unknown log level \"{}\"", text);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

Result<std::vector<Directive>> parse_filter(std::string_view text) {
  // Place 0 is the default for targets no other directive covers: "info,net=debug" gives {"",
  // info} and {"net", debug}.
  std::vector<Directive> out{{"", Level::err}};
  bool default_set = false;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view part = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      // A bare word is either a level (the default) or a target at trace.
      if (auto level = parse_level(part)) {
        out[0].level = *level;
        default_set = true;
      } else {
        out.push_back({std::string(part), Level::trace});
      }
      continue;
    }
    auto level = parse_level(trim(part.substr(eq + 1)));
    // One unreadable level gives up the whole text, so set_filter leaves the directives in force
    // untouched.
    if (!level) return std::unexpected(level.error().context("can't read the log filter"));
    out.push_back({std::string(trim(part.substr(0, eq))), *level});
  }
  if (!default_set) out[0].level = Level::err;
  return out;
}

// "net" covers "net" and "net::tcp" but not "network", since whatever follows the prefix must
// start with "::".
bool covers(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

// Forwards to standard error only what the filter lets through for the line's
// target, so that captures can lower the loggers' own levels.
class FilterSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  void set_inner(std::shared_ptr<spdlog::sinks::sink> inner) {
    std::lock_guard lock(mutex_);
    inner_ = std::move(inner);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {
    if (inner_) inner_->flush();
  }

 private:
  std::shared_ptr<spdlog::sinks::sink> inner_;
};

struct Registry {
  std::mutex mutex;
  std::vector<Directive> directives;
  // std::less<> lets get look up a string_view without building a string.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::shared_ptr<FilterSink> stderr_sink = std::make_shared<FilterSink>();
  std::shared_ptr<spdlog::sinks::dist_sink_mt> captures =
      std::make_shared<spdlog::sinks::dist_sink_mt>();
  int active_captures = 0;

  Registry() {
    // The parse result is used unchecked, so kDefaultFilter must be a filter that parse_filter
    // accepts.
    directives = *parse_filter(kDefaultFilter);
    set_output(/*color=*/false);
  }

  void set_output(bool color, LineLayout layout = LineLayout::Timestamped) {
    // automatic colours only when standard error is a terminal.
    auto sink = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(
        color ? spdlog::color_mode::automatic : spdlog::color_mode::never);
    sink->set_formatter(make_line_formatter(layout));
    stderr_sink->set_inner(std::move(sink));
  }

  // The longest covering target wins, and among equal ones the later, because of the >=. With
  // "info,net=warn,net::tcp=trace", net::tcp::x gets trace, net::udp gets warn and app gets info.
  // The caller holds the mutex.
  Level level_locked(std::string_view target) const {
    std::size_t best = 0;
    Level level = directives[0].level;
    for (std::size_t i = 1; i < directives.size(); ++i) {
      const auto& d = directives[i];
      if (covers(d.target, target) && d.target.size() >= best) {
        best = d.target.size();
        level = d.level;
      }
    }
    return level;
  }

  void apply_locked() {
    for (auto& [name, logger] : loggers) {
      logger->set_level(active_captures > 0 ? Level::trace : level_locked(name));
    }
  }
};

// The level as every line shows it: upper case, right-aligned in five
// characters, so that the targets after it line up.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    static constexpr std::string_view kNames[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR", "ERROR", "  OFF"};
    // spdlog numbers its levels from trace, 0, to off, 6; critical is 5 and shows as ERROR too.
    const auto index = static_cast<std::size_t>(msg.level);
    const std::string_view name = index < std::size(kNames) ? kNames[index] : "  ???";
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: loggers outlive static teardown
  return *r;
}

void FilterSink::sink_it_(const spdlog::details::log_msg& msg) {
  if (!inner_) return;
  // Needed while a capture keeps the loggers at trace: without it, lines below the filter's level
  // would reach standard error.
  if (msg.level < level_for(std::string_view(msg.logger_name.data(), msg.logger_name.size()))) {
    return;
  }
  inner_->log(msg);
}

}  // namespace

std::unique_ptr<spdlog::formatter> make_line_formatter(LineLayout layout) {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // Has to come before set_pattern, which compiles the pattern and looks up custom flags as it
  // meets them.
  formatter->add_flag<LevelFlag>('*');
  // RFC 3339 in UTC with microseconds; the level alone is coloured.
  formatter->set_pattern(layout == LineLayout::Timestamped ? "%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v"
                                                           : "Corvane: %* %n: %v");
  return formatter;
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(
      std::string(target), spdlog::sinks_init_list{r.stderr_sink, r.captures});
  // A logger first asked for during a capture must start at trace, or that capture would miss its
  // lower lines.
  logger->set_level(r.active_captures > 0 ? Level::trace : r.level_locked(target));
  r.loggers.emplace(std::string(target), logger);
  return logger;
}

Level level_for(std::string_view target) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.level_locked(target);
}

Result<void> set_filter(std::string_view directives) {
  auto parsed = parse_filter(directives);
  if (!parsed) return std::unexpected(parsed.error());
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.directives = std::move(*parsed);
  r.apply_locked();
  return {};
}

void init_oneshot() {
  (void)set_filter("info");
  registry().set_output(/*color=*/false);
}

void init_long_running() {
  const char* filter = std::getenv("CORVANE_LOG");
  std::string_view text = filter != nullptr && *filter != '\0' ? filter : kDefaultFilter;
  // A filter that can't be read falls back silently here, where init_from_env also logs a warning.
  if (!set_filter(text)) (void)set_filter(kDefaultFilter);
  registry().set_output(/*color=*/false, LineLayout::DebuggerOutput);
}

void init_from_env() {
  const char* filter = std::getenv("CORVANE_LOG");
  std::string_view text = filter != nullptr && *filter != '\0' ? filter : kDefaultFilter;
  if (auto ok = set_filter(text); !ok) {
    (void)set_filter(kDefaultFilter);
    get("corvane")->warn("ignoring CORVANE_LOG: {:#}", ok.error());
  }
  const char* no_color = std::getenv("NO_COLOR");
  // An empty NO_COLOR counts as unset.
  registry().set_output(no_color == nullptr || *no_color == '\0');
}

struct Capture::Sink final : spdlog::sinks::base_sink<std::mutex> {
  std::vector<Line> lines;

  std::vector<Line> snapshot() {
    // Gives a copy, so callers can search it without holding up threads that log.
    std::lock_guard lock(mutex_);
    return lines;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    lines.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The message holds views that last only for this call, so the text is copied.
    lines.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                     std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}
};

Capture::Capture() : sink_(std::make_shared<Sink>()) {
  Registry& r = registry();
  // The sink is attached before the levels drop, and outside the registry's mutex, so that no sink
  // lock is taken under it.
  r.captures->add_sink(sink_);
  std::lock_guard lock(r.mutex);
  ++r.active_captures;
  r.apply_locked();
}

Capture::~Capture() {
  Registry& r = registry();
  r.captures->remove_sink(sink_);
  std::lock_guard lock(r.mutex);
  // Counting lets captures overlap: with two open, closing one leaves 1 and the loggers at trace;
  // closing the last restores the filter's levels.
  --r.active_captures;
  r.apply_locked();
}

std::vector<Line> Capture::lines() const { return sink_->snapshot(); }

std::size_t Capture::count(std::string_view target, Level level, std::string_view text) const {
  auto all = lines();
  // Target and level must match exactly, without the "::" prefix rule of the filter; an empty text
  // matches any line.
  return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const Line& l) {
    return l.target == target && l.level == level && l.text.find(text) != std::string::npos;
  }));
}

bool Capture::any_contains(std::string_view text) const {
  auto all = lines();
  return std::any_of(all.begin(), all.end(),
                     [&](const Line& l) { return l.text.find(text) != std::string::npos; });
}

void Capture::clear() { sink_->reset(); }

}  // namespace corvane::log
