// The model list, its process-wide cache, and the choice of model at login,
// driven through the in-memory channel.
#include "ai/models.h"
#include "config/config.h"
#include "i18n/i18n.h"
#include "support/chat_service.h"
#include "support/memory_channel.h"

#include <gtest/gtest.h>

#include <future>

namespace brivane {
namespace {

using testing::FakeChatService;
using testing::MemoryChannel;

// Builds a list in the given order, each entry with the given ID, its second field set to "model"
// and its third to zero; the matching code is expected to look only at the ID.
std::vector<ModelInfo> models(std::initializer_list<const char*> ids) {
  std::vector<ModelInfo> out;
  for (const char* id : ids)
    out.push_back(ModelInfo{id, "model", 0});
  return out;
}

// Reduces a list to its IDs in order, so a result can be compared with a plain string vector and a
// mismatch prints readably.
std::vector<std::string> ids(const std::vector<ModelInfo>& list) {
  std::vector<std::string> out;
  for (const auto& m : list)
    out.push_back(m.ID);
  return out;
}

// Matching ignores case, and a model matches when either its ID contains the user name or the user
// name contains the ID. For user "b", "alpha-7b" and "beta-13b" both contain "b" and are returned
// in list order, while "Gamma-Large" is not. An empty user name matches nothing, although "" is
// inside every ID.
TEST(MatchModelsByUsername, SubstringEitherWayIgnoringCase) {
  auto list = models({"alpha-7b", "beta-13b", "Gamma-Large"});
  const struct {
    std::string user;
    std::vector<std::string> expected;
  } cases[] = {
      {"Alpha", {"alpha-7b"}},
      {"alpha-7b-chat", {"alpha-7b"}}, // the user name contains
                                       // the ID
      {"b", {"alpha-7b", "beta-13b"}},
      {"GAMMA", {"Gamma-Large"}},
      {"root", {}},
      {"", {}},
  };
  // The user name is streamed into the failure message so that a failing case can be identified.
  for (const auto& c : cases)
    EXPECT_EQ(ids(MatchModelsByUsername(list, c.user)), c.expected) << c.user;
  // An empty ID is contained in every user name.
  EXPECT_EQ(ids(MatchModelsByUsername(models({"", "x"}), "someone")), std::vector<std::string>{""});
}

// Selection tests compare the literal Chinese output, so the zh-cn texts are loaded. The default
// model is pinned so that every case with no choice has a known result.
class ModelSelectionTest : public ::testing::Test {
protected:
  void SetUp() override {
    // ASSERT in SetUp stops the test: without these texts, every exact-output expectation would
    // fail for the wrong reason.
    ASSERT_TRUE(Init("zh-cn"));
    // The whole configuration is copied so TearDown can put it back, keeping the fallback model
    // from leaking into later tests.
    saved_ = GlobalConfig;
    // This is the value SelectModelByUsername returns when no model is chosen, whether because the
    // list is empty, Ctrl+C was pressed, input ended or a read failed.
    GlobalConfig.API.DefaultModel = "fallback-model";
  }
  void TearDown() override { GlobalConfig = saved_; }

  struct Outcome {
    std::string chosen;
    std::string output;
  };
  // Runs the selection with each input piece as one read, then the end of input.
  static Outcome select(const std::vector<ModelInfo>& list, const std::string& user,
                        const std::vector<std::string>& reads) {
    MemoryChannel ch;
    for (const auto& r : reads)
      ch.Feed(r);
    // Input is closed after the last piece, so a dialogue that has not finished sees end of input
    // instead of waiting forever for more keys.
    ch.CloseInput();
    std::string chosen = SelectModelByUsername(ch, list, user);
    return {chosen, ch.Output()};
  }

