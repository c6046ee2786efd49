// The download plan of a repository and file, the hosts a download may talk
// to, the redirect policy's counting and texts, and the paths of a plan.
#include "models/sources/download_plan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/sources/hub_settings.hpp"
#include "models/storage/storage_config.hpp"
#include "support/scoped_env.hpp"
#include "support/test_address_policy.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

constexpr const char* kHub = "https://huggingface.co";
constexpr const char* kInvalid = "Identifiant de modèle refusé.";

// Blanks around the repository and one slash at the end of the hub address are dropped before the
// address is put together, so both spellings of the hub give the same one.
TEST(DownloadPlan, TheOneUrlOfARepositoryAndFile) {
  const auto plan = models::download_plan("https://huggingface.co/", "  owner/name \t", "sub/model.Q4_K_M.gguf");
  ASSERT_TRUE(plan.ok()) << plan.message();
  EXPECT_EQ(plan->source, "huggingface");
  EXPECT_EQ(plan->repository, "owner/name");
  EXPECT_EQ(plan->file, "sub/model.Q4_K_M.gguf");
  EXPECT_EQ(plan->url, "https://huggingface.co/owner/name/resolve/main/sub/model.Q4_K_M.gguf");
  EXPECT_EQ(models::download_plan(kHub, "owner/name", "sub/model.Q4_K_M.gguf")->url, plan->url)
      << "one trailing '/' changes nothing";
  const auto upper = models::download_plan("http://127.0.0.1:4321", "o/r", "Model.GGUF");
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(upper->file, "Model.GGUF") << "the extension test ignores case, the file keeps its spelling";
  EXPECT_EQ(upper->url, "http://127.0.0.1:4321/o/r/resolve/main/Model.GGUF");
}

// A hub address that is refused is said as the hub's, naming it without
// any login; a repository or file that is refused as the model's.
TEST(DownloadPlan, ARefusedHubIsNamedAndARefusedModelIsTheModels) {
  // Builds the whole expected sentence around the address as it may be shown, so a leftover of the
  // login or of the path would break the comparison.
  const auto hub_refused = [](const std::string& address) {
    return "L’adresse du hub de modèles " + address +
           " est refusée : seuls Hugging Face en https et un hub local en http://127.0.0.1 sont acceptés.";
  };
  // On the left the address as configured, on the right what the message may name. Where an origin
  // can be read it is shown without login, path, query or fragment. Text without one is quoted as
  // it stands, but becomes a question mark when it has the form of a login. The hub's own host is
  // refused too when something is attached to it.
  const std::pair<std::string, std::string> hubs[] = {
      {"not a url", "not a url"},
      {"user:secret@host", "?"},
      {"https://huggingface.co/api", "https://huggingface.co"},
      {"https://huggingface.co//", "https://huggingface.co"},
      {"https://user@huggingface.co", "https://huggingface.co"},
      {"https://:secret@huggingface.co", "https://huggingface.co"},
      {"http://huggingface.co", "http://huggingface.co"},
      {"https://example.com", "https://example.com"},
      {"http://localhost:8089", "http://localhost:8089"},
      {"https://huggingface.co/?x=1", "https://huggingface.co"},
      {"https://huggingface.co?", "https://huggingface.co"},
      {"https://huggingface.co/#top", "https://huggingface.co"},
  };
  for (const auto& [base, address] : hubs) {
    const auto plan = models::download_plan(base, "o/r", "m.gguf");
    ASSERT_FALSE(plan.ok()) << base;
    EXPECT_EQ(plan.message(), hub_refused(address)) << base;
    EXPECT_EQ(plan.message().find("secret"), std::string::npos);
    // The check of the hub address alone must refuse with the same words as the whole plan, so a
    // user reads one message whichever of the two is reached first.
    EXPECT_EQ(models::hub_base_prefix(base).message(), plan.message());
  }
  struct Row {
    std::string repository, file;
  };
  // The last row is about the total length: its segments have 80, 79 and 80 bytes, each below the
  // 96 a segment may have, but with the two slashes they make 241. The row before it breaks the
  // segment limit instead, with 97 letters and the extension.
  const Row rows[] = {
      {"owner", "m.gguf"},
      {"a/b/c", "m.gguf"},
      {".o/r", "m.gguf"},
      {"o/a..b", "m.gguf"},
      {"o/r", "m.bin"},
      {"o/r", "../m.gguf"},
      {"o/r", "sub\\m.gguf"},
      {"o/r", "c:m.gguf"},
      {"o/r", std::string(97, 'a') + ".gguf"},
      {"o/r", std::string(80, 'a') + "/" + std::string(79, 'b') + "/" + std::string(75, 'c') + ".gguf"},
  };
  for (const auto& row : rows) {
    const auto plan = models::download_plan(kHub, row.repository, row.file);
    ASSERT_FALSE(plan.ok()) << row.repository << " " << row.file;
    EXPECT_EQ(plan.message(), kInvalid);
  }
  // One letter less in the first segment than in the last refused row: 79 + 1 + 79 + 1 + 80 gives
  // 240, the longest file path accepted.
  const std::string longest = std::string(79, 'a') + "/" + std::string(79, 'b') + "/" + std::string(75, 'c') + ".gguf";
  ASSERT_EQ(longest.size(), 240u);
  EXPECT_TRUE(models::download_plan(kHub, "o/r", longest).ok()) << "240 bytes";
}

