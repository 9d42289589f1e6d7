// Where the machine's own state lives on Linux: the file registry of the
// local machine (/var/lib/corvane/registry), the service manager's unit
// folder (/etc/systemd/system), its polkit rules (/etc/polkit-1/rules.d) and
// the folder of programs' machine-wide data (/var/lib, in place of
// ProgramData).
// CORVANE_MACHINE_DIR, which also moves the folder of shared objects
// (platform/pipe.h), moves all of them below one folder, so that a test that
// runs the program sees a machine of its own whatever is installed here.
#pragma once

#include <cstdint>
#include <filesystem>

namespace corvane::platform {

enum class MachinePath : std::uint8_t { Registry, Units, PolkitRules, ProgramData };

std::filesystem::path machine_path(MachinePath which);

}  // namespace corvane::platform
