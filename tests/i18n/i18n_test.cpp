/*
 * Tests the language packs and the process-wide message catalogue. Embedded YAML packs are parsed
 * into message structs and flattened into dotted keys such as "model.loading". T looks a key up
 * and fills in printf-style arguments. CatalogueTest clears both the pack-reader hook and the
 * catalogue before and after each test, because Init takes effect only once per process.
 * servePacks swaps the reader for an in-memory map, so tests can stage missing, empty or
 * unparsable packs without touching the compiled-in ones.
 */
#include "i18n/i18n.h"

#include "i18n/catalogue.h"
#include "i18n/embedded_packs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brivane {
namespace {

using i18n_internal::flattenMessages;
using i18n_internal::parseLanguageMessages;

// Matches the path exactly against the compiled-in packs. An unknown path records a non-fatal
// failure and returns an empty string, so the calling test goes on and fails again at its parse or
// size checks.
std::string embedded(const std::string& path) {
  for (const auto& pack : i18n_internal::embeddedPacks()) {
    if (path == pack.path) return std::string(pack.text());
  }
  ADD_FAILURE() << "no embedded pack " << path;
  return {};
}

// Init is once per process; every test starts from an absent catalogue.
class CatalogueTest : public ::testing::Test {
protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    // The reader is cleared first so the next Init reads the compiled-in packs unless the test
    // calls servePacks again.
    i18n_internal::setPackReaderForTesting(nullptr);
    i18n_internal::resetForTesting();
  }
  // Serve these packs instead of the compiled-in ones; any other path is missing.
  static void servePacks(std::map<std::string, std::string> packs) {
    // The map is moved into the lambda so it lives as long as the hook. Any path not in it yields
    // nullopt, which Init reports as a file that does not exist.
    i18n_internal::setPackReaderForTesting(
        [packs = std::move(packs)](const std::string& path) -> std::optional<std::string> {
          auto it = packs.find(path);
          if (it == packs.end()) return std::nullopt;
          return it->second;
        });
  }
};

TEST(LanguagePacks, BothParseWithTheSame53NonEmptyKeys) {
  const auto zh = parseLanguageMessages(embedded("lang/lang-zh-cn.yaml"));
  const auto en = parseLanguageMessages(embedded("lang/lang-en-us.yaml"));
  ASSERT_TRUE(zh) << zh.error().message;
  ASSERT_TRUE(en) << en.error().message;
  const auto zhFlat = flattenMessages(*zh);
  const auto enFlat = flattenMessages(*en);
  // Both sizes are 53 and every Chinese key must exist in the English table, so the two key sets
  // are identical.
  ASSERT_EQ(zhFlat.size(), 53u);
  ASSERT_EQ(enFlat.size(), 53u);
  for (const auto& [key, text] : zhFlat) {
    EXPECT_FALSE(text.empty()) << "zh-cn " << key;
    ASSERT_TRUE(enFlat.count(key)) << key;
    EXPECT_FALSE(enFlat.at(key).empty()) << "en-us " << key;
  }
  // Prompts after which the user types on the same line keep their trailing blank.
  for (const char* key : {"model.select_prompt", "model.invalid_choice", "auth.password_prompt"}) {
    EXPECT_EQ(zhFlat.at(key).back(), ' ') << key;
    EXPECT_EQ(enFlat.at(key).back(), ' ') << key;
  }
}

