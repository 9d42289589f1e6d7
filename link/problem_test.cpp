/*
 * Checks that a Problem keeps its meaning through each form it takes: formatted sentence, kind
 * name, JSON text and Error. The JSON tests pin the exact text as well as the way back, so a
 * change of member order shows up too.
 */
#include "link/problem.h"

#include <gtest/gtest.h>

namespace corvane::link {
namespace {

using K = ProblemKind;

struct SentenceCase {
  Problem problem;
  std::string_view sentence;
};

TEST(Problem, SentencesFillInTheirFields) {
  const SentenceCase cases[] = {
      {Problem::incompatible_versions(11, 10), "protocol version mismatch (server 11, client 10)"},
      {Problem::peer_incompatible(3, 2),
       "incompatible end-to-end protocol (host 3, this computer 2)"},
      {Problem::with_detail(K::failed, "too many pending connections"),
       "too many pending connections"},
      {Problem::with_detail(K::failed, ""), ""},
      {Problem::with_detail(K::serverUnreachable, "timed out"),
       "can't connect to the server: timed out"},
      {Problem::of(K::hostBusy), "the host has reached its session limit"},
  };
  // Formatting goes through the fmt formatter, so this covers both it and sentence().
  for (const auto& c : cases) EXPECT_EQ(fmt::format("{}", c.problem), c.sentence);
}

TEST(Problem, EveryKindHasANameThatReadsBack) {
  for (int i = 0; i < kProblemKinds; ++i) {
    auto kind = static_cast<K>(i);
    // A name used twice fails here, because the search returns the lower index for both kinds.
    EXPECT_EQ(problem_kind_from_name(problem_kind_name(kind)), kind);
  }
  // Reading back alone would also pass with two names swapped, so one name is pinned to its kind.
  EXPECT_EQ(problem_kind_name(K::noClipboardText), "noClipboardText");
  // The last number must stay one below kProblemKinds, or the loop above would miss a kind.
  EXPECT_EQ(static_cast<int>(K::failed), 25);
}

TEST(Problem, JsonKeepsMemberOrderAndReadsBackEqual) {
  EXPECT_EQ(problem_to_json(Problem::of(K::hostBusy)).dump(), R"({"kind":"hostBusy"})");
  EXPECT_EQ(problem_to_json(Problem::incompatible_versions(11, 10)).dump(),
            R"({"kind":"incompatible","server":11,"client":10})");
  EXPECT_EQ(problem_to_json(Problem::peer_incompatible(3, 2)).dump(),
            R"({"kind":"peerIncompatible","peer":3,"ours":2})");
  for (const Problem& p :
       {Problem::of(K::hostBusy), Problem::incompatible_versions(11, 10),
        Problem::with_detail(K::serverLost, "reset"), Problem::peer_incompatible(1, 2)}) {
    // Going through text matters: the parser stores non-negative integers as unsigned, the only
    // number type the reader accepts.
    auto back = problem_from_json(nlohmann::json::parse(problem_to_json(p).dump()));
    ASSERT_TRUE(back) << back.error().chain();
    EXPECT_EQ(*back, p);
  }
}

TEST(Problem, JsonRejectsWhatIsNotAProblem) {
  // In order: not an object, no kind, an unknown kind, a missing detail, and a version above
  // 65535.
  for (const char* text : {R"([])", R"({})", R"({"kind":"nope"})", R"({"kind":"serverLost"})",
                           R"({"kind":"incompatible","server":70000,"client":1})"}) {
    EXPECT_FALSE(problem_from_json(nlohmann::json::parse(text))) << text;
  }
}

TEST(Problem, EqualityLooksAtFieldsOnlyWhereTheKindHasThem) {
  EXPECT_NE(Problem::with_detail(K::serverLost, "a"), Problem::with_detail(K::serverLost, "b"));
  EXPECT_EQ(Problem::of(K::hostBusy), Problem::of(K::hostBusy));
  EXPECT_NE(Problem::of(K::hostBusy), Problem::of(K::kicked));
}

TEST(Problem, CarriedProblemSurvivesContextAndOthersFallBack) {
  // Two layers of context lie on top, and the carried versions must still win over the serverLost
  // fallback.
  Error carried =
      Problem::incompatible_versions(11, 10).to_error().context("can't register").context("x");
  EXPECT_EQ(problem_from_error(carried, K::serverLost), Problem::incompatible_versions(11, 10));

  Error plain("connection reset", Error("os error 10054"));
  Problem p = problem_from_error(plain, K::serverLost);
  // The fallback kind has a detail, so it takes the outer message and its cause, joined by a
  // colon.
  EXPECT_EQ(p, Problem::with_detail(K::serverLost, "connection reset: os error 10054"));
  EXPECT_EQ(p.sentence(), "lost connection to the server: connection reset: os error 10054");
}

}  // namespace
}  // namespace corvane::link
