// Docker results: the status listing and its ports, the missing variables,
// the judgment of the services, the order of the failure checks, the
// secret masking of excerpts and logs, and the JSON form.
#include "remote/admin/docker_results.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mvd {
namespace {

using S = RemoteActionStatus;
using std::chrono::seconds;

// The mask has a fixed length of four characters, so masked text does not show how long the secret
// was. Each bullet takes three bytes in UTF-8, which matters wherever a limit below is counted in
// characters.
const std::string kBullets = "\u2022\u2022\u2022\u2022";

// Builds the output of a finished step. The status defaults to 0, so a case that passes only text
// describes a command that succeeded; the final `false` is the flag that timed_out() sets to true.
StepOutput out(std::string stdout_text, std::string stderr_text = "", std::optional<std::uint32_t> status = 0) {
  return {RemoteCommandOutput{std::move(stdout_text), std::move(stderr_text), status}, false};
}
// A step stopped by its time limit has no exit status at all, which is different from a status
// other than 0.
StepOutput timed_out() { return {RemoteCommandOutput{"", "", std::nullopt}, true}; }

// The lookup result is dereferenced without a check, so the id must be one that
// docker_action_for_name knows. A mistyped id here would not show up as a normal test failure.
DockerAction action(std::string_view id) { return *docker_action_for_name(id); }

// The phases of a plan; the lines do not matter to the judgment.
std::vector<DockerStep> plan(std::initializer_list<const char*> phases) {
  // Outputs are matched to these steps by position, so the order of the phases fixes what each
  // entry of an output list means. A list may be shorter than the plan, as when a run stops at its
  // first step.
  std::vector<DockerStep> steps;
  for (const char* p : phases) steps.push_back({"docker compose -f /srv/app/compose.yml x", seconds(20), p});
  return steps;
}
// With this plan the four outputs are, in order, the rendered configuration, the listing before
// the change, the output of the change and the listing after it. The docker_down test uses it too,
// because only the phases count.
const std::vector<DockerStep> kUpPlan = plan({"validate", "prior", "mutate", "verify"});

// Makes one listing line with the six fields that parse_compose_ps expects. Empty columns keep
// their separators: row("web", "running") gives "web@@app-web-1@@running@@@@@@img:1", still six
// fields.
std::string row(const std::string& service, const std::string& state, const std::string& health = "",
                const std::string& ports = "") {
  return service + "@@app-" + service + "-1@@" + state + "@@" + health + "@@" + ports + "@@img:1";
}

// A line needs at least six fields and a service name that is neither empty nor contains a blank.
// The five-field line, "has blank" and the line starting with "@@" are therefore dropped without
// disturbing their neighbours.
TEST(DockerResults, ListingLines) {
  const auto services = parse_compose_ps(
      "web@@app-web-1@@running@@@@0.0.0.0:8080->80/tcp, [::]:8080->80/tcp@@nginx:1.27\r\n"
      "db@@app-db-1@@running@@healthy@@5432/tcp@@postgres:16\n"
      "five@@a@@b@@c@@d\n"
      "has blank@@a@@running@@@@@@img\n"
      "@@a@@running@@@@@@img\n"
      "  seven@@c@@exited@@@@@@img@@extra\n");
  // ASSERT rather than EXPECT, since the lines below index the vector and must not run when it is
  // shorter.
  ASSERT_EQ(services.size(), 3u);
  // The carriage return of the CRLF ending must not end up in the image name. The IPv4 and IPv6
  // bindings of one container port stay two separate entries.
  EXPECT_EQ(
      services[0],
      (ComposeService{"web", "app-web-1", "running", "", {{"80", "0.0.0.0:8080"}, {"80", "[::]:8080"}}, "nginx:1.27"}));
  // "5432/tcp" is exposed but not published, so it yields no port entry.
  EXPECT_EQ(services[1], (ComposeService{"db", "app-db-1", "running", "healthy", {}, "postgres:16"}));
  // The blanks before the name are trimmed and the seventh field is ignored, so extra columns do
  // not cause a line to be rejected.
  EXPECT_EQ(services[2], (ComposeService{"seven", "c", "exited", "", {}, "img"}));

  // Thirty valid rows against a limit of 24: the first ones are kept in listing order, s0 to s23.
  std::string thirty;
  for (int i = 0; i < 30; ++i) thirty += row("s" + std::to_string(i), "running") + "\n";
  const auto capped = parse_compose_ps(thirty);
  ASSERT_EQ(capped.size(), 24u);
  EXPECT_EQ(capped.back().service, "s23");
  // Skipped lines do not count toward the 24.
  EXPECT_EQ(parse_compose_ps("bad\n" + thirty).size(), 24u);
}

// The text left of the arrow is the published address and the text right of it, up to the slash,
// is the container port. Both are trimmed, the protocol may be absent, and a piece with either
// side empty gives no port.
TEST(DockerResults, PortPieces) {
  struct Case {
    const char* piece;
    std::optional<ComposePort> port;
  };
  const Case cases[] = {
      {"0.0.0.0:8080->80/tcp", ComposePort{"80", "0.0.0.0:8080"}},
      {" [::]:8080 -> 80 /udp ", ComposePort{"80", "[::]:8080"}},
      {"127.0.0.1:5000->5000", ComposePort{"5000", "127.0.0.1:5000"}},
      {"5432/tcp", std::nullopt},
      {"->80/tcp", std::nullopt},
      {"0.0.0.0:80->/tcp", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_compose_port(c.piece), c.port) << c.piece;
  // Nine pieces: the ninth is not read.
  std::string column;
  // The pieces are joined by a comma alone, whereas other listings here use a comma and a blank;
  // both forms have to split the same way.
  for (int i = 1; i <= 9; ++i) column += std::string(i > 1 ? "," : "") + "0.0.0.0:" + std::to_string(i) + "->1/tcp";
  EXPECT_EQ(parse_compose_ps(row("web", "running", "", column)).front().ports.size(), 8u);
}

// The result has its own limit on ports, on top of the limit for one service. Ten services with
// three ports each offer 30, and 24 are kept.
TEST(DockerResults, PortsOfTheServicesCappedAt24) {
  std::string listing;
  for (int i = 0; i < 10; ++i)
    listing +=
        row("s" + std::to_string(i), "running", "", "0.0.0.0:1->1/tcp, 0.0.0.0:2->2/tcp, 0.0.0.0:3->3/tcp") + "\n";
  const DockerActionResult r = build_docker_result(action("docker_status"), plan({"verify"}), {out(listing)});
  EXPECT_EQ(r.services.size(), 10u);
  ASSERT_EQ(r.ports.size(), 24u);
  // Ports are collected service by service, so index 23 is the third port of the eighth service,
  // s7.
  EXPECT_EQ(r.ports[23], (ComposePort{"3", "0.0.0.0:3"}));
}

// A name is the text between the quotes after the word variable, made of capitals, digits and
// underscores. "lower" fails that rule and "OPEN" has no closing quote, so both are skipped; a
// repeated name is listed once, in order of first appearance. The empty name contains no forbidden
// character and is kept.
TEST(DockerResults, MissingVariables) {
  EXPECT_EQ(parse_missing_variables("The variable \"DB_PASS\" is not set\r\n"
                                    "again variable \"DB_PASS\" here\n"
                                    "a variable \"lower\" is not set\n"
                                    "variable \"\"\n"
                                    "variable \"OPEN\n"
                                    "last variable \"API_KEY_2\""),
            (std::vector<std::string>{"DB_PASS", "", "API_KEY_2"}));

  // Compose writes these warnings to stderr even when the file is valid, so the same text is
  // judged with exit status 0 and then with 1.
  const std::string warnings = "variable \"DB_PASS\" is not set\nvariable \"DB_PASS\" is not set\nvariable \"x\"\n";
  const DockerActionResult valid =
      build_docker_result(action("docker_validate"), plan({"validate"}), {out("services: {}", warnings, 0)});
  EXPECT_EQ(valid.status, S::success);
  EXPECT_EQ(valid.summary, "Compose valide");
  // The names are reported on success as well, while the excerpt stays empty because nothing
  // failed.
  EXPECT_EQ(valid.missing_variables, std::vector<std::string>{"DB_PASS"});
  EXPECT_EQ(valid.excerpt, "");

  // With a failing status the names take the place of the raw output in the excerpt, so the reader
  // sees what to define.
  const DockerActionResult invalid =
      build_docker_result(action("docker_validate"), plan({"validate"}), {out("", warnings, 1)});
  EXPECT_EQ(invalid.status, S::failed);
  EXPECT_EQ(invalid.summary, "Le fichier Compose est invalide");
  EXPECT_EQ(invalid.excerpt, "DB_PASS");

  // The validate step fails with status 15 although the steps after it report 0: a later success
  // does not make up for an invalid file. Two names are joined with a comma and a blank.
  const DockerActionResult two =
      build_docker_result(action("docker_up"), kUpPlan,
                          {out("", "variable \"A\" unset\nvariable \"B\" unset", 15), out(""), out(""), out("")});
  EXPECT_EQ(two.status, S::failed);
  EXPECT_EQ(two.excerpt, "A, B");
  EXPECT_TRUE(two.current.empty());
}

// The services of the last listing decide the outcome once the commands have succeeded. Running
// with no health value counts as good, while "starting" and "restarting" are unsettled and give a
// partial result. An unhealthy service is reported before a stopped one, as the row with both
// shows. States are compared with their case, so "Running" is not "running".
TEST(DockerResults, JudgedServices) {
  struct Case {
    std::vector<std::string> rows;
    S status;
    const char* summary;
  };
  const std::vector<Case> cases = {
      {{row("web", "running", "starting")}, S::partial, "Résultat partiel"},
      {{row("web", "running", "healthy")}, S::success, "Vérifié"},
      {{row("web", "running"), row("db", "running", "healthy")}, S::success, "Vérifié"},
      {{row("web", "restarting")}, S::partial, "Résultat partiel"},
      {{row("web", "exited"), row("db", "running", "unhealthy")}, S::failed, "Un service est en mauvaise santé"},
      {{row("web", "running"), row("db", "dead")}, S::failed, "Un service s’est arrêté"},
      {{row("web", "Running")}, S::partial, "Résultat partiel"},
  };
  for (const Case& c : cases) {
    std::string listing;
    for (const std::string& r : c.rows) listing += r + "\n";
    // The first three steps succeed without a word of trouble, so the status can only come from
    // the listing of the fourth.
    const DockerActionResult r =
        build_docker_result(action("docker_up"), kUpPlan, {out("name: app"), out(""), out(""), out(listing)});
    EXPECT_EQ(r.status, c.status) << listing;
    EXPECT_EQ(r.summary, c.summary) << listing;
  }
}

TEST(DockerResults, DownLeavesAnEmptyListing) {
  const std::string before = row("web", "running", "", "0.0.0.0:80->80/tcp") + "\n" + row("db", "running") + "\n";
  const DockerActionResult r = build_docker_result(
      action("docker_down"), kUpPlan, {out("name: app"), out(before), out("", "Container app-web-1 Removed"), out("")});
  EXPECT_EQ(r.prior.size(), 2u);
  EXPECT_TRUE(r.current.empty());
  // With nothing in the current listing, the services shown fall back to the earlier one, and the
  // ports are taken from there too. The result thus still names what was running before.
  EXPECT_EQ(r.services, r.prior);
  EXPECT_EQ(r.ports, (std::vector<ComposePort>{{"80", "0.0.0.0:80"}}));
  EXPECT_EQ(r.status, S::failed);
  EXPECT_EQ(r.summary, "L’action a échoué");
  // The excerpt joins the steps with blanks, and an empty stderr still takes its place: "name:
  // app" has 9 characters, then come two blanks and the "w" of the next step's "web", 12 in all.
  EXPECT_EQ(r.excerpt.substr(0, 12), "name: app  w");
}

// Each case puts one cause of failure, or two competing ones, into the outputs and expects the
// summary of the one checked first. A timeout comes before a missing docker, and a missing docker
// before a stopped daemon. The texts are searched across the steps and without regard to case,
// even when the step's status is 0.
TEST(DockerResults, FailureChecksInOrder) {
  struct Case {
    const char* what;
    const char* action;
    std::vector<DockerStep> steps;
    std::vector<StepOutput> outputs;
    S status;
    const char* summary;
    bool excerpt;
  };
  const std::vector<DockerStep> status_plan = plan({"verify"});
  const std::vector<Case> cases = {
      {"docker missing",
       "docker_status",
       status_plan,
       {out("", "bash: docker: command not found", 127)},
       S::unavailable,
       "Docker n’est pas installé.",
       false},
      {"127 alone",
       "docker_status",
       status_plan,
       {out("", "", 127)},
       S::unavailable,
       "Docker n’est pas installé.",
       false},
      {"NOT FOUND in any case",
       "docker_up",
       kUpPlan,
       {out("Image NOT FOUND"), out(""), out(""), out("")},
       S::unavailable,
       "Docker n’est pas installé.",
       false},
      {"daemon down",
       "docker_up",
       kUpPlan,
       {out("", "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?",
            1)},
       S::unavailable,
       "Le service Docker est arrêté",
       false},
      {"permission",
       "docker_up",
       kUpPlan,
       {out("", "PERMISSION DENIED while trying to connect", 1), out(""), out(""), out("")},
       S::permission_denied,
       "Accès refusé",
       true},
      {"not found wins over the daemon",
       "docker_up",
       kUpPlan,
       {out("", "is the docker daemon running?"), out("", "not found")},
       S::unavailable,
       "Docker n’est pas installé.",
       false},
      {"timed-out pull",
       "docker_pull",
       plan({"validate", "prior", "mutate", "verify"}),
       {out("", "not found", 127), out(""), timed_out()},
       S::timeout,
       "Délai dépassé.",
       true},
      {"logs whose docker is missing",
       "docker_logs",
       plan({"logs"}),
       {out("", "docker: command not found", 127)},
       S::unavailable,
       "Docker n’est pas installé.",
       false},
      {"logs whose daemon is down",
       "docker_logs",
       plan({"logs"}),
       {out("", "Cannot connect to the Docker daemon", 1)},
       S::unavailable,
       "Le service Docker est arrêté",
       false},
  };
  for (const Case& c : cases) {
    const DockerActionResult r = build_docker_result(action(c.action), c.steps, c.outputs);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.summary, c.summary) << c.what;
    // Only the presence of an excerpt is compared: the cases of a missing docker or a stopped
    // daemon have a summary that says enough, and their excerpt must be empty.
    EXPECT_EQ(!r.excerpt.empty(), c.excerpt) << c.what;
    // The failed docker_logs cases must not hand out the error text as if it were container logs.
    EXPECT_TRUE(r.logs.empty()) << c.what;
  }
}

// When the logs command succeeds, its output belongs to the application, so "Not Found" and
// "permission denied" inside it must not trigger the failure checks. Secrets in it are still
// masked, and the final line break is dropped.
TEST(DockerResults, LogsOfAWebApplicationAreLogs) {
  const DockerActionResult r = build_docker_result(
      action("docker_logs"), plan({"logs"}),
      {out("web-1  | GET /x 404 Not Found\nweb-1  | open /data: permission denied\nweb-1  | DB_PASSWORD=hunter2\n", "",
           0)});
  EXPECT_EQ(r.status, S::success);
  EXPECT_EQ(r.summary, "Vérifié");
  EXPECT_EQ(r.logs,
            "web-1  | GET /x 404 Not Found\nweb-1  | open /data: permission denied\nweb-1  | DB_PASSWORD=" + kBullets);
  EXPECT_EQ(r.excerpt, r.logs);

  // 5,000 characters of output: the first 4,000, masked; stderr does not fit.
  const std::string long_out = std::string(3990, 'l') + "token=abcdefghijkl";
  // The 3,990 letters and "token=" make 3,996 characters, and the four bullets fill the limit of
  // 4,000 exactly. No line break follows the token, so the run of "m" belongs to the value and
  // disappears with it.
  const DockerActionResult cut =
      build_docker_result(action("docker_logs"), plan({"logs"}), {out(long_out + std::string(982, 'm'), "stderr")});
  EXPECT_EQ(cut.logs, std::string(3990, 'l') + "token=" + kBullets);
  // The excerpt has a smaller limit of its own, 400 characters, and here ends long before the
  // token.
  EXPECT_EQ(cut.excerpt, std::string(400, 'l'));
}

// Masking runs from the earliest marker to the end of its line, so "TOKEN=a PASSWORD=b" loses
// everything after the first equals sign, and a closing quote goes too. After "Authorization:" or
// a YAML key the blank is replaced as well. Leading empty lines and the last line break are
// dropped, inner empty lines stay, and a lone carriage return without a line feed is left in
// place. "secrets:" as a section heading is no marker.
TEST(DockerResults, SecretLines) {
  struct Case {
    std::string text;
    std::string masked;
  };
  const std::vector<Case> cases = {
      {"POSTGRES_PASSWORD=hunter2", "POSTGRES_PASSWORD=" + kBullets},
      {"curl -H 'x: Bearer abc.def'", "curl -H 'x: Bearer " + kBullets},
      {"Authorization: Bearer abc", "Authorization:" + kBullets},
      {"TOKEN=a PASSWORD=b", "TOKEN=" + kBullets},
      {"my_api_token=xyz", "my_api_token=" + kBullets},
      {"APIKEY=1\r\nplain\r\n", "APIKEY=" + kBullets + "\nplain"},
      {"\n\nfirst\n\nsecond\n", "first\n\nsecond"},
      {"      POSTGRES_PASSWORD: hunter2", "      POSTGRES_PASSWORD:" + kBullets},
      {"      API_TOKEN: abc", "      API_TOKEN:" + kBullets},
      {"secrets:\n  db: x", "secrets:\n  db: x"},
      {"trailing cr\r", "trailing cr\r"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(mask_secret_lines(c.text), c.masked) << c.text;
}

// The validate step prints the full configuration with its environment values, and that text feeds
// the excerpt. The action succeeds here, so masking must not depend on a failure.
TEST(DockerResults, ConfigSecretsStayOutOfTheExcerpt) {
  const std::string config =
      "services:\n  db:\n    environment:\n      POSTGRES_PASSWORD: hunter2\n      API_TOKEN: abc\n    image: "
      "postgres\n";
  const DockerActionResult r = build_docker_result(action("docker_up"), kUpPlan,
                                                   {out(config), out(""), out(""), out(row("db", "running") + "\n")});
  EXPECT_EQ(r.status, S::success);
  EXPECT_NE(r.excerpt.find("POSTGRES_PASSWORD:" + kBullets), std::string::npos) << r.excerpt;
  EXPECT_NE(r.excerpt.find("API_TOKEN:" + kBullets), std::string::npos) << r.excerpt;
  // Nothing else in the outputs contains "hunter2" or "abc", so a match would have to come from an
  // unmasked value.
  EXPECT_EQ(r.excerpt.find("hunter2"), std::string::npos);
  EXPECT_EQ(r.excerpt.find("abc"), std::string::npos);
}

TEST(DockerResults, ExcerptIsCutAfterMasking) {
  // A long secret value does not push the rest out of the excerpt.
  const std::string secret_line = "password=" + std::string(12000, 's');
  const DockerActionResult r = build_docker_result(
      action("docker_up"), kUpPlan, {out(secret_line + "\n" + std::string(1000, 'x')), out(""), out(""), out("")});
  // The masked line takes 9 characters for "password=", 4 bullets and 1 line break, 14 in all,
  // which leaves 386 of the 400 for the next line. Counting bytes instead would give a shorter
  // tail.
  EXPECT_EQ(r.excerpt, "password=" + kBullets + "\n" + std::string(400 - 14, 'x'));
}

// The whole text is compared, so a renamed key, another key order or a changed sentence fails the
// test. The single service appears under both "services" and "current", while "prior" is an empty
// array rather than being left out, because the status plan has no earlier listing.
TEST(DockerResults, JsonForm) {
  const DockerActionResult r =
      build_docker_result(action("docker_status"), plan({"verify"}),
                          {out("web@@app-web-1@@running@@@@0.0.0.0:8080->80/tcp@@nginx:1.27\n")});
  EXPECT_EQ(docker_result_to_json(r),
            R"({"status":"success","summary":"Vérifié",)"
            R"("services":[{"service":"web","container":"app-web-1","state":"running","health":"",)"
            R"("ports":[{"container":"80","published":"0.0.0.0:8080"}],"image":"nginx:1.27"}],"prior":[],)"
            R"("current":[{"service":"web","container":"app-web-1","state":"running","health":"",)"
            R"("ports":[{"container":"80","published":"0.0.0.0:8080"}],"image":"nginx:1.27"}],)"
            R"("ports":[{"container":"80","published":"0.0.0.0:8080"}],"provider_firewall":"unknown",)"
            R"("os_firewall":"Le pare-feu du système n’a pas été modifié","ufw_changed":false,"env_present":false,)"
            R"("missing_variables":[],"excerpt":"","logs":"","action_id":"docker_status",)"
            R"("rollback":"L’état précédent est conservé dans le résultat. Aucun retour arrière automatique."})");
}

}  // namespace
}  // namespace mvd
