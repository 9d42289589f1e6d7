/*
 * Keeps the registry entries of a per-user installation and of the automatic start, for one user
 * or the machine, and holds the texts shown when a copy has to step aside or isn't installed.
 * Installing writes config.toml, then the installation record, then the Run value; removing takes
 * the Run value away first and the record last. The record decides whose installation it is, so a
 * removal that fails halfway still finds it next time. The Run value is written and deleted
 * through shared helpers that take the registry root.
 */
#include "src/winsvc/user.h"

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/utf16.h"
#include "base/log.h"
#include "platform/dialog.h"
#include "platform/system.h"
#include "src/config/settings.h"
#include "src/config/store.h"
#include "src/config/ui_language.h"

namespace corvane::winsvc {
namespace {

const auto& logger() {
  static const auto l = log::get("corvane_lib::winsvc::user");
  return l;
}

platform::Registry& user_registry() { return platform::registry(platform::RegistryRoot::CurrentUser); }

Result<std::filesystem::path> own_path() {
  auto p = platform::program_path();
  if (!p) return fail("can't find this program's path");
  return *p;
}

// The path is looked up before the registry is touched, so a failure there changes nothing. The
// value names the copy that is running now, whichever one that is.
Result<void> write_run_value(platform::RegistryRoot root) {
  auto program = own_path();
  if (!program) return std::unexpected(program.error());
  auto& reg = platform::registry(root);
  if (auto ok = reg.create_key(kRunKey); !ok) return fail(ok.error().context("can't open the Run key"));
  if (auto ok = reg.set_value(kRunKey, kRunValue, platform::registry_string(utf8_to_utf16(autostart_command(*program))));
      !ok) {
    return fail(ok.error().context("can't write the Run key"));
  }
  return {};
}

// A value that isn't there counts as deleted, which lets a caller turn autostart off twice or
// without having turned it on. Other errors come back with `context` added.
Result<void> delete_value_if_present(platform::RegistryRoot root, std::u16string_view key, std::u16string_view value,
                                     std::string_view context) {
  auto ok = platform::registry(root).delete_value(key, value);
  if (!ok && !platform::registry_not_found(ok.error())) return fail(ok.error().context(std::string(context)));
  return {};
}

}  // namespace

// canonical() resolves links and relative parts but needs the file to exist, so a missing file
// makes this false even for two equal paths. Case is ignored for A to Z alone: `App.EXE` equals
// `app.exe`, while `É` and `é` differ.
bool same_exe_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  const auto ca = std::filesystem::canonical(a, ec);
  if (ec) return false;
  const auto cb = std::filesystem::canonical(b, ec);
  if (ec) return false;
  const std::string sa = ca.string(), sb = cb.string();
  if (sa.size() != sb.size()) return false;
  for (std::size_t i = 0; i < sa.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(sa[i]) != lower(sb[i])) return false;
  }
  return true;
}

// Tells three results apart: a path, an empty optional when nothing is recorded, and an error when
// the registry can't be read or the value can't be turned into text. The difference matters to
// remove_user_install, where nothing recorded is a success and an error ends the removal.
Result<std::optional<std::filesystem::path>> read_user_install_record() {
  auto value = user_registry().query_value(kUserInstallKey, kUserInstallValue);
  if (!value) {
    if (platform::registry_not_found(value.error())) return std::optional<std::filesystem::path>();
    return fail(value.error().context("reading the registry"));
  }
  auto text = platform::registry_string_of(*value);
  if (!text) return fail(text.error().context("reading the registry"));
  return std::optional<std::filesystem::path>(utf16_to_utf8(*text));
}

// The quotes keep a path with spaces together: `/opt/my v/corvane` becomes `"/opt/my v/corvane"
// --background`.
std::string autostart_command(const std::filesystem::path& program) {
  return fmt::format("\"{}\" --background", program.string());
}

Result<void> set_user_autostart(bool on) {
  if (on) return write_run_value(platform::RegistryRoot::CurrentUser);
  return delete_value_if_present(platform::RegistryRoot::CurrentUser, kRunKey, kRunValue, "can't delete the Run key");
}

Result<void> set_machine_autostart(bool on) {
  if (on) return write_run_value(platform::RegistryRoot::LocalMachine);
  return delete_value_if_present(platform::RegistryRoot::LocalMachine, kRunKey, kRunValue, "can't delete the Run key");
}

Result<void> delete_startup_approved_record(platform::RegistryRoot root) {
  return delete_value_if_present(root, kStartupApprovedKey, kRunValue, "can't delete the Task Manager startup record");
}