  Config saved_;
};

// No menu appears when a single model is left. "Alpha" matches only alpha-7b. "root" matches
// nothing, but the list holds one model, so the no-match heading is printed and that model is
// taken anyway. An empty list prints one line and yields the configured default.
TEST_F(ModelSelectionTest, ChoiceWithoutAQuestion) {
  auto two = models({"alpha-7b", "beta-13b"});
  auto r = select(two, "Alpha", {});
  EXPECT_EQ(r.chosen, "alpha-7b");
  EXPECT_EQ(r.output, "根据用户名 'Alpha' 自动选择模型: alpha-7b\r\n");

  r = select(models({"only-one"}), "root", {});
  EXPECT_EQ(r.chosen, "only-one");
  EXPECT_EQ(r.output, "没有找到与用户名 'root' 匹配的模型，显示所有可用模型:\r\n"
                      "自动选择唯一可用模型: only-one\r\n");

  r = select({}, "root", {});
  EXPECT_EQ(r.chosen, "fallback-model");
  EXPECT_EQ(r.output, "没有找到可用的模型\r\n");
}

TEST_F(ModelSelectionTest, MenuDialogues) {
  auto two = models({"alpha-7b", "beta-13b"});
  auto three = models({"m-one", "m-two", "m-three"});
  // The menu numbers the models from 1 with CR LF line ends. The prompt has no line end, so the
  // echoed keys follow it on the same line.
  const std::string twoMenu = T("model.multiple_matches", "b") +
                              "\r\n1. alpha-7b\r\n2. beta-13b\r\n" + T("model.select_prompt");
  const std::string threeMenu = T("model.no_matches", "root") +
                                "\r\n1. m-one\r\n2. m-two\r\n3. m-three\r\n" +
                                T("model.select_prompt");
  const std::string invalid = T("model.invalid_choice");
  const struct {
    const char* name;
    // This is a reference, which is valid because two and three are declared before the cases
    // array and outlive it.
    const std::vector<ModelInfo>& list;
    std::string user;
    std::vector<std::string> reads;
    std::string chosen;
    std::string afterMenu; // output after the menu and prompt
  } cases[] = {
      {"digits, backspace, enter",
       two,
       "b",
       {"1", "2", "\x7f", "\r"},
       "alpha-7b",
       "12\b \b\r\n" + T("model.selected", "alpha-7b") + "\r\n"},
      {"ctrl+h is a backspace too, and one read may hold many keys",
       two,
       "b",
       {"2\x08"
        "2\r"},
       "beta-13b",
       "2\b \b2\r\n" + T("model.selected", "beta-13b") + "\r\n"},
      {"backspace on nothing",
       two,
       "b",
       {"\x7f\x7f"
        "1\r"},
       "alpha-7b",
       "1\r\n" + T("model.selected", "alpha-7b") + "\r\n"},
      {"enter on nothing, letters and line feeds ignored",
       three,
       "root",
       {"\r", "ab\n", "3\r"},
       "m-three",
       "3\r\n" + T("model.selected", "m-three") + "\r\n"},
      {"zero and out of range, then a valid number",
       three,
       "root",
       {"0\r", "4\r", "2\r"},
       "m-two",
       "0\r\n" + invalid + "4\r\n" + invalid + "2\r\n" + T("model.selected", "m-two") + "\r\n"},
      {"a number too large to read",
       two,
       "b",
       {"99999999999999999999999\r", "1\r"},
       "alpha-7b",
       "99999999999999999999999\r\n" + invalid + "1\r\n" + T("model.selected", "alpha-7b") +
           "\r\n"},
      {"ctrl+c",
       two,
       "b",
       {"1\x03"
        "2\r"},
       "fallback-model",
       "1\r\n^C\r\n"},
      {"the client goes away", two, "b", {"1"}, "fallback-model", "1"},
      {"an invalid byte drops the rest of its read",
       two,
       "b",
       {"\xff"
        "1\r",
        "2\r"},
       "beta-13b",
       "2\r\n" + T("model.selected", "beta-13b") + "\r\n"},
      {"other characters are skipped",
       two,
       "b",
       {"é\x1b[A1\r"},
       "alpha-7b",
       "1\r\n" + T("model.selected", "alpha-7b") + "\r\n"},
  };
  // Trace of the first case: "1" and "2" are echoed, DEL erases the "2" on screen as "\b \b", and
  // CR ends the line with the buffer holding "1", which picks alpha-7b. Zero and numbers beyond
  // the list are rejected with the invalid text, as is a 23-digit number that cannot be read.
  // Ctrl+C and closed input both give the fallback, without reading further.
  for (const auto& c : cases) {
    auto r = select(c.list, c.user, c.reads);
    // Every two-model case uses user "b" and every three-model case uses "root", so the list size
    // alone selects the expected menu.
    const std::string& menu = c.list.size() == 2 ? twoMenu : threeMenu;
    EXPECT_EQ(r.chosen, c.chosen) << c.name;
    EXPECT_EQ(r.output, menu + c.afterMenu) << c.name;
  }
}

// The literal texts are pinned here, so any change to the translation keys or their wording shows
// up. The invalid-choice text takes the prompt's place, and the next number is echoed after it.
TEST_F(ModelSelectionTest, ExactTextsOfTheMenu) {
  auto r = select(models({"alpha-7b", "beta-13b"}), "b", {"5\r", "2\r"});
  EXPECT_EQ(r.output, "找到多个与用户名 'b' 匹配的模型:\r\n"
                      "1. alpha-7b\r\n2. beta-13b\r\n"
                      "请选择模型 (输入数字): 5\r\n"
                      "无效选择，请重新输入: 2\r\n"
                      "已选择模型: beta-13b\r\n");
}

// The error arrives after "1" and ends the dialogue with the fallback, so the "\r" queued behind
// it is never consumed.
TEST_F(ModelSelectionTest, ReadErrorEndsTheDialogue) {
  MemoryChannel ch;
  ch.Feed("1");
  ch.FeedError(Error{"connection reset"});
  ch.Feed("\r"); // never read
  EXPECT_EQ(SelectModelByUsername(ch, models({"a-1", "a-2"}), "a"), "fallback-model");
}

TEST_F(ModelSelectionTest, WaitsForInputThatArrivesLater) {
  MemoryChannel ch;
  // The selection runs on its own thread so that it can block on an empty channel while the test
  // decides when each key arrives.
  auto chosen = std::async(std::launch::async, [&] {
    return SelectModelByUsername(ch, models({"a-1", "a-2"}), "a");
  });
  ASSERT_TRUE(ch.WaitForOutput(T("model.select_prompt")));
  ch.Feed("2");
  // The search starts near the end of the current output, because the menu line "2. a-2" already
  // holds a "2" that would otherwise satisfy the wait at once.
  ASSERT_TRUE(ch.WaitForOutput("2", std::chrono::seconds(20), ch.Output().size() - 1));
  // CR is sent only once the "2" has been echoed, which forces the two keys into separate reads.
  ch.Feed("\r");
  EXPECT_EQ(chosen.get(), "a-2");
}

// The fixture points the API at the fake service and resets the model cache both before and after,
// so that each test's first call really fetches and no cached list reaches another test.
class ModelListTest : public ::testing::Test {
protected:
  void SetUp() override {
    saved_ = GlobalConfig;
    GlobalConfig.API.BaseURL = svc_.BaseURL();
    GlobalConfig.API.APIKey = "sk-models";
    ResetModelCache();
  }
  void TearDown() override {
    GlobalConfig = saved_;
    ResetModelCache();
  }

