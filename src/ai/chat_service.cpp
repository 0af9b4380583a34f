#include "ai/chat_service.h"

#include "ai/curl_library.h"
#include "ai/sse.h"
#include "util/format.h"
#include "util/queue.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace brivane {
namespace {

// The loaded library; only called once LoadCurl has succeeded (every way into
// this file checks it first).
const CurlLibrary& curl() {
  return **LoadCurl();
}

struct EasyCleanup {
  void operator()(CURL* e) const { curl().easy_cleanup(e); }
};
struct MultiCleanup {
  void operator()(CURLM* m) const { curl().multi_cleanup(m); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl().slist_free_all(l); }
};
using CurlEasy = std::unique_ptr<CURL, EasyCleanup>;
using CurlMulti = std::unique_ptr<CURLM, MultiCleanup>;
using CurlSlist = std::unique_ptr<curl_slist, SlistFree>;

// The longest the transfer thread sleeps in curl_multi_poll. Cancellation wakes
// it through curl_multi_wakeup and curl shortens the wait for its own timers, so
// this only bounds the wait for a peer that sends nothing.
constexpr int kPollTimeoutMs = 60'000;
// How much of an error response's body is kept for its message.
constexpr std::size_t kMaxErrorBody = 64 << 10;
// How much of it is shown when it is not JSON (a proxy's HTML page, say).
constexpr std::size_t kMaxErrorText = 200;
constexpr std::size_t kMaxGetBody = 16 << 20;

CurlSlist appendHeader(CurlSlist list, const std::string& header) {
  curl_slist* grown = curl().slist_append(list.get(), header.c_str());
  if (grown) {
    (void)list.release();
    list.reset(grown);
  }
  return list;
}

std::string curlErrorText(CURLcode rc, const char* errbuf) {
  if (errbuf && errbuf[0]) return errbuf;
  return curl().easy_strerror(rc);
}

// Cuts text to at most n bytes without splitting a UTF-8 character.
std::string cutUTF8(std::string_view text, std::size_t n) {
  if (text.size() <= n) return std::string(text);
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
    n--;
  return std::string(text.substr(0, n));
}

std::string trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && space(s.back()))
    s.remove_suffix(1);
  return std::string(s);
}

// The message of a failed status: the service's error message when the body is
// JSON that carries one, else the start of the body.
Error statusError(long status, const std::string& body) {
  std::string message;
  try {
    auto j = nlohmann::json::parse(SanitizeJSONText(body));
    if (j.is_object()) {
      auto pick = [](const nlohmann::json& v) -> std::string {
        if (v.is_string()) return v.get<std::string>();
        if (v.is_object()) {
          auto m = v.find("message");
          if (m != v.end() && m->is_string()) return m->get<std::string>();
        }
        return {};
      };
      if (auto e = j.find("error"); e != j.end()) message = pick(*e);
      if (message.empty()) message = pick(j);
    }
  } catch (const nlohmann::json::exception&) {
  }
  if (message.empty()) message = cutUTF8(trimSpace(body), kMaxErrorText);
  if (message.empty()) return Error{Sprintf("服务返回状态码 %d", status)};
  return Error{Sprintf("服务返回状态码 %d: %s", status, message)};
}

} // namespace

struct ChatStream::Transfer {
  enum class OpenState { Pending, Ready, Failed };

  CurlEasy easy;
  CurlMulti multi;
  CurlSlist headers;
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {};

  // Touched only by the transfer thread.
  SSEDecoder decoder;
  long status = 0;
  bool errorStatus = false;
  std::string errorBody;

  // Capacity 1: the transfer holds at most one decoded chunk besides the one
  // waiting here, so a slow terminal slows the service rather than filling memory.
  Queue<StreamEvent> events{1};
  std::atomic<bool> stop{false};

  std::mutex mu;
  std::condition_variable cv;
  OpenState open = OpenState::Pending;
  Error openError;

  CancellationToken::Registration cancelHook;
  std::thread thread;

  // Reader side only.
  std::optional<Error> finalError;

  ~Transfer() {
    cancelHook.Reset();
    stopAndJoin();
  }

  // Safe from any thread, also from a cancellation callback.
  void requestStop() {
    stop = true;
    curl().multi_wakeup(multi.get());
    events.Close();
    std::lock_guard lock(mu);
    cv.notify_all();
  }

  void stopAndJoin() {
    requestStop();
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  }