TEST(DownloadHosts, OnlyTheHubsHostsAndTheLocalStandIn) {
  const std::vector<std::string> accepted = {
      "http://127.0.0.1:1",         "http://127.0.0.1:65535/x", "http://127.1:8080",
      "https://HUGGINGFACE.CO",     "https://huggingface.co",   "https://cdn-lfs.huggingface.co",
      "https://cdn-lfs-us-1.huggingface.co/x", "https://x.hf.co", "https://hf.co",
      std::string("https://") + std::string(models::kHubHostRules.bridge_host) + "/f",
  };
  // Several rows are near misses of an accepted one. A host that merely ends in the hub's letters,
  // such as xhf.co, is refused while x.hf.co passes, so the dot before the domain matters; so is a
  // host that has the hub's name in front of another domain.
  const std::vector<std::string> refused = {
      "https://127.0.0.1",           "http://127.0.0.2:80",      "http://localhost:80",
      "https://localhost",           "http://huggingface.co",    "https://evilhuggingface.co",
      "https://[::1]",               "http://[::1]:80",          "https://cdn-lfs.example.com",
      "https://cdn-lfs.huggingface.co.evil.com", "https://xhf.co", "https://10.0.0.1",
      "ftp://huggingface.co",        "http://127.0.0.1.nip.io",
  };
  for (const auto& text : accepted) {
    const auto url = net::parse_url(text);
    ASSERT_TRUE(url.ok()) << text;
    EXPECT_TRUE(models::is_allowed_download_host(*url)) << text;
  }
  for (const auto& text : refused) {
    const auto url = net::parse_url(text);
    // The refused addresses must parse as well, so that the refusal comes from the host rule and
    // not from text the parser rejected.
    ASSERT_TRUE(url.ok()) << text;
    EXPECT_FALSE(models::is_allowed_download_host(*url)) << text;
  }
}

TEST(DownloadRedirects, ThreeHopsToTheHubsHostsAtMost) {
  const std::string cdn = "https://cdn-lfs.huggingface.co/blob";
  test::TestAddressPolicy names;  // 127.0.0.2 is public to it
  names.answer("cdn-lfs.huggingface.co", {{"127.0.0.2"}});
  // The list starts with the address first asked for, so it holds one entry before the first hop
  // and four after the third. The fourth redirect is stopped by that count. The same address is
  // used each time, which shows that a repeated address is not stopped for being repeated.
  std::vector<std::string> visited{"https://huggingface.co/o/r/resolve/main/m.gguf"};
  for (int hop = 1; hop <= 3; ++hop) {
    const auto verdict = models::judge_download_redirect(cdn, visited, names.policy());
    EXPECT_FALSE(verdict.stop.has_value()) << "hop " << hop;
    visited.push_back(cdn);
  }
  EXPECT_EQ(models::judge_download_redirect(cdn, visited, names.policy()).stop, "redirect limit");
  // The refusal is the user's to read: in French, naming the host refused.
  EXPECT_EQ(models::download_redirect_policy("https://example.com/x", {visited.front()}).stop,
            "Le hub a renvoyé le téléchargement vers example.com, qui n’est pas un hôte du hub : le téléchargement "
            "est arrêté.");
  EXPECT_EQ(models::download_redirect_policy("http://localhost:9/x", {visited.front()}).stop,
            "Le hub a renvoyé le téléchargement vers localhost, qui n’est pas un hôte du hub : le téléchargement est "
            "arrêté.");
  // No host can be read from this text, so the message quotes the whole of it in the host's place.
  EXPECT_EQ(models::download_redirect_policy("not a url", {visited.front()}).stop,
            "Le hub a renvoyé le téléchargement vers not a url, qui n’est pas un hôte du hub : le téléchargement est "
            "arrêté.");
}

