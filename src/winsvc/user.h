// A per-user installation: its record in the user's registry, the per-user
// and machine autostart (Run values), the Task Manager's startup record, the
// `--install-user` mode, the per-user removal of `--uninstall`, and the
// message with which a per-user copy steps aside for an all-users one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/user_registry.h"

namespace corvane::winsvc {

inline constexpr std::u16string_view kUserInstallKey = u"Software\\Vantorel";
inline constexpr std::u16string_view kUserInstallValue = u"UserInstall";
inline constexpr std::u16string_view kRunKey = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::u16string_view kStartupApprovedKey =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
inline constexpr std::u16string_view kRunValue = u"VantorelService";

// Whether both paths name the same file: both resolved to their canonical
// form (a path that doesn't exist fails) and compared ignoring ASCII case.
bool same_exe_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The program that the user's record names; none without a record.
Result<std::optional<std::filesystem::path>> read_user_install_record();

// "\"<program>\" --background", what the Run values start.
std::string autostart_command(const std::filesystem::path& program);

Result<void> set_user_autostart(bool on);
Result<void> set_machine_autostart(bool on);
Result<void> delete_startup_approved_record(platform::RegistryRoot root);

// `--install-user`.
Result<void> install_user();
// The per-user part of `--uninstall`.
Result<void> remove_user_install();

// Turns this copy's autostart off and shows the step-aside message in the
// UI language; on Yes opens the uninstaller beside the program.
void show_step_aside_message();

// The "needs to be installed" message in the UI language (two paragraphs).
std::string needs_install_text();

}  // namespace corvane::winsvc