  void setOpen(OpenState state, Error e = {}) {
    std::lock_guard lock(mu);
    if (open != OpenState::Pending) return;
    open = state;
    openError = std::move(e);
    cv.notify_all();
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * n);
    if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl().easy_getinfo(t->easy.get(), CURLINFO_RESPONSE_CODE, &code);
      if (code >= 100 && code < 200) return size * n; // interim response, more headers follow
      t->status = code;
      if (code >= 200 && code < 300) {
        t->setOpen(OpenState::Ready);
      } else {
        t->errorStatus = true;
      }
    }
    return size * n;
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view bytes(data, size * n);
    if (t->errorStatus) {
      t->errorBody.append(bytes.substr(0, kMaxErrorBody - t->errorBody.size()));
      return t->errorBody.size() >= kMaxErrorBody ? 0 : bytes.size();
    }
    std::vector<StreamEvent> out;
    t->decoder.Feed(bytes, out);
    for (auto& ev : out) {
      // Blocks while the reader has not taken the previous chunk; Close wakes it.
      if (!t->events.Send(std::move(ev))) return 0;
    }
    // After [DONE] or a failure nothing more is read: returning short ends the
    // transfer and closes the connection.
    return t->decoder.Finished() ? 0 : bytes.size();
  }

  void run() {
    CURLMcode mc = curl().multi_add_handle(multi.get(), easy.get());
    int running = 1;
    while (mc == CURLM_OK && !stop) {
      mc = curl().multi_perform(multi.get(), &running);
      if (mc != CURLM_OK || running == 0 || stop) break;
      mc = curl().multi_poll(multi.get(), nullptr, 0, kPollTimeoutMs, nullptr);
    }
    CURLcode rc = CURLE_OK;
    int left = 0;
    while (CURLMsg* m = curl().multi_info_read(multi.get(), &left)) {
      if (m->msg == CURLMSG_DONE) rc = m->data.result;
    }
    curl().multi_remove_handle(multi.get(), easy.get());
    finish(mc, rc);
    events.Close();
  }

  void finish(CURLMcode mc, CURLcode rc) {
    if (stop) {
      setOpen(OpenState::Failed, Error{std::string(kCanceledText)});
      return;
    }
    if (mc != CURLM_OK) {
      Error e{curl().multi_strerror(mc)};
      setOpen(OpenState::Failed, e);
      events.Send(StreamEvent{StreamEvent::Kind::Fail, {}, e});
      return;
    }
    if (errorStatus) {
      setOpen(OpenState::Failed, statusError(status, errorBody));
      return;
    }
    if (decoder.Finished()) return; // its End or Fail is already queued
    if (rc != CURLE_OK) {
      Error e{curlErrorText(rc, errbuf)};
      setOpen(OpenState::Failed, e);
      events.Send(StreamEvent{StreamEvent::Kind::Fail, {}, e});
      return;
    }
    setOpen(OpenState::Ready);
    std::vector<StreamEvent> out;
    decoder.Finish(out);
    for (auto& ev : out) {
      if (!events.Send(std::move(ev))) return;
    }
  }
};

ChatStream::ChatStream(std::shared_ptr<Transfer> t) : t_(std::move(t)) {}

ChatStream::~ChatStream() {
  Close();
}

void ChatStream::Close() {
  if (!t_) return;
  if (!t_->finalError) t_->finalError = Error{std::string(kCanceledText)};
  t_->stopAndJoin();
}

Result<ChatChunk> ChatStream::Recv() {
  if (t_->finalError) return *t_->finalError;
  std::optional<StreamEvent> ev = t_->events.Receive();
  if (!ev) {
    t_->finalError = Error{std::string(kCanceledText)};
    return *t_->finalError;
  }
  switch (ev->kind) {
  case StreamEvent::Kind::Chunk:
    return std::move(ev->chunk);
  case StreamEvent::Kind::End:
    t_->finalError = Error{std::string(kStreamEOF)};
    break;
  case StreamEvent::Kind::Fail:
    t_->finalError = std::move(ev->error);
    break;
  }
  return *t_->finalError;
}

