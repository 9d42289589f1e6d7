// The relay control stream: the hello in each direction, `ClientMsg` (host or
// controller to the relay), `ServerMsg` (relay to host or controller) and the
// records they carry. Each message is one frame whose body is CBOR; readers
// of the stream accept bodies of at most 65536 bytes.
//
// Order on the stream: the client writes `ClientHello` (a host appends its
// `Register` frame to the same write); the relay answers `ServerHello`; then
// both sides send messages at any time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "proto/controller_msg.h"
#include "proto/frame.h"
#include "proto/ip.h"
#include "proto/rules.h"

namespace corvane::proto {

// The relay control protocol version this program speaks; it accepts exactly
// this one.
inline constexpr std::uint16_t kRelayProtocolVersion = 10;
inline constexpr std::uint32_t kRelayControlFrameLimit = 65536;

using RelaySecret = std::array<std::uint8_t, 16>;
using ResumeTokenBytes = std::array<std::uint8_t, 16>;

// Who speaks on a relay connection; an open numbered kind.
enum class RelayRole : std::uint32_t { Host = 0, Controller = 1 };
// "Host", "Controller", "Unknown(7)".
std::string relay_role_name(RelayRole role);

// The client's first message: a plain array of 7.
struct ClientHello {
  std::uint16_t version = kRelayProtocolVersion;
  RelayRole role = RelayRole::Host;
  std::string name;  // this computer's name; may be empty
  std::string os;    // the operating system's description
  // The range of versions the client accepts; always sent by this program,
  // absent from an older client means its `version` alone.
  std::optional<std::uint16_t> min_version = kRelayProtocolVersion;
  std::optional<std::uint16_t> max_version = kRelayProtocolVersion;
  // Always 1 from this program; its meaning is the relay's.
  std::uint64_t marker = 1;

  static constexpr std::string_view kName = "ClientHello";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&ClientHello::version, "version"), cbor::field(&ClientHello::role, "role"),
                      cbor::field(&ClientHello::name, "name"), cbor::field(&ClientHello::os, "os"),
                      cbor::field(&ClientHello::min_version, "min_version"),
                      cbor::field(&ClientHello::max_version, "max_version"),
                      cbor::defaulted(&ClientHello::marker, "marker")};
  }
  bool operator==(const ClientHello&) const = default;
};

// The relay's answer to the hello. Only `version` is required.
struct ServerHello {
  std::uint16_t version = kRelayProtocolVersion;  // the highest the relay speaks
  std::optional<std::uint64_t> value_a;           // kept with the connection, not interpreted
  std::optional<std::uint16_t> min_version;       // absent: the same as `version`
  std::optional<std::uint64_t> value_b;           // kept with the connection; 0 when absent

  static constexpr std::string_view kName = "ServerHello";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&ServerHello::version, "version"), cbor::field(&ServerHello::value_a, "value_a"),
                      cbor::field(&ServerHello::min_version, "min_version"),
                      cbor::field(&ServerHello::value_b, "value_b")};
  }
  bool operator==(const ServerHello&) const = default;
};

// The version both sides speak: the smaller of the two highest versions,
// when it is not below either side's lowest. Each side's lowest is taken as
// no higher than its highest. Nothing when the ranges don't overlap.
std::optional<std::uint16_t> negotiate_relay_version(std::uint16_t our_min, std::uint16_t our_max,
                                                     std::uint16_t their_min, std::uint16_t their_max);
// The client's check of the relay's hello with this program's range [10, 10].
std::optional<std::uint16_t> negotiate_with_server(const ServerHello& hello);
// The relay's check of a client's hello against the relay's own range.
std::optional<std::uint16_t> negotiate_with_client(const ClientHello& hello, std::uint16_t relay_min,
                                                   std::uint16_t relay_max);

// A host's saved control code with its secret, as `Register` carries it.
struct SavedCode {
  std::uint32_t code = 0;
  RelaySecret secret{};

  static constexpr std::string_view kName = "SavedCode";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&SavedCode::code, "code"), cbor::field(&SavedCode::secret, "secret")};
  }
  bool operator==(const SavedCode&) const = default;
};

