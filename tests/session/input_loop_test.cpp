/*
 * Tests for handleUserInput, the interactive line editor and command loop, run it against an
 * in-memory channel whose input is fed in chunks and then closed, and compare the exact list of
 * writes. A key that changes the line produces a redraw: carriage return, erase to line end,
 * prompt, the line, then one cursor-left per column the cursor sits before the end; plain cursor
 * moves write only arrow sequences. Session runs the loop to completion on the calling thread.
 * LoopThread runs it in the background so tests can feed input while an answer streams, and Mark
 * keeps only what was written after a point.
 */
#include "session/input_loop.h"

#include "i18n/i18n.h"
#include "support/memory_channel.h"
#include "scripted_assistant.h"
#include "ui/colors.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

namespace brivane {
namespace {

using testing::MemoryChannel;
using testing::ScriptedAssistant;
using Writes = std::vector<std::string>;

// Keys as typed; kLeftBytes and kRightBytes hold the same bytes as the editor writes them, to tell
// expected output from input.
const std::string kUp = "\x1b[A", kDown = "\x1b[B", kRight = "\x1b[C", kLeft = "\x1b[D";
const std::string kDelete = "\x1b[3~";
const std::string kLeftBytes = "\x1b[D", kRightBytes = "\x1b[C";

// Built with the same user name Session passes to handleUserInput; m1 is the scripted assistant's
// starting model.
std::string prompt(const std::string& model = "m1") {
  return FormatPrompt("alice", ServiceHostLabel, model);
}

// The writes of one redraw: the cursor ends `back` columns before the line end.
Writes redraw(const std::string& line, int back = 0, const std::string& model = "m1") {
  // An empty line adds no write of its own, so a redraw of "" is three writes.
  Writes w = {"\r", "\x1b[K", prompt(model)};
  if (!line.empty()) w.push_back(line);
  for (int i = 0; i < back; ++i)
    w.push_back(kLeftBytes);
  return w;
}

Writes cat(std::initializer_list<Writes> parts) {
  Writes out;
  for (const Writes& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Runs a whole session over the given reads; the input then ends.
struct Session {
  MemoryChannel channel;
  ScriptedAssistant assistant;
  ConversationHistory history;

  // All input is queued and then closed before the loop starts, so the loop handles every read,
  // meets end of input and returns.
  Writes Go(const std::vector<std::string>& reads) {
    for (const std::string& r : reads)
      channel.Feed(r);
    channel.CloseInput();
    handleUserInput(channel, assistant, "alice", history);
    return channel.Writes();
  }
};

// The input loop on a thread of its own; the input ends and the loop is
// joined when the test ends, also after a failed assertion.
struct LoopThread {
  explicit LoopThread(Session& s)
      : session(s), thread([&s] { handleUserInput(s.channel, s.assistant, "alice", s.history); }) {}
  ~LoopThread() { Join(); }
  // Closing input first lets a loop that is blocked on a read return, so the join cannot wait
  // forever on input that never comes.
  void Join() {
    session.channel.CloseInput();
    if (thread.joinable()) thread.join();
  }
  Session& session;
  std::thread thread;
};

// Cursor steps count columns, not bytes: 中 takes two cursor-left writes and leaves "ax中b" three
// columns back. A second Right at the line end and Backspace at the start write nothing, and 0x08
// works like 0x7f. The editor treats ESC "[" and one byte as the whole sequence, so Delete leaves
// "~" to be typed. ESC followed by a byte other than "[" consumes four bytes. Sequences and
// characters split across reads are joined.
TEST(InputLoop, EditingKeysWriteExactRedraws) {
  struct {
    const char* name;
    std::vector<std::string> reads;
    Writes expected;
  } cases[] = {
      {"typing and insert before the cursor",
       {"ab" + kLeft + "c"},
       cat({redraw("a"), redraw("ab"), {kLeftBytes}, redraw("acb", 1)})},
      {"Left over a wide character moves two columns",
       {"a中b" + kLeft + kLeft + "x"},
       cat({redraw("a"),
            redraw("a中"),
            redraw("a中b"),
            {kLeftBytes},
            {kLeftBytes, kLeftBytes},
            redraw("ax中b", 3)})},
      {"Right over a wide character moves two columns; at the end nothing",
       {"中\x01" + kRight + kRight},
       cat({redraw("中"), redraw("中", 2), {kRightBytes, kRightBytes}})},
      {"Backspace at the start writes nothing, in the middle redraws",
       {"\x7f"
        "ab" +
        kLeft + "\x08"},
       cat({redraw("a"), redraw("ab"), {kLeftBytes}, redraw("b", 1)})},
      {"Ctrl+A and Ctrl+E",
       {"a中\x01\x05"},
       cat({redraw("a"), redraw("a中"), redraw("a中", 3), redraw("a中")})},
      {"Delete ends at its third byte and types the tilde",
       {"ab" + kLeft + kDelete},
       cat({redraw("a"), redraw("ab"), {kLeftBytes}, redraw("a~b", 1)})},
      {"line feed and Ctrl+D do nothing, Home and End neither",
       {"a\n\x04\x1b[H\x1b[F"},
       redraw("a")},
      {"ESC and a byte other than [ swallow four bytes", {"\x1bOHxy"}, redraw("y")},
      {"escape sequence split across reads",
       {"a\x1b", "[", "D", "x"},
       cat({redraw("a"), {kLeftBytes}, redraw("xa", 1)})},
      {"character split across reads", {"\xe4\xb8", "\xad"}, redraw("中")},
      {"empty Enter writes a line end and the prompt", {"\r"}, {"\r\n", prompt()}},
  };
  for (const auto& c : cases) {
    Session run;
    EXPECT_EQ(run.Go(c.reads), c.expected) << c.name;
  }
}

// Every cut position splits the script into two reads, including cuts inside escape sequences and
// multi-byte characters, and each must give the same writes as the unsplit run.
TEST(InputLoop, SplittingInputAnywhereGivesTheSameScreen) {
  const std::string script = "a中b" + kLeft + kLeft + "\x7f" + kDelete + "é" + "\x01x\x05";
  Session whole;
  Writes expected = whole.Go({script});
  for (std::size_t cut = 1; cut < script.size(); ++cut) {
    Session split;
    EXPECT_EQ(split.Go({script.substr(0, cut), script.substr(cut)}), expected) << "cut " << cut;
  }
}

// The repeated "/two" is stored once, so Up goes /two, /one, then stays on /one; Down past the
// newest entry shows an empty line and stays there. Each step still redraws, even when the line
// does not change.
TEST(InputLoop, HistoryBrowsingWithUpAndDown) {
  Session run;
  Writes w =
      run.Go({"/one\r", "/two\r", "/two\r", kDown + kUp + kUp + kUp + kDown + kDown + kDown + kUp});
  // Everything after the last command's output and prompt.
  auto last = std::find(w.rbegin(), w.rend(), "输入 /help 查看可用命令\r\n");
  ASSERT_NE(last, w.rend());
  Writes tail(last.base() + 1, w.end());
  EXPECT_EQ(tail, cat({redraw(""), redraw("/two"), redraw("/one"), redraw("/one"), redraw("/two"),
                       redraw(""), redraw(""), redraw("/two")}));
}

TEST(InputLoop, TabCompletesCommandsAndShowsHelpOnAnEmptyLine) {
  Session run;
  Writes w = run.Go({"\t", "/h\t\t", "\x7f\x7f\x7f\x7fi\t"});
  std::string all;
  for (const auto& s : w)
    all += s;
  // Tab on an empty line: the help, then the prompt again, line still empty.
  EXPECT_TRUE(all.starts_with("\r\n\x1b[96m📋 可用的自定义命令:\r\n\r\n\x1b[0m")) << all;
  auto help = std::find(w.begin(), w.end(), prompt());
  ASSERT_NE(help, w.end());
  Writes rest(help + 1, w.end());
  // "/h" matches /help and /history: the first Tab shows one, the second
  // completes the shown one with a blank; "/hi" completes alone.
  EXPECT_EQ(rest,
            cat({redraw("/"), redraw("/h"), redraw("/help"), redraw("/help "), redraw("/help"),
                 redraw("/hel"), redraw("/he"), redraw("/h"), redraw("/hi"), redraw("/history ")}));
  // Only the note from the Tab help remains: that help is not a submitted line, and the half-typed
  // "/history " is never sent before input ends.
  auto messages = run.history.GetMessages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].Role, "system");
  EXPECT_EQ(messages[0].Content, "显示了帮助信息");
}

TEST(InputLoop, ExitAndQuitEndTheSessionOnlyInLowerCase) {
  // Surrounding whitespace is trimmed before the check, and after "exit" the loop stops reading,
  // so "more" never reaches the screen or the assistant.
  for (std::string line : {"exit", "  quit \t"}) {
    Session run;
    Writes w = run.Go({line + "\r", "more"});
    ASSERT_GE(w.size(), 2u);
    EXPECT_EQ(w[w.size() - 2], "\r\n") << line;
    EXPECT_EQ(w.back(), T("user.exit") + "\r\n") << line;
    EXPECT_TRUE(run.assistant.Messages().empty());
  }
  Session run;
  run.Go({"Exit\r"});
  // "Exit" is not a command: it goes to the assistant and is recorded with the scripted answer.
  EXPECT_EQ(run.assistant.Messages(), std::vector<std::string>{"Exit"});
  auto messages = run.history.GetMessages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].Role, "user");
  EXPECT_EQ(messages[0].Content, "Exit");
  EXPECT_EQ(messages[1].Role, "assistant");
  EXPECT_EQ(messages[1].Content, "answer\r\n");
}

