/*
 * Puts the src/ai Assistant behind the ChatAssistant interface. Each SessionAssistant owns one
 * Assistant made from the user name and forwards model, context and chat calls to it, while the
 * model list comes from the process-wide catalogue. NewSessionAssistant matches the
 * AssistantFactory signature.
 */
#include "session/assistant_adapter.h"

#include "ai/assistant.h"
#include "ai/models.h"

namespace brivane {

namespace {

class SessionAssistant : public ChatAssistant {
public:
  explicit SessionAssistant(const std::string& userName) : assistant_(userName) {}

  std::string GetCurrentModel() const override { return assistant_.GetCurrentModel(); }
  void SetModel(const std::string& name) override { assistant_.SetModel(name); }
  void ClearContext() override { assistant_.ClearContext(); }

  bool ProcessMessageWithFullOptions(const std::string& message, SessionChannel& channel,
                                     std::shared_ptr<Queue<bool>> interrupt,
                                     bool interactive) override {
    // The by-value interrupt pointer keeps the queue alive for as long as the reference is used
    // during the turn.
    return assistant_.ProcessMessageWithFullOptions(message, channel, *interrupt, interactive);
  }

  Result<std::vector<std::string>> GetAvailableModels() override {
    Result<std::vector<ModelInfo>> models = brivane::GetAvailableModels();
    if (!models) return models.error();
    std::vector<std::string> ids;
    for (const ModelInfo& m : *models)
      ids.push_back(m.ID);
    return ids;
  }

private:
  Assistant assistant_;
};

} // namespace

std::unique_ptr<ChatAssistant> NewSessionAssistant(const std::string& userName) {
  return std::make_unique<SessionAssistant>(userName);
}

} // namespace brivane
