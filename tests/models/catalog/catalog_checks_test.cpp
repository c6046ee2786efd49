// The content checks: one edit of a valid catalog per rule, and its word.
#include "models/catalog/catalog_checks.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "models/catalog/catalog_fixture.hpp"

namespace mvd {
namespace {

using json::Value;
using test::model_at;

// Takes a valid catalog, changes one thing in it per case and checks whether parse_product_catalog
// accepts the result or refuses it with the expected word. The small accessors return references
// into the JSON tree, so an edit made through them changes the catalog itself and needs no writing
// back. The main test is a table of edits run by a single loop. The last test gives the parser raw
// texts that never form a catalog and expects one of the same words.
Value& variant_at(Value& catalog, std::size_t model, std::size_t i) {
  return model_at(catalog, model).as_object().find("files")->as_array()[i];
}
// The result of find is dereferenced directly, so the model must already have a companion. The
// cases call this for model 1 only; where model 0 needs a companion, the whole object is put in
// through set.
Value& companion_of(Value& catalog, std::size_t model) {
  return *model_at(catalog, model).as_object().find("companion");
}
// Reaches the first entry of "profiles" only, so that list must not be empty. The case with two
// hints of one id appends to the array itself instead.
Value& hint(Value& catalog) { return catalog.as_object().find("profiles")->as_array()[0]; }
// The record must be a JSON object. The value is taken by copy and moved in, which lets the cases
// pass plain numbers and strings and have them converted to Value at the call.
void set(Value& record, const char* key, Value v) { record.as_object().set(key, std::move(v)); }

// The table below means something only while this holds: if the unedited catalog were refused, a
// refusal there would say nothing about the edit. The two models also make the indexes 0 and 1
// used by the edits valid.
TEST(CatalogChecks, TheBaseCatalogPasses) {
  auto c = parse_product_catalog(test::kBaseCatalog);
  ASSERT_TRUE(c) << c.message();
  EXPECT_EQ(c->models.size(), 2u);
}

// Adding a rule means adding a row here, and a limit is best given two rows: the last value that
// passes and the first that does not.
TEST(CatalogChecks, EachRuleAndItsWord) {
  struct Case {
    const char* what;
    std::function<void(Value&)> edit;
    const char* want;  // nullptr: passes
  };
  // The word for values out of range, blank names, unknown roles, usages or quants, and
  // duplicates. File names count as duplicates whatever their letter case, within one model or
  // across two, while a hint must match a model id exactly: "Qwen05" is refused.
  const char* schema = "catalog schema";
  // The word for where a file comes from: the provider, the shape of the repository name, the
  // licence link and a file name that does not end as GGUF. A companion's file name falls under it
  // too, so "mmproj.bin" gives this word and not the companion one.
  const char* source = "catalog source";
  // The word for mixing up models and projectors: the marker "mmproj", in any letter case, must be
  // in a companion's file name and must not be in a variant's file name or a model id. It takes
  // precedence over a bad variant path: "a.bin" alone gives the source word, but together with a
  // second variant "mmproj.gguf" it gives this one.
  const char* companion = "catalog companion";
  // Limits are inclusive: 400 billions pass and 400.5 do not, 1048576 tokens pass and 1048577 do
  // not. 80 GiB is 80 * 1073741824 = 85899345920 bytes, which passes, and one byte more is
  // refused. The two rows on companions of one name differ only in the repository of model 0, so
  // it is the pair of repository and file name that must be unique.
  const std::vector<Case> cases = {
      {"schema 2", [](Value& c) { set(c, "schema", 2); }, schema},
      {"catalog_version 0", [](Value& c) { set(c, "catalog_version", 0); }, schema},
      {"no model", [](Value& c) { set(c, "models", Value(json::Array{})); }, schema},
      {"a family of blanks", [](Value& c) { set(model_at(c, 0), "family", "  "); }, schema},
      {"a blank id", [](Value& c) { set(model_at(c, 0), "catalog_id", "\t"); }, schema},
      {"a model without files", [](Value& c) { set(model_at(c, 0), "files", Value(json::Array{})); }, schema},
      {"an empty display name", [](Value& c) { set(model_at(c, 0), "display_name", ""); }, nullptr},
      {"two models of one id", [](Value& c) { set(model_at(c, 1), "catalog_id", "qwen05"); }, schema},
      {"parameter_billion 400", [](Value& c) { set(model_at(c, 0), "parameter_billion", 400); }, nullptr},
      {"parameter_billion 400.5", [](Value& c) { set(model_at(c, 0), "parameter_billion", 400.5); }, schema},
      {"parameter_billion 0", [](Value& c) { set(model_at(c, 0), "parameter_billion", 0); }, schema},
      {"parameter_billion negative", [](Value& c) { set(model_at(c, 0), "parameter_billion", -1); }, schema},
      {"declared_context 1048576", [](Value& c) { set(model_at(c, 0), "declared_context", 1048576); }, nullptr},
      {"declared_context 1048577", [](Value& c) { set(model_at(c, 0), "declared_context", 1048577); }, schema},
      {"declared_context 0", [](Value& c) { set(model_at(c, 0), "declared_context", 0); }, schema},
      {"active_billion below the size", [](Value& c) { set(model_at(c, 0), "active_billion", 0.25); }, nullptr},
      {"active_billion above the size", [](Value& c) { set(model_at(c, 0), "active_billion", 0.75); }, schema},
      {"active_billion negative", [](Value& c) { set(model_at(c, 0), "active_billion", -0.25); }, schema},
      {"the role coder", [](Value& c) { set(model_at(c, 0), "candidate_roles", Value(json::Array{"coder"})); }, schema},
      {"no role", [](Value& c) { set(model_at(c, 0), "candidate_roles", Value(json::Array{})); }, schema},
      {"a repeated role", [](Value& c) { set(model_at(c, 0), "candidate_roles", Value(json::Array{"fast", "fast"})); }, nullptr},
      {"the usage front", [](Value& c) { set(model_at(c, 0), "usages", Value(json::Array{"front"})); }, schema},
      {"the provider with a capital", [](Value& c) { set(model_at(c, 0), "source_provider", "Huggingface"); }, source},
      {"no provider", [](Value& c) { model_at(c, 0).as_object().erase("source_provider"); }, source},
      {"a repository of three parts", [](Value& c) { set(model_at(c, 0), "repository", "a/b/c"); }, source},
      {"a licence link over http", [](Value& c) { set(model_at(c, 0), "license_url", "http://example.com/l"); }, source},
      {"a licence link on localhost", [](Value& c) { set(model_at(c, 0), "license_url", "https://localhost/l"); }, source},
      {"80 GiB exactly", [](Value& c) { set(variant_at(c, 0, 0), "bytes", 85899345920ULL); }, nullptr},
      {"one byte more", [](Value& c) { set(variant_at(c, 0, 0), "bytes", 85899345921ULL); }, schema},
      {"bytes 0", [](Value& c) { set(variant_at(c, 0, 0), "bytes", 0); }, schema},
      {"preference 0", [](Value& c) { set(variant_at(c, 0, 0), "preference", 0); }, schema},
      {"quant in lower case", [](Value& c) { set(variant_at(c, 0, 0), "quant", "q4_k_m"); }, schema},
      {"an IQ quant", [](Value& c) { set(variant_at(c, 0, 0), "quant", "IQ4_XS"); }, schema},
      {"F16", [](Value& c) { set(variant_at(c, 0, 0), "quant", "F16"); }, schema},
      {"the large-block Q4_K", [](Value& c) { set(variant_at(c, 0, 0), "quant", "Q4_K_L"); }, schema},
      {"UD-Q4_K_M", [](Value& c) { set(variant_at(c, 0, 0), "quant", "UD-Q4_K_M"); }, nullptr},
      {"a variant file that is not GGUF", [](Value& c) { set(variant_at(c, 0, 0), "file", "a.bin"); }, source},
      {"one variant file under two models in other case",
       [](Value& c) { set(variant_at(c, 1, 0), "file", "QWEN2.5-0.5b-instruct-q4_k_m.gguf"); }, schema},
      {"one variant file twice under one model",
       [](Value& c) { set(variant_at(c, 0, 1), "file", "qwen2.5-0.5b-instruct-q4_k_m.gguf"); }, schema},
      {"a variant named like a projector", [](Value& c) { set(variant_at(c, 0, 1), "file", "x-MMPROJ.gguf"); }, companion},
      {"a projector variant wins over a bad later path",
       [](Value& c) {
         set(variant_at(c, 0, 0), "file", "a.bin");
         set(variant_at(c, 0, 1), "file", "mmproj.gguf");
       },
       companion},
      {"a model id holding the marker", [](Value& c) { set(model_at(c, 0), "catalog_id", "qwen-MmProj"); }, companion},
      {"a companion without the marker", [](Value& c) { set(companion_of(c, 1), "file", "vision.gguf"); }, companion},
      {"a companion of 0 bytes", [](Value& c) { set(companion_of(c, 1), "bytes", 0); }, companion},
      {"a companion path that is not GGUF", [](Value& c) { set(companion_of(c, 1), "file", "mmproj.bin"); }, source},
      {"companions of one name in two repositories",
       [](Value& c) {
         set(model_at(c, 0), "companion", Value(json::Object{{"file", "MMPROJ-model-f16.gguf"}, {"bytes", 1}}));
       },
       nullptr},
      {"companions of one name in one repository",
       [](Value& c) {
         set(model_at(c, 0), "repository", "GGML-org/gemma-3-4b-it-GGUF");
         set(model_at(c, 0), "companion", Value(json::Object{{"file", "MMPROJ-model-f16.gguf"}, {"bytes", 1}}));
       },
       companion},
      {"a hint naming a missing id", [](Value& c) { set(hint(c), "agent", "llama"); }, schema},
      {"a hint naming an id in other case", [](Value& c) { set(hint(c), "front", "Qwen05"); }, schema},
      {"a hint without vision", [](Value& c) { set(hint(c), "vision", ""); }, nullptr},
      {"a blank hint id", [](Value& c) { set(hint(c), "id", " "); }, schema},
      {"two hints of one id",
       [](Value& c) { c.as_object().find("profiles")->as_array().push_back(Value(json::Object{{"id", "petit"}})); },
       schema},
  };
  for (const auto& c : cases) {
    auto got = parse_product_catalog(test::edited_catalog(c.edit));
    if (!c.want) {
      // The message is read only when there is a failure to read it from, hence the conditional.
      EXPECT_TRUE(got) << c.what << ": " << (got ? "" : got.message());
    } else {
      // An ASSERT, because the next line reads the message and an accepted catalog has none. The
      // first edit wrongly accepted therefore ends the test and leaves the later rows unrun.
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.message(), c.want) << c.what;
    }
  }
}

// Empty text, a root of the wrong type, missing members and text that is not JSON all give the
// word that a broken schema rule gives, so a caller cannot tell unreadable text from a bad value
// by the message.
TEST(CatalogChecks, AnyReadingFailureIsTheSchemaWord) {
  for (const char* text : {"", "{}", "[]", "{\"schema\":1}", "x"}) {
    auto got = parse_product_catalog(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.message(), "catalog schema") << text;
  }
}

}  // namespace
}  // namespace mvd