TEST(InputLoop, AnswerIsRecordedWithoutEscapesAndFollowedByThePrompt) {
  Session run;
  // The turn writes coloured text; the history must hold it with escapes removed and the typed
  // line trimmed.
  run.assistant.turn = [](const std::string&, SessionChannel& ch, auto, bool interactive) {
    EXPECT_TRUE(interactive);
    (void)ch.Write("\x1b[92mhello\x1b[0m\r\n");
    return true;
  };
  run.channel.Feed("  hi there \r");
  LoopThread loop(run);
  // Waiting for the prompt before joining matters, because closing input while the turn runs
  // cancels it.
  ASSERT_TRUE(run.channel.WaitForOutput("hello\x1b[0m\r\n" + prompt()));
  loop.Join();
  EXPECT_EQ(run.assistant.Messages(), std::vector<std::string>{"hi there"});
  auto messages = run.history.GetMessages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].Content, "hi there");
  EXPECT_EQ(messages[1].Content, "hello\r\n");
}

// Upper bound on each wait for output, so a stuck loop fails the test instead of hanging it.
constexpr std::chrono::milliseconds kGuard = std::chrono::seconds(30);

// What the channel got after a point in the test.
struct Mark {
  // Records how many writes and bytes existed at construction; Writes and Output return only what
  // came later.
  explicit Mark(const MemoryChannel& ch)
      : channel(&ch), writes(ch.Writes().size()), bytes(ch.Output().size()) {}
  std::vector<std::string> Writes() const {
    auto all = channel->Writes();
    return {all.begin() + static_cast<std::ptrdiff_t>(writes), all.end()};
  }
  std::string Output() const { return channel->Output().substr(bytes); }
  const MemoryChannel* channel;
  std::size_t writes;
  std::size_t bytes;
};