Result<void> install_user() {
  auto program = own_path();
  if (!program) return std::unexpected(program.error());
  // Comes first because the autostart setting read further down is taken from the configuration. A
  // failure here leaves the installation record and the Run value untouched.
  if (auto ok = config::refresh_config_file(); !ok) return fail(ok.error().context("can't create config.toml"));
  auto& reg = user_registry();
  if (auto ok = reg.create_key(kUserInstallKey); !ok) return fail(ok.error().context("can't create the registry key"));
  if (auto ok = reg.set_value(kUserInstallKey, kUserInstallValue, platform::registry_string(utf8_to_utf16(program->string())));
      !ok) {
    return fail(ok.error().context("can't record the installation"));
  }
  const bool autostart = config::current_config()->autostart;
  // The installation is already recorded by now, so a failing autostart is logged and the install
  // still succeeds.
  if (auto ok = set_user_autostart(autostart); !ok) {
    logger()->warn("can't apply the autostart setting: {}", ok.error().chain());
  }
  logger()->info("Corvane is installed for this user ({}, autostart {})", program->string(), autostart ? "on" : "off");
  return {};
}

Result<void> remove_user_install() {
  auto record = read_user_install_record();
  if (!record) return std::unexpected(record.error());
  if (!*record) return {};
  std::error_code ec;
  // A record whose program is gone is cleaned up by whichever copy runs this. If the file is
  // there, it must be this program; another copy's installation is left alone and that counts as
  // success.
  if (std::filesystem::exists(**record, ec)) {
    auto program = own_path();
    if (!program) return std::unexpected(program.error());
    if (!same_exe_path(**record, *program)) return {};
  }
  // Here the failure does end the call, with the record still in place, so the removal can be
  // tried again.
  if (auto ok = set_user_autostart(false); !ok) return ok;
  if (auto ok = user_registry().open_key(kUserInstallKey, true); !ok) {
    return fail(ok.error().context("opening the registry key"));
  }
  if (auto ok = user_registry().delete_value(kUserInstallKey, kUserInstallValue); !ok) {
    return fail(ok.error().context("can't delete the recorded installation"));
  }
  logger()->info("removed the per-user installation");
  return {};
}

void show_step_aside_message() {
  // Done before the question, so that the copy stops starting at sign-in whatever the answer, as
  // the text says.
  if (auto ok = set_user_autostart(false); !ok) logger()->warn("can't turn off autostart: {}", ok.error().chain());
  std::string text;
  switch (config::current_ui_language()) {
    case config::UiLanguage::Chinese:
      text = "这台电脑已经为所有用户安装了 Vantorel（作为系统服务运行）。仅为你安装的这一份不再运行，以免两个被控端同时运行，"
             "登录时也不再自动启动。\n\n要现在卸载仅为你安装的这一份吗？";
      break;
    case config::UiLanguage::PortugueseBrazil:
      text = "O Vantorel já está instalado para todos os usuários neste computador (como serviço do sistema). A cópia "
             "instalada apenas para o seu usuário não será mais executada, evitando dois serviços simultâneos, e foi "
             "removida da inicialização automática.\n\nDeseja desinstalar agora a cópia instalada apenas para o seu "
             "usuário?";
      break;
    default:
      text = "Vantorel is also installed for all users on this computer (as a system service). The copy installed "
             "just for you no longer runs, so that two hosts don't run at the same time, and no longer starts when "
             "you sign in.\n\nUninstall the copy installed just for you now?";
  }
  const auto answer = platform::show_message_box({"Vantorel", text, platform::BoxButtons::YesNo});
  if (answer != platform::BoxAnswer::Yes) return;
  const auto program = platform::program_path();
  std::error_code ec;
  // The null check must stay first, since the later conditions dereference `program`.
  if (!program || !program->has_parent_path() || !std::filesystem::exists(program->parent_path() / "uninstall.exe", ec)) {
    logger()->warn("the uninstaller is missing");
    return;
  }
  // Opening the uninstaller with the shell belongs to the installer's side,
  // which Linux doesn't have.
  logger()->info("opening {}", (program->parent_path() / "uninstall.exe").string());
}

// Returns the text and leaves showing it to the caller. Languages without a case of their own get
// the English one.
std::string needs_install_text() {
  switch (config::current_ui_language()) {
    case config::UiLanguage::Chinese:
      return "Vantorel 需要安装后才能使用：请运行安装程序。\n\n为所有用户安装时，Vantorel 作为系统服务运行，锁屏、登录界面和 UAC "
             "确认框也能被远程控制（需要管理员权限）。没有管理员权限也可以仅为自己安装，只是这些不能控制。";
    case config::UiLanguage::PortugueseBrazil:
      return "O Vantorel precisa ser instalado para funcionar: execute o instalador do Vantorel.\n\nQuando instalado "
             "para todos os usuários, o Vantorel roda como serviço do Windows, permitindo controlar a tela de "
             "bloqueio, a tela de login e janelas UAC (requer permissão de administrador). Sem permissão de "
             "administrador, você pode instalar apenas para o seu usuário, mas sem acesso a essas telas elevadas.";
    default:
      return "Vantorel needs to be installed: please run the Vantorel installer.\n\nInstalled for all users, Vantorel "
             "runs as a system service, so the lock screen, the sign-in screen and UAC prompts can be controlled "
             "remotely too (needs administrator rights). Without administrator rights you can install it just for "
             "yourself, only those can't be controlled.";
  }
}

}  // namespace corvane::winsvc
