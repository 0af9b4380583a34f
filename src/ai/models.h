#pragma once

#include "util/error.h"

#include <cstdint>
#include <string>
#include <vector>

namespace brivane {

class SessionChannel;

// One entry of the chat service's model list.
struct ModelInfo {
  std::string ID;
  std::string Object;
  std::int64_t Created = 0;
};

struct ModelsResponse {
  std::string Object;
  std::vector<ModelInfo> Data;
};

// Decodes a model-list body; fields of the wrong kind fail, unknown ones are ignored.
Result<ModelsResponse> DecodeModelsResponse(const std::string& body);

// The model list, from the process-wide cache when it was filled less than 300 s
// ago with at least one model, else fetched from api.base_url + "/models".
Result<std::vector<ModelInfo>> GetAvailableModels();

// Empties the process-wide cache, so the next GetAvailableModels fetches.
void ResetModelCache();

// Models whose lower-cased ID contains the lower-cased user name or is contained
// in it, in list order; none for an empty user name.
std::vector<ModelInfo> MatchModelsByUsername(const std::vector<ModelInfo>& models,
                                             const std::string& username);

// Picks the session's model: the one match without a question, else a numbered
// menu answered on channel; api.default_model when there is no model, on Ctrl+C
// or when the client goes away.
std::string SelectModelByUsername(SessionChannel& channel, const std::vector<ModelInfo>& models,
                                  const std::string& username);

} // namespace brivane
