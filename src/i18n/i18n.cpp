/*
 * Keeps the process-wide message catalogue. Init builds one I18n, publishes it through an atomic
 * pointer, loads the configured pack and the zh-cn fallback, then merges the built-in MCP texts.
 * Each pack is YAML fetched through a replaceable reader, decoded field by field into a
 * LanguageMessages record and flattened into a "section.field" table. TArgs reads only these flat
 * tables under the shared lock, while loads and merges store into them under the exclusive lock.
 * Before Init publishes the catalogue, TArgs returns the key itself.
 */
#include "i18n/i18n.h"

#include "i18n/catalogue.h"
#include "i18n/embedded_packs.h"

#include <yaml-cpp/yaml.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

namespace brivane {
namespace i18n_internal {
namespace {

// The fallback language. It is loaded beside any other configured language, and TArgs searches it
// when the configured table lacks a key.
constexpr std::string_view kDefaultLanguage = "zh-cn";

// Every text of a pack: section and field of the record, then their YAML names.
// Parsing and flattening both come from this one list, so they cannot drift apart.
#define BRIVANE_LANGUAGE_FIELDS(X)                                                                 \
  X(Server, server, Starting, starting)                                                            \
  X(Server, server, Started, started)                                                              \
  X(Server, server, Error, error)                                                                  \
  X(Server, server, Shutdown, shutdown)                                                            \
  X(Connection, connection, New, new)                                                              \
  X(Connection, connection, AuthFailed, auth_failed)                                               \
  X(Connection, connection, Established, established)                                              \
  X(Connection, connection, Closed, closed)                                                        \
  X(Auth, auth, PasswordPrompt, password_prompt)                                                   \
  X(Auth, auth, PasswordIncorrect, password_incorrect)                                             \
  X(Auth, auth, LoginSuccess, login_success)                                                       \
  X(Auth, auth, LoginFailed, login_failed)                                                         \
  X(Model, model, Loading, loading)                                                                \
  X(Model, model, Loaded, loaded)                                                                  \
  X(Model, model, Error, error)                                                                    \
  X(Model, model, AutoSelected, auto_selected)                                                     \
  X(Model, model, MultipleMatches, multiple_matches)                                               \
  X(Model, model, NoMatches, no_matches)                                                           \
  X(Model, model, NoAvailable, no_available)                                                       \
  X(Model, model, AutoOnly, auto_only)                                                             \
  X(Model, model, SelectPrompt, select_prompt)                                                     \
  X(Model, model, Selected, selected)                                                              \
  X(Model, model, InvalidChoice, invalid_choice)                                                   \
  X(Model, model, CacheHit, cache_hit)                                                             \
  X(Model, model, CacheMiss, cache_miss)                                                           \
  X(AI, ai, Thinking, thinking)                                                                    \
  X(AI, ai, ThinkingProcess, thinking_process)                                                     \
  X(AI, ai, ThinkingComplete, thinking_complete)                                                   \
  X(AI, ai, Response, response)                                                                    \
  X(AI, ai, Interrupted, interrupted)                                                              \
  X(AI, ai, Error, error)                                                                          \
  X(AI, ai, RequestFailed, request_failed)                                                         \
  X(AI, ai, NetworkError, network_error)                                                           \
  X(User, user, Welcome, welcome)                                                                  \
  X(User, user, Prompt, prompt)                                                                    \
  X(User, user, InputEmpty, input_empty)                                                           \
  X(User, user, Exit, exit)                                                                        \
  X(User, user, Help, help)                                                                        \
  X(User, user, ClearContext, clear_context)                                                       \
  X(Cmd, cmd, Exit, exit)                                                                          \
  X(Cmd, cmd, Help, help)                                                                          \
  X(Cmd, cmd, Clear, clear)                                                                        \
  X(Cmd, cmd, Unknown, unknown)                                                                    \
  X(Error, error, ConfigLoad, config_load)                                                         \
  X(Error, error, KeyLoad, key_load)                                                               \
  X(Error, error, ServerStart, server_start)                                                       \
  X(Error, error, Connection, connection)                                                          \
  X(Error, error, Internal, internal)                                                              \
  X(Error, error, LangLoad, lang_load)                                                             \
  X(Error, error, LangNotFound, lang_not_found)                                                    \
  X(System, system, Version, version)                                                              \
  X(System, system, ProjectURL, project_url)                                                       \
  X(System, system, ConfigFile, config_file)

// Maps a YAML section and key to the record's field by testing the 53 pairs of the list in turn.
// For example, section "model" and key "cache_hit" give &m.Model.CacheHit. Unknown pairs give
// nullptr, which decodePack skips, so extra keys in a pack are ignored.
std::string* fieldFor(LanguageMessages& m, std::string_view section, std::string_view key) {
#define BRIVANE_FIELD_FOR(S, s, F, f)                                                              \
  if (section == #s && key == #f) return &m.S.F;
  BRIVANE_LANGUAGE_FIELDS(BRIVANE_FIELD_FOR)
#undef BRIVANE_FIELD_FOR
  return nullptr;
}

// The default pack reader serves the compiled-in pack whose path matches exactly. Otherwise it
// returns nullopt, which loadLanguage reports as a missing file.
std::optional<std::string> readEmbeddedPack(const std::string& path) {
  for (const EmbeddedPack& pack : embeddedPacks()) {
    if (path == pack.path) return std::string(pack.text());
  }
  return std::nullopt;
}

// A function-local static, so the reader exists before its first use; setPackReaderForTesting
// replaces it through this reference.
PackReader& packReader() {
  static PackReader reader = readEmbeddedPack;
  return reader;
}

// The catalogue is published through an atomic pointer so that T, which may run
// on any thread and also before Init, needs no lock to see whether it exists.
std::unique_ptr<I18n>& catalogueStorage() {
  // Owns the catalogue; globalI18n holds the same raw pointer for readers that take no lock.
  static std::unique_ptr<I18n> storage;
  return storage;
}
std::atomic<I18n*> globalI18n{nullptr};

std::mutex initMutex;
bool initDone = false; // guarded by initMutex

std::string yamlError(const YAML::Exception& e) {
  if (e.mark.is_null()) return Sprintf("yaml: %s", e.msg);
  return Sprintf("yaml: line %d, column %d: %s", e.mark.line + 1, e.mark.column + 1, e.msg);
}

// A null root, as from an empty file, leaves every text empty and succeeds. Sections with
// non-scalar names or null bodies are skipped; any other section that is not a mapping is an
// error.
Status decodePack(const YAML::Node& root, LanguageMessages& out) {
  if (root.IsNull()) return {};
  if (!root.IsMap()) return Error{"yaml: the top level of a language pack must be a mapping"};
  // Document order, so that a key given twice ends with its later text.
  for (auto section = root.begin(); section != root.end(); ++section) {
    if (!section->first.IsScalar() || section->second.IsNull()) continue;
    const std::string sectionName = section->first.Scalar();
    if (!section->second.IsMap()) {
      return Error{Sprintf("yaml: line %d: section %s is not a mapping",
                           section->second.Mark().line + 1, sectionName)};
    }
    for (auto entry = section->second.begin(); entry != section->second.end(); ++entry) {
      if (!entry->first.IsScalar()) continue;
      std::string* field = fieldFor(out, sectionName, entry->first.Scalar());
      if (!field) continue;
      // An explicit null empties the field, including one set earlier by a duplicate key. A list
      // or mapping where a text belongs is an error.
      if (entry->second.IsNull()) {
        field->clear();
      } else if (entry->second.IsScalar()) {
        *field = entry->second.Scalar();
      } else {
        return Error{Sprintf("yaml: line %d: %s.%s is not a text", entry->second.Mark().line + 1,
                             sectionName, entry->first.Scalar())};
      }
    }
  }
  return {};
}

// Finds a language's flat table by string_view through the transparent comparator. Returns nullptr
// when that language was never loaded or merged.
const MessageTable* tableFor(const I18n& c, std::string_view language) {
  auto it = c.flatMessages.find(language);
  return it == c.flatMessages.end() ? nullptr : &it->second;
}

} // namespace

// Turns failures of every kind into an Error, so no exception leaves the loader.
Result<LanguageMessages> parseLanguageMessages(std::string_view yaml) {
  LanguageMessages record;
  try {
    const YAML::Node root = YAML::Load(std::string(yaml));
    if (auto st = decodePack(root, record); !st) return st.error();
  } catch (const YAML::Exception& e) {
    return Error{yamlError(e)};
  } catch (const std::exception& e) {
    return Error{Sprintf("yaml: %s", e.what())};
  }
  return record;
}

// Builds the table from the same field list, so every key is present even when its text is empty.
// For example, record.AI.NetworkError becomes the entry "ai.network_error".
MessageTable flattenMessages(const LanguageMessages& record) {
  MessageTable table;
#define BRIVANE_FLATTEN(S, s, F, f) table.emplace(#s "." #f, record.S.F);
  BRIVANE_LANGUAGE_FIELDS(BRIVANE_FLATTEN)
#undef BRIVANE_FLATTEN
  return table;
}

// Reads, parses and flattens one pack, for example "en-us" from lang/lang-en-us.yaml, before
// taking the exclusive lock, so readers wait only for the two stores. Storing replaces the
// language's whole flat table and drops any texts merged into it earlier, which is why Init merges
// the MCP texts after loading.
Status I18n::loadLanguage(const Language& language) {
  const std::string path = Sprintf("lang/lang-%s.yaml", language);
  std::optional<std::string> text = packReader()(path);
  if (!text) {
    return Error{Sprintf("failed to read embedded language pack file %s: %v", path,
                         Error{Sprintf("open %s: file does not exist", path)})};
  }
  auto record = parseLanguageMessages(*text);
  if (!record) {
    return Error{Sprintf("failed to parse language pack file %s: %v", path, record.error())};
  }
  MessageTable flat = flattenMessages(*record);
  std::unique_lock lock(mutex);
  messages[language] = std::move(*record);
  flatMessages[language] = std::move(flat);
  return {};
}

// The configured language must load or the call fails. The fallback is loaded too so TArgs has a
// second table, but its failure only prints a warning. With "zh-cn" configured, one load serves
// both roles.
Status I18n::loadLanguages() {
  if (auto st = loadLanguage(currentLang); !st) return st;
  if (currentLang == kDefaultLanguage) return {};
  if (auto st = loadLanguage(Language(kDefaultLanguage)); !st) {
    // Standard output, not the log: the process goes on in its own language.
    std::fputs(Sprintf("Warning: Failed to load Chinese language pack: %v\n", st.error()).c_str(),
               stdout);
    std::fflush(stdout);
  }
  return {};
}

// Clears the published pointer before destroying the catalogue, and resets initDone under
// initMutex so the next Init builds a fresh one.
void resetForTesting() {
  std::lock_guard lock(initMutex);
  globalI18n.store(nullptr, std::memory_order_release);
  catalogueStorage().reset();
  initDone = false;
}

// An empty function restores the compiled-in reader instead of storing a reader that cannot be
// called.
void setPackReaderForTesting(PackReader reader) {
  packReader() = reader ? std::move(reader) : PackReader(readEmbeddedPack);
}

} // namespace i18n_internal

using i18n_internal::globalI18n;
using i18n_internal::I18n;

// initDone is set before loading, so a failed load still counts and later calls return success
// without retrying. The catalogue is published before its packs load; a T call in between finds no
// table and returns its key. The MCP texts are merged even when loading failed, and the load's
// status is returned.
Status Init(const Language& language) {
  std::lock_guard lock(i18n_internal::initMutex);
  if (i18n_internal::initDone) return {};
  i18n_internal::initDone = true;

  auto& storage = i18n_internal::catalogueStorage();
  storage = std::make_unique<I18n>();
  storage->currentLang = language;
  globalI18n.store(storage.get(), std::memory_order_release);

  Status loaded = storage->loadLanguages();
  AddMCPTranslations();
  return loaded;
}

// operator[] creates a table for a language whose pack was never loaded, so the "en-us" MCP texts
// exist even under "zh-cn". Existing keys are overwritten, so a second call leaves the same
// tables. Before Init this does nothing.
void AddMCPTranslations() {
  I18n* c = globalI18n.load(std::memory_order_acquire);
  if (!c) return;
  std::unique_lock lock(c->mutex);
  for (const auto& [language, texts] : i18n_internal::mcpTranslations()) {
    auto& table = c->flatMessages[language];
    for (const auto& [key, text] : texts)
      table[key] = text;
  }
}

// Falls back only when the key is absent from the configured table. Flattened tables hold every
// pack key, so a pack's empty text comes back as an empty string rather than the zh-cn text. When
// neither table has the key, the key itself is returned; for example, "x.y" gives "x.y".
std::string TArgs(std::string_view key, std::span<const FmtArg> args) {
  I18n* c = globalI18n.load(std::memory_order_acquire);
  if (!c) return std::string(key);
  // Held while formatting too, so a concurrent AddMCPTranslations cannot replace
  // the text under the formatter.
  std::shared_lock lock(c->mutex);
  auto lookup = [&](std::string_view language) -> const std::string* {
    const i18n_internal::MessageTable* table = i18n_internal::tableFor(*c, language);
    if (!table) return nullptr;
    auto it = table->find(key);
    return it == table->end() ? nullptr : &it->second;
  };
  const std::string* text = lookup(c->currentLang);
  if (!text && c->currentLang != i18n_internal::kDefaultLanguage) {
    text = lookup(i18n_internal::kDefaultLanguage);
  }
  if (!text) return std::string(key);
  // Without arguments the text is returned as written: a "%" in it is not a verb.
  if (args.empty()) return *text;
  // Formats the stored text with the arguments while the shared lock is still held.
  return SprintfArgs(*text, args);
}

} // namespace brivane
