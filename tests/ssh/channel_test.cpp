// The thread-safe session channel: its queues on their own, then many sessions
// at once through the real client, and a client that stops reading.
#include "ssh/channel.h"

#include "in_process_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>

namespace brivane::testing {
namespace {

using Kind = SshChannel::OutItem::Kind;

SshChannel::Limits smallLimits() {
  SshChannel::Limits l;
  l.inbound = 8;
  l.outbound = 16;
  l.closeDeadline = std::chrono::seconds(30);
  return l;
}

TEST(SshChannelQueues, OutputKeepsOrderAndMergesSmallWrites) {
  SshChannel ch([] {}, SshChannel::Limits{});
  ASSERT_TRUE(ch.Write("ab"));
  ASSERT_TRUE(ch.Write("cd"));
  ASSERT_TRUE(ch.WriteStderr("err"));
  ASSERT_TRUE(ch.Write("ef"));
  ASSERT_TRUE(ch.SendRequest("exit-status", false, std::string("\0\0\0\x07", 4)));
  ASSERT_TRUE(ch.CloseWrite());
  EXPECT_FALSE(ch.Write("late")); // after EOF nothing more is queued
  std::deque<SshChannel::OutItem> out;
  EXPECT_FALSE(ch.TakeOutput(out));
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0].kind, Kind::Data);
  EXPECT_EQ(out[0].bytes, "abcd");
  EXPECT_EQ(out[1].kind, Kind::Stderr);
  EXPECT_EQ(out[2].bytes, "ef");
  EXPECT_EQ(out[3].kind, Kind::ExitStatus);
  EXPECT_EQ(out[3].value, 7u);
  EXPECT_EQ(out[4].kind, Kind::Eof);
  EXPECT_FALSE(ch.SendRequest("signal", false, ""));
}

TEST(SshChannelQueues, WriterBlocksWhileTheOutboundBufferIsFull) {
  SshChannel ch([] {}, smallLimits());
  ASSERT_TRUE(ch.Write("0123456789abcdef")); // exactly full
  std::atomic<bool> done{false};
  auto writer = std::async(std::launch::async, [&] {
    auto r = ch.Write("more");
    done = true;
    return r.has_value();
  });
  std::deque<SshChannel::OutItem> out;
  ch.TakeOutput(out); // taken, but not sent: the room is still used
  EXPECT_FALSE(done.load());
  ch.OutputSent(16);
  EXPECT_TRUE(writer.get());
  // A write larger than the whole buffer goes in as one piece once it is empty.
  std::string big(100, 'x');
  auto bigWriter = std::async(std::launch::async, [&] { return ch.Write(big).has_value(); });
  out.clear();
  ch.TakeOutput(out);
  ch.OutputSent(4);
  EXPECT_TRUE(bigWriter.get());
  out.clear();
  ch.TakeOutput(out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].bytes, big);
}

TEST(SshChannelQueues, InputIsBoundedAndTimedReadsStealNothing) {
  SshChannel ch([] {}, smallLimits());
  char buf[64];
  auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  auto r = ch.ReadUntil(buf, soon);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsTimeout(r.error()));

  EXPECT_EQ(ch.OfferInput("0123456789"), 8u); // room for 8 only
  EXPECT_EQ(ch.InboundRoom(), 0u);
  auto n = ch.Read(std::span<char>(buf, 3));
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "012");
  EXPECT_EQ(ch.OfferInput("89"), 2u);
  ch.InputEnded();
  // Everything queued is read before the EOF.
  std::string rest;
  while (auto m = ch.Read(buf))
    rest.append(buf, *m);
  EXPECT_EQ(rest, "3456789");
  auto eof = ch.Read(buf);
  ASSERT_FALSE(eof);
  EXPECT_TRUE(IsEOF(eof.error()));
}

