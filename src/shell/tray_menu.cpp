/*
 * Builds what the tray shows from one snapshot of the UI state: the status line, the tooltip, the
 * menu and two icons. host_live decides first whether the snapshot's host part counts; when it
 * doesn't, the status comes from the agent part and controllers are left out. Menu and tooltip
 * take their status and controller lines from the same functions, so they agree for the same
 * snapshot. Menu entries that can be chosen carry an id, information lines carry none. Texts are
 * rebuilt on each call, while the icons are drawn once and kept.
 */
#include "src/shell/tray_menu.h"

#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "base/log.h"
#include "platform/clipboard.h"

namespace corvane::shell {
namespace {

using webview::MenuItem;

// Texts by language: zh, en, pt-BR.
struct Text {
  // The constants below fill these by position, so each must list Chinese, English, Portuguese in
  // that order. A language without a case of its own gets the English text.
  std::string_view zh, en, pt;
  std::string_view in(UiLanguage lang) const {
    switch (lang) {
      case UiLanguage::Chinese: return zh;
      case UiLanguage::PortugueseBrazil: return pt;
      default: return en;
    }
  }
};

constexpr Text kConnecting{"正在连接服务器…", "Connecting to the server…", "Conectando ao servidor…"};
constexpr Text kCode{"控制码  {}", "Control code  {}", "Código de acesso  {}"};
constexpr Text kDisconnected{"未连接服务器", "Not connected to the server", "Desconectado do servidor"};
constexpr Text kElsewhere{"被控端在屏幕前的另一个用户那里运行", "The host runs for the other user at the screen",
                          "Em execução para outro usuário na tela"};
constexpr Text kStarting{"被控端服务正在启动…", "Host service is starting…", "Iniciando serviço de acesso remoto…"};
constexpr Text kStopped{"被控端服务未运行", "Host service isn't running", "Serviço de acesso remoto parado"};
constexpr Text kOneController{"正在被 1 个控制端控制", "Being controlled by 1 controller", "Sendo controlado por 1 técnico"};
constexpr Text kControllers{"正在被 {} 个控制端控制", "Being controlled by {} controllers", "Sendo controlado por {} técnicos"};
constexpr Text kUpdateLine{"有新版本 v{}", "Update available: v{}", "Atualização disponível: v{}"};
constexpr Text kAttention{"⚠ 有需要处理的问题，打开 Vantorel 查看", "⚠ Something needs your attention, open Vantorel",
                          "⚠ Atenção necessária — abrir Vantorel"};
constexpr Text kOpen{"打开 Vantorel", "Open Vantorel", "Abrir Vantorel"};
constexpr Text kCopy{"复制控制码", "Copy control code", "Copiar código de acesso"};
constexpr Text kKick{"断开所有控制端", "Disconnect all controllers", "Desconectar todos os técnicos"};
constexpr Text kQuit{"退出 Vantorel", "Quit Vantorel", "Sair do Vantorel"};
constexpr Text kUpdateTo{"⬆ 更新到 v{}", "⬆ Update to v{}", "⬆ Atualizar para v{}"};
constexpr Text kUpdatePage{"⬆ 有新版本 v{}（打开下载页面）", "⬆ v{} is available (open the download page)",
                           "⬆ Nova versão v{} disponível (abrir download)"};
constexpr Text kDownloading{"正在下载 v{}… {}%", "Downloading v{}… {}%", "Baixando v{}… {}%"};
constexpr Text kInstalling{"正在安装 v{}…", "Installing v{}…", "Instalando v{}…"};
constexpr Text kRetry{"⚠ 没能更新到 v{}（重试）", "⚠ Couldn't update to v{} (retry)",
                      "⚠ Falha ao atualizar para v{} (tentar novamente)"};
constexpr Text kFailedPage{"⚠ 没能更新到 v{}（打开下载页面）", "⚠ Couldn't update to v{} (open the download page)",
                           "⚠ Falha ao atualizar para v{} (abrir download)"};

// The pattern is picked by language at run time, so fmt can't check it while compiling. All
// translations of a text need the same placeholders in the same order; one placeholder more than
// there are arguments makes fmt throw.
std::string fill(std::string_view pattern, auto&&... args) {
  return fmt::format(fmt::runtime(pattern), std::forward<decltype(args)>(args)...);
}

bool connected(const HostStatus& host) { return host.server.kind == ServerState::Kind::Connected; }

}  // namespace

// False implies that an agent is set, and the code below relies on this when it reads the agent
// without a check of its own.
bool host_live(const UiValue& s) { return !s.agent || s.agent->connected; }

void copy_control_code(const UiValue& snapshot) {
  if (!snapshot.host.code) return;
  static const auto logger = log::get("corvane_lib");
  // The clipboard gets the digits without the space that the menu shows: 42 is copied as 000042
  // but displayed as 000 042. The success message leaves the code out of the log.
  if (auto copied = platform::clip::clipboard().set_text(fmt::format("{:06}", *snapshot.host.code)); !copied) {
    logger->warn("copying failed: {:#}", copied.error());
    return;
  }
  logger->info("control code copied");
}

std::string format_control_code(std::uint32_t code) {
  // The padding guarantees at least six characters, so both cuts at position 3 are in range. A
  // longer code grows only the second group: 1234567 becomes 123 4567.
  const std::string digits = fmt::format("{:06}", code);
  return fmt::format("{} {}", std::string_view(digits).substr(0, 3), std::string_view(digits).substr(3));
}

std::string tray_status_text(const UiValue& s, UiLanguage lang) {
  if (host_live(s)) {
    switch (s.host.server.kind) {
      case ServerState::Kind::Connecting: return std::string(kConnecting.in(lang));
      case ServerState::Kind::Connected:
        // Being connected isn't enough to show a code. Until the host has one, the text stays the
        // same as while connecting.
        if (s.host.code) return fill(kCode.in(lang), format_control_code(*s.host.code));
        return std::string(kConnecting.in(lang));
      case ServerState::Kind::Disconnected: return std::string(kDisconnected.in(lang));
    }
  }
  // The three server kinds above all return, so this point means the host isn't live and the agent
  // is set. A new kind has to return there too, or it would get here with a possibly unset agent.
  if (s.agent->service_running) {
    return std::string(s.agent->other_session ? kElsewhere.in(lang) : kStarting.in(lang));
  }
  return std::string(kStopped.in(lang));
}

// Only 1 takes the singular text. Zero would be worded as a plural, so both callers check for an
// empty list first.
std::string tray_controllers_text(std::size_t n, UiLanguage lang) {
  if (n == 1) return std::string(kOneController.in(lang));
  return fill(kControllers.in(lang), n);
}

std::string tray_tooltip(const UiValue& s, UiLanguage lang) {
  std::string text = "Vantorel · " + tray_status_text(s, lang);
  if (host_live(s) && !s.host.controllers.empty()) {
    text += fmt::format("\n{}", tray_controllers_text(s.host.controllers.size(), lang));
  }
  // The update line doesn't depend on the host being live. It needs a release to name, and it
  // disappears once the status moves on from Available, for example to Downloading.
  if (s.update.status == UpdateState::Status::Available && s.update.enabled && s.update.release) {
    text += fmt::format("\n{}", fill(kUpdateLine.in(lang), s.update.release->version));
  }
  return text;
}

std::optional<MenuItem> build_tray_update_item(const UpdateState& u, UiLanguage lang) {
  if (!u.enabled) return std::nullopt;
  using S = UpdateState::Status;
  const std::string version = u.release ? u.release->version : std::string();
  switch (u.status) {
    case S::Available:
      // The id is the same whether the program can install the update itself or not; only the
      // wording tells the user which to expect.
      return MenuItem{"update_install", fill(u.can_install ? kUpdateTo.in(lang) : kUpdatePage.in(lang), version), true,
                      false};
    case S::Downloading: {
      // Multiplying before dividing keeps the fraction: 50 of 200 bytes gives 5000 / 200 = 25. An
      // unknown total of 0 shows 0 % instead of dividing by zero, and more bytes than announced
      // stay at 100.
      const std::uint64_t percent = u.total == 0 ? 0 : std::min<std::uint64_t>(100, u.received * 100 / u.total);
      return MenuItem{std::nullopt, fill(kDownloading.in(lang), version, percent), false, false};
    }
    case S::Installing: return MenuItem{std::nullopt, fill(kInstalling.in(lang), version), false, false};
    case S::Failed:
      // A failure with no release known has no version to offer, so the menu gets no update item.
      if (!u.release) return std::nullopt;
      // Retry is worded only where installing could work. Missing permission, or a copy that can't
      // install, gets the download page text under the same id.
      if (u.problem.kind != UpdateProblem::Kind::NoPermission && u.can_install) {
        return MenuItem{"update_install", fill(kRetry.in(lang), version), true, false};
      }
      return MenuItem{"update_install", fill(kFailedPage.in(lang), version), true, false};
    default: return std::nullopt;
  }
}

webview::Menu build_tray_menu(const UiValue& s, UiLanguage lang) {
  webview::Menu menu;
  const bool live = host_live(s);
  // Controllers left in the snapshot are ignored while the host isn't live, which hides both their
  // line and the entry to disconnect them.
  const bool controllers = live && !s.host.controllers.empty();
  menu.push_back(MenuItem{std::nullopt, tray_status_text(s, lang), false, false});
  if (controllers) {
    menu.push_back(
        MenuItem{std::nullopt, "● " + tray_controllers_text(s.host.controllers.size(), lang), false, false});
  }
  menu.push_back(MenuItem::separator_item());
  // Two cases ask for attention: a live host with pairing locked, or no live host and no running
  // service. Testing !live first keeps the agent from being read when it is unset.
  if ((live && s.host.pairing_locked) || (!live && !s.agent->service_running)) {
    menu.push_back(MenuItem{"attention", std::string(kAttention.in(lang)), true, false});
  }
  menu.push_back(MenuItem{"open", std::string(kOpen.in(lang)), true, false});
  // The same conditions under which the status line shows a code, so the copy entry appears only
  // beside a visible code.
  if (live && connected(s.host) && s.host.code) {
    menu.push_back(MenuItem{"copy_code", std::string(kCopy.in(lang)), true, false});
  }
  if (controllers) menu.push_back(MenuItem{"kick_all", std::string(kKick.in(lang)), true, false});
  if (auto item = build_tray_update_item(s.update, lang)) menu.push_back(std::move(*item));
  menu.push_back(MenuItem::separator_item());
  menu.push_back(MenuItem{"quit", std::string(kQuit.in(lang)), true, false});
  return menu;
}

std::array<std::uint8_t, 4> grey_pixel(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  // Traced for the mark's blue (32, 112, 224): y = 10032 / 100 = 100, then 300 / 4 + 40 = 115, and
  // alpha 255 becomes 216. White ends at 231 and black at 40, so the result always fits a byte.
  const unsigned y = (30u * r + 59u * g + 11u * b) / 100u;
  const auto l = static_cast<std::uint8_t>((y * 3u) / 4u + 40u);
  return {l, l, l, static_cast<std::uint8_t>(a * 17u / 20u)};
}

webview::Image grey_of(const webview::Image& colour) {
  webview::Image grey = colour;
  // Steps over whole RGBA pixels. The i + 3 bound skips an incomplete one at the end and handles
  // an empty picture.
  for (std::size_t i = 0; i + 3 < grey.rgba.size(); i += 4) {
    const auto p = grey_pixel(colour.rgba[i], colour.rgba[i + 1], colour.rgba[i + 2], colour.rgba[i + 3]);
    std::copy(p.begin(), p.end(), grey.rgba.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return grey;
}

const webview::Image& tray_icon_image() {
  // The application's mark: a rounded blue square with a white ring, drawn
  // once (no picture file ships beside the program).
  static const webview::Image image = [] {
    constexpr std::uint32_t n = 512;
    webview::Image img{n, n, std::vector<std::uint8_t>(std::size_t(n) * n * 4, 0)};
    // The centre, 255.5, lies between two pixels, which makes the drawing symmetric.
    const double c = (n - 1) / 2.0;
    for (std::uint32_t y = 0; y < n; ++y) {
      for (std::uint32_t x = 0; x < n; ++x) {
        // How far the pixel lies outside an inner square reaching 160 from the centre. Allowing 80
        // beyond it rounds the corners and fills columns 16 to 495: at 16 the excess is 79.5, at
        // 15 it is 80.5.
        const double dx = std::max(0.0, std::abs(x - c) - 160.0), dy = std::max(0.0, std::abs(y - c) - 160.0);
        const double corner = std::sqrt(dx * dx + dy * dy);
        // Skipped pixels keep the zeros they were created with and so stay fully transparent.
        if (corner > 80.0) continue;
        const double r = std::hypot(x - c, y - c);
        std::uint8_t* p = &img.rgba[(std::size_t(y) * n + x) * 4];
        const bool ring = r > 110 && r < 160;
        p[0] = ring ? 255 : 32;
        p[1] = ring ? 255 : 112;
        p[2] = ring ? 255 : 224;
        p[3] = 255;
      }
    }
    return img;
  }();
  return image;
}

const webview::Image& grey_tray_icon() {
  // The first call here also draws the colour picture if nobody has yet. Transparent pixels turn
  // to grey 40 but keep alpha 0, so the outline is unchanged.
  static const webview::Image image = grey_of(tray_icon_image());
  return image;
}

}  // namespace corvane::shell
