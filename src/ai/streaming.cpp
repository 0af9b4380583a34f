// One normal chat request of a turn and the rendering of its streamed answer.
#include "ai/client.h"
#include "ai/terminal_text.h"

#include "config/config.h"
#include "i18n/i18n.h"
#include "ssh/session_channel.h"
#include "util/format.h"

#include <chrono>

namespace brivane {
namespace {

// Fixed texts, the same in every language.
constexpr std::string_view kInterruptedText = "\r\n[已中断]\r\n";
constexpr std::string_view kOpenFailedFormat = "创建流式请求失败: %v\r\n";
constexpr std::string_view kStreamErrorFormat = "\r\n流式响应错误: %v\r\n";

using ai_detail::toTerminal;
using ai_detail::write;

} // namespace

// Sends the whole context with the current model as one streaming request and renders the answer.
// Returns true only when the stream reached its normal end.
bool OpenAIClient::callStreamingAPI(const CancellationToken& token, SessionChannel& channel,
                                    bool interactive) {
  ChatCompletionRequest request;
  request.Model = currentModel_;
  request.Messages = messages_;
  request.Stream = true;
  auto temperature = static_cast<float>(GlobalConfig.API.Temperature);
  // A zero or negative temperature is not sent at all.
  if (temperature > 0) request.Temperature = temperature;
  request.Tools = GetAvailableTools();

  auto stream = OpenChatStream(client_, request, token);
  if (!stream) {
    // When the token is cancelled, the failure is reported as an interruption, whatever error the
    // open returned.
    if (token.IsCancelled()) {
      write(channel, kInterruptedText);
    } else {
      write(channel, Sprintf(kOpenFailedFormat, stream.error()));
    }
    return false;
  }
  bool completed = handleStreamResponse(token, **stream, channel, interactive);
  (*stream)->Close();
  return completed;
}

bool OpenAIClient::handleStreamResponse(const CancellationToken& token, ChatStream& stream,
                                        SessionChannel& channel, bool interactive) {
  using Clock = std::chrono::steady_clock;
  TurnReply reply;
  // Reset each time a run of reasoning text begins, so the reported duration covers only the
  // latest run.
  auto thinkingStart = Clock::now();
  bool isThinking = false;
  auto interrupted = [&] {
    // Closing first ends the transfer and its connection at once.
    stream.Close();
    write(channel, kInterruptedText);
  };

  for (;;) {
    auto chunk = stream.Recv();
    if (!chunk) {
      const Error& err = chunk.error();
      // Only kStreamEOF is a normal end. Pending tool calls run first, and then any reply text not
      // yet recorded by a follow-up is added to the context as one assistant message.
      if (err.message == kStreamEOF) {
        processAllPendingToolCallsWithOptions(token, channel, reply, interactive);
        if (reply.text.size() > reply.recorded) {
          messages_.push_back(ChatMessage{"assistant", reply.text.substr(reply.recorded), {}, {}});
        }
        write(channel, "\r\n");
        return true;
      }
      // Cancellation is checked both after an error and after each chunk, so an interrupt is
      // noticed at the next event either way.
      if (token.IsCancelled()) {
        interrupted();
      } else {
        write(channel, Sprintf(kStreamErrorFormat, err));
      }
      return false;
    }
    if (token.IsCancelled()) {
      interrupted();
      return false;
    }
    // Only the first choice is rendered, and chunks without any choice are skipped.
    if (chunk->Choices.empty()) continue;
    const ChatDelta& delta = chunk->Choices.front().Delta;

    if (!delta.ReasoningContent.empty()) {
      if (!isThinking) {
        thinkingStart = Clock::now();
        write(channel, T("ai.thinking_process") + "\r\n");
      }
      write(channel, toTerminal(delta.ReasoningContent));
      isThinking = true;
    }
    for (const auto& call : delta.ToolCalls) {
      processToolCallSimpleWithOptions(token, channel, reply, interactive, call);
    }
    if (!delta.Content.empty()) {
      // The switch from reasoning to content prints the thinking time and a response header once,
      // because isThinking is cleared right after.
      if (isThinking) {
        double seconds = std::chrono::duration<double>(Clock::now() - thinkingStart).count();
        write(channel,
              "\r\n" + T("ai.thinking_complete", seconds) + "\r\n\n" + T("ai.response") + "\r\n");
      }
      write(channel, toTerminal(delta.Content));
      // reply.text keeps the raw text with "\n"; only the copy written to the terminal gets CR LF.
      reply.text += delta.Content;
      isThinking = false;
    }
  }
}

} // namespace brivane
