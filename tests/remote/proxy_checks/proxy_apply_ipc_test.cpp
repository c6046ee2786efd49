// remote_proxy_apply through mvd-ipc: the answers that reach nothing (local
// folders, confirmations, the integration status, the actions that need
// the server), and one public check of a real name: mvd-ipc in a mount
// namespace whose /etc/hosts maps the name to 127.0.0.1, where a scripted
// peer listens on port 80 and must not be reached.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "peers/scripted_http_peer.hpp"
#include "remote/ssh_fixture.hpp"

namespace mvd {
namespace {

class ProxyApplyIpc : public test::SshFixture {
 protected:
  // `body` goes in as raw JSON, which lets a case send an object or an array. `workspace` is
  // placed between quotes without escaping, so it must hold no quote or backslash.
  std::string apply(const std::string& workspace, const std::string& body) {
    return ask("remote_proxy_apply", R"({"workspace":")" + workspace + R"(","body":)" + body + "}");
  }
};

TEST_F(ProxyApplyIpc, AnswersThatReachNothing) {
  // A local folder gets this one answer for all nine actions, even with the hostname and the
  // confirmation given. The workspace is thus judged before what the action asks for.
  const std::string local = error("Inspection distante non disponible pour un workspace local");
  for (const char* action : {"dns_check", "public_http", "integration_status", "proxy_create", "proxy_remove",
                             "caddy_import", "nginx_prepare", "proxy_list", "proxy_verify"})
    EXPECT_EQ(apply("/home/me/app", std::string(R"({"action":")") + action +
                                        R"(","hostname":"app.example.com","confirmed":true})"),
              local)
        << action;

  struct Case {
    const char* body;
    std::string answer;
  };
  // Confirmation is asked for first: proxy_create with "confirmed" false stops there, and the same
  // body with true goes on to the integration check. A body may also be an array of values in
  // place of an object. The integration_status action needs no confirmation and reports "unknown"
  // rather than an error. Action names are case-sensitive: "Dns_check" isn't taken for the DNS
  // check and ends at the missing connection.
  const Case cases[] = {
      {R"({"action":"proxy_create","proxy":"nginx","hostname":"app.example.com","upstream_port":3000,"confirmed":false})",
       error("Confirmation requise")},
      {R"({"action":"proxy_create","proxy":"nginx","hostname":"app.example.com","upstream_port":3000,"confirmed":true})",
       error("Chemin d'intégration Nginx non confirmé")},
      {R"(["proxy_create","caddy","app.example.com",3000,true])", error("Chemin d'intégration Nginx non confirmé")},
      {R"({"action":"nginx_prepare","confirmed":true})", error("Chemin d'intégration Nginx non confirmé")},
      {R"({"action":"caddy_import","confirmed":false})", error("Confirmation requise")},
      {R"({"action":"caddy_import","confirmed":true})",
       error("L'intégration du proxy n'est pas confirmée. La configuration existante n'a pas été modifiée.")},
      {R"({"action":"integration_status"})",
       ok(R"({"status":"success","summary":"Inconnue","local_http":false,"public_http":false,"public_claim":false,)"
          R"("dns":"unknown","provider_firewall":"unknown","ufw_changed":false,"port_80_recommendation":false,)"
          R"("layers":[],"rows":[],"nginx_integration":"unknown","caddy_integration":"unknown"})")},
      {R"({"action":"proxy_list","confirmed":true})", error("Déconnecté")},
      {R"({"action":"proxy_verify","hostname":"app.example.com"})", error("Déconnecté")},
      {R"({"action":"Dns_check","hostname":"app.example.com"})", error("Déconnecté")},
  };
  // The spaces around the workspace must not keep it from being seen as remote. Answers are
  // compared as whole text, so the order of the JSON keys counts too.
  for (const Case& c : cases) EXPECT_EQ(apply("  ssh:box ", c.body), c.answer) << c.body;
}

TEST_F(ProxyApplyIpc, APublicCheckOfANameInTheHostsFile) {
  // An ordinary user normally may neither listen on port 80 nor create a mount namespace, so the
  // test is skipped there and not failed.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: port 80 and a mount namespace";
  std::unique_ptr<test::ScriptedHttpPeer> peer;
  // The peer's constructor throws when it can't start, for example when port 80 is taken. That
  // becomes a failure that names the cause.
  try {
    peer = std::make_unique<test::ScriptedHttpPeer>(80);
  } catch (const std::exception& e) {
    GTEST_FAIL() << "port 80: " << e.what();
  }
  // A good page is ready, so a check that did connect would get a success to report.
  peer->push(test::PeerReply::text("<h1>app</h1>"));
  const std::filesystem::path hosts = scratch / "hosts";
  test::write_file(hosts, "127.0.0.1 localhost\n127.0.0.1 app.mvd-test.example\n");
  // The bind mount is made in a new mount namespace, so it is mvd-ipc that sees the replaced hosts
  // file. The two arguments after the script become $0 and $1, which spares the paths any quoting
  // inside it. With exec the tool takes the shell's place and keeps its standard streams.
  tool = std::make_unique<test::LineProcess>(std::vector<std::string>{
      "/usr/bin/unshare", "-m", "/bin/sh", "-c", "mount --bind \"$0\" /etc/hosts && exec \"$1\"", hosts.string(),
      MVD_IPC_TOOL});
  // The name points to this computer: what answers there says nothing of
  // the public site, so nothing is reached and the report says where it points.
  const std::string answer = apply("ssh:box", R"({"action":"public_http","hostname":"app.mvd-test.example"})");
  EXPECT_NE(answer.find(R"("status":"failed","summary":"Ce nom pointe vers une adresse locale (127.0.0.1) : )"
                        R"(la vérification HTTP publique ne peut rien prouver depuis ce poste.")"),
            std::string::npos)
      << answer;
  EXPECT_NE(answer.find(R"("public_http":false)"), std::string::npos) << answer;
  EXPECT_EQ(peer->request_count(), 0u);
  // The DNS check has no objection to a local address: it only lists what the name resolves to.
  const std::string dns = apply("ssh:box", R"({"action":"dns_check","hostname":"app.mvd-test.example"})");
  EXPECT_NE(dns.find(R"("summary":"127.0.0.1")"), std::string::npos) << dns;
}

}  // namespace
}  // namespace mvd
