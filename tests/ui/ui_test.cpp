/*
 * Checks the terminal colour helpers, the prompt, build-time display, build info and the banner's
 * line layout, byte for byte where the text is fixed. Where text varies from run to run, such as
 * times or the version, it checks only the shape: hasShape matches digits against '#' and split
 * cuts the banner into lines. FormatBuildTime's display form is checked both alone and inside the
 * banner's Built line.
 */
#include "ui/banner.h"
#include "ui/build_info.h"
#include "ui/colors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brivane {
namespace {

// Starts with one empty piece and opens a new one at each separator, so n separators give n+1
// pieces and empty pieces are kept: "\nab\n\n" gives "", "ab", "", "". The banner test relies on
// this to count leading and trailing blank lines.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out(1);
  for (char c : text) {
    if (c == sep) {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

// True when text has the shape of pattern, where '#' stands for any digit.
bool hasShape(std::string_view text, std::string_view pattern) {
  // Sizes must match first, so the loop below never indexes past the end of either view.
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); i++) {
    const bool ok = pattern[i] == '#' ? (text[i] >= '0' && text[i] <= '9') : text[i] == pattern[i];
    if (!ok) return false;
  }
  return true;
}

// The display form of a build time, shared by the BuildInfo check and the banner's Built line.
constexpr std::string_view kDisplayShape = "####-##-## ##:##:## UTC";

TEST(Colors, EachFunctionWrapsInItsBrightColour) {
  const struct {
    std::string (*fn)(std::string_view);
    const char* prefix;
  } cases[] = {
      {ColorRed, "\033[91m"},   {ColorGreen, "\033[92m"},   {ColorYellow, "\033[93m"},
      {ColorBlue, "\033[94m"},  {ColorMagenta, "\033[95m"}, {ColorCyan, "\033[96m"},
      {ColorWhite, "\033[97m"},
  };
  for (const auto& tc : cases) {
    // Skipping the first byte leaves out the raw ESC, so the trace prints a readable "[91m".
    SCOPED_TRACE(tc.prefix + 1);
    // The embedded newline shows that the whole text is wrapped once, not line by line.
    EXPECT_EQ(tc.fn("a\nb"), std::string(tc.prefix) + "a\nb\033[0m");
    EXPECT_EQ(tc.fn(""), std::string(tc.prefix) + "\033[0m");
  }
}

TEST(Prompt, ColoursByteForByte) {
  EXPECT_EQ(FormatPrompt("alice", "h", "m1"),
            "\033[92malice\033[0m\033[97m@\033[0m\033[94mh\033[0m:\033[93mm1\033[0m "
            "\033[97m> \033[0m");
  // Empty user and machine parts still get their colour codes, so the layout never shifts.
  EXPECT_EQ(FormatPrompt("", ServiceHostLabel, ""),
            "\033[92m\033[0m\033[97m@\033[0m\033[94mbrivane.chat\033[0m:\033[93m\033[0m "
            "\033[97m> \033[0m");
}

TEST(BuildTime, DisplayForms) {
  // 2024-01-31 12:00:00 UTC
  const auto now = std::chrono::system_clock::from_time_t(1706702400);
  const struct {
    const char* buildTime;
    const char* shown;
  } cases[] = {
      {"2025-03-04T05:06:07Z", "2025-03-04 05:06:07 UTC"},
      {"2024-02-29T23:59:59Z", "2024-02-29 23:59:59 UTC"},
      {"unknown", "2024-01-31 12:00:00 UTC"},
      // Not the expected form: shown as it is.
      {"2025-03-04", "2025-03-04"},
      {"2025-03-04T05:06:07+02:00", "2025-03-04T05:06:07+02:00"},
      {"2025-03-04T05:06:07.5Z", "2025-03-04T05:06:07.5Z"},
      {"2025-03-04 05:06:07Z", "2025-03-04 05:06:07Z"},
      {"2023-02-29T00:00:00Z", "2023-02-29T00:00:00Z"},
      {"2025-13-01T00:00:00Z", "2025-13-01T00:00:00Z"},
      {"2025-01-01T24:00:00Z", "2025-01-01T24:00:00Z"},
      {"2025-0a-01T00:00:00Z", "2025-0a-01T00:00:00Z"},
      {"Unknown", "Unknown"},
      {"", ""},
  };
  // Well-formed UTC stamps are reformatted, "unknown" falls back to the given now, and anything
  // else is shown unchanged. That includes calendar-invalid dates such as 2023-02-29 or hour 24,
  // and "Unknown" with a capital.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.buildTime);
    EXPECT_EQ(formatBuildTime(tc.buildTime, now), tc.shown);
  }
}

