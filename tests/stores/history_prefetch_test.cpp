#include "stores/history_prefetch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "agent_fixture.hpp"
#include "stores/conversation_store.hpp"

namespace mvd {
namespace {

class HistoryPrefetch : public test::AgentStoreTest {
 protected:
  ~HistoryPrefetch() override { (void)take_prefetched_history(); }
};

constexpr const char* kHistory =
    R"({"active_id":"c\u00e9","conversations":[{"b":1,"a":"Été ’ 😀"},"bare",1.5],"schema_version":1,"x":2})";

// The history read ahead is the compact text the load gives, taken once.
TEST_F(HistoryPrefetch, TheReadAheadIsTheLoadsTextTakenOnce) {
  data.write("conversations.json", kHistory);
  prefetch_history();
  const auto ahead = take_prefetched_history();
  ASSERT_TRUE(ahead.has_value());
  const auto loaded = conversations_load_compact();
  ASSERT_TRUE(loaded.ok()) << loaded.message();
  EXPECT_EQ(*ahead, *loaded);
  EXPECT_FALSE(take_prefetched_history().has_value());
  // A second read ahead replaces one not taken.
  prefetch_history();
  prefetch_history();
  EXPECT_EQ(take_prefetched_history(), std::optional<std::string>(*loaded));
  EXPECT_FALSE(take_prefetched_history().has_value());
}

// The start's notice takes a good read ahead's word that the history loads,
// and leaves the read to be taken; a file changed since is read again.
TEST_F(HistoryPrefetch, TheStartsNoticeWaitsForTheReadAheadAndLeavesItTaken) {
  data.write("conversations.json", kHistory);
  prefetch_history();
  EXPECT_EQ(conversations_notice(), std::nullopt);
  const auto loaded = conversations_load_compact();
  ASSERT_TRUE(loaded.ok()) << loaded.message();
  EXPECT_EQ(take_prefetched_history(), std::optional<std::string>(*loaded));

  prefetch_history().wait();
  data.write("conversations.json", "not json");
  const auto said = conversations_notice();
  ASSERT_TRUE(said.has_value()) << "the changed file is read again";
  EXPECT_NE(said->find("Historique de conversations illisible."), std::string::npos) << *said;
  EXPECT_FALSE(take_prefetched_history().has_value());
}

// Whatever happened to the file after the read ahead, and whenever the
// read failed, nothing is taken: the caller loads the file as it is.
TEST_F(HistoryPrefetch, NothingIsTakenOnceTheFileChangedOrTheReadFailed) {
  const std::filesystem::path file = data.path() / "conversations.json";
  const std::filesystem::path elsewhere = data.path() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  struct Case {
    const char* what;
    const char* before;  // nullptr: no file
    std::function<void()> after;
  };
  const Case cases[] = {
      {"saved since", kHistory,
       [] { ASSERT_TRUE(conversations_save(ConversationStore{1, "new", {}}).ok()); }},
      {"rewritten in place, same size", kHistory,
       [&] {
         // Past the file clock's tick, so that the times differ.
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
         std::string text = kHistory;
         text[text.find("x\":2")] = 'y';
         std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
       }},
      {"removed", kHistory, [&] { std::filesystem::remove(file); }},
      {"written where there was none", nullptr, [&] { data.write("conversations.json", kHistory); }},
      {"not there at all", nullptr, [] {}},
      {"unreadable", R"({"schema_version":1,"conversations":[]})", [] {}},
      {"other version", R"({"schema_version":2,"active_id":"","conversations":[]})", [] {}},
      {"another folder named", kHistory,
       [&] {
         ::setenv("MVD_CONVERSATIONS_DIR", elsewhere.c_str(), 1);
         test::write_file(elsewhere / "conversations.json", kHistory);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unsetenv("MVD_CONVERSATIONS_DIR");
    std::filesystem::remove(file);
    if (c.before != nullptr) data.write("conversations.json", c.before);
    prefetch_history().wait();
    c.after();
    EXPECT_FALSE(take_prefetched_history().has_value());
  }
  ::unsetenv("MVD_CONVERSATIONS_DIR");
}

}  // namespace
}  // namespace mvd
