// The session audit log, its lines read back by Python's json module.
#include "src/host/audit.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "base/log.h"
#include "src/config/test_fixture.h"

namespace corvane::host {
namespace {

using config::testing::ConfigTest;

std::string run_python(const std::string& script, const std::filesystem::path& file) {
  return config::testing::run_python_on(script, file);
}

// Each line parsed alone; keys in file order and the values' repr.
constexpr const char* kDump =
    "import sys, json\n"
    "for line in open(sys.argv[1], encoding=\"utf-8\").read().split(\"\\n\")[:-1]:\n"
    "    d = json.loads(line)\n"
    "    print(list(d.keys()) == [\"sessionId\", \"startedAtMs\", \"endedAtMs\", \"durationSecs\", "
    "\"peerName\", \"peerIp\", \"transport\", \"accessMode\", \"outcome\"], ascii(d[\"peerName\"]), d[\"peerIp\"], "
    "d[\"outcome\"], d[\"sessionId\"])\n";

// The id is the largest 64-bit value: a detour through double would round it to
// 18446744073709551616 and the comparisons below would notice.
SessionAuditRecord record(std::string name, std::string ip, std::string outcome = "ok") {
  SessionAuditRecord r;
  r.session_id = 18446744073709551615ull;
  r.started_at_ms = 1'700'000'000'000;
  r.ended_at_ms = 1'700'000'060'000;
  r.duration_secs = 60;
  r.peer_name = std::move(name);
  r.peer_ip = std::move(ip);
  r.transport = "quic";
  r.access_mode = "hybrid";
  r.outcome = std::move(outcome);
  return r;
}

class AuditTest : public ConfigTest {
 protected:
  // The name is spelled out instead of taken from kAuditFileName, so a changed constant fails the
  // tests.
  std::filesystem::path audit() const { return dir_.path / "session-audit.jsonl"; }
};

TEST_F(AuditTest, OneLinePerSessionReadableByJson) {
  // The quotes and the control byte 0x01 must be escaped in the JSON for Python to read the line
  // at all.
  append_session_audit(record("desk \"7\"\x01", audit_ip_text(boost::asio::ip::make_address("192.0.2.7"))));
  // The bytes C3 A3 are one character, U+00E3, which ascii() prints as \xe3.
  append_session_audit(record("Jo\xc3\xa3o", audit_ip_text(boost::asio::ip::make_address("2001:db8:0:0:0:0:0:1")),
                              audit_outcome(Error("the controller stopped responding").context("ignored?"))));
  append_session_audit(record("", audit_ip_text(boost::asio::ip::make_address("::ffff:192.0.2.9")),
                              audit_outcome(std::nullopt)));
  EXPECT_EQ(run_python(kDump, audit()),
            "True 'desk \"7\"\\x01' 192.0.2.7 ok 18446744073709551615\n"
            "True 'Jo\\xe3o' 2001:db8::1 error: ignored? 18446744073709551615\n"
            "True '' ::ffff:192.0.2.9 ok 18446744073709551615\n");
}

TEST_F(AuditTest, InvalidUtf8IsReplacedNotLost) {
  // FF and FE can't occur in UTF-8; each becomes a U+FFFD of its own, so two are expected between
  // "bad" and "name".
  append_session_audit(record("bad\xff\xfename", "192.0.2.1"));
  EXPECT_EQ(run_python(kDump, audit()), "True 'bad\\ufffd\\ufffdname' 192.0.2.1 ok 18446744073709551615\n");
}

TEST_F(AuditTest, TheLineIsCompactInTheFixedOrder) {
  SessionAuditRecord r;
  // A default record shows that zeros and empty texts are written out, not left off, and that the
  // line feed belongs to the line.
  EXPECT_EQ(audit_line(r),
            "{\"sessionId\":0,\"startedAtMs\":0,\"endedAtMs\":0,\"durationSecs\":0,\"peerName\":\"\",\"peerIp\":\"\","
            "\"transport\":\"\",\"accessMode\":\"\",\"outcome\":\"\"}\n");
}

TEST_F(AuditTest, ADeletedFileIsCreatedAgainAndAFolderInTheWayIsAWarning) {
  append_session_audit(record("a", "192.0.2.1"));
  std::filesystem::remove(audit());
  // Works because the file is opened by path for each record; a descriptor kept open would go on
  // writing to the removed file.
  append_session_audit(record("b", "192.0.2.1"));
  EXPECT_EQ(run_python(kDump, audit()), "True 'b' 192.0.2.1 ok 18446744073709551615\n");

  std::filesystem::remove(audit());
  // A directory can't be opened for writing, whatever the user's rights, so this failure also
  // happens when the tests run as root.
  std::filesystem::create_directory(audit());
  // Must exist before the append, which returns nothing: the log is the only place where its
  // failure can be seen.
  log::Capture capture;
  append_session_audit(record("c", "192.0.2.1"));
  EXPECT_TRUE(capture.contains("corvane_lib::host::audit", log::Level::warn,
                               "failed to write session audit log: "));
  EXPECT_TRUE(capture.contains("corvane_lib::host::audit", log::Level::warn, "path=" + audit().string()));
}

}  // namespace
}  // namespace corvane::host
