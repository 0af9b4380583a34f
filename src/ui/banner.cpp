#include "ui/banner.h"

#include "ui/build_info.h"
#include "ui/colors.h"

#include <array>
#include <string_view>

namespace brivane {
namespace {

// Nine lines of 54 columns each, trailing blanks included, so the block keeps
// its shape on any terminal background.
constexpr std::array<std::string_view, 9> kLogo = {
    R"( .--------------------------------------------------. )",
    R"(                                                      )",
    R"(  ____    ____    ___  __   __   ___    _   _   _____ )",
    R"( | __ )  |  _ \  |_ _| \ \ / /  / _ \  | \ | | | ____|)",
    R"( |  _ \  | |_) )  | |   \ \/ / | |_| | |  \| | |  _|  )",
    R"( | |_) ) |  _ /   | |    \  /  |  _  | | |\  | | |___ )",
    R"( |____/  |_| \_\ |___|    \/   |_| |_| |_| \_| |_____|)",
    R"(                                                      )",
    R"( `--------------------------------------------------' )",
};

constexpr std::string_view kWebsite = "https://brivane.chat";
constexpr std::string_view kRepository = "https://github.com/brivane/brivane";

} // namespace

std::string GenerateBanner() {
  std::string logo;
  for (std::size_t i = 0; i < kLogo.size(); i++) {
    if (i > 0) logo += '\n';
    logo += kLogo[i];
  }
  const std::string pieces[] = {
      ColorCyan(logo),
      ColorGreen("🚀 BRIVANE Assistant ") + ColorWhite(GetBuildInfo().Version),
      ColorCyan("⚡ AI-Powered") + "   " + ColorYellow("⚡ Real-time") + "   " +
          ColorMagenta("🔒 Secure"),
      // The labels are padded so that the three values start in one column.
      ColorBlue("🌍 Website: ") + ColorWhite(kWebsite),
      ColorYellow("📦 GitHub:  ") + ColorWhite(kRepository),
      ColorRed("🔨 Built:   ") + ColorWhite(FormatBuildTime()),
      // U+1F468 U+200D U+1F4BB: the man-and-laptop sequence.
      ColorCyan("\U0001F468\u200D\U0001F4BB Built for modern developers & teams"),
  };
  return "\n" + pieces[0] + "\n\n" + pieces[1] + "\n\n" + pieces[2] + "\n\n" + pieces[3] + "\n" +
         pieces[4] + "\n" + pieces[5] + "\n\n" + pieces[6] + "\n\n";
}

} // namespace brivane