Result<std::unique_ptr<ChatStream>> OpenChatStream(const ChatServiceConfig& config,
                                                   const ChatCompletionRequest& request,
                                                   const CancellationToken& token) {
  if (token.IsCancelled()) return Error{std::string(kCanceledText)};
  if (auto lib = LoadCurl(); !lib) return lib.error();

  auto t = std::make_shared<ChatStream::Transfer>();
  t->easy.reset(curl().easy_init());
  t->multi.reset(curl().multi_init());
  if (!t->easy || !t->multi) return Error{"初始化HTTP客户端失败"};

  std::string base = config.BaseURL;
  while (!base.empty() && base.back() == '/')
    base.pop_back();
  std::string url = base + "/chat/completions";
  t->body = ChatRequestJSON(request);

  CurlSlist headers;
  headers = appendHeader(std::move(headers), "Content-Type: application/json");
  headers = appendHeader(std::move(headers), "Accept: text/event-stream");
  headers = appendHeader(std::move(headers), "Cache-Control: no-cache");
  headers = appendHeader(std::move(headers), "Connection: keep-alive");
  if (!config.APIKey.empty()) {
    headers = appendHeader(std::move(headers), "Authorization: Bearer " + config.APIKey);
  }
  // Large bodies would otherwise wait for "100 Continue" first.
  headers = appendHeader(std::move(headers), "Expect:");
  t->headers = std::move(headers);

  CURL* e = t->easy.get();
  curl().easy_setopt(e, CURLOPT_URL, url.c_str());
  curl().easy_setopt(e, CURLOPT_POST, 1L);
  curl().easy_setopt(e, CURLOPT_POSTFIELDS, t->body.c_str());
  curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
  curl().easy_setopt(e, CURLOPT_HTTPHEADER, t->headers.get());
  // SSE needs nothing newer, and "Connection" is not allowed in HTTP/2.
  curl().easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Connect directly: proxy variables in the server's environment must not
  // route users' conversations elsewhere.
  curl().easy_setopt(e, CURLOPT_PROXY, "");
  curl().easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl().easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl().easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  if (config.TimeoutSeconds > 0) {
    curl().easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(config.TimeoutSeconds * 1000));
  }
  curl().easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, &ChatStream::Transfer::onHeader);
  curl().easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, &ChatStream::Transfer::onBody);
  curl().easy_setopt(e, CURLOPT_WRITEDATA, t.get());

  std::weak_ptr<ChatStream::Transfer> weak = t;
  t->cancelHook = token.OnCancel([weak] {
    if (auto s = weak.lock()) s->requestStop();
  });
  if (t->stop) return Error{std::string(kCanceledText)};
  t->thread = std::thread([raw = t.get()] { raw->run(); });

  {
    std::unique_lock lock(t->mu);
    t->cv.wait(lock,
               [&] { return t->open != ChatStream::Transfer::OpenState::Pending || t->stop; });
    if (t->open == ChatStream::Transfer::OpenState::Ready && !t->stop) {
      lock.unlock();
      return std::make_unique<ChatStream>(std::move(t));
    }
  }
  Error err = t->open == ChatStream::Transfer::OpenState::Failed
                  ? t->openError
                  : Error{std::string(kCanceledText)};
  if (t->stop) err = Error{std::string(kCanceledText)};
  t->stopAndJoin();
  return err;
}

Result<HTTPResponse> HTTPGet(const std::string& url, const std::vector<std::string>& headerLines) {
  if (auto lib = LoadCurl(); !lib) return lib.error();
  CurlEasy easy(curl().easy_init());
  if (!easy) return Error{"初始化HTTP客户端失败"};
  CurlSlist headers;
  for (const auto& h : headerLines)
    headers = appendHeader(std::move(headers), h);

  struct Sink {
    std::string body;
    bool tooLarge = false;
  } sink;
  auto onBody = +[](char* data, std::size_t size, std::size_t n, void* self) -> std::size_t {
    auto* s = static_cast<Sink*>(self);
    if (s->body.size() + size * n > kMaxGetBody) {
      s->tooLarge = true;
      return 0;
    }
    s->body.append(data, size * n);
    return size * n;
  };
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* e = easy.get();
  curl().easy_setopt(e, CURLOPT_URL, url.c_str());
  curl().easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl().easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl().easy_perform(e);
  if (sink.tooLarge) return Error{"响应体过大"};
  if (rc != CURLE_OK) return Error{curlErrorText(rc, errbuf)};
  HTTPResponse resp;
  curl().easy_getinfo(e, CURLINFO_RESPONSE_CODE, &resp.Status);
  resp.Body = std::move(sink.body);
  return resp;
}

} // namespace brivane