// The texts other parts of the system show or log, byte for byte.
TEST(LanguagePacks, LookedUpTexts) {
  const struct {
    const char* key;
    const char* en;
    const char* zh;
  } cases[] = {
      {"server.starting", "Starting SSH server on port: %s", "正在启动SSH服务器，端口: %s"},
      {"model.loading", "Loading model list...", "正在加载模型列表..."},
      {"model.error", "Failed to get model list: %v", "获取模型列表失败: %v"},
      {"model.auto_selected", "Auto-selected model based on username '%s': %s",
       "根据用户名 '%s' 自动选择模型: %s"},
      {"model.multiple_matches",
       "Found multiple models matching username '%s':", "找到多个与用户名 '%s' 匹配的模型:"},
      {"model.no_matches", "No models found matching username '%s', showing all available models:",
       "没有找到与用户名 '%s' 匹配的模型，显示所有可用模型:"},
      {"model.no_available", "No available models found", "没有找到可用的模型"},
      {"model.auto_only", "Auto-selected the only available model: %s", "自动选择唯一可用模型: %s"},
      {"model.select_prompt", "Please select a model (enter number): ", "请选择模型 (输入数字): "},
      {"model.selected", "Selected model: %s", "已选择模型: %s"},
      {"model.invalid_choice", "Invalid choice, please try again: ", "无效选择，请重新输入: "},
      {"ai.thinking_process", "🤔 Thinking process:", "🤔 思考过程:"},
      {"ai.thinking_complete", "💡 Thinking complete (took: %.1f seconds)",
       "💡 思考完成 (用时: %.1f秒)"},
      {"ai.response", "💬 Response:", "💬 回答:"},
      {"user.welcome", "Welcome to BRIVANE!", "欢迎使用BRIVANE！"},
      {"user.exit", "Goodbye!", "再见！"},
      {"error.server_start", "Failed to start server: %v", "启动服务器失败: %v"},
      {"error.lang_load", "Failed to load language pack: %v", "加载语言包失败: %v"},
  };
  // Parse success of both packs is already asserted by the test above, so the results are
  // dereferenced directly here.
  const auto en = flattenMessages(*parseLanguageMessages(embedded("lang/lang-en-us.yaml")));
  const auto zh = flattenMessages(*parseLanguageMessages(embedded("lang/lang-zh-cn.yaml")));
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.key);
    EXPECT_EQ(en.at(tc.key), tc.en);
    EXPECT_EQ(zh.at(tc.key), tc.zh);
  }
}

// Each YAML key lands in its own field and comes back under its own name: a pack
// whose every text is its key flattens to the identity.
TEST(LanguagePacks, EveryKeyMapsToItsOwnField) {
  const auto keys = flattenMessages(*parseLanguageMessages(embedded("lang/lang-en-us.yaml")));
  std::string yaml, section;
  for (const auto& [key, text] : keys) {
    // For "model.loading", s is "model". A "model:" header is written only when the prefix
    // changes, so keys of one section must arrive next to each other in flattenMessages order.
    const std::string s = key.substr(0, key.find('.'));
    if (s != section) yaml += s + ":\n";
    section = s;
    // Writes, for example, the line  loading: "model.loading"  indented under its section header.
    yaml += "  " + key.substr(key.find('.') + 1) + ": \"" + key + "\"\n";
  }
  const auto parsed = parseLanguageMessages(yaml);
  ASSERT_TRUE(parsed) << parsed.error().message;
  for (const auto& [key, text] : flattenMessages(*parsed))
    EXPECT_EQ(text, key);
}

TEST(LanguagePacks, ParseRules) {
  // The input packs several rules into one pack. It has an unknown top-level section, a duplicate
  // "loading" where the last value wins, and an unknown key that is ignored. The number 5 is kept
  // as the text "5", and the null "~" becomes an empty string.
  const auto r = parseLanguageMessages("extra: {a: b}\nmodel:\n  loading: first\n  loading: "
                                       "second\n  unknown: x\n  selected: 5\n  error: ~\n");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Model.Loading, "second");
  EXPECT_EQ(r->Model.Selected, "5");
  EXPECT_EQ(r->Model.Error, "");
  EXPECT_EQ(r->User.Welcome, ""); // missing keys stay empty

  // These inputs are rejected in turn: a section that is a list rather than a mapping, a value
  // that is a mapping, a top-level sequence, and YAML that does not parse.
  for (const char* bad : {"model: [a]\n", "model:\n  loading: {a: b}\n", "- a\n", "a: [\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseLanguageMessages(bad));
  }
}

