// File paths, repository names, URLs and redirects of the catalog.
#include "models/catalog/catalog_source_checks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mvd {
namespace {

// Runs four validators of catalog sources over tables of inputs, one test for each kind: file
// paths, repository names, URLs and redirects. A table row holds the input and the wanted outcome,
// and a loop makes the call and compares. The path and repository checks give back the trimmed
// text or the error "catalog source", the URL check fails with "catalog", and the redirect check
// is a plain yes or no. The rows share no state, so a new rule needs just a new row.
TEST(CatalogSourceChecks, FilePaths) {
  struct Case {
    const char* what;
    std::string path;
    std::string want;  // empty: "catalog source"
  };
  // 91 letters and the 5 characters of ".gguf" make 96 bytes, the longest segment accepted; seg97
  // is one byte over.
  const std::string seg96 = std::string(91, 'a') + ".gguf";
  const std::string seg97 = std::string(92, 'a') + ".gguf";
  // 240 bytes: two 96-byte segments, a 46-byte one and the two slashes.
  const std::string path240 = std::string(96, 'a') + "/" + std::string(96, 'b') + "/" + std::string(41, 'c') + ".gguf";
  const std::vector<Case> cases = {
      {"the built-in file", "qwen2.5-0.5b-instruct-q4_k_m.gguf", "qwen2.5-0.5b-instruct-q4_k_m.gguf"},
      {"two segments, the extension in capitals", "x/Y.GGUF", "x/Y.GGUF"},
      {"blanks around are dropped", " a.gguf ", "a.gguf"},
      {"a no-break space around is dropped", "\xc2\xa0" "a.gguf\t", "a.gguf"},
      {"240 bytes", path240, path240},
      {"241 bytes", path240 + "x", ""},
      {"a 96-byte segment", seg96, seg96},
      {"a 97-byte segment", seg97, ""},
      {"only blanks", "   ", ""},
      {"a leading slash", "/a.gguf", ""},
      {"a trailing slash", "a.gguf/", ""},
      {"a doubled slash", "x//a.gguf", ""},
      {"a backslash", "x\\a.gguf", ""},
      {"a colon", "c:a.gguf", ""},
      {"a dot-dot segment", "../a.gguf", ""},
      {"a segment beginning with a dot", "x/.a.gguf", ""},
      {"a segment ending with a dot", "a./b.gguf", ""},
      {"a space inside", "a b.gguf", ""},
      {"an accented letter", "caf\xc3\xa9.gguf", ""},
      {"a plus sign", "a+b.gguf", ""},
      {"another extension", "a.bin", ""},
      {"only the extension's letters", "gguf", ""},
  };
  for (const auto& c : cases) {
    auto got = validate_catalog_file_path(c.path);
    if (c.want.empty()) {
      // ASSERT ends the whole test at the first wrong outcome, since neither message() nor *got
      // would mean anything for a result of the other kind.
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.message(), "catalog source") << c.what;
    } else {
      ASSERT_TRUE(got) << c.what;
      EXPECT_EQ(*got, c.want) << c.what;
    }
  }
  // The segment check has no trimming and no extension rule: it accepts letters of both cases,
  // digits, '-', '_' and a dot inside.
  EXPECT_TRUE(is_safe_catalog_segment("A-z_0.9"));
  EXPECT_FALSE(is_safe_catalog_segment(""));
  EXPECT_FALSE(is_safe_catalog_segment("a~b"));
}

TEST(CatalogSourceChecks, Repositories) {
  struct Case {
    const char* text;
    // A null pointer marks refusal here, so the empty string stays free to serve as an input.
    const char* want;  // nullptr: "catalog source"
  };
  // Blanks are dropped around the whole text, not around each half: "  a/b  " passes as "a/b",
  // while "a /b" and "a/ b" are refused. Exactly one slash with something valid on both sides is
  // needed.
  const std::vector<Case> cases = {
      {"Qwen/Qwen2.5-0.5B-Instruct-GGUF", "Qwen/Qwen2.5-0.5B-Instruct-GGUF"},
      {"  a/b  ", "a/b"},
      {"a", nullptr},
      {"/a", nullptr},
      {"a/", nullptr},
      {"a/b/c", nullptr},
      {"a /b", nullptr},
      {"a/ b", nullptr},
      {"a/..", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = validate_catalog_repository(c.text);
    if (!c.want) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.message(), "catalog source") << c.text;
    } else {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

TEST(CatalogSourceChecks, Urls) {
  struct Case {
    const char* url;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"https://example.com:8443/x?q", true},
      {"HTTPS://Example.com", true},
      {"https://127.0.0.2", true},  // the list is literal: the signature guards the rest
      {"http://example.com", false},
      {"https://u@example.com", false},
      {"https://:p@example.com", false},
      {"https://localhost", false},
      {"https://LOCALHOST", false},
      {"https://127.0.0.1", false},
      {"https://127.1", false},
      {"https://[::1]", false},
      {"https://[0:0:0:0:0:0:0:1]", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto got = validate_catalog_url(c.url);
    EXPECT_EQ(got.ok(), c.ok) << c.url;
    if (!got) {
      EXPECT_EQ(got.message(), "catalog") << c.url;
    }
  }
}

TEST(CatalogSourceChecks, Redirects) {
  struct Case {
    const char* from;
    const char* to;
    bool allowed;
  };
  // Host names must match, ignoring case, while port, path and query may change. The target has to
  // pass on its own as well: plain http, a user part or localhost is refused even when the host
  // stays the same. Text that does not parse, on either side, gives false, not an error.
  const std::vector<Case> cases = {
      {"https://cdn.example.com/a", "https://cdn.example.com/b?x=1", true},
      {"https://cdn.example.com/a", "https://CDN.example.com:8443/b", true},
      {"https://cdn.example.com/a", "https://other.example.com/a", false},
      {"https://cdn.example.com/a", "http://cdn.example.com/a", false},
      {"https://cdn.example.com/a", "https://u@cdn.example.com/a", false},
      {"https://localhost/a", "https://localhost/b", false},
      {"not a url", "https://cdn.example.com/a", false},
      {"https://cdn.example.com/a", "::", false},
  };
  for (const auto& c : cases) EXPECT_EQ(catalog_redirect_allowed(c.from, c.to), c.allowed) << c.from << " -> " << c.to;
}

}  // namespace
}  // namespace mvd
