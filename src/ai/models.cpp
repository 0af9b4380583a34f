/*
 * Fetches the chat service's model list, caches it for the whole process, and lets an SSH session
 * pick a model by user name or from a numbered menu typed on the channel. GetAvailableModels
 * serves the cache under a shared lock while it is fresh and non-empty. Otherwise
 * fetchAndCacheModels fetches the list, decodes it with DecodeModelsResponse and refills the cache
 * under an exclusive lock. SelectModelByUsername narrows the list with MatchModelsByUsername and
 * falls back to showModelSelection, which reads keystrokes one UTF-8 character at a time; the
 * configured default model is returned whenever no choice is made.
 */
#include "ai/models.h"

#include "ai/chat_service.h"
#include "ai/sse.h"
#include "config/config.h"
#include "i18n/i18n.h"
#include "ssh/session_channel.h"
#include "util/format.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <shared_mutex>

namespace brivane {
namespace {

// Compared against a steady clock in GetAvailableModels, so changes to the wall clock do not
// expire or extend the cache.
constexpr auto kCacheLifetime = std::chrono::seconds(300);

constexpr char kCtrlC = 3;
constexpr char kBackspace = 8;
constexpr char kDelete = 127;
constexpr char kEnter = 13;
// Erases the character left of the cursor: back, blank over it, back again.
constexpr std::string_view kEraseChar = "\b \b";

// Shared by all sessions: readers take mu shared, while fetch and reset take it exclusively.
// everUpdated tells a never-filled cache apart from one whose lastUpdate means something.
struct ModelCache {
  std::shared_mutex mu;
  std::vector<ModelInfo> models;
  std::chrono::steady_clock::time_point lastUpdate;
  bool everUpdated = false;
};

// A function-local static, so the cache is built on first use and its construction is thread-safe.
ModelCache& cache() {
  static ModelCache c;
  return c;
}

void write(SessionChannel& channel, std::string_view text) {
  (void)channel.Write(text);
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Length of the UTF-8 character at the start of s, or 0 when it is invalid or
// cut off at the end of the read.
std::size_t charLength(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // Tighter second-byte ranges reject overlong and surrogate forms. E0 needs A0–BF, so E0 80 80
    // gives 0; ED needs 80–9F, so ED A0 80 gives 0.
    lo = c == 0xE0 ? 0xA0 : 0x80;
    hi = c == 0xED ? 0x9F : 0xBF;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    lo = c == 0xF0 ? 0x90 : 0x80;
    hi = c == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  // A read that stops inside a character, for example only E4 B8 of a three-byte one, gives 0
  // because s.size() is less than n.
  if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < n; i++) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return n;
}

std::string trimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && blank(s.back()))
    s.remove_suffix(1);
  return std::string(s);
}

// The typed number, when it is one and fits.
std::optional<long long> parseNumber(const std::string& text) {
  long long n = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, n);
  // ptr != end rejects trailing characters, so "12a" is refused. A value too large for long long
  // sets ec instead of wrapping.
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return n;
}

std::string showModelSelection(SessionChannel& channel, const std::vector<ModelInfo>& candidates) {
  // With a single candidate there is nothing to ask, so it is announced and returned without
  // reading any input.
  if (candidates.size() == 1) {
    write(channel, T("model.auto_only", candidates[0].ID) + "\r\n");
    return candidates[0].ID;
  }
  for (std::size_t i = 0; i < candidates.size(); i++) {
    // Menu numbers start at 1; the answer is mapped back with number - 1 below.
    write(channel, Sprintf("%d. %s\r\n", i + 1, candidates[i].ID));
  }
  write(channel, T("model.select_prompt"));

  std::string typed;
  std::array<char, 1024> buf;
  for (;;) {
    auto n = channel.Read(buf);
    // A failed read means the client is gone, so the default model is returned instead of waiting.
    if (!n) return GlobalConfig.API.DefaultModel;
    std::string_view data(buf.data(), *n);
    while (!data.empty()) {
      std::size_t len = charLength(data);
      // A character cut across two reads also leaves the next read starting with a continuation
      // byte, which has no valid lead range and so yields 0 as well.
      if (len == 0) break; // the rest of this read is not looked at
      // Multi-byte characters become 0, which matches none of the branches below. They are
      // consumed but ignored; only Ctrl+C, Backspace, Delete, Enter and ASCII digits have any
      // effect.
      char c = len == 1 ? data[0] : 0;
      data.remove_prefix(len);
      if (c == kCtrlC) {
        write(channel, "\r\n^C\r\n");
        return GlobalConfig.API.DefaultModel;
      }
      if (c == kBackspace || c == kDelete) {
        if (!typed.empty()) {
          typed.pop_back();
          write(channel, kEraseChar);
        }
      } else if (c == kEnter) {
        // Enter on an empty line does nothing, so a bare Enter is not treated as a wrong answer.
        if (typed.empty()) continue;
        write(channel, "\r\n");
        auto number = parseNumber(trimBlanks(typed));
        // With three models, typing 3 picks candidates[2]. Typing 0 or 4 prints the invalid-choice
        // message and clears the line for another try.
        if (number && *number >= 1 && static_cast<std::size_t>(*number) <= candidates.size()) {
          const std::string& id = candidates[static_cast<std::size_t>(*number - 1)].ID;
          write(channel, T("model.selected", id) + "\r\n");
          return id;
        }
        write(channel, T("model.invalid_choice"));
        typed.clear();
      } else if (c >= '0' && c <= '9') {
        typed += c;
        write(channel, std::string_view(&c, 1));
      }
    }
  }
}

