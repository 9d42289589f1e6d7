/*
 * Converts a failure between its in-memory form and the forms it travels in: a JSON object, an
 * English sentence and an Error. One name table links a kind's number and its JSON name in both
 * directions, and the JSON writer and reader both go through it. The test for free text is shared
 * by the writer, the reader, equality and the fallback from an Error, so these agree on which
 * kinds own a detail. The sentences have a switch of their own, which has to be kept in step by
 * hand.
 */
#include "link/problem.h"

#include <array>

namespace corvane::link {

namespace {

// Indexed by the enum's number, so the order must follow ProblemKind exactly: hostBusy is 8 and
// its name stands ninth. A list that is too short still compiles and leaves empty names at the
// end.
constexpr std::array<std::string_view, kProblemKinds> kNames = {
    "serverUnreachable", "certMismatch",     "incompatible",        "serverLost",
    "notConnected",      "invalidCode",      "codeNotFound",        "rateLimited",
    "hostBusy",          "serverTimeout",    "hostOffline",         "hostKeyChanged",
    "pairingRequired",   "pairingFailed",    "pairingUnavailable",  "peerIncompatible",
    "terminalUnavailable", "applicationUnavailable", "hostEnded",  "hostUnresponsive",
    "kicked",            "codeChanged",      "sessionEnded",        "noSession",
    "noClipboardText",   "failed",
};

}  // namespace

std::string_view problem_kind_name(ProblemKind kind) {
  // The kind must be a declared enumerator, 0 to 25, because its number is used directly as the
  // index.
  return kNames[static_cast<std::size_t>(kind)];
}

std::optional<ProblemKind> problem_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    // The match is exact and case-sensitive: "hostBusy" gives kind 8, "HostBusy" gives nothing.
    // The cast back is valid because the names stand in enum order.
    if (kNames[i] == name) return static_cast<ProblemKind>(i);
  }
  return std::nullopt;
}

bool Problem::has_detail() const {
  // A kind added here gets its detail written to JSON, required on reading and compared; its
  // sentence must be given the text separately.
  return kind == ProblemKind::serverUnreachable || kind == ProblemKind::serverLost ||
         kind == ProblemKind::failed;
}

std::string Problem::sentence() const {
  using K = ProblemKind;
  // There is no default label, so a compiler that checks switches can point out a kind left
  // without a sentence.
  switch (kind) {
    case K::serverUnreachable: return fmt::format("can't connect to the server: {}", detail);
    case K::certMismatch: return "the server certificate doesn't match the pinned fingerprint";
    case K::incompatible:
      return fmt::format("protocol version mismatch (server {}, client {})", server, client);
    case K::serverLost: return fmt::format("lost connection to the server: {}", detail);
    case K::notConnected: return "not connected to the server yet";
    case K::invalidCode: return "the control code must be 6 digits";
    case K::codeNotFound: return "control code not found, or the host is offline";
    case K::rateLimited: return "too many attempts";
    case K::hostBusy: return "the host has reached its session limit";
    case K::serverTimeout: return "the server didn't answer in time";
    case K::hostOffline: return "the host is offline, waiting for it to come back";
    case K::hostKeyChanged:
      return "the host's identity changed (it was reinstalled, or someone is impersonating it)";
    case K::pairingRequired: return "the host requires a pairing code";
    case K::pairingFailed: return "wrong pairing code";
    case K::pairingUnavailable:
      return "the host doesn't accept pairing right now (too many wrong codes)";
    case K::peerIncompatible:
      return fmt::format("incompatible end-to-end protocol (host {}, this computer {})", peer,
                         ours);
    case K::terminalUnavailable:
      return "the host doesn't offer a remote terminal (unsupported or turned off)";
    case K::applicationUnavailable: return "the host doesn't support remote applications";
    case K::hostEnded: return "the host ended the session";
    case K::hostUnresponsive: return "the host stopped responding";
    case K::kicked: return "the user at the host disconnected all controllers";
    case K::codeChanged: return "the user at the host changed the control code";
    case K::sessionEnded: return "session ended";
    case K::noSession: return "no such session";
    case K::noClipboardText: return "no text on the local clipboard";
    // The detail is the whole sentence here, so an empty detail gives an empty sentence.
    case K::failed: return detail;
  }
  return detail;
}

