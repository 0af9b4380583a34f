#include "session/conversation_history.h"
#include "session/response_capture.h"

#include "support/memory_channel.h"

#include <gtest/gtest.h>

#include <thread>

namespace brivane {
namespace {

TEST(RemoveANSISequences, StripsCSISequencesOnly) {
  struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"\x1b[92mword\x1b[0m", "word"},
      {"\x1b[1;31m红\x1b[K\r\n", "红\r\n"},
      {"a\x1b", "a\x1b"},   // a lone ESC at the end stays
      {"\x1bxy", "\x1bxy"}, // ESC without "[" stays
      {"\x1b[9", ""},       // first half of a split sequence
      {"2mword", "2mword"}, // its second half, in the next write, stays
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"\x1b[\xe4\xb8\xadm after", " after"}, // characters inside a sequence are skipped
  };
  for (const auto& c : cases) {
    EXPECT_EQ(removeANSISequences(c.in), c.out) << ::testing::PrintToString(c.in);
  }
}

TEST(ResponseCapture, PassesWritesOnAndKeepsPlainText) {
  testing::MemoryChannel channel;
  ResponseCapture capture(channel);
  auto n = capture.Write("\x1b[96m思考\x1b[0m");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 15u);
  (void)capture.Write("\x1b[2K");
  (void)capture.Write(" done\r\n");
  EXPECT_EQ(channel.Writes(),
            (std::vector<std::string>{"\x1b[96m思考\x1b[0m", "\x1b[2K", " done\r\n"}));
  EXPECT_EQ(capture.Content(), "思考 done\r\n");

  ResponseCapture escapesOnly(channel);
  (void)escapesOnly.Write("\x1b[0m\x1b[K");
  EXPECT_EQ(escapesOnly.Content(), "");

  // A failed write is still recorded: it was meant for the user.
  (void)channel.Close();
  ResponseCapture closed(channel);
  EXPECT_FALSE(closed.Write("late").has_value());
  EXPECT_EQ(closed.Content(), "late");
}

TEST(ConversationHistory, CopiesAreSnapshotsAndWritersDoNotRace) {
  ConversationHistory history;
  EXPECT_TRUE(history.GetMessages().empty());
  history.AddMessage("user", "one");
  auto copy = history.GetMessages();
  history.AddMessage("assistant", "two");
  ASSERT_EQ(copy.size(), 1u);
  EXPECT_EQ(history.GetMessages().size(), 2u);

  std::thread writer([&] {
    for (int i = 0; i < 500; ++i)
      history.AddMessage("assistant", "a");
  });
  for (int i = 0; i < 500; ++i) {
    history.AddMessage("user", "u");
    (void)history.GetMessages();
  }
  writer.join();
  EXPECT_EQ(history.GetMessages().size(), 1002u);
  history.Clear();
  EXPECT_TRUE(history.GetMessages().empty());
}

} // namespace
} // namespace brivane
