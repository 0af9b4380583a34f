#pragma once
// A scripted OpenAI-compatible chat service on loopback, for tests. Each POST to
// .../chat/completions takes the next queued ChatReply (or the default one) and
// plays it: status, headers, body pieces at chosen times or behind gates the
// test opens, then a normal end, a stall, or a dropped connection. GET
// .../models answers with a set body. Every request is recorded (method, path,
// headers, body, client port) for assertions.
//
//   FakeChatService svc;
//   svc.Enqueue(ChatReply::Stream({ReasoningChunk("hm"), ContentChunk("Hi")}));
//   config.BaseURL = svc.BaseURL();          // "http://127.0.0.1:<port>/v1"
//   ... run the client ...
//   auto req = svc.WaitForRequest(0);        // req.Json()["model"], req.Header("Accept")

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brivane::testing {

// Chunk payloads in the shapes real services send.
inline std::string DeltaChunk(const nlohmann::json& delta, const nlohmann::json& finish = nullptr) {
  nlohmann::json chunk = {
      {"id", "chatcmpl-test"},
      {"object", "chat.completion.chunk"},
      {"created", 1700000000},
      {"model", "test-model"},
      {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}};
  return chunk.dump();
}
inline std::string ContentChunk(const std::string& text) {
  return DeltaChunk({{"content", text}});
}
inline std::string ReasoningChunk(const std::string& text) {
  return DeltaChunk({{"content", nullptr}, {"reasoning_content", text}});
}
inline std::string FinishChunk(const std::string& reason = "stop") {
  return DeltaChunk(nlohmann::json::object(), reason);
}
// One tool-call piece; empty fields are left out as services do on later pieces.
inline std::string ToolCallChunk(int index, const std::string& id, const std::string& name,
                                 const std::string& arguments) {
  nlohmann::json call = {{"index", index}};
  if (!id.empty()) {
    call["id"] = id;
    call["type"] = "function";
  }
  nlohmann::json fn = {{"arguments", arguments}};
  if (!name.empty()) fn["name"] = name;
  call["function"] = fn;
  return DeltaChunk({{"tool_calls", {call}}});
}
inline std::string ErrorChunk(const std::string& message) {
  return nlohmann::json{{"error", {{"message", message}, {"type", "server_error"}}}}.dump();
}

// One scripted answer.
struct ChatReply {
  enum class End {
    Close, // the body ends normally
    Stall, // the connection stays open, silent, until the service stops or ReleaseStalls
    Drop,  // the connection is cut without ending the chunked body
  };
  struct Step {
    std::string bytes;
    std::chrono::milliseconds delay{0}; // waited before these bytes are sent
    std::string gate;                   // or: waited until the test opens this gate
  };

  int status = 200;
  std::string contentType = "text/event-stream";
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<Step> steps;
  End end = End::Close;

  // "data: <payload>\n\n" for each payload, then "data: [DONE]\n\n" when done.
  static ChatReply Stream(const std::vector<std::string>& payloads, bool done = true) {
    ChatReply r;
    for (const auto& p : payloads)
      r.Data(p);
    if (done) r.Data("[DONE]");
    return r;
  }
  // A complete non-streamed answer with this status and body.
  static ChatReply Status(int status, std::string body,
                          std::string contentType = "application/json") {
    ChatReply r;
    r.status = status;
    r.contentType = std::move(contentType);
    r.steps.push_back(Step{std::move(body), {}, {}});
    return r;
  }

  ChatReply& Data(const std::string& payload, std::chrono::milliseconds delay = {}) {
    return Raw("data: " + payload + "\n\n", delay);
  }
  ChatReply& Raw(std::string bytes, std::chrono::milliseconds delay = {}) {
    steps.push_back(Step{std::move(bytes), delay, {}});
    return *this;
  }
  // Sends nothing more until the test calls OpenGate(name).
  ChatReply& Gate(std::string name) {
    steps.push_back(Step{{}, {}, std::move(name)});
    return *this;
  }
  ChatReply& Then(End e) {
    end = e;
    return *this;
  }
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string, httplib::detail::ci> headers;
  std::string body;
  int remotePort = -1;

  bool HasHeader(const std::string& name) const { return headers.count(name) > 0; }
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
};

class FakeChatService {
public:
  // Each connection holds one server thread while its reply plays, and a stalled
  // reply holds it until the service stops or ReleaseStalls: size the pool for
  // the stalls a test leaves behind plus the streams it runs at once.
  explicit FakeChatService(std::size_t threads = 64) {
    server_.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    server_.Post(R"(.*/chat/completions)",
                 [this](const httplib::Request& req, httplib::Response& res) { chat(req, res); });
    server_.Get(R"(.*/models)",
                [this](const httplib::Request& req, httplib::Response& res) { models(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() does nothing to a server whose accept loop has not started yet, so
    // a service destroyed right away would never stop; httplib offers no
    // notification for the start.
    while (!server_.is_running())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ~FakeChatService() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      cv_.notify_all();
    }
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  FakeChatService(const FakeChatService&) = delete;
  FakeChatService& operator=(const FakeChatService&) = delete;

  int Port() const { return port_; }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

  // Replies for the next chat requests, in order.
  void Enqueue(ChatReply reply) {
    std::lock_guard lock(mu_);
    replies_.push_back(std::move(reply));
  }
  // The reply used when none is queued (initially a short answer "ok").
  void SetDefaultReply(ChatReply reply) {
    std::lock_guard lock(mu_);
    defaultReply_ = std::move(reply);
  }
  // What GET .../models answers.
  void SetModels(int status, std::string body) {
    std::lock_guard lock(mu_);
    modelsStatus_ = status;
    modelsBody_ = std::move(body);
  }
  void SetModelIDs(const std::vector<std::string>& ids) {
    nlohmann::json data = nlohmann::json::array();
    for (const auto& id : ids)
      data.push_back({{"id", id}, {"object", "model"}, {"created", 1}});
    SetModels(200, nlohmann::json{{"object", "list"}, {"data", data}}.dump());
  }

  void OpenGate(const std::string& name) {
    std::lock_guard lock(mu_);
    openGates_.insert(name);
    cv_.notify_all();
  }
  // Lets stalled replies end (their connection then closes normally).
  void ReleaseStalls() {
    std::lock_guard lock(mu_);
    stallsReleased_ = true;
    cv_.notify_all();
  }

  std::vector<RecordedRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::size_t RequestCount() const {
    std::lock_guard lock(mu_);
    return requests_.size();
  }
  // The n-th request (from 0), waiting for it up to the guard; an empty record
  // (method "") when it never came.
  RecordedRequest WaitForRequest(std::size_t n,
                                 std::chrono::milliseconds guard = std::chrono::seconds(20)) const {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, guard, [&] { return requests_.size() > n; })) return {};
    return requests_[n];
  }
  // Replies whose body has been played to its end (or cut, for Drop).
  std::size_t FinishedReplies() const {
    std::lock_guard lock(mu_);
    return finished_;
  }

private:
  void record(const httplib::Request& req) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    for (const auto& [k, v] : req.headers) {
      // httplib adds these itself; they did not come from the client.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
        continue;
      }
      r.headers.emplace(k, v);
    }
    r.body = req.body;
    r.remotePort = req.remote_port;
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(r));
    cv_.notify_all();
  }

  void models(const httplib::Request& req, httplib::Response& res) {
    record(req);
    std::lock_guard lock(mu_);
    res.status = modelsStatus_;
    res.set_content(modelsBody_, "application/json");
  }

  void chat(const httplib::Request& req, httplib::Response& res) {
    record(req);
    ChatReply reply;
    {
      std::lock_guard lock(mu_);
      if (replies_.empty()) {
        reply = defaultReply_;
      } else {
        reply = std::move(replies_.front());
        replies_.pop_front();
      }
    }
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers)
      res.set_header(k, v);
    auto shared = std::make_shared<ChatReply>(std::move(reply));
    res.set_chunked_content_provider(shared->contentType,
                                     [this, shared](std::size_t, httplib::DataSink& sink) {
                                       bool ok = play(*shared, sink);
                                       std::lock_guard lock(mu_);
                                       finished_++;
                                       cv_.notify_all();
                                       return ok;
                                     });
  }

  // Plays a reply into the sink; false cuts the connection.
  bool play(const ChatReply& reply, httplib::DataSink& sink) {
    for (const auto& step : reply.steps) {
      std::unique_lock lock(mu_);
      if (!step.gate.empty()) {
        cv_.wait(lock, [&] { return stopping_ || openGates_.count(step.gate) > 0; });
      } else if (step.delay.count() > 0) {
        cv_.wait_for(lock, step.delay, [&] { return stopping_; });
      }
      if (stopping_) return false;
      lock.unlock();
      if (!step.bytes.empty() && !sink.write(step.bytes.data(), step.bytes.size())) return false;
    }
    switch (reply.end) {
    case ChatReply::End::Close:
      sink.done();
      return true;
    case ChatReply::End::Drop:
      return false;
    case ChatReply::End::Stall: {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || stallsReleased_; });
      if (stopping_) return false;
      lock.unlock();
      sink.done();
      return true;
    }
    }
    return false;
  }

  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<ChatReply> replies_;
  ChatReply defaultReply_ = ChatReply::Stream({ContentChunk("ok")});
  int modelsStatus_ = 200;
  std::string modelsBody_ = R"({"object":"list","data":[]})";
  std::set<std::string> openGates_;
  bool stallsReleased_ = false;
  bool stopping_ = false;
  std::vector<RecordedRequest> requests_;
  std::size_t finished_ = 0;
};

} // namespace brivane::testing