// A turn that streams a little and then waits for Ctrl+C (or the session's end).
struct SlowTurn {
  // The latch lets the test wait until the turn has written "partial" and is blocked on the queue.
  std::latch started{1};
  std::atomic<bool> interrupted{false};

  ScriptedAssistant::Turn Make() {
    return [this](const std::string&, SessionChannel& ch, std::shared_ptr<Queue<bool>> q, bool) {
      (void)ch.Write("partial");
      started.count_down();
      // A received value means Ctrl+C was sent; no value means the queue was closed when the
      // session ended.
      std::optional<bool> v = q->Receive();
      interrupted = v.has_value();
      (void)ch.Write(v ? "[interrupted]" : "[closed]");
      return false;
    };
  }
};

TEST(InputLoop, WhileBusyOnlyArrowsAndCtrlCAct) {
  Session run;
  SlowTurn slow;
  run.assistant.turn = slow.Make();
  run.channel.Feed("q\r");
  LoopThread loop(run);
  slow.started.wait();

  // Typed characters, Backspace, Tab, Enter, Ctrl+A do nothing; Up still redraws.
  Mark mark(run.channel);
  // While busy, a typed character, Backspace, Tab, Enter and Ctrl+A are ignored; Up still redraws
  // from history, giving "q".
  run.channel.Feed("x\x7f\t\r\x01" + kUp);
  ASSERT_TRUE(run.channel.WaitForOutput(prompt() + "q", kGuard, mark.bytes));
  EXPECT_EQ(mark.Writes(), redraw("q"));

  // Ctrl+C: "^C" and a fresh prompt at once, then the turn's own notice and
  // the prompt once more when it has ended.
  mark = Mark(run.channel);
  run.channel.Feed("\x03");
  // Ctrl+C writes "^C" and a prompt at once; the turn's notice and a second prompt follow when the
  // turn returns.
  ASSERT_TRUE(run.channel.WaitForOutput("[interrupted]" + prompt(), kGuard, mark.bytes));
  EXPECT_EQ(mark.Output(), "\r\n^C\r\n" + prompt() + "[interrupted]" + prompt());
  EXPECT_TRUE(slow.interrupted);

  // Idle again: typing works and the partial answer was recorded.
  mark = Mark(run.channel);
  run.channel.Feed("z");
  ASSERT_TRUE(run.channel.WaitForOutput(prompt() + "z", kGuard, mark.bytes));
  EXPECT_EQ(mark.Writes(), redraw("z"));
  loop.Join();
  auto messages = run.history.GetMessages();
  ASSERT_EQ(messages.size(), 2u);
  // The answer is recorded as far as the turn wrote it, notice included.
  EXPECT_EQ(messages[1].Content, "partial[interrupted]");
}

