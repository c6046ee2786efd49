/*
 * Pins the JSON form of BackupRecord: its member order, its number range and what a reader
 * refuses. Records are written by the codec in compact or pretty form, read back with from_text
 * and compared as whole records. Texts written by hand then cover what the writer would not
 * produce, such as shuffled, extra, missing or repeated members.
 */
#include "records/backup_record.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mvd {
namespace {

TEST(BackupRecordFormat, WritesMembersInOrderAndReadsBack) {
  BackupRecord r;
  r.id = "1700000000000";
  // 2^53 + 1 has no exact double: passed through one, 9007199254740993 would come out as
  // 9007199254740992.
  r.created_at_ms = (1ull << 53) + 1;
  r.result = "réussi";
  r.files = {{"saved-tasks.json", std::string(64, 'a'), 120}};
  r.models = {{"/models/tiny.gguf", true}, {"/gone.gguf", false}};
  r.secrets = "Identifiants et jeton de recherche non copiés";
  const std::string compact = codec::to_compact(r);
  EXPECT_EQ(compact,
            R"({"schema":1,"id":"1700000000000","created_at_ms":9007199254740993,"result":"réussi",)"
            R"("files":[{"name":"saved-tasks.json","sha256":")" + std::string(64, 'a') +
                R"(","bytes":120}],"models":[{"path":"/models/tiny.gguf","present":true},)"
                R"({"path":"/gone.gguf","present":false}],"secrets":"Identifiants et jeton de recherche non copiés"})");
  for (const std::string& text : {compact, codec::to_pretty(r)}) {
    auto back = codec::from_text<BackupRecord>(text);
    ASSERT_TRUE(back.ok()) << back.message();
    EXPECT_EQ(*back, r);
  }

  // Empty members are written out and not dropped, since a text without `secrets` is refused on
  // reading.
  BackupRecord empty;
  const std::string empty_text = codec::to_pretty(empty);
  EXPECT_NE(empty_text.find("\"files\": []"), std::string::npos);
  EXPECT_NE(empty_text.find("\"secrets\": \"\""), std::string::npos);
  EXPECT_EQ(codec::from_text<BackupRecord>(empty_text).value(), empty);
}

TEST(BackupRecordFormat, InputOrderAndExtraMembersDoNotSurvive) {
  auto r = codec::from_text<BackupRecord>(
      R"({"secrets":"s","future":{"x":1},"models":[],"files":[],"result":"r","created_at_ms":5,"id":"5","schema":1})");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(codec::to_compact(*r),
            R"({"schema":1,"id":"5","created_at_ms":5,"result":"r","files":[],"models":[],"secrets":"s"})");
  // The array form is read by position, in the order the members are written; nested records
  // follow suit, so ["n","h",1] is name, sha256 and bytes.
  auto arr = codec::from_text<BackupRecord>(R"([1,"5",5,"r",[["n","h",1]],[["p",false]],"s"])");
  ASSERT_TRUE(arr.ok()) << arr.message();
  EXPECT_EQ(arr->files[0].name, "n");
}

TEST(BackupRecordFormat, RefusesWhatDoesNotFit) {
  // In turn: no `secrets`, negative bytes, fractional bytes, a null flag, a schema one past the
  // 32-bit unsigned range, a repeated member, and an array of six where seven are needed.
  const char* bad[] = {
      R"({"schema":1,"id":"5","created_at_ms":5,"result":"r","files":[],"models":[]})",
      R"({"schema":1,"id":"5","created_at_ms":5,"result":"r","files":[{"name":"n","sha256":"h","bytes":-1}],"models":[],"secrets":""})",
      R"({"schema":1,"id":"5","created_at_ms":5,"result":"r","files":[{"name":"n","sha256":"h","bytes":1.5}],"models":[],"secrets":""})",
      R"({"schema":1,"id":"5","created_at_ms":5,"result":"r","files":[],"models":[{"path":"p","present":null}],"secrets":""})",
      R"({"schema":4294967296,"id":"5","created_at_ms":5,"result":"r","files":[],"models":[],"secrets":""})",
      R"({"schema":1,"schema":1,"id":"5","created_at_ms":5,"result":"r","files":[],"models":[],"secrets":""})",
      R"([1,"5",5,"r",[],[]])",
  };
  for (const char* text : bad) EXPECT_FALSE(codec::from_text<BackupRecord>(text).ok()) << text;
  auto missing = codec::from_text<BackupRecord>(bad[0]);
  // rfind with position 0 tests for a prefix, so more text may follow the field name.
  EXPECT_EQ(missing.message().rfind("missing field `secrets`", 0), 0u) << missing.message();
}

}  // namespace
}  // namespace mvd