// A hop to one of the hub's hosts goes only where that name resolves now,
// and only when every address is public: it is pinned there, and a name
// that reaches this machine, its network or a local range (mixed with
// public addresses or not) is refused, said naming it.
TEST(DownloadRedirects, AHubHostIsReachedOnlyAtThePublicAddressesItWasJudgedWith) {
  // Three names lead to a refusal: one resolves to loopback, one mixes an address that is public
  // to this policy with ::1, and one gives a private address. The fourth has two public addresses
  // and is followed.
  test::TestAddressPolicy names;
  names.answer("cdn-lfs-us-1.huggingface.co", {{"127.0.0.1"}});
  names.answer("cdn-lfs.huggingface.co", {{"127.0.0.2", "::1"}});
  names.answer("evil.hf.co", {{"10.1.2.3"}});
  names.answer("cdn-lfs-eu-1.huggingface.co", {{"127.0.0.2", "127.0.0.3"}});
  const std::vector<std::string> visited{"https://huggingface.co/o/r/resolve/main/m.gguf"};
  const auto refused = [](const char* host) {
    return "Le nom " + std::string(host) +
           " mène à une adresse de cet ordinateur ou du réseau local, pas à internet : le téléchargement est arrêté, "
           "rien n’y a été envoyé.";
  };
  // These names pass the host rule, evil.hf.co included, so it is the resolved address that stops
  // them. A check by name alone would let them through.
  for (const char* host : {"cdn-lfs-us-1.huggingface.co", "cdn-lfs.huggingface.co", "evil.hf.co"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(models::judge_download_redirect("https://" + std::string(host) + "/files/c08", visited, names.policy()).stop,
              refused(host));
  }
  const auto followed =
      models::judge_download_redirect("https://cdn-lfs-eu-1.huggingface.co/files/c08", visited, names.policy());
  ASSERT_FALSE(followed.stop.has_value()) << *followed.stop;
  // One pin carries both addresses in the order of the answer, so the connection can be held to
  // what was judged here and not to a later lookup. Port 443 comes from the https scheme, as the
  // address names none.
  ASSERT_EQ(followed.pins.size(), 1u);
  EXPECT_EQ(followed.pins[0].host, "cdn-lfs-eu-1.huggingface.co");
  EXPECT_EQ(followed.pins[0].port, 443);
  EXPECT_EQ(followed.pins[0].addresses, (std::vector<std::string>{"127.0.0.2", "127.0.0.3"}));
  // No answer was set for this name, so the lookup itself fails. That is reported as a name
  // failure and not as a refused host.
  EXPECT_EQ(models::judge_download_redirect("https://cdn-lfs-ap-1.huggingface.co/x", visited, names.policy()).stop,
            "dns failed: Name or service not known")
      << "an unknown name is said as the client says it (here without the product's French words)";
}

// Only the hub's local stand-in may send a download to this machine.
TEST(DownloadRedirects, ToThisMachineOnlyFromTheLocalStandIn) {
  const std::string hub = "https://huggingface.co/o/r/resolve/main/m.gguf";
  const std::string stand_in = "http://127.0.0.1:4321/o/r/resolve/main/m.gguf";
  for (const char* target : {"http://127.0.0.1:9/x", "http://2130706433:9/x", "http://127.0.0.1.:9/x", "http://127.1:9/x"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(models::download_redirect_policy(target, {hub}).stop,
              "Le hub a renvoyé le téléchargement vers 127.0.0.1, qui n’est pas un hôte du hub : le téléchargement est "
              "arrêté.");
    EXPECT_FALSE(models::download_redirect_policy(target, {stand_in}).stop.has_value());
    // With a local hop already behind it, the download may still go to another loopback port.
    EXPECT_FALSE(models::download_redirect_policy(target, {stand_in, "http://127.0.0.1:5/hop"}).stop.has_value());
  }
  // The stand-in sends no download off this machine's loopback either.
  EXPECT_TRUE(models::download_redirect_policy("http://10.0.0.1:9/x", {stand_in}).stop.has_value());
  EXPECT_TRUE(models::download_redirect_policy("http://[::1]:9/x", {stand_in}).stop.has_value());
}

TEST(DownloadPaths, TargetAndPartFollowTheStore) {
  test::TempDir dir;
  test::ScopedEnv env;
  env.set("MVD_MODEL_STORE", (dir / "models").string());
  const auto plan = models::download_plan(kHub, "o/r", "sub/m.gguf");
  ASSERT_TRUE(plan.ok());
  const auto paths = models::download_paths(*plan);
  ASSERT_TRUE(paths.ok()) << paths.message();
  EXPECT_EQ(paths->root, dir / "models");
  EXPECT_EQ(paths->relative, std::filesystem::path("o/r/sub/m.gguf"));
  EXPECT_EQ(paths->target, dir / "models/o/r/sub/m.gguf");
  // The expected part path comes from the same function the product offers, given the target, the
  // relative path and the cache root. This checks that the plan's paths are passed on to it, not
  // how the name is formed.
  EXPECT_EQ(paths->part, models::download_part_path(paths->target, paths->relative, models::storage_cache_root()));
}

TEST(HubSettings, TheBaseAddressIsASetting) {
  test::ScopedEnv env;
  // The variable is cleared first, so the default is tested even where the environment running the
  // tests sets a hub.
  env.unset("MVD_HF_HUB_URL");
  EXPECT_EQ(models::hub_base_url(), "https://huggingface.co");
  // Blanks and the final slash are dropped when the setting is read, so callers get an address to
  // which a path can be added.
  env.set("MVD_HF_HUB_URL", " http://127.0.0.1:5000/ ");
  EXPECT_EQ(models::hub_base_url(), "http://127.0.0.1:5000");
}

}  // namespace
}  // namespace mvd
