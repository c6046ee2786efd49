#include "stores/conversation_store.hpp"

#include <gtest/gtest.h>

#include <string>

#include "agent_fixture.hpp"
#include "records/json/parse.hpp"

namespace mvd {
namespace {

class ConversationFile : public test::AgentStoreTest {
 protected:
  std::string history() const { return data.read("conversations.json"); }
  // The quoted texts, then which file.
  std::string unreadable() const {
    return "Historique de conversations illisible. Le fichier existant a été conservé. L’historique des conversations "
           "est endommagé : " + (data.path() / "conversations.json").string() + ".";
  }
  std::string other_version() const {
    return "Version de l'historique non prise en charge. Le fichier existant a été conservé. L’historique des "
           "conversations a été écrit par une autre version de Mirvalde : " +
           (data.path() / "conversations.json").string() + ".";
  }
};

ConversationStore store_of(const std::string& json_text) {
  auto r = codec::from_text<ConversationStore>(json_text);
  EXPECT_TRUE(r.ok()) << json_text << ": " << r.message();
  return r.ok() ? *r : ConversationStore{};
}


TEST(ConversationStoreRecord, WrittenFormAndGenericValues) {
  const ConversationStore s = store_of(
      R"({"conversations":[{"title":"t","conversation_id":"c","n":[1,-2,1.5,1e300,18446744073709551615],)"
      R"("o":{},"a":[]},"bare",42,{"k":1,"k":2}],"active_id":"c","schema_version":1,"note":"x"})");
  const std::string expected =
      "{\n"
      "  \"schema_version\": 1,\n"
      "  \"active_id\": \"c\",\n"
      "  \"conversations\": [\n"
      "    {\n"
      "      \"a\": [],\n"
      "      \"conversation_id\": \"c\",\n"
      "      \"n\": [\n"
      "        1,\n"
      "        -2,\n"
      "        1.5,\n"
      "        1e300,\n"
      "        18446744073709551615\n"
      "      ],\n"
      "      \"o\": {},\n"
      "      \"title\": \"t\"\n"
      "    },\n"
      "    \"bare\",\n"
      "    42,\n"
      "    {\n"
      "      \"k\": 2\n"
      "    }\n"
      "  ]\n"
      "}";
  EXPECT_EQ(codec::to_pretty(s), expected);
  EXPECT_EQ(store_of(expected), s);
}

TEST(ConversationStoreRecord, ReaderErrors) {
  struct Case {
    const char* text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"active_id":"","conversations":[]})", "missing field `schema_version` at line 1 column 35"},
      {R"({"schema_version":1,"conversations":[]})", "missing field `active_id` at line 1 column 39"},
      {R"({"schema_version":1,"active_id":"","active_id":"","conversations":[]})",
       "duplicate field `active_id` at line 1 column 46"},
      {R"({"schema_version":-1,"active_id":"","conversations":[]})",
       "invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {R"({"schema_version":1.0,"active_id":"","conversations":[]})",
       "invalid type: floating point `1`, expected u32 at line 1 column 21"},
      {R"({"schema_version":1,"active_id":null,"conversations":[]})",
       "invalid type: null, expected a string at line 1 column 36"},
      {R"([1,""])", "invalid length 2, expected struct ConversationStore with 3 elements at line 1 column 6"},
  };
  for (const auto& c : cases) {
    auto r = codec::from_text<ConversationStore>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.message(), c.error);
  }
  EXPECT_EQ(store_of(R"([1,"a",[]])").active_id, "a");
}

TEST_F(ConversationFile, NoFileLoadsTheEmptyStoreAndCreatesNothing) {
  auto r = conversations_load();
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(*r, ConversationStore{});
  EXPECT_TRUE(std::filesystem::is_empty(data.path()));
}

TEST_F(ConversationFile, SaveThenLoadRoundTripsAndLeavesOneFile) {
  ASSERT_TRUE(conversations_save(store_of(R"({"schema_version":1,"active_id":"a","conversations":[1]})")).ok());
  const ConversationStore second = store_of(R"([1,"b",[{"conversation_id":"b","messages":[{"role":"user"}]}]])");
  ASSERT_TRUE(conversations_save(second).ok());
  auto back = conversations_load();
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, second);
  EXPECT_EQ(history(), codec::to_pretty(second));
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(data.path())) ++files;
  EXPECT_EQ(files, 1u);
}