TEST(BuildInfo, FilledByTheBuild) {
  const BuildInfo info = GetBuildInfo();
  EXPECT_FALSE(info.Version.empty());
  // Only digits and dots are accepted, so a leading "v" or a suffix fails.
  EXPECT_EQ(info.Version.find_first_not_of("0123456789."), std::string::npos) << info.Version;
  EXPECT_FALSE(info.GitCommit.empty());
  EXPECT_FALSE(info.ToolchainVersion.empty());
  EXPECT_NE(info.Platform.find('/'), std::string::npos) << info.Platform;
  // Either the build's own time in the expected form, or explicitly left out.
  EXPECT_TRUE(info.BuildTime == "unknown" || hasShape(info.BuildTime, "####-##-##T##:##:##Z"))
      << info.BuildTime;
  // With no arguments the display form must hold even when BuildTime is "unknown", because the
  // current time is then shown.
  EXPECT_TRUE(hasShape(FormatBuildTime(), kDisplayShape)) << FormatBuildTime();
}

TEST(Banner, Layout) {
  const std::string banner = GenerateBanner();
  EXPECT_EQ(banner.find('\r'), std::string::npos);
  ASSERT_EQ(banner.substr(0, 1), "\n");
  // The leading and trailing newlines become the empty pieces 0, 20 and 21 after split.
  ASSERT_EQ(banner.substr(banner.size() - 2), "\n\n");

  const std::vector<std::string> lines = split(banner, '\n');
  // 21 newlines in all give 22 pieces.
  ASSERT_EQ(lines.size(), 22u);
  std::vector<std::size_t> empty;
  for (std::size_t i = 0; i < lines.size(); i++) {
    if (lines[i].empty()) empty.push_back(i);
  }
  // The blank lines separate the logo (1-9), the title (11), the feature line (13), the links and
  // build time (15-17) and the closing line (19).
  EXPECT_EQ(empty, (std::vector<std::size_t>{0, 10, 12, 14, 18, 20, 21}));

  // The logo is lines 1-9, wrapped once in cyan as a whole.
  ASSERT_EQ(lines[1].rfind("\033[96m", 0), 0u);
  // Asserting the length first keeps the substr below from underflowing on a short line.
  ASSERT_GE(lines[9].size(), 4u);
  ASSERT_EQ(lines[9].substr(lines[9].size() - 4), "\033[0m");
  for (std::size_t i = 1; i <= 9; i++) {
    std::string art = lines[i];
    // Removes the 5-byte cyan opener from the first logo line and the 4-byte reset from the last,
    // so every art line is measured alone at 54 characters.
    if (i == 1) art = art.substr(5);
    if (i == 9) art = art.substr(0, art.size() - 4);
    SCOPED_TRACE(art);
    EXPECT_EQ(art.size(), 54u);
    EXPECT_EQ(art.find_first_not_of(" ()/\\.'`-_|"), std::string::npos);
  }

  const std::string version = GetBuildInfo().Version;
  EXPECT_EQ(lines[11], "\033[92m🚀 BRIVANE Assistant \033[0m\033[97m" + version + "\033[0m");
  EXPECT_EQ(lines[13], "\033[96m⚡ AI-Powered\033[0m   \033[93m⚡ Real-time\033[0m   "
                       "\033[95m🔒 Secure\033[0m");
  EXPECT_EQ(lines[15], "\033[94m🌍 Website: \033[0m\033[97mhttps://brivane.chat\033[0m");
  EXPECT_EQ(lines[16],
            "\033[93m📦 GitHub:  \033[0m\033[97mhttps://github.com/brivane/brivane\033[0m");
  const std::string builtLabel = "\033[91m🔨 Built:   \033[0m\033[97m";
  ASSERT_EQ(lines[17].rfind(builtLabel, 0), 0u) << lines[17];
  // The time must be followed directly by the reset code, with nothing else after it.
  EXPECT_TRUE(hasShape(lines[17].substr(builtLabel.size()), std::string(kDisplayShape) + "\033[0m"))
      << lines[17];
  EXPECT_EQ(lines[19], "\033[96m\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x92\xBB Built for modern "
                       "developers & teams\033[0m");
}

} // namespace
} // namespace brivane
