#include "ai/chat_service.h"

#include "ai/curl_library.h"
#include "ai/sse.h"
#include "util/format.h"

#include <atomic>
#include <deque>
#include <optional>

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

// The longest a reader sleeps in curl_multi_poll. Cancellation wakes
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

// The transfer is driven by whoever waits for it (OpenChatStream, then Recv):
// no thread of its own, so each chunk costs one wake-up of the reading thread.
// Only the cancellation callback touches it from another thread, through
// requestStop.
struct ChatStream::Transfer {
  CurlEasy easy;
  CurlMulti multi;
  CurlSlist headers;
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {};
  bool added = false; // easy is in multi

  SSEDecoder decoder;
  long status = 0;
  bool headersIn = false; // a 2xx status and its headers arrived
  bool errorStatus = false;
  std::string errorBody;
  // Decoded but not yet returned. Bounded: the transfer is only driven while
  // this is empty, so it holds at most what one read of the socket decoded, and
  // a slow reader holds the service back.
  std::deque<StreamEvent> pending;
  bool done = false; // curl finished; `pending` has everything that will come
  std::optional<Error> doneError;

  std::atomic<bool> stop{false};
  CancellationToken::Registration cancelHook;

  // Reader side only.
  std::optional<Error> finalError;

  ~Transfer() {
    cancelHook.Reset();
    release();
  }

  // Safe from any thread, also from a cancellation callback: wakes a driver
  // sleeping in curl, which then ends the transfer.
  void requestStop() {
    stop = true;
    curl().multi_wakeup(multi.get());
  }

  // Ends the transfer and closes its connection.
  void release() {
    if (added) curl().multi_remove_handle(multi.get(), easy.get());
    added = false;
    easy.reset();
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
        t->headersIn = true;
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
    for (auto& ev : out)
      t->pending.push_back(std::move(ev));
    // After [DONE] or a failure nothing more is read: returning short ends the
    // transfer and closes the connection.
    return t->decoder.Finished() ? 0 : bytes.size();
  }

  // Drives the transfer until `ready` holds or it is done.
  template <class Ready> void driveUntil(Ready ready) {
    while (!ready() && !done) {
      if (stop) {
        end(Error{std::string(kCanceledText)});
        return;
      }
      int running = 0;
      CURLMcode mc = curl().multi_perform(multi.get(), &running);
      if (mc == CURLM_OK && running > 0 && !ready() && !stop) {
        mc = curl().multi_poll(multi.get(), nullptr, 0, kPollTimeoutMs, nullptr);
      }
      if (mc != CURLM_OK) {
        fail(Error{curl().multi_strerror(mc)});
      } else if (running == 0) {
        CURLcode rc = CURLE_OK;
        int left = 0;
        while (CURLMsg* m = curl().multi_info_read(multi.get(), &left)) {
          if (m->msg == CURLMSG_DONE) rc = m->data.result;
        }
        finish(rc);
      }
    }
  }

  void end(std::optional<Error> e) {
    done = true;
    doneError = std::move(e);
    release();
  }

  void fail(Error e) {
    pending.push_back(StreamEvent{StreamEvent::Kind::Fail, {}, e});
    end(std::move(e));
  }

  // The transfer is over: what the reader still gets after the decoded chunks.
  void finish(CURLcode rc) {
    if (stop) return end(Error{std::string(kCanceledText)});
    if (errorStatus) return end(statusError(status, errorBody));
    if (decoder.Finished()) return end(std::nullopt); // its End or Fail is already pending
    if (rc != CURLE_OK) return fail(Error{curlErrorText(rc, errbuf)});
    std::vector<StreamEvent> out;
    decoder.Finish(out);
    for (auto& ev : out)
      pending.push_back(std::move(ev));
    end(std::nullopt);
  }
};

ChatStream::ChatStream(std::shared_ptr<Transfer> t) : t_(std::move(t)) {}

ChatStream::~ChatStream() {
  Close();
}

void ChatStream::Close() {
  if (!t_) return;
  if (!t_->finalError) t_->finalError = Error{std::string(kCanceledText)};
  t_->stop = true;
  t_->release();
}

Result<ChatChunk> ChatStream::Recv() {
  Transfer& t = *t_;
  if (t.finalError) return *t.finalError;
  t.driveUntil([&] { return !t.pending.empty(); });
  if (t.pending.empty()) {
    t.finalError = t.doneError.value_or(Error{std::string(kCanceledText)});
    return *t.finalError;
  }
  StreamEvent ev = std::move(t.pending.front());
  t.pending.pop_front();
  switch (ev.kind) {
  case StreamEvent::Kind::Chunk:
    return std::move(ev.chunk);
  case StreamEvent::Kind::End:
    t.finalError = Error{std::string(kStreamEOF)};
    break;
  case StreamEvent::Kind::Fail:
    t.finalError = std::move(ev.error);
    break;
  }
  t.release();
  return *t.finalError;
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
  if (CURLMcode mc = curl().multi_add_handle(t->multi.get(), e); mc != CURLM_OK) {
    return Error{curl().multi_strerror(mc)};
  }
  t->added = true;

  // Returns once the response headers are in; an error status is read to its
  // end for the service's message.
  t->driveUntil([&] { return t->headersIn; });
  if (t->stop) return Error{std::string(kCanceledText)};
  if (t->headersIn) return std::make_unique<ChatStream>(std::move(t));
  if (t->doneError) return *t->doneError;
  // Over without a status or an error: whatever was decoded is the answer.
  return std::make_unique<ChatStream>(std::move(t));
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
