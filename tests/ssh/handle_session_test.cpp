// The session entry on a real channel: a session whose requests end before any
// shell or exec ends too.
#include "session/handle_session.h"

#include "in_process_server.h"

#include <gtest/gtest.h>

namespace brivane::testing {
namespace {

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
