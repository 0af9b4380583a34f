// Tool calls carried by a streamed answer. Their assembly and execution are not
// built yet: the pieces reach these two entry points and are dropped, so the
// answer text around them still renders.
#include "ai/client.h"

namespace brivane {

void OpenAIClient::processToolCallSimpleWithOptions(const CancellationToken& /*token*/,
                                                    SessionChannel& /*channel*/,
                                                    TurnReply& /*reply*/, bool /*interactive*/,
                                                    const ChatToolCall& /*call*/) {}

void OpenAIClient::processAllPendingToolCallsWithOptions(const CancellationToken& /*token*/,
                                                         SessionChannel& /*channel*/,
                                                         TurnReply& /*reply*/,
                                                         bool /*interactive*/) {}

} // namespace brivane