TEST_F(ConversationFile, HistoryThatDoesNotLoadIsKeptByteForByte) {
  struct Case {
    std::string content;
    std::string error;
  };
  const Case cases[] = {
      {R"({"schema_version":2,"active_id":"","conversations":[]})", other_version()},
      {"not json", unreadable()},
      {R"({"schema_version":1,"conversations":[]})", unreadable()},
      {R"({"schema_version":1,"active_id":"","conversations":[]} {})", unreadable()},
      {"{\"schema_version\":1,\"active_id\":\"\xff\",\"conversations\":[]}", unreadable()},
      {R"({"schema_version":1,"active_id":"","conversations":{}})", unreadable()},
      {R"({"schema_version":1,"active_id":"","conversations":[{"a":}]})", unreadable()},
  };
  const ConversationStore fresh;
  for (const auto& c : cases) {
    data.write("conversations.json", c.content);
    auto loaded = conversations_load();
    ASSERT_FALSE(loaded.ok()) << c.content;
    EXPECT_EQ(loaded.message(), c.error);
    auto saved = conversations_save(fresh);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.message(), c.error);
    EXPECT_EQ(history(), c.content);
  }
}

// Saving checks the present history without building it: whatever the full
// load refuses inside a conversation, the save refuses too.
TEST_F(ConversationFile, SaveRefusesEveryHistoryTheLoadRefuses) {
  const auto with = [](const std::string& conversation) {
    return R"({"schema_version":1,"active_id":"","conversations":[{"a":1},)" + conversation + "]}";
  };
  const std::string cases[] = {
      with(R"({"t":"\ud800"})"),
      with(R"({"t":"\udc00x"})"),
      with(R"({"t":"\q"})"),
      with("{\"t\":\"a\x01\"}"),
      with(R"([1e400])"),
      with(std::string(130, '[') + std::string(130, ']')),
      with(R"({"a":1,})"),
      R"({"schema_version":1,"active_id":"","conversations":[],"note":")" "\xc3" R"("})",
  };
  for (const auto& content : cases) {
    data.write("conversations.json", content);
    auto loaded = conversations_load();
    ASSERT_FALSE(loaded.ok()) << content;
    EXPECT_EQ(loaded.message(), unreadable());
    auto saved = conversations_save(ConversationStore{});
    ASSERT_FALSE(saved.ok()) << content;
    EXPECT_EQ(saved.message(), unreadable());
    EXPECT_EQ(history(), content);
  }
  // Just within the nesting limit, both accept.
  data.write("conversations.json", with(std::string(125, '[') + std::string(125, ']')));
  ASSERT_TRUE(conversations_load().ok());
  EXPECT_TRUE(conversations_save(ConversationStore{}).ok());
}

