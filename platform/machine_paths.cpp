#include "platform/machine_paths.h"

#include <cstdint>
#include <cstdlib>

namespace corvane::platform {

std::filesystem::path machine_path(MachinePath which) {
  const char* moved = std::getenv("CORVANE_MACHINE_DIR");
  const bool test = moved != nullptr && *moved == '/';
  const std::filesystem::path root = test ? moved : "/";
  switch (which) {
    case MachinePath::Registry: return test ? root / "registry" : root / "var/lib/corvane/registry";
    case MachinePath::Units: return root / "etc/systemd/system";
    case MachinePath::PolkitRules: return root / "etc/polkit-1/rules.d";
    case MachinePath::ProgramData: return root / "var/lib";
  }
  return {};
}

}  // namespace corvane::platform