  FakeChatService svc_;
  Config saved_;
};

// The first call sends GET /v1/models with the bearer key. Unknown members such as owned_by are
// ignored, and created is read as an integer. After the service changes its list, the second call
// still returns the first list, and the request count stays at one.
TEST_F(ModelListTest, FetchesOnceWithinTheCacheLifetime) {
  svc_.SetModels(200, R"({"object":"list","data":[
      {"id":"alpha-7b","object":"model","created":1700000000,"owned_by":"x"},
      {"id":"beta-13b","object":"model","created":1700000001}]})");
  auto first = GetAvailableModels();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(ids(*first), (std::vector<std::string>{"alpha-7b", "beta-13b"}));
  EXPECT_EQ((*first)[1].Created, 1700000001);

  svc_.SetModelIDs({"changed"});
  auto second = GetAvailableModels();
  ASSERT_TRUE(second);
  EXPECT_EQ(ids(*second), ids(*first));
  ASSERT_EQ(svc_.RequestCount(), 1u);

  auto req = svc_.WaitForRequest(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.path, "/v1/models");
  EXPECT_EQ(req.Header("Authorization"), "Bearer sk-models");
}

// An empty list is not kept in the cache: the next call fetches again and sees "m", so the service
// counts two requests.
TEST_F(ModelListTest, AnEmptyListIsFetchedAgain) {
  svc_.SetModels(200, R"({"object":"list","data":[]})");
  ASSERT_TRUE(GetAvailableModels());
  svc_.SetModelIDs({"m"});
  auto again = GetAvailableModels();
  ASSERT_TRUE(again);
  EXPECT_EQ(ids(*again), std::vector<std::string>{"m"});
  EXPECT_EQ(svc_.RequestCount(), 2u);
}