TEST(InputLoop, CtrlCWhileIdleClearsTheLine) {
  Session run;
  // Ctrl+C drops the typed "ab", so the next key starts an empty line.
  EXPECT_EQ(run.Go({"ab\x03"
                    "c"}),
            cat({redraw("a"), redraw("ab"), {"\r\n^C\r\n", prompt()}, redraw("c")}));
}

TEST(InputLoop, ClientGoneMidAnswerCancelsTheTurnAndReturns) {
  Session run;
  SlowTurn slow;
  run.assistant.turn = slow.Make();
  run.channel.Feed("q\r");
  LoopThread loop(run);
  slow.started.wait();
  loop.Join(); // returns only once the turn has ended
  // Closing input closes the turn's queue rather than sending to it, so the turn sees no value and
  // writes "[closed]".
  EXPECT_FALSE(slow.interrupted);
  EXPECT_NE(run.channel.Output().find("[closed]"), std::string::npos);
}

TEST(InputLoop, ModelSwitchRebuildsThePrompt) {
  Session run;
  Writes w = run.Go({"/model\r", "2\r", "a"});
  EXPECT_EQ(run.assistant.GetCurrentModel(), "m2");
  // A redraw of "a" is four writes, and its prompt must already name the newly chosen m2.
  Writes tail(w.end() - 4, w.end());
  EXPECT_EQ(tail, redraw("a", 0, "m2"));
}

} // namespace
} // namespace brivane
