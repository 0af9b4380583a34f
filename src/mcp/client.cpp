/*
 * Runs an MCP client over a child process's standard input and output, one JSON-RPC message per
 * line. Connect starts the child and completes the initialize handshake. Request gives each call
 * an id, records a Pending under it, writes the line, then waits until the reader thread fills
 * that Pending or the token cancels. The reader thread parses the child's output, completes
 * pending calls and answers the server's own requests. Close uses two eventfds to wake a blocked
 * writer and the reader, fails outstanding calls, closes the child and joins the reader.
 */
#include "mcp/client.h"

#include "mcp/jsonrpc.h"
#include "util/format.h"
#include "util/log.h"

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace brivane::mcp {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The error text given to any call that meets a closed connection, whether through Close, the end
// of the output or a broken pipe.
constexpr std::string_view kClosedText = "连接已关闭";
// Bounds a write that has no token of its own (answers to the server's requests,
// notifications after a timeout).
constexpr auto kOwnWriteLimit = std::chrono::seconds(5);
// How often a blocked write looks at its token; cancellation has no descriptor.
constexpr auto kWritePollSlice = std::chrono::milliseconds(100);
// How much of an unparseable line goes into the log.
constexpr std::size_t kLoggedLineBytes = 200;

// Versions whose messages we understand: the one we ask for and the earlier
// ones that differ from it only in features we do not use.
bool supportedVersion(const std::string& v) {
  return v == kProtocolVersion || v == "2025-03-26" || v == "2024-11-05";
}

// Adds one to an eventfd counter that is never read back here, so once signalled the descriptor
// stays readable and every later poll on it returns at once.
void signalFd(const UniqueFd& fd) {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd.get(), &one, sizeof one);
}

// Hang-up and error count as readable, so a closed pipe ends a poll wait instead of being ignored.
bool readable(const pollfd& p) {
  return (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

std::string clip(const std::string& s) {
  if (s.size() <= kLoggedLineBytes) return s;
  return s.substr(0, kLoggedLineBytes) + "...";
}

// Value of one standard base64 digit; -1 for anything else, including '-' and '_'.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

} // namespace

// State of one request, shared by the waiting caller, the reader thread, failAll and the token's
// cancel callback. done, result and error are written only under mu.
struct Client::Pending {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  json result;
  std::optional<Error> error;
};

// Ignores line breaks; each digit adds six bits, and a byte is emitted whenever eight are held.
// For "QQ==", the two digits give twelve bits, one byte 0x41 is emitted, four bits remain and two
// '=' are counted, so the result is "A". A digit after any '=' is rejected.
Result<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t padding = 0;
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      padding++;
      continue;
    }
    int v = base64Value(c);
    if (v < 0 || padding > 0) return Error{"illegal base64 data"};
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Left-over bits must be the zero fill of a final partial group.
  if (bits >= 6 || padding > 2) return Error{"illegal base64 data"};
  return out;
}

// Missing or null content gives an empty list, and isError is read only when it is a boolean. An
// item whose type is none of the five known ones stays in the list with Content's default kind.
// Only image data is decoded, and bad base64 fails the whole result.
Result<CallToolResult> DecodeCallToolResult(const json& result) {
  auto bad = [](std::string_view why) { return Error{Sprintf("无法解析工具结果: %s", why)}; };
  if (!result.is_object()) return bad("结果不是对象");
  CallToolResult out;
  if (auto e = result.find("isError"); e != result.end() && e->is_boolean()) {
    out.isError = e->get<bool>();
  }
  auto content = result.find("content");
  if (content == result.end() || content->is_null()) return out;
  if (!content->is_array()) return bad("content 不是列表");
  for (const json& item : *content) {
    if (!item.is_object()) return bad("内容项不是对象");
    Content c;
    if (auto t = item.find("type"); t != item.end() && t->is_string()) {
      c.typeName = t->get<std::string>();
    }
    auto textField = [&](const char* key) -> std::string {
      auto f = item.find(key);
      return f != item.end() && f->is_string() ? f->get<std::string>() : std::string();
    };
    if (c.typeName == "text") {
      c.kind = Content::Kind::Text;
      c.text = textField("text");
    } else if (c.typeName == "image") {
      c.kind = Content::Kind::Image;
      auto data = DecodeBase64(textField("data"));
      if (!data) return bad(data.error().message);
      c.data = std::move(*data);
    } else if (c.typeName == "audio") {
      c.kind = Content::Kind::Audio;
    } else if (c.typeName == "resource_link") {
      c.kind = Content::Kind::ResourceLink;
    } else if (c.typeName == "resource") {
      c.kind = Content::Kind::Resource;
    }
    out.content.push_back(std::move(c));
  }
  return out;
}

