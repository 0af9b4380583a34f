// brivane-bench-chat: the scripted OpenAI-compatible service of the benchmarks.
//
// GET  /v1/models            one model, "bench-model" (a user called "bench" gets it
//                             without a menu).
// POST /v1/chat/completions  streamed; the last user message picks the script:
//   "bench stream <chunks> <per second>"  that many content chunks at that rate;
//   "bench stall"                         one chunk, then nothing but keep-alive
//                                         comments until the client goes away.
// Every content chunk carries "@<microseconds since the epoch>;", taken just before
// the chunk is written, so the load generator can tell how long brivane held it.

// A thousand streams need descriptors above 1023, which select() cannot wait on:
// the library would close those connections without an answer.
#define CPPHTTPLIB_USE_POLL
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

long long wallMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string event(const nlohmann::json& delta, const char* finishReason) {
  nlohmann::json chunk = {
      {"id", "bench"},
      {"object", "chat.completion.chunk"},
      {"created", 0},
      {"model", "bench-model"},
      {"choices",
       {{{"index", 0},
         {"delta", delta},
         {"finish_reason", finishReason ? nlohmann::json(finishReason) : nullptr}}}}};
  return "data: " + chunk.dump() + "\n\n";
}

std::string markerEvent() {
  std::string marker = "@";
  marker += std::to_string(wallMicros());
  marker += ';';
  return event({{"content", marker}}, nullptr);
}

struct Script {
  bool stall = false;
  int chunks = 200;
  int perSecond = 50;
};

Script parseScript(const std::string& body) {
  Script s;
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.contains("messages") || !doc["messages"].is_array()) return s;
  std::string text;
  for (const auto& m : doc["messages"]) {
    if (m.value("role", "") == "user" && m.contains("content") && m["content"].is_string()) {
      text = m["content"].get<std::string>();
    }
  }
  std::istringstream in(text);
  std::string word, verb;
  in >> word >> verb;
  if (verb == "stall") {
    s.stall = true;
  } else if (verb == "stream") {
    int chunks = 0, rate = 0;
    if (in >> chunks >> rate && chunks > 0 && rate > 0) {
      s.chunks = chunks;
      s.perSecond = rate;
    }
  }
  return s;
}

struct Stream {
  Script script;
  int sent = 0;
  bool started = false;
  Clock::time_point start;
};

} // namespace

int main(int argc, char** argv) {
  int port = 0;
  int threads = 1200; // one per concurrent stream: the pool must exceed the session count
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--port") port = std::atoi(argv[i + 1]);
    if (a == "--threads") threads = std::atoi(argv[i + 1]);
  }
  httplib::Server svr;
  svr.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // Chunk size line and data go out in separate writes: without this, Nagle's
  // algorithm and delayed ACKs add tens of milliseconds to every chunk.
  svr.set_tcp_nodelay(true);
  svr.set_keep_alive_max_count(1000000);
  // The library closes a connection whose request has not arrived 5 s after a
  // worker took it; a saturated client can be that late, and the closed
  // connection would be counted as its error rather than as latency.
  svr.set_keep_alive_timeout(120);
  svr.set_read_timeout(120, 0);

  svr.Get("/v1/models", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        R"({"object":"list","data":[{"id":"bench-model","object":"model","created":0}]})",
        "application/json");
  });

  svr.Post("/v1/chat/completions", [](const httplib::Request& req, httplib::Response& res) {
    auto st = std::make_shared<Stream>();
    st->script = parseScript(req.body);
    res.set_chunked_content_provider("text/event-stream", [st](size_t, httplib::DataSink& sink) {
      auto write = [&](const std::string& s) { return sink.write(s.data(), s.size()); };
      if (!st->started) {
        st->started = true;
        st->start = Clock::now();
        if (!write(event({{"role", "assistant"}, {"content", ""}}, nullptr))) return false;
      }
      if (st->script.stall) {
        if (st->sent == 0) {
          st->sent = 1;
          return write(markerEvent());
        }
        // A closed peer makes the second write after its close fail; that ends
        // this thread. A client that never closes is let go after two minutes.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (Clock::now() - st->start > std::chrono::minutes(2)) {
          write(event(nlohmann::json::object(), "stop"));
          write("data: [DONE]\n\n");
          sink.done();
          return true;
        }
        return write(": keep-alive\n\n");
      }
      if (st->sent >= st->script.chunks) {
        write(event(nlohmann::json::object(), "stop"));
        write("data: [DONE]\n\n");
        sink.done();
        return true;
      }
      auto due = st->start + std::chrono::microseconds(1000000LL * st->sent / st->script.perSecond);
      std::this_thread::sleep_until(due);
      st->sent++;
      return write(markerEvent());
    });
  });

  if (port == 0)
    port = svr.bind_to_any_port("127.0.0.1");
  else if (!svr.bind_to_port("127.0.0.1", port)) {
    std::fprintf(stderr, "bench chat service: cannot listen on port %d\n", port);
    return 1;
  }
  std::printf("bench chat service listening on port %d\n", port);
  std::fflush(stdout);
  return svr.listen_after_bind() ? 0 : 1;
}
