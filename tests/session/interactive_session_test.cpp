#include "session/interactive_session.h"

#include "ai/models.h"
#include "config/config.h"
#include "i18n/i18n.h"
#include "support/memory_channel.h"
#include "scripted_assistant.h"
#include "ui/banner.h"
#include "ui/colors.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace brivane {
namespace {

using testing::MemoryChannel;
using testing::ScriptedAssistant;

std::string bannerOnTerminal() {
  std::string out;
  for (char c : GenerateBanner())
    out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out + "\r\n" + "\r\n";
}

// With the chat service unreachable the session still starts, on the
// configured default model, and says so.
TEST(InteractiveSession, LoginScreenWithTheServiceUnreachable) {
  ASSERT_TRUE(Init("zh-cn").has_value());
  GlobalConfig.API.BaseURL = "http://127.0.0.1:1/v1"; // nothing listens on port 1
  GlobalConfig.API.DefaultModel = "dm";
  GlobalConfig.Server.WelcomeMessage = "Hello, stranger";
  ResetModelCache();
  Result<std::vector<ModelInfo>> failure = GetAvailableModels();
  ASSERT_FALSE(failure.has_value());

  struct {
    std::string user;
    std::string welcome;
  } cases[] = {
      {"alice", T("user.welcome") + ", alice!\r\n"},
      {"", "Hello, stranger\r\n"},
  };
  for (const auto& c : cases) {
    MemoryChannel channel;
    std::string madeFor = "-";
    AssistantFactory factory = [&](const std::string& user) {
      madeFor = user;
      return std::make_unique<ScriptedAssistant>("initial");
    };
    channel.Feed("exit\r");
    channel.CloseInput();
    runInteractiveSession(channel, c.user, factory);

    std::string prompt = FormatPrompt(c.user, ServiceHostLabel, "dm");
    std::string out = channel.Output();
    // curl's text of the failure carries how long the attempt took, so the
    // line is taken from the output and checked by its parts.
    std::string errorPrefix = T("model.error", Error{""});
    std::size_t errorAt = out.find(errorPrefix);
    ASSERT_NE(errorAt, std::string::npos) << out;
    std::string errorLine = out.substr(errorAt, out.find("\r\n", errorAt) + 2 - errorAt);
    EXPECT_NE(errorLine.find("127.0.0.1 port 1"), std::string::npos) << errorLine;
    std::string expected =
        c.welcome + T("model.loading") + "\r\n" + errorLine + "使用默认模型: dm\r\n";
    // The banner shows the current time when the build time is unknown, so it
    // is compared by shape: every piece ends in CR LF, then one more CR LF.
    std::size_t bannerEnd = out.find(expected);
    ASSERT_NE(bannerEnd, std::string::npos) << c.user << "\n" << out;
    std::string banner = out.substr(0, bannerEnd);
    std::string reference = bannerOnTerminal();
    auto crlfs = [](const std::string& text) {
      std::size_t n = 0;
      for (std::size_t i = text.find("\r\n"); i != std::string::npos; i = text.find("\r\n", i + 2))
        ++n;
      return n;
    };
    EXPECT_EQ(crlfs(banner), crlfs(reference));
    EXPECT_EQ(static_cast<std::size_t>(std::count(banner.begin(), banner.end(), '\n')),
              crlfs(banner));
    EXPECT_TRUE(banner.ends_with("\r\n\r\n\r\n"));
    EXPECT_EQ(banner.substr(0, 200), reference.substr(0, 200)); // the logo
    expected = banner + expected;
    // The model choice writes its own lines; then the first prompt, and the
    // input loop on the session's assistant with the chosen model.
    std::size_t first = out.find("\r\n" + prompt, expected.size());
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_EQ(madeFor, c.user);
    EXPECT_TRUE(out.ends_with("exit\r\n" + T("user.exit") + "\r\n")) << out;
  }
  GlobalConfig = Config{};
}

} // namespace
} // namespace brivane