// The pipe ends are taken and both eventfds created before the reader starts, because it polls
// stdout_ and wakeReader_ from its first pass.
Client::Client(std::unique_ptr<ChildProcess> child, std::string serverName)
    : name_(std::move(serverName)), child_(std::move(child)) {
  pid_ = child_->pid();
  stdin_ = std::move(child_->stdinFd());
  stdout_ = std::move(child_->stdoutFd());
  // Writes wait in poll with a deadline instead of blocking on a full pipe.
  ::fcntl(stdin_.get(), F_SETFL, ::fcntl(stdin_.get(), F_GETFL) | O_NONBLOCK);
  wakeWriters_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  wakeReader_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  reader_ = std::thread([this] { readLoop(); });
}

Client::~Client() {
  (void)Close();
}

// A start failure leaves *timedOut false. A failed handshake sets it from the token and closes the
// child before returning the error.
Result<std::unique_ptr<Client>> Client::Connect(const StdioLaunch& launch,
                                                const std::string& serverName,
                                                const CancellationToken& token, bool* timedOut) {
  if (timedOut) *timedOut = false;
  auto started = ChildProcess::Start(launch.program, launch.args, launch.env, /*pipes=*/true);
  if (!started) return started.error();
  std::unique_ptr<Client> client(new Client(std::move(*started), serverName));
  if (Status st = client->initialize(token); !st) {
    if (timedOut) *timedOut = token.DeadlineExceeded();
    (void)client->Close();
    return st.error();
  }
  return client;
}

// Accepts any version that supportedVersion lists and keeps serverInfo when present. Only then
// does it send the initialized notification under the same token.
Status Client::initialize(const CancellationToken& token) {
  json params = {
      {"protocolVersion", kProtocolVersion},
      {"capabilities", {{"roots", {{"listChanged", true}}}}},
      {"clientInfo", {{"name", kClientName}, {"version", kClientVersion}}},
  };
  auto r = Request("initialize", params, token);
  if (!r) return r.error();
  if (!r->is_object()) return Error{"初始化应答不是对象"};
  auto version = r->find("protocolVersion");
  if (version == r->end() || !version->is_string()) return Error{"初始化应答缺少协议版本"};
  if (!supportedVersion(version->get<std::string>())) {
    return Error{Sprintf("不支持的协议版本: %s", version->get<std::string>())};
  }
  if (auto info = r->find("serverInfo"); info != r->end()) serverInfo_ = *info;
  return writeLine(EncodeNotification("notifications/initialized", nullptr), &token);
}

// The Pending is registered before the line is written, so a reply that arrives at once finds its
// entry. A reply that has arrived wins even if the token fired too.
Result<json> Client::Request(const std::string& method, const json& params,
                             const CancellationToken& token) {
  auto p = std::make_shared<Pending>();
  std::int64_t id;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error{closedWhy_};
    id = nextId_++;
    pending_[id] = p;
  }
  auto forget = [&] {
    std::lock_guard lock(mu_);
    pending_.erase(id);
  };
  // The callback holds only the request's own state: it may still run after
  // this call has returned.
  auto reg = token.OnCancel([p] {
    std::lock_guard lock(p->mu);
    p->cv.notify_all();
  });
  // Checked after the callback is registered, so a token cancelled before registration is still
  // seen.
  if (token.IsCancelled()) {
    forget();
    return Error{token.DeadlineExceeded() ? "请求超时" : "请求已取消"};
  }
  if (Status st = writeLine(EncodeRequest(id, method, params), &token); !st) {
    forget();
    return st.error();
  }

  std::unique_lock pl(p->mu);
  const auto deadline = token.Deadline();
  // The loop absorbs spurious wakeups. With no deadline, only a reply, failAll or the cancel
  // callback ends the wait.
  while (!p->done && !token.IsCancelled()) {
    if (deadline == Clock::time_point::max()) {
      p->cv.wait(pl);
    } else {
      p->cv.wait_until(pl, deadline);
    }
  }
  if (p->done) {
    if (p->error) return *p->error;
    return std::move(p->result);
  }
  // p->mu is released before forget takes mu_; handleLine likewise never holds both at once.
  pl.unlock();
  forget();
  bool timedOut = token.DeadlineExceeded();
  // Tell the server to stop working on it; the handshake is never cancelled
  // this way, the process is closed instead.
  if (method != "initialize") {
    // Sent without the token, which has already fired, so the write is bounded by kOwnWriteLimit
    // instead.
    json cancel = {{"requestId", id}, {"reason", timedOut ? "timeout" : "cancelled"}};
    (void)writeLine(EncodeNotification("notifications/cancelled", cancel), nullptr);
  }
  return Error{timedOut ? "请求超时" : "请求已取消"};
}

