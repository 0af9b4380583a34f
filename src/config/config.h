#pragma once

#include "util/error.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace brivane {

struct MCPServer {
  std::string Name;
  std::string Transport;
  std::vector<std::string> Command;
  std::string URL;
  std::map<std::string, std::string> Headers;
  bool Enabled = false;
};

struct Config {
  struct ServerSection {
    std::string Port;
    std::string WelcomeMessage;
    std::string PromptTemplate;
  } Server;
  struct AuthSection {
    std::string Password;
    std::string LoginPrompt;
    std::vector<std::string> AuthorizedKeys;
    std::string AuthorizedKeysFile;
  } Auth;
  struct APISection {
    std::string BaseURL;
    std::string APIKey;
    std::string DefaultModel;
    std::int64_t Timeout = 0;
    double Temperature = 0;
  } API;
  struct DisplaySection {
    std::int64_t LineWidth = 0;
    std::int64_t ThinkingAnimationInterval = 0;
    std::int64_t LoadingAnimationInterval = 0;
  } Display;
  struct SecuritySection {
    std::string HostKeyFile;
  } Security;
  struct I18nSection {
    std::string Language;
  } I18n;
  struct PromptSection {
    std::string SystemPrompt;
    std::string UserPrompt;
    std::string AssistantPrompt;
    std::string StdinPrompt;
    std::string ExecPrompt;
  } Prompt;
  struct MCPSection {
    bool Enabled = false;
    std::int64_t RefreshInterval = 0;
    std::vector<MCPServer> Servers;
  } MCP;
};

// The one process-wide configuration: written by Load on the main thread before
// any other thread starts, read without locks afterwards.
extern Config GlobalConfig;

// Reads and parses the YAML file at path into GlobalConfig. Applies no defaults:
// each reader applies its own.
Status Load(const std::string& path);

// Parses YAML text into a record (what Load does after reading the file). The
// record starts from zero values; the error text is the YAML reader's, naming the
// line and the key path for a value of the wrong type.
Status ParseConfig(const std::string& text, Config& out);

} // namespace brivane