TEST(SshChannelQueues, DetachWakesEveryWaiter) {
  SshChannel ch([] {}, smallLimits());
  ASSERT_TRUE(ch.Write("0123456789abcdef"));
  auto writer = std::async(std::launch::async, [&] { return ch.Write("x").has_value(); });
  auto reader = std::async(std::launch::async, [&] {
    char b[4];
    auto r = ch.Read(b);
    return !r && IsEOF(r.error());
  });
  auto requests = std::async(std::launch::async, [&] { return ch.Next().has_value(); });
  auto closer = std::async(std::launch::async, [&] { return ch.Close().has_value(); });
  ch.Detach();
  EXPECT_FALSE(writer.get());
  EXPECT_TRUE(reader.get());
  EXPECT_FALSE(requests.get());
  EXPECT_TRUE(closer.get());
  EXPECT_FALSE(ch.PushRequest(ChannelRequest{"shell", true, "", {}}));
}

// Serve hands over what was queued before it, then each later request as it is
// pushed, in order; the end of the stream is reported once.
TEST(SshChannelQueues, ServedRequestsKeepTheirOrderAndEndOnce) {
  SshChannel ch([] {}, smallLimits());
  ASSERT_TRUE(ch.PushRequest(ChannelRequest{"pty-req", true, "", {}}));
  ASSERT_TRUE(ch.PushRequest(ChannelRequest{"env", false, "", {}}));
  std::vector<std::string> seen;
  int ended = 0;
  ch.Serve([&](const ChannelRequest& r) { seen.push_back(r.Type); }, [&] { ++ended; });
  EXPECT_EQ(seen, (std::vector<std::string>{"pty-req", "env"}));
  // Served requests are not limited by the queue's size: nothing waits in it.
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(ch.PushRequest(ChannelRequest{"window-change", false, "", {}}));
  ASSERT_TRUE(ch.PushRequest(ChannelRequest{"shell", true, "", {}}));
  EXPECT_EQ(seen.size(), 103u);
  EXPECT_EQ(seen.back(), "shell");
  EXPECT_EQ(ended, 0);
  ch.Detach();
  ch.Detach();
  EXPECT_EQ(ended, 1);
  EXPECT_FALSE(ch.PushRequest(ChannelRequest{"shell", true, "", {}}));
  EXPECT_EQ(seen.size(), 103u);
}

TEST(SshChannelQueues, ServeOnAClosedChannelReportsTheEndAtOnce) {
  SshChannel ch([] {}, smallLimits());
  ASSERT_TRUE(ch.PushRequest(ChannelRequest{"exec", true, "", {}}));
  ch.Detach();
  std::vector<std::string> seen;
  int ended = 0;
  ch.Serve([&](const ChannelRequest& r) { seen.push_back(r.Type); }, [&] { ++ended; });
  EXPECT_EQ(seen, std::vector<std::string>{"exec"});
  EXPECT_EQ(ended, 1);
}

// Answers the first shell or exec request, then hands over to body.
template <class Body> SessionHandler sessionRunning(Body body) {
  return [body](SessionChannel& ch, ChannelRequests& reqs, const std::string& user) {
    std::promise<void> started;
    std::thread requests([&] {
      bool first = true;
      while (auto r = reqs.Next()) {
        r->Reply(r->Type == "exec" || r->Type == "shell" || r->Type == "pty-req");
        if (first && (r->Type == "exec" || r->Type == "shell")) {
          first = false;
          started.set_value();
        }
      }
      if (first) started.set_value();
    });
    started.get_future().wait();
    body(ch, user);
    (void)ch.Close();
    requests.join();
  };
}

