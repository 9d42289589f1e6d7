/*
 * Supplies the wording that goes into config.toml, in Chinese or English. Each public function
 * picks its language through zh() and returns whole lines, each ending in a line feed, so the
 * results can be placed directly above a key or a table header. config_template gives the complete
 * starting text, with live settings in it; the other functions give comment lines only. Nothing is
 * stored between calls and no file is touched here: the caller decides where the text goes and
 * which line ends it gets. A change of meaning has to be made in both languages.
 */
#include "src/config/texts.h"

#include <fmt/format.h>

namespace corvane::config {
namespace {

// Everything that isn't Chinese counts as English, so a further UiLanguage value would get the
// English texts without a change in this file.
bool zh(UiLanguage lang) { return lang == UiLanguage::Chinese; }

}  // namespace

// Only `autostart = true` and the `[code]` header are live TOML here; server and server_fp stand
// as commented-out examples, so a fresh file leaves both unset. The text stops right behind the
// `[code]` header: key lines appended to it would belong to that table, and a top-level key has to
// go in above the header.
std::string config_template(UiLanguage lang) {
  if (zh(lang)) {
    // The two `{}` are filled in order, first the address and then the fingerprint. Both arguments
    // have the same type, so swapping them would still compile. A literal brace added to this text
    // must be doubled, because the whole template is a format string.
    return fmt::format(
        "# Corvane 配置文件。修改后要重新启动 Corvane 才生效（托盘菜单\"退出 Corvane\"，然后再打开 Corvane）。\n"
        "# 这个文件由 Corvane 维护（保存控制码、开机自动启动、界面语言、主窗口的\"我的设备\"），手动修改的内容和注释都会保留。\n"
        "# 不小心删掉了也没关系：Corvane 会按默认配置重新生成，控制码和我的设备不会丢。\n"
        "\n"
        "# 中转服务器地址 host:port（UDP）。不设置时使用编译进程序的地址：{}\n"
        "# 服务器地址和下面的证书指纹也可以在主窗口的设置 → 服务器里修改，马上生效\n"
        "# server = \"relay.example.com:4433\"\n"
        "\n"
        "# 中转服务器证书的 SHA-256 指纹（服务器日志里打印的 64 位十六进制，可以用 : 或空格分隔）。\n"
        "# 设为 \"\" 表示不固定指纹：第一次连接时记住服务器的证书（下面的 [server_trust]），之后证书变了就拒绝连接。不设置时使用编译进程序的指纹：{}\n"
        "# server_fp = \"\"\n"
        "\n"
        "# 开机自动启动。为所有用户安装时：开机后被控端服务自动运行（登录之前也能被控制），登录后显示托盘图标；\n"
        "# 仅为当前用户安装时：这个用户登录后自动在托盘里打开 Corvane。主窗口的设置 → 本机里也可以切换\n"
        "autostart = true\n"
        "\n"
        "# 控制码：第一次连上服务器时由服务器分配，之后一直使用同一个（重启、掉线、升级都不变）。\n"
        "# 主窗口主页上的\"更换控制码\"会换一个新的；删掉 code 和 secret 则下次启动时重新分配。\n"
        "# secret 是取回这个控制码的凭据，用 Windows DPAPI 加密过，只有这台电脑上的 Corvane 能解开\n"
        "[code]\n",
        kBuiltinRelayServer, kBuiltinServerFp);
  }
  // Must stay in step with the Chinese branch: the same live lines in the same order and the same
  // two placeholders. Otherwise new files would differ in their settings, not just in their
  // language.
  return fmt::format(
      "# Corvane configuration. Restart Corvane after editing it (tray menu \"Quit Corvane\", then open Corvane again).\n"
      "# Corvane maintains this file (it saves the control code, the autostart setting, the UI language and the main window's \"My devices\"); your edits and comments are kept.\n"
      "# If it gets deleted by accident, Corvane recreates it with the default settings, keeping the control code and your devices.\n"
      "\n"
      "# Relay server address host:port (UDP). Without it the address built into the program is used: {}\n"
      "# The address and the certificate fingerprint below can also be changed in the main window's Settings → Server, taking effect right away\n"
      "# server = \"relay.example.com:4433\"\n"
      "\n"
      "# SHA-256 fingerprint of the relay server certificate (the 64 hex digits printed in the server log, `:` and spaces are allowed).\n"
      "# \"\" means no fixed fingerprint: the server's certificate is remembered on the first connection ([server_trust] below) and a different one is refused later. Without it the built-in fingerprint is used: {}\n"
      "# server_fp = \"\"\n"
      "\n"
      "# Start with Windows. Installed for all users: the host service runs after boot (the computer can be controlled before anyone signs in),\n"
      "# and the tray icon shows up after signing in. Installed just for one user: Corvane starts in the tray when that user signs in. Can also be changed in the main window's Settings → This device\n"
      "autostart = true\n"
      "\n"
      "# Control code: assigned by the server the first time, then always the same (across restarts, disconnects and upgrades).\n"
      "# \"Change control code\" on the main window's home page gets a new one; delete code and secret to get a new one at the next start.\n"
      "# secret proves to the server that this computer owns the code. It's encrypted with Windows DPAPI, only Corvane on this computer can read it\n"
      "[code]\n",
      kBuiltinRelayServer, kBuiltinServerFp);
}

// Matches the key exactly, case included. Unlike the template, these literals are returned
// unformatted: a brace in them is plain text and must not be doubled.
std::string key_comment(std::string_view key, UiLanguage lang) {
  const bool z = zh(lang);
  // The template has server only as a commented-out example, so this wording is for a live line.
  // It therefore tells the user how to get back to the built-in address: by deleting the line.
  if (key == "server") {
    return z ? "# 中转服务器地址 host:port（UDP），在主窗口的设置 → 服务器里修改时记下。删掉这一项就用编译进程序的地址\n"
             : "# Relay server address host:port (UDP), saved when you change it in the main window's Settings → Server. Delete this line to use the address built into the program\n";
  }
  // An empty value and a missing line are two different states, and the text has to keep them
  // apart: "" pins nothing and remembers the first certificate, while no line at all means the
  // built-in fingerprint.
  if (key == "server_fp") {
    return z ? "# 中转服务器证书的 SHA-256 指纹，在主窗口的设置 → 服务器里修改时记下。\"\" 表示不固定：第一次连接时记住服务器的证书。删掉这一项就用编译进程序的指纹\n"
             : "# SHA-256 fingerprint of the relay server certificate, saved when you change it in the main window's Settings → Server. \"\" means no fixed fingerprint: the server's certificate is remembered on the first connection. Delete this line to use the built-in fingerprint\n";
  }
  // The template explains autostart too, in terms of Windows startup. This wording is about the
  // login items of macOS, where the system's own setting wins over the file, so the two texts
  // can't replace each other.
  if (key == "autostart") {
    return z ? "# 登录时自动启动（\"系统设置 → 通用 → 登录项\"里的\"登录时打开\"）。第一次从\"应用程序\"文件夹运行时默认打开。\n"
               "# 以系统设置为准：在菜单栏图标的菜单里切换、或者在系统设置里改，这里都会跟着更新；只改这一项不起作用\n"
             : "# Open at login (\"Open at Login\" in System Settings → General → Login Items). Turned on the first time Corvane runs from the Applications folder.\n"
               "# System Settings is what counts: switch it in the menu bar icon's menu or in System Settings and this line follows; editing only this line has no effect\n";
  }
  // The quoted values are what a user types into the file, so they stay the same in both
  // languages; only the explanation around them is translated.
  if (key == "language") {
    return z ? "# 界面语言：\"zh\"（简体中文）或 \"en\"（English），在主窗口的设置里切换时记下。删掉这一项就跟随系统语言\n"
             : "# UI language: \"zh\" (Simplified Chinese) or \"en\" (English), saved when you switch it in the main window's settings. Delete this line to follow the system language\n";
  }
  if (key == "theme") {
    return z ? "# 主窗口的外观：\"system\"（跟随系统，默认）、\"light\"（浅色）或 \"dark\"（深色），在主窗口的设置里切换时记下\n"
             : "# The main window's appearance: \"system\" (follow the system, the default), \"light\" or \"dark\", saved when you switch it in the main window's settings\n";
  }
  // The 30 seconds are typed into both texts and not taken from a constant, so a different waiting
  // time has to be changed here by hand, twice.
  if (key == "lock_on_end") {
    return z ? "# 远程控制结束后锁屏（控制端断开；断线的话等它重连 30 秒），防窥模式也随之退出。在主窗口的设置 → 本机里切换时记下\n"
             : "# Lock the screen when the remote control ends (the controller disconnects; if it dropped, after 30 seconds for it to reconnect), which also ends privacy mode. Saved when you switch it in the main window's Settings → This device\n";
  }
  // Also explains terminal_shell, which has no branch of its own here: asking for that key's
  // comment gives an empty string.
  if (key == "remote_terminal") {
    return z ? "# 允许远程终端：配对过的控制端不看画面，以登录的用户的身份在这台电脑上开命令行终端。在主窗口的设置 → 本机里切换时记下。\n"
               "# 终端里跑什么 shell 可以用 terminal_shell 改（Windows 是一整条命令行，macOS / Linux 是 shell 的路径），重新启动后生效\n"
             : "# Allow remote terminal: paired controllers can open a command-line terminal on this computer as the signed-in user, without the screen. Saved when you switch it in the main window's Settings → This device.\n"
               "# Change the shell with terminal_shell (a whole command line on Windows, the shell's path on macOS / Linux); takes effect after a restart\n";
  }
  // The macOS limit is only stated in the text. This function doesn't look at the platform and
  // returns the comment wherever it's asked for, as it does for pause_awdl below.
  if (key == "prevent_sleep") {
    return z ? "# 不自动睡眠（macOS）：Corvane 作为被控端运行、接着外接电源时，电脑不因为空闲而睡眠，一直能被连接（显示器照常熄灭）。在主窗口的设置 → 本机里切换时记下\n"
             : "# Prevent automatic sleeping (macOS): while Corvane runs as a host on a power adapter, the computer doesn't sleep when idle, so it can always be reached (the display still turns off). Saved when you switch it in the main window's Settings → This device\n";
  }
  if (key == "pause_awdl") {
    return z ? "# 远程控制时暂停隔空投送（macOS）：用 Wi-Fi 联网、被远程控制或者控制别的电脑时暂停 AWDL（隔空投送、隔空播放、随航、通用控制等用的 Wi-Fi 直连），远程控制不再周期性地卡顿，结束后恢复。要装一个小组件，在主窗口的设置 → 本机里打开、关掉时记下\n"
             : "# Pause AirDrop during remote control (macOS): while on Wi-Fi and being controlled or controlling another computer, pause AWDL (the Wi-Fi peer-to-peer link of AirDrop, AirPlay, Sidecar, Universal Control and the like) so remote control doesn't stutter now and then; it resumes afterwards. Needs a small helper; saved when you switch it in the main window's Settings → This device\n";
  }
  if (key == "update_channel") {
    return z ? "# 更新通道：\"stable\"（正式版，默认）或 \"prerelease\"（预发布版：也升级到正在测试的 -rc 版本，新功能来得早，可能不稳定）。在主窗口的设置 → 更新里切换时记下。只往新版本升级：换回正式版不会降级\n"
             : "# Update channel: \"stable\" (releases, the default) or \"prerelease\" (also the -rc versions being tested: new features sooner, possibly unstable). Saved when you switch it in the main window's Settings → Updates. Updates only go forward: switching back to stable doesn't downgrade\n";
  }
  // The interval of 6 hours is plain text in both languages, like the other numbers in these
  // comments.
  if (key == "check_updates") {
    return z ? "# 自动检查更新（启动后和每 6 小时问一次 GitHub）。发现新版本只提示，点了\"更新\"才下载安装。在主窗口的设置 → 更新里切换时记下\n"
             : "# Check for updates automatically (asks GitHub after starting and every 6 hours). A new version is only announced; it's downloaded and installed when you click \"Update\". Saved when you switch it in the main window's Settings → Updates\n";
  }
  // A key without a branch gets an empty string, not a placeholder, so a caller can put the result
  // in front of the key line without testing it first.
  return {};
}

// Describes the whole [server_trust] table, so it belongs above the header. It names server_fp
// because that key takes the place of the remembered fingerprint once it's set.
std::string server_trust_comment(UiLanguage lang) {
  return zh(lang) ? "# 第一次连上中转服务器时记下的证书指纹（没有设置 server_fp 时使用）：之后服务器的证书变了就拒绝连接，防止有人冒充服务器。\n"
                    "# 服务器确实换了证书时，删掉这一段（或者写上新的 server_fp），然后重新启动 Corvane\n"
                  : "# Certificate fingerprint remembered on the first connection to the relay server (used when server_fp isn't set): if the server's certificate changes later, Corvane refuses to connect, so nobody can impersonate the server.\n"
                    "# If the server really got a new certificate, delete this section (or set the new server_fp) and restart Corvane\n";
}

std::string controller_comment(UiLanguage lang) {
  return zh(lang) ? "# 控制台的端到端加密身份（加密保存，Windows 上每个账户一把）。配对过的电脑靠它认出这个控制台；删掉了就要重新配对\n"
                  : "# The console's end-to-end encryption identity (stored encrypted, one per account on Windows). Paired computers recognize this console by it; delete it and you'll have to pair again\n";
}

// One comment covers both key and pairing, so it goes above the table header and not above either
// key.
std::string host_comment(UiLanguage lang) {
  return zh(lang) ? "# 本机作为被控端的端到端加密身份（key）和配对码（pairing），由 Corvane 维护，都是加密保存的。\n"
                    "# 删掉 key 会生成新的身份：连过本机的控制端会提示本机的身份变了\n"
                  : "# This computer's end-to-end encryption identity as a host (key) and its pairing code (pairing). Maintained by Corvane, stored encrypted.\n"
                    "# Deleting key creates a new identity: controllers that connected before will warn that this computer's identity changed\n";
}

std::string paired_comment(UiLanguage lang) {
  return zh(lang) ? "# 配对过的控制端（它们的公钥）：不用配对码就能连本机。删掉一项就是忘掉那个控制端\n"
                  : "# Paired controllers (their public keys): they can connect without the pairing code. Delete an entry to forget that controller\n";
}

// The text promises that a hand-written entry may hold the plain 6 digits, so whatever reads code
// has to accept both that and the encrypted form. The limit of 50 is typed in here as well.
std::string device_comment(UiLanguage lang) {
  return zh(lang) ? "# 我的设备：主窗口连接过的电脑，连上时自动保存（主页上的\"我的设备\"，最多 50 台）。\n"
                    "# code 用你的 Windows 账户加密过，别的账户、别的电脑解不开；手动添加时直接写 6 位数字。\n"
                  : "# My devices: computers the main window has connected to, saved automatically (\"My devices\" on the home page, up to 50).\n"
                    "# code is encrypted with your Windows account; other accounts and computers can't read it. To add one by hand, just write the 6 digits.\n";
}

}  // namespace corvane::config