Result<std::vector<ModelInfo>> fetchAndCacheModels() {
  const auto& api = GlobalConfig.API;
  auto resp = HTTPGet(api.BaseURL + "/models", {"Authorization: Bearer " + api.APIKey});
  if (!resp) return resp.error();
  auto decoded = DecodeModelsResponse(resp->Body);
  if (!decoded) return decoded.error();
  auto& c = cache();
  // The lock is taken only after the request and decoding, so readers are not blocked during the
  // fetch. Callers that miss at the same time may each fetch, and the last one to write wins.
  std::unique_lock lock(c.mu);
  // The cache gets a copy, while the decoded list itself is moved out to the caller.
  c.models = decoded->Data;
  c.lastUpdate = std::chrono::steady_clock::now();
  c.everUpdated = true;
  return std::move(decoded->Data);
}

template <class T>
Status field(const nlohmann::json& obj, const char* key, const char* kind, T& out) {
  auto it = obj.find(key);
  // A missing or null key leaves out at its default, and this is not an error.
  if (it == obj.end() || it->is_null()) return {};
  try {
    if constexpr (std::is_same_v<T, std::string>) {
      if (!it->is_string()) throw std::invalid_argument("");
    } else {
      // Checked before get so that, for example, a created of 1.5 fails with this key named rather
      // than being truncated to an integer.
      if (!it->is_number_integer()) throw std::invalid_argument("");
    }
    out = it->get<T>();
  } catch (const std::exception&) {
    return Error{Sprintf("解析模型列表失败: 字段 %s 不是%s", key, kind)};
  }
  return {};
}

} // namespace

Result<ModelsResponse> DecodeModelsResponse(const std::string& body) {
  nlohmann::json j;
  try {
    // Parse errors become an Error that carries the JSON library's message.
    j = nlohmann::json::parse(SanitizeJSONText(body));
  } catch (const nlohmann::json::exception& e) {
    return Error{Sprintf("解析模型列表失败: %s", e.what())};
  }
  ModelsResponse out;
  // A body that is JSON null decodes to an empty response rather than an error.
  if (j.is_null()) return out;
  if (!j.is_object()) return Error{"解析模型列表失败: 响应不是对象"};
  if (auto st = field(j, "object", "字符串", out.Object); !st) return st.error();
  auto data = j.find("data");
  if (data == j.end() || data->is_null()) return out;
  if (!data->is_array()) return Error{"解析模型列表失败: 字段 data 不是列表"};
  for (const auto& m : *data) {
    ModelInfo info;
    // A null entry still adds a default ModelInfo with an empty ID, so Data keeps one entry per
    // array element.
    if (!m.is_null()) {
      if (!m.is_object()) return Error{"解析模型列表失败: 模型条目不是对象"};
      if (auto st = field(m, "id", "字符串", info.ID); !st) return st.error();
      if (auto st = field(m, "object", "字符串", info.Object); !st) return st.error();
      if (auto st = field(m, "created", "整数", info.Created); !st) return st.error();
    }
    out.Data.push_back(std::move(info));
  }
  return out;
}

Result<std::vector<ModelInfo>> GetAvailableModels() {
  {
    auto& c = cache();
    std::shared_lock lock(c.mu);
    // An empty list is never served from the cache, so a service that lists no models is asked
    // again on every call.
    if (c.everUpdated && !c.models.empty() &&
        std::chrono::steady_clock::now() - c.lastUpdate < kCacheLifetime) {
      return c.models;
    }
  }
  return fetchAndCacheModels();
}

void ResetModelCache() {
  auto& c = cache();
  std::unique_lock lock(c.mu);
  c.models.clear();
  c.everUpdated = false;
}

std::vector<ModelInfo> MatchModelsByUsername(const std::vector<ModelInfo>& models,
                                             const std::string& username) {
  std::vector<ModelInfo> matches;
  // Without this check, the empty string would be found in every ID and would match all models.
  if (username.empty()) return matches;
  std::string user = lower(username);
  for (const auto& m : models) {
    std::string id = lower(m.ID);
    // Containment is checked both ways: the user "alpha" matches the ID "alpha-7b", and the user
    // "beta-admin" matches the ID "beta".
    if (id.find(user) != std::string::npos || user.find(id) != std::string::npos) {
      matches.push_back(m);
    }
  }
  return matches;
}

std::string SelectModelByUsername(SessionChannel& channel, const std::vector<ModelInfo>& models,
                                  const std::string& username) {
  auto matches = MatchModelsByUsername(models, username);
  if (matches.size() == 1) {
    write(channel, T("model.auto_selected", username, matches[0].ID) + "\r\n");
    return matches[0].ID;
  }
  if (matches.size() > 1) {
    write(channel, T("model.multiple_matches", username) + "\r\n");
    return showModelSelection(channel, matches);
  }
  // When nothing matches but models exist, the full list is offered as the menu.
  if (!models.empty()) {
    write(channel, T("model.no_matches", username) + "\r\n");
    return showModelSelection(channel, models);
  }
  write(channel, T("model.no_available") + "\r\n");
  return GlobalConfig.API.DefaultModel;
}

} // namespace brivane
