// Helpers shared by the configuration tests (test code only).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace corvane::config::testing {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "corvane-config-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Parses `text` with Python's tomllib (an independent parser) and returns
// its JSON dump, or "ERROR: ..." when it refuses the text.
// Runs `script` with Debian's python3 (which sees Debian's modules) on `file`
// as its one argument; its standard output and error.
inline std::string run_python_on(const std::string& script, const std::filesystem::path& file) {
  const std::string cmd = "/usr/bin/python3 -c '" + script + "' '" + file.string() + "' 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "<no python>";
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  return out;
}

inline std::string python_toml_json(std::string_view text) {
  TempDir dir;
  const auto in = dir.path / "in.toml";
  const auto out = dir.path / "out.json";
  write_file(in, text);
  const std::string cmd =
      "/usr/bin/python3 -c 'import tomllib,json,sys,datetime\n"
      "try:\n"
      "  d=tomllib.load(open(sys.argv[1],\"rb\"))\n"
      "  print(json.dumps(d,sort_keys=True,default=str))\n"
      "except Exception as e:\n"
      "  print(\"ERROR: \"+str(e))\n' " +
      in.string() + " > " + out.string();
  if (std::system(cmd.c_str()) != 0) return "ERROR: python failed";
  std::string s = read_file(out);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

inline void expect_valid_toml(std::string_view text) {
  const std::string r = python_toml_json(text);
  EXPECT_FALSE(r.starts_with("ERROR")) << r << "\n--- text ---\n" << text;
}

}  // namespace corvane::config::testing
