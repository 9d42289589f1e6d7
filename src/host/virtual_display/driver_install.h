// The installer's virtual display driver modes: `--install-vdd` puts the
// program's root-enumerated display device ROOT\CORVANEVIRTUALDISPLAY\0000
// on the machine with the outside driver from vdd\ZelVDD.inf beside the
// program, disabled until a session needs it; `--uninstall-vdd` takes the
// device, the package in the driver store and the program's records away.
// A device of the same driver that the program didn't create is never
// touched. Both need administrator rights. Blocking; log target
// corvane_lib::host::virtual_display::device.
#pragma once

#include <string_view>

#include "base/error.h"

namespace corvane::host::virtual_display {

inline constexpr std::u16string_view kDriverHardwareId = u"Root\\ZelVDD";
// The driver's own key, whose `VDDPATH` tells it where its settings file is.
inline constexpr std::u16string_view kDriverKey = u"SOFTWARE\\Orvendel\\VirtualDisplayDriver";
inline constexpr std::u16string_view kDriverParentKey = u"SOFTWARE\\Orvendel";

// Exit codes of `--install-vdd` beyond 0 (installed); failures are errors.
inline constexpr int kVddDeclined = 2;
inline constexpr int kVddOtherDevicePresent = 3;

// `--install-vdd`: 0, kVddDeclined or kVddOtherDevicePresent, or the error.
Result<int> run_install_vdd_mode();
// `--uninstall-vdd`: 0 or the error.
Result<int> run_uninstall_vdd_mode();

}  // namespace corvane::host::virtual_display
