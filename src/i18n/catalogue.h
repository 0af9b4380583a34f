#pragma once
// Inside the message catalogue: the pack record, the loader and hooks for tests.
// The rest of the program uses i18n/i18n.h only.

#include "i18n/i18n.h"

#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace brivane::i18n_internal {

// The typed record one pack is parsed into; a key missing from a pack stays empty.
struct LanguageMessages {
  struct {
    std::string Starting, Started, Error, Shutdown;
  } Server;
  struct {
    std::string New, AuthFailed, Established, Closed;
  } Connection;
  struct {
    std::string PasswordPrompt, PasswordIncorrect, LoginSuccess, LoginFailed;
  } Auth;
  struct {
    std::string Loading, Loaded, Error, AutoSelected, MultipleMatches, NoMatches, NoAvailable,
        AutoOnly, SelectPrompt, Selected, InvalidChoice, CacheHit, CacheMiss;
  } Model;
  struct {
    std::string Thinking, ThinkingProcess, ThinkingComplete, Response, Interrupted, Error,
        RequestFailed, NetworkError;
  } AI;
  struct {
    std::string Welcome, Prompt, InputEmpty, Exit, Help, ClearContext;
  } User;
  struct {
    std::string Exit, Help, Clear, Unknown;
  } Cmd;
  struct {
    std::string ConfigLoad, KeyLoad, ServerStart, Connection, Internal, LangLoad, LangNotFound;
  } Error;
  struct {
    std::string Version, ProjectURL, ConfigFile;
  } System;
};

// Key ("section.field") to text; std::less<> lets T look keys up by string_view.
using MessageTable = std::map<std::string, std::string, std::less<>>;

struct I18n {
  Language currentLang;
  std::map<Language, LanguageMessages> messages;
  std::map<Language, MessageTable, std::less<>> flatMessages;
  std::shared_mutex mutex;

  Status loadLanguages();
  Status loadLanguage(const Language& language);
};

// Parses one pack; the error is the YAML reader's text.
Result<LanguageMessages> parseLanguageMessages(std::string_view yaml);

// One entry for every text field of the record (53), empty texts included.
MessageTable flattenMessages(const LanguageMessages& record);

// The built-in MCP texts, per language.
const std::map<Language, MessageTable>& mcpTranslations();

// Tests only: forget the catalogue so Init runs again, and read packs from
// somewhere other than the compiled-in files (nullopt means "no such pack").
using PackReader = std::function<std::optional<std::string>(const std::string& path)>;
void resetForTesting();
void setPackReaderForTesting(PackReader reader);

} // namespace brivane::i18n_internal
