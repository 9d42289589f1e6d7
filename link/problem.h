// Why a relay connection, a connect request, a session or a console request
// failed or ended: the one vocabulary shared by the controller link, the host
// state, the tray pipe and the console protocol. The web UI keeps the texts
// users see per kind; native code has one English sentence per kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.h"

namespace corvane::link {

// The order is fixed: the index is the kind's number wherever it is stored.
enum class ProblemKind : std::uint8_t {
  serverUnreachable = 0,
  certMismatch,
  incompatible,
  serverLost,
  notConnected,
  invalidCode,
  codeNotFound,
  rateLimited,
  hostBusy,
  serverTimeout,
  hostOffline,
  hostKeyChanged,
  pairingRequired,
  pairingFailed,
  pairingUnavailable,
  peerIncompatible,
  terminalUnavailable,
  applicationUnavailable,
  hostEnded,
  hostUnresponsive,
  kicked,
  codeChanged,
  sessionEnded,
  noSession,
  noClipboardText,
  failed,
};
inline constexpr int kProblemKinds = 26;

// The kind's JSON name ("serverUnreachable"...).
std::string_view problem_kind_name(ProblemKind kind);
std::optional<ProblemKind> problem_kind_from_name(std::string_view name);

struct Problem {
  ProblemKind kind = ProblemKind::failed;
  // serverUnreachable, serverLost, failed.
  std::string detail;
  // incompatible: the relay's protocol version and ours.
  std::uint16_t server = 0;
  std::uint16_t client = 0;
  // peerIncompatible: the host's end-to-end protocol version and ours.
  std::uint16_t peer = 0;
  std::uint16_t ours = 0;

  static Problem of(ProblemKind kind) {
    Problem p;
    p.kind = kind;
    return p;
  }
  static Problem with_detail(ProblemKind kind, std::string detail) {
    Problem p = of(kind);
    p.detail = std::move(detail);
    return p;
  }
  static Problem incompatible_versions(std::uint16_t server, std::uint16_t client) {
    Problem p = of(ProblemKind::incompatible);
    p.server = server;
    p.client = client;
    return p;
  }
  static Problem peer_incompatible(std::uint16_t peer, std::uint16_t ours) {
    Problem p = of(ProblemKind::peerIncompatible);
    p.peer = peer;
    p.ours = ours;
    return p;
  }

  bool has_detail() const;
  // The English sentence of the kind, with its fields filled in.
  std::string sentence() const;

  // Equal when the kinds are equal and, for kinds with fields, the fields are.
  friend bool operator==(const Problem& a, const Problem& b);

  // An error whose message is the sentence and which carries this Problem, so
  // that `problem_from_error` finds it again under any context added later.
  Error to_error() const;
};

// The Problem an error carries (raised as one, context added on top or not);
// else `fallback` with the error's whole chain as its detail.
Problem problem_from_error(const Error& error, ProblemKind fallback);

// {"kind": name, then the kind's fields in order: detail; server, client; peer, ours}.
nlohmann::ordered_json problem_to_json(const Problem& problem);
Result<Problem> problem_from_json(const nlohmann::json& json);

}  // namespace corvane::link

template <>
struct fmt::formatter<corvane::link::Problem> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const corvane::link::Problem& p, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(p.sentence(), ctx);
  }
};
