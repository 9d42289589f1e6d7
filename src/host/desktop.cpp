#include "src/host/desktop.h"

#include <utility>

#include "base/encoding.h"
#include "base/log.h"

namespace corvane::host {

namespace {

namespace desk = platform::desk;

constexpr std::string_view kTarget = "corvane_lib::host::desktop";

// The desktop a thread moved to, kept open while the thread is on it.
struct ThreadDesktopSlot {
  desk::Desktop handle = 0;
  ~ThreadDesktopSlot() { replace(0); }
  void replace(desk::Desktop next) {
    if (const desk::Desktop old = std::exchange(handle, next); old != 0) (void)desk::desktops().close_desktop(old);
  }
};
thread_local ThreadDesktopSlot t_slot;

std::string text(const std::optional<std::u16string>& name) { return name ? utf16_to_utf8(*name) : "(unnamed)"; }

}  // namespace

std::optional<std::u16string> desktop_name(desk::Desktop desktop) {
  auto name = desk::desktops().object_name(desktop, kDesktopNameBytes);
  if (!name) return std::nullopt;
  return std::move(*name);
}

std::optional<std::u16string> input_desktop_name() {
  auto& desktops = desk::desktops();
  auto input = desktops.open_input_desktop();
  if (!input) return std::nullopt;
  auto name = desktop_name(*input);
  (void)desktops.close_desktop(*input);
  return name;
}

bool is_winlogon_desktop(std::u16string_view name) { return equal_ignoring_ascii_case(name, u"winlogon"); }

bool switch_to_input_desktop() {
  auto& desktops = desk::desktops();
  auto input = desktops.open_input_desktop();
  if (!input) return false;
  const auto input_name = desktop_name(*input);
  const desk::Desktop own = desktops.thread_desktop();
  const auto own_name = own != 0 ? desktop_name(own) : std::nullopt;
  if (input_name && own_name && *input_name == *own_name) {
    (void)desktops.close_desktop(*input);
    return true;
  }
  if (auto r = desktops.set_thread_desktop(*input); !r) {
    log::get(kTarget)->debug("can't switch to the input desktop {}: {:#}", text(input_name), r.error());
    (void)desktops.close_desktop(*input);
    return false;
  }
  log::get(kTarget)->debug("switched to the input desktop {}", text(input_name));
  t_slot.replace(*input);
  return true;
}

}  // namespace corvane::host
