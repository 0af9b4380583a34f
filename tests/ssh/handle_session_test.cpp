// The session entry on a real channel: which requests start it, the banner
// bytes the client receives, and sessions that never start.
#include "session/handle_session.h"

#include "in_process_server.h"
#include "ui/banner.h"

#include <gtest/gtest.h>

namespace brivane::testing {
namespace {

std::string bannerBytes() {
  std::string banner = GenerateBanner(), out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = banner.find('\n', start)) != std::string::npos; start = nl + 1) {
    out += banner.substr(start, nl - start) + "\r\n";
  }
  return out + banner.substr(start) + "\r\n";
}

TEST(HandleSession, WritesTheBannerWithCRLFAndCloses) {
  InProcessServer server(HandleSession);
  ASSERT_TRUE(server.Ready());
  std::string expected = bannerBytes();
  ASSERT_TRUE(expected.ends_with("\r\n\r\n\r\n")); // the banner's own "\n\n" and the last piece

  struct Case {
    std::string name;
    SshOptions options;
  };
  Case cases[] = {
      {"shell without a terminal", {.flags = {"-T"}}},
      {"shell with a terminal", {.flags = {"-tt"}}},
      {"exec", {.args = {"what", "is", "ssh"}}},
      {"environment refused on the way", {.args = {"hi"}, .options = {"SetEnv=LANG=C"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t mark = LogCapture::Get().Mark();
    SshResult r = server.RunSsh(c.options);
    EXPECT_NE(r.exitCode, -1) << "timed out";
    // With a terminal the client's own line discipline is raw: bytes pass as sent.
    EXPECT_EQ(r.out, expected) << r.err;
    if (!c.options.args.empty()) {
      std::string command;
      for (const auto& a : c.options.args)
        command += (command.empty() ? "" : " ") + a;
      EXPECT_TRUE(LogCapture::Get().WaitFor("接收到执行命令: " + command, mark));
    }
  }
}

TEST(HandleSession, RefusedSubsystemEndsTheSession) {
  InProcessServer server(HandleSession);
  ASSERT_TRUE(server.Ready());
  SshResult r = server.RunSsh({.args = {"sftp"}, .flags = {"-s"}});
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.err.find("subsystem request failed"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

} // namespace
} // namespace brivane::testing
