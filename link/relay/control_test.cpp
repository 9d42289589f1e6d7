/*
 * Checks the mapping from relay answers to values and Problems by calling the functions directly,
 * with no connection involved. Expected texts are written out in full, so a change of wording or
 * of our protocol version shows up here.
 */
#include "link/relay/control.h"

#include <gtest/gtest.h>

namespace corvane::link::relay {
namespace {

using proto::ConnectRefusal;
using proto::ServerHello;

TEST(RelayControl, RefusalsBecomeProblems) {
  // The casts to 5 and 9 stand for numbers a newer relay might send; both must keep their number
  // in the detail.
  const std::pair<std::optional<ConnectRefusal>, Problem> table[] = {
      {ConnectRefusal::NotFound, Problem::of(ProblemKind::codeNotFound)},
      {ConnectRefusal::RateLimited, Problem::of(ProblemKind::rateLimited)},
      {ConnectRefusal::Busy, Problem::of(ProblemKind::hostBusy)},
      {ConnectRefusal::Offline, Problem::of(ProblemKind::hostOffline)},
      {ConnectRefusal::Revoked, Problem::of(ProblemKind::kicked)},
      {static_cast<ConnectRefusal>(5),
       Problem::with_detail(ProblemKind::failed, "the server refused the connection (reason 5)")},
      {static_cast<ConnectRefusal>(9),
       Problem::with_detail(ProblemKind::failed, "the server refused the connection (reason 9)")},
      {std::nullopt,
       Problem::with_detail(ProblemKind::failed, "the server refused the connection (reason 4294967295)")},
  };
  for (const auto& [reason, problem] : table) {
    SCOPED_TRACE(problem.sentence());
    EXPECT_EQ(refusal_problem(reason), problem);
    EXPECT_EQ(refusal_problem(reason).sentence(), problem.sentence());
  }
  EXPECT_EQ(refusal_problem(ConnectRefusal::Offline).sentence(), "the host is offline, waiting for it to come back");
}

TEST(RelayControl, AGrantWinsOverAReason) {
  proto::server_msg::ConnectResult result{7, proto::SessionGrant{9, "PC", "W", {}, proto::SocketAddrV4{}},
                                          ConnectRefusal::Busy};
  auto granted = connect_outcome(result);
  ASSERT_TRUE(granted);
  EXPECT_EQ(granted->session_id, 9u);
  // The same result is stripped step by step: without the grant its Busy reason counts, and
  // without the reason the unknown number does.
  result.grant.reset();
  EXPECT_EQ(connect_outcome(result).error(), Problem::of(ProblemKind::hostBusy));
  result.reason.reset();
  EXPECT_EQ(connect_outcome(result).error().detail, "the server refused the connection (reason 4294967295)");
}

TEST(RelayControl, VersionCheck) {
  // A newer relay is accepted when its third value is not above our version 10: 11 with 9 and 12
  // with 10 both settle on 10. With 12 there, or nothing, version 11 is refused.
  EXPECT_EQ(check_server_hello(ServerHello{10, {}, {}, {}}).value(), 10);
  EXPECT_EQ(check_server_hello(ServerHello{11, {}, 9, {}}).value(), 10);
  EXPECT_EQ(check_server_hello(ServerHello{12, {}, 10, {}}).value(), 10);
  for (const ServerHello& hello : {ServerHello{11, {}, {}, {}}, ServerHello{11, {}, 12, {}}}) {
    auto r = check_server_hello(hello);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "protocol version mismatch (server 11, client 10)");
    // Added context must not hide the Problem, which is still found ahead of the fallback kind.
    EXPECT_EQ(problem_from_error(r.error().context("can't connect"), ProblemKind::serverUnreachable),
              Problem::incompatible_versions(11, 10));
  }
  // An older relay is refused too, with its version 9 named first and ours second.
  auto old = check_server_hello(ServerHello{9, {}, {}, {}});
  ASSERT_FALSE(old);
  EXPECT_EQ(problem_from_error(old.error(), ProblemKind::failed), Problem::incompatible_versions(9, 10));
}

}  // namespace
}  // namespace corvane::link::relay
