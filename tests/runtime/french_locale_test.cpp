// GTK sets the user's locale for the whole process. Under a French one the C
// library reads "0.7" as 0 and writes 1.5 as "1,5": the numbers the program
// sends to model servers and reads back from them must not change with it.
#include <gtest/gtest.h>

#include <clocale>

#include "net/http.hpp"
#include "records/json/writer.hpp"
#include "runtime/loopback_probes.hpp"
#include "runtime/ollama_client.hpp"
#include "support/dev_dependency.hpp"
#include "support/scoped_env.hpp"
#include "support/user_locale.hpp"

namespace mvd {
namespace {

TEST(FrenchLocale, ModelRequestsAndServerReadingsKeepTheirNumbers) {
  test::ScopedEnv env;
  env.set("LC_ALL", "fr_FR.UTF-8");
  test::UserLocale locale;
  if (!locale.taken()) MVD_SKIP_FOR_DEV_DEPENDENCY() << "the fr_FR.UTF-8 locale is not installed";
  // The locale really is French: the C library now uses the decimal comma.
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");

  OllamaMessage m{"user", "hi", std::nullopt, std::nullopt, std::nullopt};
  auto body = ollama_chat_body("m", {m}, 8192, std::nullopt, std::nullopt, 0.7f, std::nullopt, std::nullopt,
                               std::nullopt, NativeReasoning::provider());
  ASSERT_TRUE(body.ok()) << body.message();
  EXPECT_NE(json::to_compact(*body).find(R"("temperature":0.7})"), std::string::npos) << json::to_compact(*body);

  const std::pair<const char*, std::optional<std::uint64_t>> metrics[] = {
      {"llamacpp:tokens_predicted_total 35.50\n", 35},
      {"llamacpp:tokens_predicted_total 35,50\n", std::nullopt},
      {"llamacpp:tokens_predicted_total +12.0\n", 12},
  };
  for (const auto& [text, count] : metrics) EXPECT_EQ(parse_metrics_tokens(text).token_count, count) << text;

  // The size limit's French text keeps its own comma, made from a C-form number.
  EXPECT_EQ(net::http_too_large_text(1024 * 1024 + 512 * 1024), "Réponse du serveur trop volumineuse (limite : 1,5 Mio).");
}

}  // namespace
}  // namespace mvd