TEST_F(CatalogueTest, BeforeInitTheKeyIsReturned) {
  EXPECT_EQ(T("model.loading"), "model.loading");
  // Without a catalogue the key comes back as it is and any arguments are dropped.
  EXPECT_EQ(T("model.selected", "m1"), "model.selected");
  AddMCPTranslations(); // nothing to merge into yet
  EXPECT_EQ(T("mcp.calling_tool"), "mcp.calling_tool");
}

TEST_F(CatalogueTest, Lookups) {
  struct Case {
    const char* name;
    std::string (*lookup)();
    const char* zh;
    const char* en;
  };
  // The lambdas capture nothing, so each one converts to the plain function pointer stored in
  // Case.
  const Case cases[] = {
      {"text with an argument", [] { return T("model.selected", "gpt-x"); }, "已选择模型: gpt-x",
       "Selected model: gpt-x"},
      {"placeholder kept without arguments", [] { return T("model.error"); },
       "获取模型列表失败: %v", "Failed to get model list: %v"},
      {"error argument", [] { return T("model.error", Error{"boom"}); }, "获取模型列表失败: boom",
       "Failed to get model list: boom"},
      {"one decimal of thinking time", [] { return T("ai.thinking_complete", 2.345); },
       "💡 思考完成 (用时: 2.3秒)", "💡 Thinking complete (took: 2.3 seconds)"},
      {"two arguments", [] { return T("model.auto_selected", "bob", "m2"); },
       "根据用户名 'bob' 自动选择模型: m2", "Auto-selected model based on username 'bob': m2"},
      {"MCP text", [] { return T("mcp.calling_tool"); }, "正在调用工具", "Calling tool"},
      {"MCP text with colon", [] { return T("mcp.tool_success"); },
       "工具执行成功:", "Tool executed successfully:"},
      {"unknown key drops arguments", [] { return T("no.such_key", 1, "x"); }, "no.such_key",
       "no.such_key"},
      {"missing argument is marked", [] { return T("model.auto_selected", "bob"); },
       "根据用户名 'bob' 自动选择模型: %!s(MISSING)",
       "Auto-selected model based on username 'bob': %!s(MISSING)"},
  };
  for (const char* language : {"zh-cn", "en-us"}) {
    SCOPED_TRACE(language);
    // Init applies once per process, so the catalogue is cleared before each language. Otherwise
    // the en-us pass would still see the zh-cn texts.
    reset();
    Status st = Init(language);
    ASSERT_TRUE(st) << st.error().message;
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.name);
      EXPECT_EQ(tc.lookup(), std::string(language) == "zh-cn" ? tc.zh : tc.en);
    }
  }
}

TEST_F(CatalogueTest, UnknownLanguage) {
  Status st = Init("fr-fr");
  ASSERT_FALSE(st);
  // The pack path is built as "lang/lang-" + code + ".yaml", so an unknown code surfaces as a
  // missing file.
  EXPECT_EQ(st.error().message, "failed to read embedded language pack file lang/lang-fr-fr.yaml: "
                                "open lang/lang-fr-fr.yaml: file does not exist");
  // No pack is loaded, not even the Chinese one; only the MCP texts exist, and
  // fr-fr has none of its own, so they come from the Chinese table.
  EXPECT_EQ(T("error.lang_load", st.error()), "error.lang_load");
  EXPECT_EQ(T("model.loading"), "model.loading");
  // The MCP texts are set up even though Init failed, and fr-fr falls back to the Chinese MCP
  // table.
  EXPECT_EQ(T("mcp.tool_error"), "工具调用错误");
}

TEST_F(CatalogueTest, CodesAreCaseSensitive) {
  // The code is used as given: "lang/lang-en-US.yaml" does not match the lowercase embedded path.
  EXPECT_FALSE(Init("en-US"));
}

TEST_F(CatalogueTest, SecondInitChangesNothing) {
  ASSERT_TRUE(Init("zh-cn"));
  // Once an Init has succeeded, later calls return success but keep the first language, even for
  // an unknown code.
  EXPECT_TRUE(Init("en-us"));
  EXPECT_TRUE(Init("fr-fr"));
  EXPECT_EQ(T("user.exit"), "再见！");
}

