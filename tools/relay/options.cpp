/*
 * Turns the command line into a relay configuration, starting from the defaults, or into an error
 * that names the offending argument. Plain switches are matched first; those with a value share
 * one branch, which takes the next argument once and then tells them apart. Numbers pass through
 * one checked conversion sized to the field they fill. Parsing ends at the first error, and of a
 * repeated switch the last one counts.
 */
#include "tools/relay/options.h"

#include <charconv>
#include <limits>

namespace corvane::tools::relay {

namespace {

// Reads into 64 bits and then compares with the limit of T, so 70000 for a 16-bit port is refused
// rather than cut to 4464. The whole text must be digits: an empty value, a sign or "80x" fails.
template <class T>
Result<T> number(std::string_view flag, std::string_view text) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size() || v > std::numeric_limits<T>::max())
    return fail("{} needs a number up to {}, not \"{}\"", flag, std::numeric_limits<T>::max(), text);
  return static_cast<T>(v);
}

}  // namespace

std::string usage() {
  return "usage: corvane-test-relay [--address A] [--wss-port N] [--quic-port N] [--no-udp] [--silent]\n"
         "                          [--wrong-hello] [--refuse REASON] [--protocol-version N]\n"
         "                          [--newer-variants] [--drop-datagrams] [--close-on-register CODE]\n"
         "                          [--end-on-register] [--repeat-registered] [--host-online-first]\n"
         "                          [--malformed-incoming] [--datagram-loss PERCENT]\n";
}

Result<TestRelayConfig> parse_command_line(std::span<const std::string_view> args) {
  TestRelayConfig config;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view flag = args[i];
    // Moves i on to the value, so the loop's own step then passes it. The next argument is taken
    // whatever it looks like: "--address --silent" tries "--silent" as an address.
    auto value = [&]() -> Result<std::string_view> {
      if (i + 1 >= args.size()) return fail("{} needs a value", flag);
      return args[++i];
    };
    if (flag == "--no-udp") {
      config.udp = false;
    } else if (flag == "--silent") {
      config.options.silent = true;
    } else if (flag == "--wrong-hello") {
      config.options.wrong_hello = true;
    } else if (flag == "--newer-variants") {
      config.options.newer_variants = true;
    } else if (flag == "--drop-datagrams") {
      config.options.drop_datagrams = true;
    } else if (flag == "--end-on-register") {
      // Present but without a code: the relay then finishes the control stream on a registration
      // and sends no close.
      config.options.close_on_register = RelayOptions::CloseOnRegister{};
    } else if (flag == "--repeat-registered") {
      config.options.repeat_registered = true;
    } else if (flag == "--host-online-first") {
      config.options.host_online_first = true;
    } else if (flag == "--malformed-incoming") {
      config.options.malformed_incoming = true;
    } else if (flag == "--address" || flag == "--wss-port" || flag == "--quic-port" || flag == "--refuse" ||
               flag == "--protocol-version" || flag == "--close-on-register" || flag == "--datagram-loss") {
      auto v = value();
      if (!v) return fail(v.error());
      if (flag == "--address") {
        boost::system::error_code ec;
        config.address = boost::asio::ip::make_address(std::string(*v), ec);
        if (ec) return fail("--address needs an IP address, not \"{}\"", *v);
      } else if (flag == "--wss-port" || flag == "--quic-port") {
        auto port = number<std::uint16_t>(flag, *v);
        if (!port) return fail(port.error());
        (flag == "--wss-port" ? config.wss_port : config.quic_port) = *port;
      } else if (flag == "--close-on-register") {
        auto code = number<std::uint32_t>(flag, *v);
        if (!code) return fail(code.error());
        config.options.close_on_register = RelayOptions::CloseOnRegister{*code};
      } else if (flag == "--datagram-loss") {
        auto percent = number<std::uint32_t>(flag, *v);
        if (!percent) return fail(percent.error());
        // The conversion only enforces the 32-bit limit, so the percentage needs its own bound.
        if (*percent > 100) return fail("--datagram-loss needs a share from 0 to 100, not {}", *percent);
        config.options.datagram_loss_percent = *percent;
      } else if (flag == "--refuse") {
        auto reason = number<std::uint32_t>(flag, *v);
        if (!reason) return fail(reason.error());
        // Not checked against the known reasons, so that a client can be shown one it has no name
        // for.
        config.options.refuse = static_cast<proto::ConnectRefusal>(*reason);
      } else {
        auto version = number<std::uint16_t>(flag, *v);
        if (!version) return fail(version.error());
        config.options.min_version = config.options.max_version = *version;
      }
    } else {
      return fail("unknown option \"{}\"", flag);
    }
  }
  return config;
}

}  // namespace corvane::tools::relay
