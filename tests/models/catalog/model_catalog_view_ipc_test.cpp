// model_catalog_view through the real dispatcher (the mvd-ipc tool) in a
// scratch data folder: the built-in catalog, then a signed catalog accepted
// from the endpoint stand-in.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "catalog_store_fixture.hpp"
#include "peers/catalog_endpoint.hpp"
#include "records/json/parse.hpp"
#include "support/line_process.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;
using test::PeerReply;

// Writes two lower-case digits per byte, high half first: 0x3c gives 3 and 12, hence "3c".
std::string hex_of(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// A missing key yields a reference to one static empty value, which stays valid after the return.
// The value passed in must be an object.
const json::Value& at(const json::Value& v, std::string_view key) {
  static const json::Value missing;
  const json::Value* found = v.as_object().find(key);
  return found ? *found : missing;
}

// A missing or non-text value turns into a message such as "<source missing>", so a failed
// comparison names the key.
std::string text_at(const json::Value& v, std::string_view key) {
  const json::Value& found = at(v, key);
  return found.is_string() ? found.as_string() : "<" + std::string(key) + " missing>";
}

// Missing keys and values that are not an unsigned count read as 0, so an expected 0 would not
// prove that the key is there.
std::uint64_t count_at(const json::Value& v, std::string_view key) {
  auto n = codec::from_value<std::uint64_t>(at(v, key));
  return n.ok() ? *n : 0;
}

// The pointer leads into the view passed in, which must outlive it; no match gives nullptr.
const json::Value* model_by_id(const json::Value& view, std::string_view id) {
  for (const auto& m : at(view, "models").as_array())
    if (text_at(m, "catalog_id") == id) return &m;
  return nullptr;
}

// start() has to run before ask(), because the tool process does not exist until then. A test can
// thus write its settings file first.
class ModelCatalogViewIpc : public test::CatalogFolderTest {
 protected:
  void start(std::vector<std::string> options = {}) {
    std::vector<std::string> argv{MVD_IPC_TOOL};
    argv.insert(argv.end(), options.begin(), options.end());
    tool = std::make_unique<test::LineProcess>(argv);
  }
  // The command is pasted into the request without escaping, so it must be a plain name. A refused
  // or unreadable answer records a failure; no answer at all only returns an empty value, which
  // callers notice by testing is_object().
  json::Value ask(const std::string& cmd) {
    const auto line = tool->ask(R"({"id":1,"cmd":")" + cmd + R"("})", 20000);
    if (!line) return {};
    auto answer = json::parse(*line);
    if (!answer.ok() || !answer->is_object() || !at(*answer, "ok").is_bool() || !at(*answer, "ok").as_bool()) {
      ADD_FAILURE() << *line;
      return {};
    }
    return at(*answer, "value");
  }

  std::unique_ptr<test::LineProcess> tool;
  test::TempDir certs;
};

TEST_F(ModelCatalogViewIpc, AnswersTheBuiltInCatalog) {
  start();
  const json::Value view = ask("model_catalog_view");
  ASSERT_TRUE(view.is_object());
  EXPECT_EQ(text_at(view, "trust_source"), "bundled");
  EXPECT_EQ(count_at(view, "catalog_version"), builtin_catalog().catalog_version);
  EXPECT_FALSE(at(view, "remote_refresh").as_bool());
  const auto& models = at(view, "models").as_array();
  const std::size_t catalog_size = builtin_catalog().models.size();
  ASSERT_EQ(catalog_size, 139u);
  ASSERT_GE(models.size(), catalog_size);
  // Local files may follow the catalog's models but never stand between them, so in_catalog is
  // true exactly for the first catalog_size entries.
  for (std::size_t i = 0; i < models.size(); ++i) EXPECT_EQ(at(models[i], "in_catalog").as_bool(), i < catalog_size) << i;

  const json::Value& first = models.front();
  EXPECT_EQ(text_at(first, "catalog_id"), "qwen2.5-0.5b-instruct");
  EXPECT_EQ(text_at(first, "description_key"), "catalog.desc.qwen05");
  EXPECT_EQ(text_at(first, "parameter_class"), "0.5B");
  const auto& variants = at(first, "variants").as_array();
  ASSERT_EQ(variants.size(), 2u);
  EXPECT_EQ(text_at(variants[0], "file"), "qwen2.5-0.5b-instruct-q4_k_m.gguf");
  EXPECT_EQ(count_at(variants[0], "bytes"), 491400032u);
  EXPECT_EQ(text_at(variants[1], "file"), "qwen2.5-0.5b-instruct-q8_0.gguf");
  EXPECT_EQ(count_at(variants[1], "bytes"), 675710816u);

  const json::Value* gemma = model_by_id(view, "gemma-3-4b-it");
  ASSERT_NE(gemma, nullptr);
  EXPECT_EQ(text_at(*gemma, "companion_file"), "mmproj-model-f16.gguf");
  EXPECT_EQ(count_at(*gemma, "companion_bytes"), 851251104u);
  EXPECT_FALSE(at(*gemma, "installed").as_bool());
  // Nothing is installed, so the download is the selected variant plus its companion file.
  EXPECT_EQ(count_at(*gemma, "missing_bytes"), count_at(*gemma, "selected_bytes") + 851251104u);

  const auto& profiles = at(view, "profiles").as_array();
  ASSERT_EQ(profiles.size(), 3u);
  EXPECT_EQ(text_at(profiles[0], "id"), "rapide");
  EXPECT_EQ(text_at(profiles[2], "id"), "max");
}

TEST_F(ModelCatalogViewIpc, AnswersASignedCatalogOnceAccepted) {
  test::CatalogEndpoint endpoint(certs.path());
  const fs::path settings = dir.path() / "catalog-settings.json";
  // The settings carry the signer's public key, against which the envelope sent later is verified.
  test::write_file(settings, R"({"public_key_hex":")" + hex_of(signer.trusted_key().public_key) + R"(","url":")" +
                                 endpoint.base_url() + R"(/c.json","ca_file":")" + endpoint.ca_file() + R"("})");
  start({"--catalog-settings", settings.string()});
  // Configuring an endpoint changes nothing by itself; the built-in catalog stays until a refresh
  // is accepted.
  EXPECT_EQ(text_at(ask("model_catalog_view"), "trust_source"), "bundled");

  // The reply is queued before catalog_refresh, whose request consumes it.
  endpoint.push(PeerReply::json(envelope(4)));
  EXPECT_EQ(text_at(ask("catalog_refresh"), "source"), "remote");
  const json::Value view = ask("model_catalog_view");
  ASSERT_TRUE(view.is_object());
  // The refresh names its source "remote", while the view afterwards reports the accepted catalog
  // as "lkg".
  EXPECT_EQ(text_at(view, "trust_source"), "lkg");
  EXPECT_EQ(count_at(view, "catalog_version"), 4u);
  EXPECT_TRUE(at(view, "remote_refresh").as_bool());
  // Families are sorted, so Gemma comes first here although the models keep the catalog's order,
  // qwen05 before gemma4.
  EXPECT_EQ(at(view, "families"), *json::parse(R"(["Gemma","Qwen"])"));
  const auto& models = at(view, "models").as_array();
  ASSERT_GE(models.size(), 2u);
  EXPECT_EQ(text_at(models[0], "catalog_id"), "qwen05");
  EXPECT_EQ(text_at(models[1], "catalog_id"), "gemma4");
}

}  // namespace
}  // namespace mvd