namespace client_msg {

// The host's first message behind its hello on every connection; answered
// by `Registered`.
struct Register {
  std::optional<SavedCode> saved;  // absent: the relay assigns a new code
  bool persistent = false;         // the host can keep its code across restarts
  // A `Rekey` was asked for and not yet answered, and a saved code is sent:
  // the relay answers with a new secret in `Registered`.
  bool rekey = false;

  static constexpr std::uint64_t kVariant = 1;
  static constexpr std::string_view kName = "Register";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&Register::saved, "saved"), cbor::field(&Register::persistent, "persistent"),
                      cbor::field(&Register::rekey, "rekey")};
  }
  bool operator==(const Register&) const = default;
};

// A controller asks for a session with the host of `code`; answered by the
// `ConnectResult` with the same `req_id`.
struct Connect {
  std::uint32_t req_id = 0;
  std::uint32_t code = 0;
  std::optional<ResumeTokenBytes> resume;  // from an earlier grant for the same host
  cbor::Bytes init;                        // the controller's first handshake message

  static constexpr std::uint64_t kVariant = 2;
  static constexpr std::string_view kName = "Connect";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&Connect::req_id, "req_id"), cbor::field(&Connect::code, "code"),
                      cbor::field(&Connect::resume, "resume"), cbor::field(&Connect::init, "init")};
  }
  bool operator==(const Connect&) const = default;
};

// The host gives its code up; the relay closes the control stream and the
// host reconnects without a code.
struct Release {
  static constexpr std::uint64_t kVariant = 3;
  static constexpr std::string_view kName = "Release";
  bool operator==(const Release&) const = default;
};

// The host asks for a new secret, sending its current one; answered by
// `Rekeyed`.
struct Rekey {
  RelaySecret secret{};

  static constexpr std::uint64_t kVariant = 4;
  static constexpr std::string_view kName = "Rekey";
  static constexpr auto fields() { return std::tuple{cbor::field(&Rekey::secret, "secret")}; }
  bool operator==(const Rekey&) const = default;
};

}  // namespace client_msg

struct ClientMsg
    : std::variant<client_msg::Register, client_msg::Connect, client_msg::Release, client_msg::Rekey> {
  using variant::variant;
  static constexpr std::string_view kName = "ClientMsg";
};
CORVANE_CBOR_WIRE_EXTERN(ClientMsg);

// Why the relay refused a `Connect`; an open numbered kind (5 and above are
// kept as Unknown(n)).
enum class ConnectRefusal : std::uint32_t {
  NotFound = 0,     // no such code, or its host is offline
  RateLimited = 1,  // too many attempts
  Busy = 2,         // the host has reached its session limit
  Offline = 3,      // the host is offline
  Revoked = 4,      // the controller was kicked
};
// "NotFound", ..., "Unknown(9)".
std::string connect_refusal_name(ConnectRefusal refusal);

// A controller as the relay describes it to the host.
struct Peer {
  std::string name;             // from the controller's hello
  boost::asio::ip::address ip;  // as the relay saw it

  static constexpr std::string_view kName = "Peer";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&Peer::name, "name"), cbor::field(&Peer::ip, "ip")};
  }
  bool operator==(const Peer&) const = default;
};

// A granted session, as the controller receives it.
struct SessionGrant {
  std::uint64_t session_id = 0;  // as the host got it in `Incoming`
  std::string host_name;         // from the host's hello
  std::string host_os;
  ResumeTokenBytes resume{};  // sent in a later `Connect` to reconnect this session
  SocketAddr observed;        // the controller's own address as the relay sees it

  static constexpr std::string_view kName = "SessionGrant";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&SessionGrant::session_id, "session_id"),
                      cbor::field(&SessionGrant::host_name, "host_name"),
                      cbor::field(&SessionGrant::host_os, "host_os"), cbor::field(&SessionGrant::resume, "resume"),
                      cbor::field(&SessionGrant::observed, "observed")};
  }
  bool operator==(const SessionGrant&) const = default;
};

namespace server_msg {

// The code and secret the host now holds (possibly not the ones it asked for).
struct Registered {
  std::uint32_t code = 0;
  RelaySecret secret{};