// The page's load copies the history into the answer without building it:
// exactly the compact text of the loaded store, and the same failures.
TEST_F(ConversationFile, CompactLoadGivesTheLoadedStoresCompactText) {
  const std::string files[] = {
      R"({"conversations":[{"title":"t","conversation_id":"c","n":[1,-2,1.5,1e300,18446744073709551615,-0,1E2],)"
      R"("o":{"z":{},"a":[{"k":1,"k":2}]},"a":[]},"bare",42,{"k":1,"k":2},null,true],"active_id":"c\u00e9\n",)"
      R"("schema_version":1,"note":{"x":[1,2]}})",
      " [ 1 , \"\\/x\" , [ { \"b\" : \"\\ud83d\\ude00\" , \"a\" : \"caf\u00e9\" } , [ ] , null , \"s\\t\" ] ] ",
      "{\"schema_version\":1,\"active_id\":\"\",\"conversations\":[]}",
      // The head's members before the conversations, or only some of them.
      R"({"active_id":"\"\u00e9\"","schema_version":1,"conversations":[{"b":1.25,"a":"\u0007"}],"x":2})",
      R"({"schema_version":1,"conversations":[{"b":1,"a":2}],"active_id":"late"})",
      R"({"active_id":"first","conversations":[0.5],"schema_version":1})",
      codec::to_pretty(store_of(R"({"schema_version":1,"active_id":"a","conversations":[{"b":"\"q\"","a":"x"}]})")),
  };
  for (const auto& content : files) {
    data.write("conversations.json", content);
    auto built = conversations_load();
    ASSERT_TRUE(built.ok()) << content << built.message();
    auto copied = conversations_load_compact();
    ASSERT_TRUE(copied.ok()) << content << copied.message();
    EXPECT_EQ(*copied, codec::to_compact(*built)) << content;
  }
  const std::string refused[] = {
      R"({"schema_version":2,"active_id":"","conversations":[]})",
      R"({"schema_version":1,"conversations":[]})",
      R"({"schema_version":1,"active_id":"","active_id":"","conversations":[]})",
      R"({"schema_version":1,"active_id":"","conversations":[{"t":"\ud800"}]})",
      R"({"schema_version":1,"active_id":"","conversations":[1,]})",
      R"({"schema_version":1,"active_id":"a","conversations":[{"a":01}]})",
      R"({"schema_version":3,"conversations":[],"active_id":"a"})",
      R"([1,""])",
      "{\"schema_version\":1,\"active_id\":\"\",\"conversations\":[\"\xff\"]}",
  };
  for (const auto& content : refused) {
    data.write("conversations.json", content);
    auto built = conversations_load();
    ASSERT_FALSE(built.ok()) << content;
    auto copied = conversations_load_compact();
    ASSERT_FALSE(copied.ok()) << content;
    EXPECT_EQ(copied.message(), built.message()) << content;
  }
  std::filesystem::remove(data.path() / "conversations.json");
  EXPECT_EQ(conversations_load_compact().value(), codec::to_compact(ConversationStore{}));
  EXPECT_FALSE(std::filesystem::exists(data.path() / "conversations.json"));
}

// A large history is read in pieces at once: the same answer and the same
// refusals as reading it whole.
TEST_F(ConversationFile, LargeCompactLoadGivesTheLoadedStoresCompactText) {
  ConversationStore store;
  store.active_id = "chat_1_a";
  std::string odd;  // written by hand: keys unsorted, numbers and escapes in other forms
  for (int c = 0; c < 700; ++c) {
    json::Array messages;
    for (int m = 0; m < 20; ++m)
      messages.push_back(store_of(R"({"schema_version":1,"active_id":"","conversations":[{"role":"user","content":")" +
                                  std::string(400, 'x') + " caf\\u00e9 \\\"" + std::to_string(m) +
                                  R"(\"","n":1.5,"at":)" + std::to_string(1700000000000 + m) + "}]}")
                             .conversations.front());
    json::Object conv;
    conv.set("conversation_id", json::Value("chat_" + std::to_string(c)));
    conv.set("messages", json::Value(std::move(messages)));
    store.conversations.push_back(json::Value(std::move(conv)));
  }
  const std::string pretty = codec::to_pretty(store);
  ASSERT_GT(pretty.size(), 5u << 20);
  const std::string tail_marker = "\"conversation_id\": \"chat_650\"";
  const std::size_t late = pretty.find(tail_marker);
  ASSERT_NE(late, std::string::npos);
  const auto changed = [&](const std::string& what) {
    std::string text = pretty;
    text.insert(late, what);
    return text;
  };
  const std::string loads[] = {
      pretty,
      changed("\"z\": 1e2, \"b\": {\"y\": -0, \"x\": \"\\/\\u0041\"}, \"b\": 0.10,\n        "),
  };
  for (const auto& content : loads) {
    data.write("conversations.json", content);
    auto built = conversations_load();
    ASSERT_TRUE(built.ok()) << built.message();
    auto copied = conversations_load_compact();
    ASSERT_TRUE(copied.ok()) << copied.message();
    EXPECT_TRUE(*copied == codec::to_compact(*built));
  }
  const std::string refused[] = {changed("\"z\": 01, "), changed("\"z\": \"\\q\", "), changed("\"z\": \"\xff\", "),
                                 changed("\"z\": 1,, "), pretty.substr(0, pretty.size() - 3)};
  for (const auto& content : refused) {
    data.write("conversations.json", content);
    auto copied = conversations_load_compact();
    ASSERT_FALSE(copied.ok());
    EXPECT_EQ(copied.message(), unreadable());
  }
}