// An empty cursor is left out of the request. A missing or null tools list gives an empty page,
// and a missing nextCursor leaves the cursor empty.
Result<ListToolsPage> Client::ListTools(const std::string& cursor, const CancellationToken& token) {
  json params = json::object();
  if (!cursor.empty()) params["cursor"] = cursor;
  auto r = Request("tools/list", params, token);
  if (!r) return r.error();
  if (!r->is_object()) return Error{"无法解析工具列表: 结果不是对象"};
  ListToolsPage page;
  auto tools = r->find("tools");
  if (tools != r->end() && !tools->is_null()) {
    if (!tools->is_array()) return Error{"无法解析工具列表: tools 不是列表"};
    page.tools = std::move(*tools);
  }
  if (auto c = r->find("nextCursor"); c != r->end() && c->is_string()) {
    page.nextCursor = c->get<std::string>();
  }
  return page;
}

Result<CallToolResult> Client::CallTool(const std::string& name, const json& arguments,
                                        const CancellationToken& token) {
  // A null argument value is sent as an empty object.
  json params = {{"name", name}, {"arguments", arguments.is_null() ? json::object() : arguments}};
  auto r = Request("tools/call", params, token);
  if (!r) return r.error();
  return DecodeCallToolResult(*r);
}

// writeMu_ keeps whole lines from interleaving. A write that stops after some bytes marks the
// connection broken, because the half line would corrupt the framing of every later message. A
// failure before any byte is written leaves the connection usable.
Status Client::writeLine(const std::string& line, const CancellationToken* token) {
  std::lock_guard lock(writeMu_);
  if (!stdin_) return Error{std::string(kClosedText)};
  if (writeBroken_) return Error{"连接已损坏: 上一条消息未写完"};
  const auto deadline = token ? token->Deadline() : Clock::now() + kOwnWriteLimit;
  std::size_t off = 0;
  auto fail = [&](Error e) -> Status {
    if (off > 0) writeBroken_ = true;
    return e;
  };
  while (off < line.size()) {
    ssize_t n = ::write(stdin_.get(), line.data() + off, line.size() - off);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The server closed its input or exited: the same end of the connection the
    // reader reports when the output closes, whichever of the two is noticed first.
    if (n < 0 && errno == EPIPE) return fail(Error{std::string(kClosedText)});
    if (n < 0 && errno != EAGAIN) {
      return fail(Error{Sprintf("写入MCP服务器失败: %s", std::strerror(errno))});
    }
    auto now = Clock::now();
    if (token && token->IsCancelled()) {
      return fail(Error{token->DeadlineExceeded() ? "请求超时" : "请求已取消"});
    }
    if (now >= deadline) return fail(Error{"请求超时"});
    // Waits at most kWritePollSlice at a time so the token is checked again; a deadline 250 ms
    // away gives waits of 100, 100 and 50 ms. A readable wakeWriters_ means Close has begun.
    auto slice = std::min<Clock::duration>(deadline - now, kWritePollSlice);
    std::array<pollfd, 2> fds{{{stdin_.get(), POLLOUT, 0}, {wakeWriters_.get(), POLLIN, 0}}};
    int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
    if (::poll(fds.data(), fds.size(), ms) > 0 && readable(fds[1])) {
      return fail(Error{std::string(kClosedText)});
    }
  }
  return {};
}