TEST_F(CatalogueTest, EmptyAndMissingTextsStayEmpty) {
  // The English pack defines only two texts, one of them empty. The Chinese pack is the real one,
  // so any fallback to it would show up.
  servePacks({{"lang/lang-en-us.yaml", "model:\n  loading: \"\"\n  selected: \"Picked %s\"\n"},
              {"lang/lang-zh-cn.yaml", embedded("lang/lang-zh-cn.yaml")}});
  ASSERT_TRUE(Init("en-us"));
  // An empty English text stays empty rather than falling back to Chinese.
  EXPECT_EQ(T("model.loading"), ""); // no fallback to Chinese for an empty text
  EXPECT_EQ(T("user.exit"), "");     // absent from the pack: parsed as empty
  EXPECT_EQ(T("model.selected", "x"), "Picked x");
  // The MCP texts come from the code, not the served pack, so they are present even in this
  // minimal pack.
  EXPECT_EQ(T("mcp.no_tools"), "No MCP tools available");
}

TEST_F(CatalogueTest, MissingChinesePackWarnsAndGoesOn) {
  servePacks({{"lang/lang-en-us.yaml", embedded("lang/lang-en-us.yaml")}});
  // The warning for a missing Chinese pack goes to stdout, and Init still succeeds.
  testing::internal::CaptureStdout();
  Status st = Init("en-us");
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(out, "Warning: Failed to load Chinese language pack: failed to read embedded language "
                 "pack file lang/lang-zh-cn.yaml: open lang/lang-zh-cn.yaml: file does not "
                 "exist\n");
  EXPECT_EQ(T("user.exit"), "Goodbye!");
  EXPECT_EQ(T("mcp.calling_tool"), "Calling tool");
}

TEST_F(CatalogueTest, UnparsablePack) {
  servePacks({{"lang/lang-en-us.yaml", "model: [unclosed\n"},
              {"lang/lang-zh-cn.yaml", embedded("lang/lang-zh-cn.yaml")}});
  testing::internal::CaptureStdout();
  Status st = Init("en-us");
  // Parsing the current pack fails before the Chinese pack is read, so no warning is printed.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(st);
  // rfind with position 0 acts as a prefix check. The text after "line " comes from the YAML
  // parser and is not pinned down.
  EXPECT_EQ(st.error().message.rfind("failed to parse language pack file lang/lang-en-us.yaml: "
                                     "yaml: line ",
                                     0),
            0u)
      << st.error().message;
  // The Chinese pack is not loaded after the current one failed.
  EXPECT_EQ(T("user.exit"), "user.exit");
  // MCP texts are still served after the failed Init.
  EXPECT_EQ(T("mcp.calling_tool"), "Calling tool");
}

TEST_F(CatalogueTest, AddMCPTranslationsAgainIsHarmless) {
  ASSERT_TRUE(Init("en-us"));
  // Merging again leaves both the MCP texts and the pack texts as they were.
  AddMCPTranslations();
  EXPECT_EQ(T("mcp.calling_tool"), "Calling tool");
  EXPECT_EQ(T("model.loading"), "Loading model list...");
}

// Lookups from many threads while the MCP texts are merged again; meant to be
// run under ThreadSanitizer as well.
TEST_F(CatalogueTest, ConcurrentLookups) {
  ASSERT_TRUE(Init("en-us"));
  std::atomic<bool> wrong{false};
  std::vector<std::thread> threads;
  // Four readers do 2000 iterations each while the main thread merges the MCP texts 200 times. Any
  // wrong text sets the shared atomic flag, which needs no lock.
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; i++) {
        if (T("mcp.tool_error") != "Tool call error") wrong = true;
        const std::string name = std::to_string(i);
        // A fresh argument on each iteration checks that formatting stays per call under
        // contention.
        if (T("model.selected", name) != "Selected model: " + name) wrong = true;
      }
    });
  }
  for (int i = 0; i < 200; i++)
    AddMCPTranslations();
  for (auto& th : threads)
    th.join();
  EXPECT_FALSE(wrong);
}

} // namespace
} // namespace brivane
