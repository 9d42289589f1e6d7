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

// The name of the calling thread's own desktop, read once per desktop the
// thread sits on: a desktop's name never changes, and the input threads ask
// before every event. Keyed by the layer too, which a test may replace.
struct OwnDesktopName {
  const desk::Desktops* layer = nullptr;
  desk::Desktop handle = 0;
  std::optional<std::u16string> name;

  const std::optional<std::u16string>& of(desk::Desktops& desktops, desk::Desktop own) {
    if (own == 0) {
      forget();
      return name;
    }
    if (layer != &desktops || handle != own) remember(desktops, own, desktop_name(own));
    return name;
  }
  void remember(desk::Desktops& desktops, desk::Desktop own, std::optional<std::u16string> n) {
    layer = &desktops;
    handle = own;
    name = std::move(n);
  }
  void forget() { *this = {}; }
};
thread_local OwnDesktopName t_own;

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
  const auto& own_name = t_own.of(desktops, desktops.thread_desktop());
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
  t_own.remember(desktops, *input, input_name);
  return true;
}

}  // namespace corvane::host