// Runs on reader_ until stdout closes or fails, or wakeReader_ is signalled. LineBuffer splits the
// lines, and an overlong message is dropped and logged. On exit every waiting call fails with
// kClosedText.
void Client::readLoop() {
  LineBuffer lines;
  std::array<char, 65536> buf;
  while (true) {
    std::array<pollfd, 2> fds{{{stdout_.get(), POLLIN, 0}, {wakeReader_.get(), POLLIN, 0}}};
    int r = ::poll(fds.data(), fds.size(), -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The wake is tested before reading, so Close stops the loop even while output is still
    // arriving.
    if (readable(fds[1])) break;
    ssize_t n = ::read(stdout_.get(), buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    lines.Append(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    while (auto line = lines.Next())
      handleLine(*line);
    if (lines.TakeOverflow()) Logf("MCP服务器 %s 的消息过长，已丢弃", name_);
  }
  failAll(std::string(kClosedText));
  stdout_.reset();
}

// Blank lines are skipped and unparseable ones only logged. Requests are answered from this
// thread, so a full child input blocks the reader for up to kOwnWriteLimit.
void Client::handleLine(const std::string& line) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return;
  auto parsed = ParseMessage(line);
  if (!parsed) {
    Logf("MCP服务器 %s 输出了无法解析的行 (%v): %s", name_, parsed.error(), clip(line));
    return;
  }
  Message& m = *parsed;
  switch (m.kind) {
  case Message::Kind::Response: {
    // Only integer ids can match, since Request numbers its calls from nextId_.
    auto id = IntegerId(m.id);
    if (!id) return;
    std::shared_ptr<Pending> p;
    {
      std::lock_guard lock(mu_);
      auto it = pending_.find(*id);
      if (it == pending_.end()) return; // answered after its caller gave up
      p = std::move(it->second);
      pending_.erase(it);
    }
    std::lock_guard lock(p->mu);
    if (m.isError) {
      p->error = Error{Sprintf("MCP错误 %d: %s", m.errorCode, m.errorMessage)};
    } else {
      p->result = std::move(m.result);
    }
    p->done = true;
    p->cv.notify_all();
    return;
  }
  case Message::Kind::Request: {
    std::string answer;
    if (m.method == "ping") {
      answer = EncodeResult(m.id, json::object());
    } else if (m.method == "roots/list") {
      answer = EncodeResult(m.id, json{{"roots", json::array()}});
    } else {
      // Sampling and elicitation among them: we declared neither.
      answer = EncodeError(m.id, kMethodNotFound, "Method not found: " + m.method);
    }
    (void)writeLine(answer, nullptr);
    return;
  }
  case Message::Kind::Notification:
    return; // log messages, progress and list changes are not acted upon
  }
}

// The first reason given is kept, and later Requests fail at once with it. Pending requests are
// moved out under mu_ and each is completed outside that lock.
void Client::failAll(const std::string& why) {
  std::map<std::int64_t, std::shared_ptr<Pending>> pending;
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      closed_ = true;
      closedWhy_ = why;
    }
    pending.swap(pending_);
  }
  for (auto& [id, p] : pending) {
    std::lock_guard lock(p->mu);
    p->error = Error{why};
    p->done = true;
    p->cv.notify_all();
  }
}

// Runs once; later calls return the stored result. Pending calls fail first, then a blocked writer
// is woken. stdin_ is closed under writeMu_, which waits for any writer to leave. The child is
// closed next, and only after that is the reader woken and joined.
Status Client::Close(const CloseDeadlines& deadlines) {
  std::lock_guard closeLock(closeMu_);
  if (closeDone_) return closeResult_;
  closeDone_ = true;
  failAll(std::string(kClosedText));
  signalFd(wakeWriters_);
  {
    std::lock_guard lock(writeMu_);
    stdin_.reset(); // the child sees end of input: the first step of its close
  }
  closeResult_ = child_->Close(deadlines);
  signalFd(wakeReader_);
  if (reader_.joinable()) reader_.join();
  return closeResult_;
}

} // namespace brivane::mcp