  static constexpr std::uint64_t kVariant = 1;
  static constexpr std::string_view kName = "Registered";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&Registered::code, "code"), cbor::field(&Registered::secret, "secret")};
  }
  bool operator==(const Registered&) const = default;
};

// The answer to the `Connect` with `req_id`: a grant is a success whatever
// `reason` holds; otherwise `reason` says why not (absent: unknown).
struct ConnectResult {
  std::uint32_t req_id = 0;
  // A grant of a newer shape (a newer address kind, say) reads as absent.
  std::optional<SessionGrant> grant;
  std::optional<ConnectRefusal> reason;

  static constexpr std::uint64_t kVariant = 2;
  static constexpr std::string_view kName = "ConnectResult";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&ConnectResult::req_id, "req_id"), cbor::field(&ConnectResult::grant, "grant"),
                      cbor::field(&ConnectResult::reason, "reason")};
  }
  bool operator==(const ConnectResult&) const = default;
};

// A controller wants a session with this host.
struct Incoming {
  std::uint64_t session_id = 0;  // carried by the session's lanes and datagrams
  Peer peer;
  SocketAddr observed;  // the host's own address as the relay saw it
  cbor::Bytes init;     // the controller's first handshake message

  static constexpr std::uint64_t kVariant = 3;
  static constexpr std::string_view kName = "Incoming";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&Incoming::session_id, "session_id"), cbor::field(&Incoming::peer, "peer"),
                      cbor::field(&Incoming::observed, "observed"), cbor::field(&Incoming::init, "init")};
  }
  bool operator==(const Incoming&) const = default;
};

// The host with `code` is online again.
struct HostOnline {
  std::uint32_t code = 0;

  static constexpr std::uint64_t kVariant = 4;
  static constexpr std::string_view kName = "HostOnline";
  static constexpr auto fields() { return std::tuple{cbor::field(&HostOnline::code, "code")}; }
  bool operator==(const HostOnline&) const = default;
};

// The answer to `Rekey`: the host's new secret. Resume tokens given out under
// the old one stop working.
struct Rekeyed {
  RelaySecret secret{};

  static constexpr std::uint64_t kVariant = 5;
  static constexpr std::string_view kName = "Rekeyed";
  static constexpr auto fields() { return std::tuple{cbor::field(&Rekeyed::secret, "secret")}; }
  bool operator==(const Rekeyed&) const = default;
};

}  // namespace server_msg

struct ServerMsg : std::variant<server_msg::Registered, server_msg::ConnectResult, server_msg::Incoming,
                                server_msg::HostOnline, server_msg::Rekeyed> {
  using variant::variant;
  static constexpr std::string_view kName = "ServerMsg";
};
CORVANE_CBOR_WIRE_EXTERN(ServerMsg);

// Frame writers; each appends one frame to `buffer` and cannot fail.
void encode_client_hello_frame(std::vector<std::uint8_t>& buffer, const ClientHello& hello);
void encode_client_msg_frame(std::vector<std::uint8_t>& buffer, const ClientMsg& message);
void encode_server_hello_frame(std::vector<std::uint8_t>& buffer, const ServerHello& hello);
void encode_server_msg_frame(std::vector<std::uint8_t>& buffer, const ServerMsg& message);

// Decoders of one frame body. The message decoders give a `TopLevel` without
// a message for a variant of a newer version, which the reader logs ("skipping
// a message from a newer version") and passes over; every other failure is an
// error (a newer variant nested inside one that can't be skipped included).
cbor::DecodeResult<ClientHello> decode_client_hello(std::span<const std::uint8_t> body);
cbor::DecodeResult<ServerHello> decode_server_hello(std::span<const std::uint8_t> body);
cbor::DecodeResult<cbor::TopLevel<ClientMsg>> decode_client_msg(std::span<const std::uint8_t> body);
cbor::DecodeResult<cbor::TopLevel<ServerMsg>> decode_server_msg(std::span<const std::uint8_t> body);

// The six-digit display form: zero-padded to six digits with one space after
// the third ("000 042", "123 456"); a longer value keeps all its digits, the
// space still after the third.
std::string format_control_code(std::uint32_t code);

}  // namespace corvane::proto