bool operator==(const Problem& a, const Problem& b) {
  if (a.kind != b.kind) return false;
  // The kinds are equal by now, so asking one side is enough. Fields the kind doesn't own are
  // ignored: two hostBusy problems are equal even if their detail strings differ.
  if (a.has_detail()) return a.detail == b.detail;
  if (a.kind == ProblemKind::incompatible) return a.server == b.server && a.client == b.client;
  if (a.kind == ProblemKind::peerIncompatible) return a.peer == b.peer && a.ours == b.ours;
  return true;
}

Error Problem::to_error() const { return Error(sentence()).with_detail(*this); }

Problem problem_from_error(const Error& error, ProblemKind fallback) {
  // A carried Problem wins, and the fallback is then not used at all.
  if (const Problem* carried = error.find_detail<Problem>()) return *carried;
  Problem p = Problem::of(fallback);
  // With a fallback such as serverTimeout the error's text is dropped, since neither the sentence
  // nor the JSON of that kind has a place for it.
  if (p.has_detail()) p.detail = error.chain();
  return p;
}

nlohmann::ordered_json problem_to_json(const Problem& p) {
  // The ordered type keeps insertion order; plain nlohmann::json sorts its keys and would put
  // "client" ahead of "kind".
  nlohmann::ordered_json j;
  j["kind"] = problem_kind_name(p.kind);
  if (p.has_detail()) j["detail"] = p.detail;
  if (p.kind == ProblemKind::incompatible) {
    j["server"] = p.server;
    j["client"] = p.client;
  }
  if (p.kind == ProblemKind::peerIncompatible) {
    j["peer"] = p.peer;
    j["ours"] = p.ours;
  }
  return j;
}

Result<Problem> problem_from_json(const nlohmann::json& j) {
  if (!j.is_object()) return fail("a problem must be a JSON object");
  auto kind_it = j.find("kind");
  // The type is checked first because get_ref throws on a value that isn't a string.
  if (kind_it == j.end() || !kind_it->is_string()) return fail("a problem needs its \"kind\"");
  auto kind = problem_kind_from_name(kind_it->get_ref<const std::string&>());
  if (!kind) return fail("unknown problem kind \"{}\"", kind_it->get_ref<const std::string&>());
  // Fields the kind doesn't own keep their defaults, and surplus members in the JSON are ignored.
  Problem p = Problem::of(*kind);
  auto text = [&](const char* key) -> Result<std::string> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return fail("a {} problem needs \"{}\"", problem_kind_name(p.kind), key);
    return it->get<std::string>();
  };
  auto version = [&](const char* key) -> Result<std::uint16_t> {
    auto it = j.find(key);
    // The range is tested on the full 64 bits before narrowing, else 70000 would wrap to 4464.
    // Negative numbers and floating-point ones, even 1.0, fail the unsigned test.
    if (it == j.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > 0xffff) {
      return fail("a {} problem needs \"{}\" as a 16-bit number", problem_kind_name(p.kind), key);
    }
    return static_cast<std::uint16_t>(it->get<std::uint64_t>());
  };
  if (p.has_detail()) {
    auto d = text("detail");
    if (!d) return std::unexpected(d.error());
    p.detail = std::move(*d);
  } else if (p.kind == ProblemKind::incompatible || p.kind == ProblemKind::peerIncompatible) {
    // Both version kinds share this path; the flag picks the member names and the matching pair of
    // fields.
    const bool relay = p.kind == ProblemKind::incompatible;
    auto a = version(relay ? "server" : "peer");
    if (!a) return std::unexpected(a.error());
    auto b = version(relay ? "client" : "ours");
    if (!b) return std::unexpected(b.error());
    (relay ? p.server : p.peer) = *a;
    (relay ? p.client : p.ours) = *b;
  }
  return p;
}

}  // namespace corvane::link
