/*
 * The mutex guards the model, the message log and the clear count. The turn, the model list and
 * the clear count are public so tests can set or read them directly. Setting models to an error
 * makes GetAvailableModels fail.
 */
#pragma once
// A chat client stand-in whose turns the test scripts: by default a turn
// writes a fixed answer and completes.

#include "session/chat_assistant.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace brivane::testing {

class ScriptedAssistant : public ChatAssistant {
public:
  using Turn = std::function<bool(const std::string& message, SessionChannel& channel,
                                  std::shared_ptr<Queue<bool>> interrupt, bool interactive)>;

  explicit ScriptedAssistant(std::string model = "m1") : model_(std::move(model)) {}

  std::string GetCurrentModel() const override {
    std::lock_guard lock(mu_);
    return model_;
  }
  void SetModel(const std::string& name) override {
    std::lock_guard lock(mu_);
    model_ = name;
  }
  void ClearContext() override {
    std::lock_guard lock(mu_);
    clears++;
  }
  bool ProcessMessageWithFullOptions(const std::string& message, SessionChannel& channel,
                                     std::shared_ptr<Queue<bool>> interrupt,
                                     bool interactive) override {
    {
      std::lock_guard lock(mu_);
      messages.push_back(message);
    }
    // The lock is released before the scripted turn runs. This lets a turn call GetCurrentModel,
    // which locks the same non-recursive mutex, without deadlocking.
    if (turn) return turn(message, channel, std::move(interrupt), interactive);
    (void)channel.Write("answer\r\n");
    return true;
  }
  Result<std::vector<std::string>> GetAvailableModels() override { return models; }

  std::vector<std::string> Messages() const {
    std::lock_guard lock(mu_);
    return messages;
  }

  Turn turn;
  Result<std::vector<std::string>> models = std::vector<std::string>{"m1", "m2", "m3"};
  int clears = 0;

private:
  mutable std::mutex mu_;
  std::string model_;
  std::vector<std::string> messages;
};

} // namespace brivane::testing
