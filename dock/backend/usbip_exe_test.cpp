// The tool back end against small shell scripts that play the usbip tool.
#include "dock/backend/usbip_exe.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "dock/backend/usbip_win2/imp.h"
#include "platform/system.h"

namespace corvane::dock::backend {
namespace {

// Gives a test its own folder for scripts and call records, and removes it with everything in it
// at the end. mkdtemp writes the final name over the X characters, so the pattern has to be a
// writable array.
struct TempFolder {
  TempFolder() {
    char pattern[] = "/tmp/corvane-usbip-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~TempFolder() { std::filesystem::remove_all(path); }
  // Writes an executable script; answers its path.
  std::filesystem::path script(const std::string& name, const std::string& body, mode_t mode = 0755) const {
    const auto p = path / name;
    // The temporary stream closes the file at the end of this statement. That has to happen before
    // the script runs, since executing a file still open for writing can be refused as busy.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), mode);
    return p;
  }
  std::filesystem::path path;
};

// Sets or clears a variable for one scope and puts back the earlier value, or its absence,
// afterwards. The environment belongs to the whole process, so without this one test's settings
// would reach the next. Only the name's pointer is kept; callers pass literals.
struct ScopedEnv {
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

// The scripts never connect anywhere; these texts only have to turn up in the right places on the
// command line.
const ImportTexts kTexts{"127.0.0.1", "47240", "1234-3"};

TEST(UsbipTool, AttachReadsThePortFromTheLastNumber) {
  TempFolder dir;
  struct Case {
    std::string body;
    std::optional<std::uint32_t> port;
    std::string error;
  };
  // Each row expects either a port or an error text. The error quotes the tool's output with the
  // outer blanks trimmed, and the last row shows that a failing exit code outweighs a usable
  // number.
  const std::vector<Case> cases{
      {"echo \"attached to port 3\"", 3u, ""},
      {"echo \"port 12, done\"; echo 'ok' >&2", 12u, ""},
      {"echo 'on port' ; echo 7 >&2", 7u, ""},  // the answer on standard error alone
      {"echo 'port 0'", std::nullopt, "usbip.exe attach failed: port 0"},
      {"echo '  no port  '", std::nullopt, "usbip.exe attach failed: no port"},
      {"echo 'port 99999999999'", std::nullopt, "usbip.exe attach failed: port 99999999999"},
      {"echo 'failed 5'; exit 1", std::nullopt, "usbip.exe attach failed: failed 5"},
  };
  for (const auto& c : cases) {
    ToolMechanism tool(dir.script("usbip.exe", c.body));
    auto port = tool.attach(kTexts);
    if (c.port) {
      ASSERT_TRUE(port) << c.body << ": " << port.error().display();
      EXPECT_EQ(*port, *c.port) << c.body;
    } else {
      ASSERT_FALSE(port) << c.body;
      EXPECT_EQ(port.error().kind, DockErrorKind::AttachFailed);
      EXPECT_EQ(port.error().display(), c.error);
    }
  }
}

TEST(UsbipTool, AttachPassesItsArgumentsAndRetriesWithoutOnce) {
  TempFolder dir;
  // The script records its arguments before it decides, so the refused call is on file as well as
  // the accepted one.
  const auto log = dir.path / "calls";
  // Refuses --once like an older tool, then attaches.
  ToolMechanism tool(dir.script("usbip.exe", "echo \"$*\" >> " + log.string() +
                                                 "\ncase \"$*\" in *--once*) echo 'unknown option --once' >&2; exit 1;; esac\n"
                                                 "echo 'port 4'"));
  auto port = tool.attach(kTexts);
  ASSERT_TRUE(port) << port.error().display();
  EXPECT_EQ(*port, 4u);
  std::ifstream calls(log);
  std::string first, second;
  std::getline(calls, first);
  std::getline(calls, second);
  EXPECT_EQ(first, "--tcp-port 47240 attach -r 127.0.0.1 -b 1234-3 --once");
  EXPECT_EQ(second, "--tcp-port 47240 attach -r 127.0.0.1 -b 1234-3");
}

TEST(UsbipTool, AToolThatCannotStartIsBackendUnavailable) {
  ToolMechanism tool("/nonexistent/usbip.exe");
  auto port = tool.attach(kTexts);
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().kind, DockErrorKind::BackendUnavailable);
  EXPECT_EQ(port.error().message, "cannot run /nonexistent/usbip.exe");
  // The system's own error has to travel with the message, since the text alone does not say why
  // the start failed.
  EXPECT_TRUE(port.error().source);
}

TEST(UsbipTool, AHangingToolIsKilledAtItsTimeOut) {
  TempFolder dir;
  // exec replaces the shell with sleep, so the kill hits the sleeping process itself instead of
  // leaving it behind for the rest of its minute.
  auto run = run_usbip_exe(dir.script("usbip.exe", "exec sleep 60"), {}, std::chrono::milliseconds(200));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind, DockErrorKind::Timeout);
  EXPECT_EQ(run.error().display(), "usbip.exe did not finish in time");
}

TEST(UsbipTool, OutputLargerThanAPipeIsDrainedWhileTheToolRuns) {
  TempFolder dir;
  // 1 MiB on each stream: more than a pipe holds, so a tool whose output is
  // not read while it runs would never exit.
  auto run = run_usbip_exe(
      dir.script("usbip.exe", "head -c 1048576 /dev/zero | tr '\\0' a; head -c 1048576 /dev/zero | tr '\\0' b >&2; echo 5"),
      {});
  ASSERT_TRUE(run) << run.error().display();
  EXPECT_TRUE(run->success);
  // 1048576 bytes of a, the two bytes "5\n", and 1048576 bytes of b make 2097154.
  EXPECT_EQ(run->output.size(), 2u * 1048576 + 2);
  EXPECT_EQ(run->output.front(), 'a');
  EXPECT_EQ(run->output.substr(1048576, 3), "5\nb");  // standard output first, then standard error
  // The parser has to step back over the whole run of b to reach the 5.
  EXPECT_EQ(attach_port_of(run->output), 5u);
}

TEST(UsbipTool, AStreamThatIsNotUtf8ContributesNothing) {
  TempFolder dir;
  // Octal 377 is the byte 0xFF, which cannot occur in UTF-8, so the 9 is dropped along with the
  // rest of standard output.
  auto run = run_usbip_exe(dir.script("usbip.exe", "printf 'port 9\\377'; echo 'port 2' >&2"), {});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->output, "port 2\n");
}

TEST(UsbipTool, DetachRunsOnlyWithAPortAndLogsAFailure) {
  TempFolder dir;
  const auto log = dir.path / "calls";
  ToolMechanism tool(dir.script("usbip.exe", "echo \"$*\" >> " + log.string() + "; echo 'busy'; exit 1"));
  // The script would create the record file on any run, so its absence proves the tool was not
  // started.
  tool.detach(kTexts, Attached{std::nullopt, {}});
  EXPECT_FALSE(std::filesystem::exists(log));
  // The script exits with 1, yet detach has no result to return; the recorded command line is what
  // can be checked.
  tool.detach(kTexts, Attached{6u, {}});
  std::ifstream calls(log);
  std::string line;
  std::getline(calls, line);
  EXPECT_EQ(line, "detach -p 6");
}

// Passing the root flag in lets both policies run under any user. Only the cases that need files
// really owned by root depend on who runs the test.
TEST(UsbipTool, LocatingTheTool) {
  TempFolder dir;
  const auto tool = dir.script("usbip.exe", "exit 0");
  // script() sets the mode with chmod, which the umask does not narrow, so the group and other
  // write bits really are there.
  const auto writable = dir.script("open.exe", "exit 0", 0777);
  {
    ScopedEnv configured("CORVANE_DOCK_USBIP_EXE", "/nonexistent/usbip.exe");
    // Taken without a check, unless this process runs as root.
    EXPECT_EQ(locate_usbip_exe_as(false), std::filesystem::path("/nonexistent/usbip.exe"));
  }
  // Cleared for the rest of the test, because an installed tool found there would win over PATH.
  ScopedEnv no_program_files("ProgramFiles", std::nullopt);
  {
    ScopedEnv configured("CORVANE_DOCK_USBIP_EXE", std::nullopt);
    // The missing first folder shows that the search moves on to the next entry.
    ScopedEnv path("PATH", "/nonexistent:" + dir.path.string());
    EXPECT_EQ(locate_usbip_exe_as(false), tool);
    // A root process never searches PATH.
    EXPECT_EQ(locate_usbip_exe_as(true), std::nullopt);
  }
  if (::geteuid() == 0) {  // the files this test made belong to root only then
    ScopedEnv path("PATH", "");
    {
      ScopedEnv configured("CORVANE_DOCK_USBIP_EXE", tool.string());
      EXPECT_EQ(locate_usbip_exe_as(true), tool);
    }
    {
      ScopedEnv configured("CORVANE_DOCK_USBIP_EXE", writable.string());
      // With ProgramFiles cleared and PATH barred to root, a refused configured path leaves
      // nothing to find.
      EXPECT_EQ(locate_usbip_exe_as(true), std::nullopt);
    }
    {
      ScopedEnv configured("CORVANE_DOCK_USBIP_EXE", "usbip.exe");  // not absolute
      EXPECT_EQ(locate_usbip_exe_as(true), std::nullopt);
    }
  }
}

}  // namespace
}  // namespace corvane::dock::backend