// The HTTP status is not consulted. A 401 error body has no data member and decodes to an empty
// list rather than a failure, while a 500 body that carries data yields its models. The
// Authorization header starts with "Bearer" even when the key is empty.
TEST_F(ModelListTest, BodyIsDecodedWhateverTheStatus) {
  GlobalConfig.API.APIKey.clear();
  svc_.SetModels(401, R"({"error":{"message":"bad key","type":"auth"}})");
  auto list = GetAvailableModels();
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_TRUE(list->empty());
  // The header goes out even without a key.
  EXPECT_EQ(svc_.WaitForRequest(0).Header("Authorization").rfind("Bearer", 0), 0u);

  svc_.SetModels(500, R"({"data":[{"id":"from-an-error-status"}]})");
  list = GetAvailableModels();
  ASSERT_TRUE(list);
  EXPECT_EQ(ids(*list), std::vector<std::string>{"from-an-error-status"});
}

TEST_F(ModelListTest, UndecodableBodiesAndUnreachableServicesFail) {
  // These bodies are, in order: not JSON, a top-level array, data as an object, an ID as a number,
  // and a fractional created value. Each one must fail with the model-list parse message prefix.
  const char* bodies[] = {"<html>502 Bad Gateway</html>", R"(["a"])", R"({"data":{"id":"x"}})",
                          R"({"data":[{"id":42}]})", R"({"data":[{"created":1.5}]})"};
  for (const char* body : bodies) {
    svc_.SetModels(200, body);
    auto list = GetAvailableModels();
    ASSERT_FALSE(list) << body;
    EXPECT_EQ(list.error().message.rfind("解析模型列表失败", 0), 0u) << list.error().message;
  }
  // Port 9 on loopback is expected to have no listener, so the request itself fails and no body is
  // decoded.
  GlobalConfig.API.BaseURL = "http://127.0.0.1:9";
  EXPECT_FALSE(GetAvailableModels());
}

TEST(DecodeModelsResponse, ToleratesWhatGoDecodingTolerates) {
  // A null object member is accepted, a null element of data becomes an entry with an empty ID,
  // and unknown members such as "extra" are skipped. A top-level null also decodes without error.
  auto r = DecodeModelsResponse(R"({"object":null,"data":[null,{"id":"a","extra":[1]}]})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(ids(r->Data), (std::vector<std::string>{"", "a"}));
  EXPECT_TRUE(DecodeModelsResponse("null"));
}

} // namespace
} // namespace brivane