// Two threads write whole lines while a third reads the client's input; every
// line must arrive whole and every input byte must be counted.
TEST(SshChannelLoad, ManySessionsWithTwoWritersAndAReader) {
  constexpr int kLines = 2000;
  constexpr int kSessions = 16;
  InProcessServer server(sessionRunning([](SessionChannel& ch, const std::string&) {
    std::atomic<std::size_t> inBytes{0};
    std::thread reader([&] {
      char buf[4096];
      while (auto n = ch.Read(buf))
        inBytes += *n;
    });
    auto writeLines = [&](char tag) {
      for (int i = 0; i < kLines; i++) {
        (void)ch.Write(std::string(1, tag) + std::to_string(i) + ":" + std::string(40, tag) + "\n");
      }
    };
    std::thread a(writeLines, 'A'), b(writeLines, 'B');
    a.join();
    b.join();
    reader.join();
    (void)ch.Write("in=" + std::to_string(inBytes.load()) + "\n");
    (void)ch.SendRequest("exit-status", false, std::string("\0\0\0\0", 4));
  }));
  ASSERT_TRUE(server.Ready());
  std::string input(200 * 1024, 'i');
  std::vector<std::future<SshResult>> clients;
  for (int i = 0; i < kSessions; i++) {
    clients.push_back(std::async(
        std::launch::async, [&] { return server.RunSsh({.args = {"load"}, .input = input}); }));
  }
  for (auto& c : clients) {
    SshResult r = c.get();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::istringstream lines(r.out);
    int a = 0, b = 0;
    std::string last;
    for (std::string l; std::getline(lines, l);) {
      if (l.starts_with("in=")) {
        last = l;
        continue;
      }
      char tag = l.empty() ? '?' : l[0];
      auto colon = l.find(':');
      ASSERT_TRUE((tag == 'A' || tag == 'B') && colon != std::string::npos &&
                  l.substr(colon + 1) == std::string(40, tag))
          << "torn line: " << l;
      (tag == 'A' ? a : b)++;
    }
    EXPECT_EQ(a, kLines);
    EXPECT_EQ(b, kLines);
    EXPECT_EQ(last, "in=" + std::to_string(input.size()));
  }
}

std::size_t rssKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string l; std::getline(in, l);) {
    if (l.starts_with("VmRSS:")) return std::stoul(l.substr(6));
  }
  return 0;
}

// A client whose output nobody reads: the session's writes block instead of
// piling up in the server's memory.
TEST(SshChannelLoad, StalledClientDoesNotGrowServerMemory) {
  std::atomic<std::size_t> written{0};
  std::atomic<bool> failed{false};
  InProcessServer server(sessionRunning([&](SessionChannel& ch, const std::string&) {
    std::string chunk(64 * 1024, 'z');
    for (int i = 0; i < 8192; i++) { // 512 MB if nothing held it back
      if (!ch.Write(chunk)) {
        failed = true;
        return;
      }
      written += chunk.size();
    }
  }));
  ASSERT_TRUE(server.Ready());
  std::size_t before = rssKiB();
  ProcessOptions p = server.Ssh().Spawn({.args = {"flood"}});
  std::string cmd = "exec";
  for (const auto& a : p.argv)
    cmd += " '" + a + "'";
  // sleep never reads: the pipe fills, ssh stops reading, the window closes.
  p.argv = {"sh", "-c", "(" + cmd + ") | sleep 600"};
  {
    Process client(p);
    // Progress stops once the client's buffers are full; wait until it has.
    std::size_t last = 0;
    int still = 0;
    for (int i = 0; i < 600 && still < 10; i++) {
      std::this_thread::sleep_for(100ms); // sampling a counter, not synchronising
      std::size_t now = written.load();
      still = now == last && now > 0 ? still + 1 : 0;
      last = now;
    }
    EXPECT_GE(still, 10) << "the writer never stalled: " << written.load() << " bytes";
    EXPECT_LT(written.load(), 64u << 20);
    std::size_t grown = rssKiB() > before ? rssKiB() - before : 0;
    EXPECT_LT(grown, 48u * 1024) << "RSS grew by " << grown << " KiB";
  }
  // The client is gone: the blocked write fails and the session ends.
  for (int i = 0; i < 600 && !failed.load(); i++)
    std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(failed.load());
}

} // namespace
} // namespace brivane::testing
