// A console client of our own (Beast), as the web UI's page speaks to the
// console endpoint: it opens with the right path and Origin, reads text and
// binary frames and writes either; and a console application whose relay
// settings the caller gives. The demo and the tests drive the console with
// them. The client's Beast code is compiled once, in page_client.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "link/console/origin.h"
#include "link/console/service.h"

namespace corvane::link::console {

class RelayConsoleApp final : public ConsoleApp {
 public:
  explicit RelayConsoleApp(std::shared_ptr<const relay::RelaySettings> s) : settings_(std::move(s)) {}
  std::optional<ConsoleIdentity> console_identity() override { return ConsoleIdentity(keys_); }
  Watch<bool>& console_enabled() override { return enabled_; }
  Watch<std::shared_ptr<const relay::RelaySettings>>& relay_settings() override { return settings_; }
  nlohmann::json app_info(const relay::RelaySettings& s) override { return {{"server", s.server}}; }

 private:
  secure::StaticKeypair keys_ = secure::generate_static_keypair();
  Watch<bool> enabled_{true};
  Watch<std::shared_ptr<const relay::RelaySettings>> settings_;
};

using PageSocket = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

struct PageFrame {
  bool binary = false;
  std::string data;
};

boost::asio::awaitable<std::shared_ptr<PageSocket>> open_console_page(std::uint16_t port, std::string token);
boost::asio::awaitable<PageFrame> read_page_frame(std::shared_ptr<PageSocket> ws);
boost::asio::awaitable<void> write_page_frame(std::shared_ptr<PageSocket> ws, PageFrame frame);

// A session's video frame as the page receives it in a binary frame:
// [u32 channel][media packet], little-endian.
struct PageVideoFrame {
  std::uint32_t seq = 0;
  std::uint8_t stream = 0;
  std::string_view picture;  // the encoded picture after the media header, inside the page frame
};
// The video frame `frame` carries on `channel`; none for any other frame
// (text, another channel, audio or cursor packets, or a packet too short
// for its header).
std::optional<PageVideoFrame> page_video_frame(const PageFrame& frame, std::uint32_t channel);
// The page's acknowledgement of a video frame of session `sid`:
// [1][u32 session][u32 sequence][stream].
PageFrame page_video_ack(std::uint32_t sid, const PageVideoFrame& video);

}  // namespace corvane::link::console
