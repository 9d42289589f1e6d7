#include "platform/shell.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

extern char** environ;

namespace corvane::platform {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return upper(x) == upper(y);
         });
}

bool name_less(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(upper(x)) < static_cast<unsigned char>(upper(y));
  });
}

}  // namespace

TerminalSize clamp_terminal_size(std::uint32_t cols, std::uint32_t rows) {
  auto clamp = [](std::uint32_t v, std::uint16_t most) {
    return static_cast<std::uint16_t>(std::clamp<std::uint32_t>(v, 1, most));
  };
  return {clamp(cols, kMaxTerminalCols), clamp(rows, kMaxTerminalRows)};
}

ShellSearch default_shell_search() {
  ShellSearch search;
  if (const char* p = std::getenv("PATH")) search.path = p;
  if (const char* s = std::getenv("SHELL")) search.shell = s;
  search.is_executable_file = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
  };
  return search;
}

std::string choose_default_shell(std::optional<std::string_view> command, const ShellSearch& search) {
  if (command) {
    auto trimmed = trim(*command);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (search.path) {
    std::string_view rest = *search.path;
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
      if (dir.empty()) continue;
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += "pwsh";
      if (search.is_executable_file(candidate)) return "\"" + candidate + "\" -NoLogo";
    }
  }
  if (search.shell && !trim(*search.shell).empty()) return *search.shell;
  if (search.is_executable_file("/bin/bash")) return "/bin/bash";
  return "/bin/sh";
}

Result<std::vector<std::string>> split_command_line(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (is_blank(c)) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\\') {
      if (i + 1 < line.size()) word += line[++i];
    } else if (c == '\'') {
      const auto end = line.find('\'', i + 1);
      if (end == std::string_view::npos) return fail("the command line has an unterminated quote");
      word.append(line.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '"') {
      std::size_t j = i + 1;
      for (; j < line.size() && line[j] != '"'; ++j) {
        if (line[j] == '\\' && j + 1 < line.size() && (line[j + 1] == '"' || line[j + 1] == '\\')) ++j;
        word += line[j];
      }
      if (j >= line.size()) return fail("the command line has an unterminated quote");
      i = j;
    } else {
      word += c;
    }
  }
  if (in_word) words.push_back(std::move(word));
  if (words.empty()) return fail("the command line is empty");
  return words;
}

EnvironmentPairs current_environment() {
  EnvironmentPairs pairs;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=', 1);
    if (eq == std::string_view::npos) continue;
    pairs.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return pairs;
}

std::vector<std::string> build_shell_environment(EnvironmentPairs inherited) {
  std::erase_if(inherited, [](const auto& p) {
    return equal_ignoring_case(p.first, "COLORTERM") || equal_ignoring_case(p.first, "TERM_PROGRAM");
  });
  const bool has_term = std::any_of(inherited.begin(), inherited.end(), [](const auto& p) { return p.first == "TERM"; });
  inherited.emplace_back("COLORTERM", "truecolor");
  inherited.emplace_back("TERM_PROGRAM", "Corvane");
  if (!has_term) inherited.emplace_back("TERM", "xterm-256color");
  std::stable_sort(inherited.begin(), inherited.end(),
                   [](const auto& a, const auto& b) { return name_less(a.first, b.first); });
  std::vector<std::string> out;
  out.reserve(inherited.size());
  for (auto& [name, value] : inherited) out.push_back(name + "=" + value);
  return out;
}

EnvironmentPairs user_environment(const UserAccount& user) {
  EnvironmentPairs env{{"HOME", user.home},
                       {"LOGNAME", user.name},
                       {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
  if (!user.shell.empty()) env.emplace_back("SHELL", user.shell);
  env.emplace_back("USER", user.name);
  return env;
}

}  // namespace corvane::platform