// A large history is checked, and the new one written, in pieces at once:
// the file holds exactly the store's written form, and a history broken
// late in the file is still refused and kept.
TEST_F(ConversationFile, LargeSaveWritesTheWrittenFormAndRefusesABrokenHistory) {
  ConversationStore store;
  store.active_id = "chat_2_b";
  for (int c = 0; c < 900; ++c) {
    json::Array messages;
    for (int m = 0; m < 12; ++m) {
      json::Object msg;
      msg.set("content", json::Value(std::string(500, 'm') + " \xc3\xa9\t\"" + std::to_string(m)));
      msg.set("at", json::Value(1700000000000ull + m));
      msg.set("score", json::Value(0.25 * m));
      messages.push_back(json::Value(std::move(msg)));
    }
    json::Object conv;
    conv.set("conversation_id", json::Value("chat_" + std::to_string(c)));
    conv.set("messages", json::Value(std::move(messages)));
    store.conversations.push_back(c % 50 == 7 ? json::Value(c) : json::Value(std::move(conv)));
  }
  const std::string pretty = codec::to_pretty(store);
  ASSERT_GT(pretty.size(), 5u << 20);
  ASSERT_TRUE(conversations_save(store).ok());
  EXPECT_TRUE(history() == pretty);
  store.active_id = "other";
  ASSERT_TRUE(conversations_save(store).ok());
  EXPECT_TRUE(history() == codec::to_pretty(store));

  std::string broken = history();
  broken.insert(broken.rfind("\"conversation_id\""), "\"x\": 01,\n      ");
  for (const std::string& content : {broken, history().substr(0, history().size() - 2)}) {
    data.write("conversations.json", content);
    auto saved = conversations_save(store);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.message(), unreadable());
    EXPECT_TRUE(history() == content);
  }
}

TEST_F(ConversationFile, AnyHistoryThatLoadsMayBeReplaced) {
  data.write("conversations.json", R"( [1, "", [{"k":1,"k":2}, [], null, "s"]] )");
  ASSERT_TRUE(conversations_load().ok());
  ASSERT_TRUE(conversations_save(ConversationStore{}).ok());
  EXPECT_EQ(history(), codec::to_pretty(ConversationStore{}));
}

TEST_F(ConversationFile, FolderInPlaceOfTheHistoryIsReportedAndKept) {
  std::filesystem::create_directory(data / "conversations.json");
  auto loaded = conversations_load();
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.message().rfind("Impossible de lire les conversations : ", 0), 0u) << loaded.message();
  auto saved = conversations_save(ConversationStore{});
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.message(), loaded.message());
  EXPECT_TRUE(std::filesystem::is_directory(data / "conversations.json"));
}

TEST_F(ConversationFile, OtherVersionIsRefusedBeforeAnythingIsRead) {
  ConversationStore v2;
  v2.schema_version = 2;
  auto r = conversations_save(v2);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "unsupported conversation schema");
  EXPECT_FALSE(exists("conversations.json"));
  // Even over a history that would not load.
  data.write("conversations.json", "garbage");
  EXPECT_EQ(conversations_save(v2).message(), "unsupported conversation schema");
}

TEST_F(ConversationFile, FolderVariableIsUsedAsGivenAndBlanksAreIgnored) {
  test::ScopedEnv env;
  env.set("MVD_CONVERSATIONS_DIR", "   ");
  ASSERT_TRUE(conversations_save(ConversationStore{}).ok());
  EXPECT_TRUE(exists("conversations.json"));

  const auto elsewhere = data / "not" / "yet";
  env.set("MVD_CONVERSATIONS_DIR", elsewhere.string());
  ASSERT_EQ(conversations_path(), elsewhere / "conversations.json");
  ASSERT_TRUE(conversations_save(store_of(R"([1,"x",[]])")).ok());
  EXPECT_EQ(test::read_file(elsewhere / "conversations.json"), codec::to_pretty(store_of(R"([1,"x",[]])")));
}

TEST_F(ConversationFile, NoLocationIsReported) {
  set_data_dir_override(std::nullopt);
  test::ScopedEnv env;
  env.unset("LOCALAPPDATA").unset("XDG_DATA_HOME").unset("HOME");
  EXPECT_EQ(conversations_load().message(), "conversation storage is unavailable");
  EXPECT_EQ(conversations_save(ConversationStore{}).message(), "conversation storage is unavailable");
}

}  // namespace
}  // namespace mvd
