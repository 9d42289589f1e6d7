// The controller's saved devices ("My devices"): the [[device]] tables of
// config.toml with each code protected for the account, and their JSON form
// for the web UI.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "base/error.h"
#include "proto/controller_msg.h"

namespace corvane::devices {

struct Device {
  // A loaded list: six ASCII digits, the first not "0". A prepared list: the
  // code protected for the purpose "saved device code".
  std::string code;
  std::optional<std::string> alias;  // never empty, at most 200 characters
  std::string name;                  // at most 200 characters
  std::string os;                    // at most 200 characters
  std::optional<std::array<std::uint8_t, 16>> resume;
  std::optional<std::string> host_key;  // 64 lower-case hex digits
  std::int64_t last_used = 0;           // Unix milliseconds; 0: never
  std::optional<proto::QualitySettings> quality;
  std::optional<std::string> mouse;  // "desktop" or "game"
  bool swap_ctrl_command = false;
  bool operator==(const Device&) const = default;
};

inline constexpr std::size_t kMaxDevices = 50;
inline constexpr std::size_t kMaxDeviceTables = 200;

// Six ASCII digits, the first not "0".
bool is_valid_plain_code(std::string_view code);

// The account's saved devices (plain codes, at most 50, newest first). Reads
// config.toml without the lock; never fails (problems give a shorter list).
std::vector<Device> load_saved_devices();

// The UI's list (plain codes) normalised, each code protected, then the
// entries of other accounts from the file appended unchanged; at most 200.
// Fails when a code can't be protected.
Result<std::vector<Device>> prepare_saved_devices(const std::vector<Device>& list);

// Replaces [[device]] with the prepared list, at the end of the file, its
// first table carrying the comment; an empty list removes it. Blocking.
Result<void> write_saved_devices(const std::vector<Device>& prepared);

// The JSON array the web UI reads (keys in their fixed order).
std::string serialize_saved_devices_json(const std::vector<Device>& list);

// The UI's JSON array back into a list (only "code" is required).
Result<std::vector<Device>> parse_saved_devices_json(std::string_view json);

// Helpers of the operations above.
std::vector<Device> read_device_tables(const toml::table& document);
std::optional<Device> parse_device_table(const toml::table& table);
std::optional<Device> decrypt_device_code(const Device& device);
std::vector<Device> normalize_saved_devices(std::vector<Device> list);
std::optional<std::string> normalize_host_key(std::string_view text);

}  // namespace corvane::devices
