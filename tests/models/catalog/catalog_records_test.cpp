// The catalog payload reader: required and defaulted fields, unknown and
// repeated keys, number forms, the array form and what may follow the value.
#include "models/catalog/catalog_records.hpp"

#include <gtest/gtest.h>

#include "models/catalog/catalog_fixture.hpp"

namespace mvd {
namespace {

using test::catalog_with;

// Feeds catalog texts to read_product_catalog and checks which ones read, which defaults fill
// absent fields and which messages name a bad field. The reader judges form only: a preference of
// 0 or an unfamiliar provider reads without complaint. Most texts are single edits of the shared
// fixture through catalog_with, the others are written out, and the last test compares the array
// form of a model with its object form.
std::string nested(int depth) {
  std::string s;
  // All the openers come first and then as many closers, so a depth of 2 gives [[]].
  for (int i = 0; i < depth; ++i) s += "[";
  for (int i = 0; i < depth; ++i) s += "]";
  return s;
}

TEST(CatalogRecords, TheBaseCatalogReadsWithItsDefaults) {
  auto c = read_product_catalog(test::kBaseCatalog);
  ASSERT_TRUE(c) << c.message();
  // The sizes are asserted, not just expected, because the lines below index into the lists.
  ASSERT_EQ(c->models.size(), 2u);
  const auto& qwen = c->models[0];
  // 0.5 and 4 are exact in binary floating point, so plain equality is enough.
  EXPECT_EQ(qwen.parameter_billion, 0.5f);
  EXPECT_EQ(qwen.files[0].bytes, 491400032u);
  EXPECT_FALSE(qwen.companion.has_value());
  const auto& gemma = c->models[1];
  EXPECT_EQ(gemma.parameter_billion, 4.0f) << "an integer reads into a float field";
  // The second model leaves out license, usages and active_billion; absent fields take their
  // defaults instead of failing the read.
  EXPECT_EQ(gemma.license, "");
  EXPECT_TRUE(gemma.usages.empty());
  EXPECT_EQ(gemma.active_billion, 0.0f);
  ASSERT_TRUE(gemma.companion.has_value());
  EXPECT_EQ(gemma.companion->file, "mmproj-model-f16.gguf");
  ASSERT_EQ(c->profiles.size(), 1u);
  EXPECT_EQ(c->profiles[0].vision, "gemma4");
}

TEST(CatalogRecords, WhatReadsAndWhatFails) {
  struct Case {
    const char* what;
    std::string text;
    bool reads;
  };
  // Written without its outer braces, so that a row can append members before closing the object.
  const std::string top = R"("schema":1,"catalog_version":1,"source":"s","models":[])";
  // catalog_with changes the first match only, so 32768 means the first model's declared_context.
  // Integer fields refuse a fraction or an exponent even when the value is whole, as with 8192.0,
  // and stop at their width: 4294967295 reads and 4294967296 does not. Null is accepted for
  // companion but not for license or usages, and a known key may not appear twice, even if its
  // first value was null. For nesting, the catalog object counts as one level: 1 + 126 arrays
  // read, 1 + 127 fail.
  const std::vector<Case> cases = {
      {"an empty object lacks schema", "{}", false},
      {"the four required keys and no model", "{" + top + "}", true},
      {"an unknown top-level key holding deep nesting", "{" + top + R"(,"extra":{"a":{"b":{"c":{"d":{"e":{"f":{"g":{"h":{"i":{"j":{"k":{"l":{"m":{"n":{"o":{"p":{"q":{"r":{"s":{"t":1}}}}}}}}}}}}}}}}}}}})" + "}", true},
      {"a repeated key with equal values", catalog_with(R"("catalog_id": "qwen05",)", R"("catalog_id": "qwen05", "catalog_id": "qwen05",)"), false},
      {"companion null then companion", catalog_with(R"("companion": {)", R"("companion": null, "companion": {)"), false},
      {"companion null alone", catalog_with(R"("companion": {"file": "mmproj-model-f16.gguf", "bytes": 851251104},)", R"("companion": null,)"), true},
      {"license null", catalog_with(R"("license": "apache-2.0")", R"("license": null)"), false},
      {"usages null", catalog_with(R"("usages": ["discussion", "fast"])", R"("usages": null)"), false},
      {"a key in other letter case is unknown, so the id is missing", catalog_with(R"("catalog_id": "qwen05")", R"("Catalog_id": "qwen05")"), false},
      {"declared_context 8192.0", catalog_with("32768", "8192.0"), false},
      {"declared_context 8.192e3", catalog_with("32768", "8.192e3"), false},
      {"declared_context -1", catalog_with("32768", "-1"), false},
      {"declared_context 4294967296", catalog_with("32768", "4294967296"), false},
      {"declared_context 4294967295", catalog_with("32768", "4294967295"), true},
      {"bytes 1e9", catalog_with("491400032", "1e9"), false},
      {"bytes at the u64 maximum", catalog_with("491400032", "18446744073709551615"), true},
      {"bytes past the u64 maximum", catalog_with("491400032", "18446744073709551616"), false},
      {"parameter_billion as an exponent", catalog_with(R"("parameter_billion": 0.5)", R"("parameter_billion": 5e-1)"), true},
      {"preference 0 reads here", catalog_with(R"("preference": 2})", R"("preference": 0})"), true},
      {"another provider reads here", catalog_with(R"("source_provider": "huggingface")", R"("source_provider": "HuggingFace")"), true},
      {"a text that is not valid UTF-8", catalog_with("Qwen 0.5B", "Qwen \xff"), false},
      {"a trailing line feed", std::string(test::kBaseCatalog) + "\n", true},
      {"trailing blanks, tabs and carriage returns", std::string(test::kBaseCatalog) + " \t\r\n", true},
      {"a trailing x", std::string(test::kBaseCatalog) + "x", false},
      {"a second value", std::string(test::kBaseCatalog) + "{}", false},
      {"the catalog as a string", R"("catalog")", false},
      {"the 127th level under the catalog reads", "{" + top + R"(,"deep":)" + nested(126) + "}", true},
      {"the 128th level under the catalog fails", "{" + top + R"(,"deep":)" + nested(127) + "}", false},
  };
  for (const auto& c : cases) {
    // An edit that found nothing to replace yields an empty text, which would fail to read and so
    // satisfy a row that expects failure for the wrong reason.
    ASSERT_FALSE(c.text.empty()) << c.what << ": the fixture edit did not apply";
    auto read = read_product_catalog(c.text);
    EXPECT_EQ(read.ok(), c.reads) << c.what << (read ? "" : ": " + read.message());
  }
}

TEST(CatalogRecords, TheReaderNamesTheMissingAndRepeatedField) {
  auto missing = read_product_catalog("{}");
  ASSERT_FALSE(missing);
  // Only the part naming the field is searched for, so the reader may add a position or other text
  // around it.
  EXPECT_NE(missing.message().find("missing field `schema`"), std::string::npos) << missing.message();
  auto repeated = read_product_catalog(catalog_with(R"("family": "Gemma",)", R"("family": "Gemma", "family": "Gemma",)"));
  ASSERT_FALSE(repeated);
  EXPECT_NE(repeated.message().find("duplicate field `family`"), std::string::npos) << repeated.message();
}

TEST(CatalogRecords, AModelAsAnArrayReadsLikeItsObject) {
  // In the array form a value's place decides its field, so all 19 places are written out,
  // including those the object below simply omits. A field added or moved in the record changes
  // this list.
  const std::string fields =
      R"("q","Qwen","Q","catalog.desc.q","huggingface","Qwen/Q-GGUF",7,8192,"mit","","","","","llama",0,["coder"],["agent"],null,)"
      R"([{"file":"q.gguf","quant":"Q4_K_M","bytes":10,"preference":1}])";
  const std::string object =
      R"({"catalog_id":"q","family":"Qwen","display_name":"Q","description_key":"catalog.desc.q",)"
      R"("source_provider":"huggingface","repository":"Qwen/Q-GGUF","parameter_billion":7,"declared_context":8192,)"
      R"("license":"mit","architecture":"llama","usages":["coder"],"candidate_roles":["agent"],)"
      R"("files":[{"file":"q.gguf","quant":"Q4_K_M","bytes":10,"preference":1}]})";
  // Puts one model, as an array or an object, into the smallest catalog that reads.
  auto wrap = [](const std::string& model) {
    return R"({"schema":1,"catalog_version":1,"source":"s","models":[)" + model + "]}";
  };
  auto from_array = read_product_catalog(wrap("[" + fields + "]"));
  auto from_object = read_product_catalog(wrap(object));
  ASSERT_TRUE(from_array) << from_array.message();
  ASSERT_TRUE(from_object) << from_object.message();
  EXPECT_EQ(from_array->models[0], from_object->models[0]);
  EXPECT_EQ(from_array->models[0].parameter_billion, 7.0f);

  // The search text is six characters long and five are kept, so the cut falls after null and
  // before the comma, leaving a well-formed list of 18 values.
  const std::string eighteen = fields.substr(0, fields.rfind(",null,") + 5);  // drops the files
  EXPECT_FALSE(read_product_catalog(wrap("[" + eighteen + "]"))) << "18 values";
  EXPECT_FALSE(read_product_catalog(wrap("[" + fields + ",1]"))) << "20 values";
  // The four values are schema, catalog_version, source and models. Unlike the last field of a
  // model, the last field of the catalog may be missing.
  auto short_top = read_product_catalog(R"([1,2,"s",[]])");
  ASSERT_TRUE(short_top) << "profiles may be left out of the array form";
  EXPECT_TRUE(short_top->profiles.empty());
}

}  // namespace
}  // namespace mvd
