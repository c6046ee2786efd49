// Reverse-proxy requests: the hostname rule, the managed locations and the
// three kinds of preview.
#include <gtest/gtest.h>

#include <string>

#include "records/json/writer.hpp"
#include "remote/admin/proxy_requests.hpp"

namespace mvd {
namespace {

// The defaults pass the checks of a change, so a case spells out just what it alters. The proxy
// comes last here but second in ProxyBody, and the array form in BodyReader follows the struct's
// order.
ProxyBody body(std::string action, std::string hostname = "app.example.com", std::uint16_t port = 3000,
               std::string proxy = "nginx") {
  return ProxyBody{std::move(action), std::move(proxy), std::move(hostname), port, false};
}

// For 253 this gives labels of 63, 63, 63 and 61 bytes with three dots, so no label is too long
// and the total alone decides. A multiple of 64 would end in a dot, because the dot takes the last
// free byte.
std::string labels_of_length(std::size_t total) {
  // 63-byte labels joined by dots, the last one cut to reach `total`.
  std::string out;
  while (out.size() < total) {
    if (!out.empty()) out += '.';
    // The size is read again after the dot was added, so the dot counts toward the total.
    out += std::string(std::min<std::size_t>(63, total - out.size()), 'a');
  }
  return out;
}

TEST(ProxyRequests, HostnameRule) {
  struct Case {
    std::string in;
    const char* want;  // nullptr: refused
  };
  // Three numeric groups pass and four are refused as an address, but a further label, as in
  // 1.2.3.4.b, makes it a name again. Blanks around the name and capitals are repaired, while a
  // trailing dot is not. The last entry is a label one byte over 63.
  const Case cases[] = {
      {" App.Example.COM ", "app.example.com"},
      {"a.b", "a.b"},
      {"1.2.3", "1.2.3"},
      {"1.2.3.4.b", "1.2.3.4.b"},
      {"x-1.example", "x-1.example"},
      {"example", nullptr},
      {"a_b.example", nullptr},
      {"-a.example", nullptr},
      {"a-.example", nullptr},
      {"a..b", nullptr},
      {"a.b.", nullptr},
      {".a.b", nullptr},
      {"1.2.3.4", nullptr},
      {"255.255.255.255", nullptr},
      {"localhost", nullptr},
      {"LOCALHOST ", nullptr},
      {"a:80", nullptr},
      {"a.b:80", nullptr},
      {"http://a.b", nullptr},
      {"https://a.b", nullptr},
      {"a.b/x", nullptr},
      {"a.b?x", nullptr},
      {"", nullptr},
      {"   ", nullptr},
      {"é.example", nullptr},
      {std::string(64, 'a') + ".b", nullptr},
  };
  for (const Case& c : cases) {
    auto r = validate_proxy_hostname(c.in);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.in;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.message(), "Nom d'hôte refusé");
    }
  }
  // Each character goes in the middle of a label, because blanks at the ends are trimmed and would
  // pass. The failure message prints its number, as several of them are invisible.
  for (char c : std::string("\t\n\f\r \"$&'()/;<>\\`|")) {
    const std::string name = std::string("a") + c + "b.example";
    EXPECT_FALSE(validate_proxy_hostname(name).ok()) << int(c);
  }
  // The longest accepted name and one byte more; the labels are within 63 bytes in both.
  EXPECT_TRUE(validate_proxy_hostname(labels_of_length(253)).ok());
  EXPECT_FALSE(validate_proxy_hostname(labels_of_length(254)).ok());
}

TEST(ProxyRequests, BodyReader) {
  // Column 50 is the closing quote of the second "hostname" key: the reader stops there, before it
  // looks at the second value.
  auto twice = codec::from_text<ProxyBody>(R"({"action":"proxy_list","hostname":"a.b","hostname":"c.d"})");
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.message(), "duplicate field `hostname` at line 1 column 50");
  // An array is read by position, in the field order of ProxyBody: action, proxy, hostname, port,
  // flag.
  auto array = codec::from_text<ProxyBody>(R"(["proxy_create","caddy","a.b",3000,true])");
  ASSERT_TRUE(array.ok()) << array.message();
  EXPECT_EQ(*array, (ProxyBody{"proxy_create", "caddy", "a.b", 3000, true}));
  // The port must be a number from 0 to 65535, so 65536 is the first one too large, and null does
  // not fall back to a default. The last text has no action, which is required.
  for (const char* bad : {R"({"action":"x","upstream_port":-1})", R"({"action":"x","upstream_port":"80"})",
                          R"({"action":"x","upstream_port":null})", R"({"action":"x","upstream_port":65536})",
                          R"({"proxy":"nginx"})"})
    EXPECT_FALSE(codec::from_text<ProxyBody>(bad).ok()) << bad;
}

TEST(ProxyRequests, ManagedLocations) {
  EXPECT_EQ(nginx_fragment_path("a.b"), "/etc/nginx/mvd-managed/mvd-a.b.conf");
  EXPECT_EQ(caddy_fragment_path("a.b"), "/etc/caddy/mvd-managed/mvd-a.b.caddy");
  EXPECT_EQ(proxy_upstream(3000), "127.0.0.1:3000");
}

TEST(ProxyRequests, ReadOnlyPreviewsCheckNothing) {
  for (const char* id : {"dns_check", "public_http", "integration_status", "proxy_list", "proxy_verify"}) {
    // This host and this port would each be refused for proxy_create, so a good answer shows that
    // neither was looked at.
    auto r = build_remote_proxy_preview("Box", body(id, "not a host", 0));
    ASSERT_TRUE(r.ok()) << id << ": " << r.message();
    EXPECT_EQ(json::to_compact(*r), std::string(R"({"action_id":")") + id +
                                        R"(","provider_firewall":"unknown","server":"Box","title":"Web"})");
  }
}

TEST(ProxyRequests, CaddyImportPreview) {
  // The body asks for nginx, a bad host and port 0. The answer names caddy, an empty host and an
  // upstream without a port, so none of the three is taken from the body.
  auto r = build_remote_proxy_preview("Box", body("caddy_import", "bad host", 0, "nginx"));
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(json::to_compact(*r),
            R"({"action":"Activer l'intégration MVD","action_id":"caddy_import",)"
            R"("arguments":["import /etc/caddy/mvd-managed/*.caddy"],"hostname":"",)"
            R"("impact":"MVD ajoutera uniquement une ligne d'import gérée dans le Caddyfile. Le reste du fichier ne sera pas modifié.",)"
            R"("provider_firewall":"unknown","proxy":"caddy","server":"Box","title":"Activer l'intégration MVD",)"
            R"("ufw_changed":false,"upstream":"127.0.0.1"})");
}

TEST(ProxyRequests, ChangePreviews) {
  // The preview shows the repaired name, trimmed and in lower case, both as hostname and as
  // argument, so the user confirms the name that was checked and not the one typed.
  auto create = build_remote_proxy_preview("Box", body("proxy_create", " App.Example.com", 3000, "caddy"));
  ASSERT_TRUE(create.ok()) << create.message();
  EXPECT_EQ(json::to_compact(*create),
            R"({"action":"Configurer","action_id":"proxy_create","arguments":["app.example.com"],)"
            R"("hostname":"app.example.com",)"
            R"("impact":"Création d'un fragment HTTP géré par MVD. Le pare-feu et le DNS ne changent pas.",)"
            R"("provider_firewall":"unknown","proxy":"caddy","server":"Box","title":"Configurer le reverse proxy",)"
            R"("ufw_changed":false,"upstream":"127.0.0.1:3000"})");
  struct Case {
    ProxyBody b;
    const char* action;
    const char* upstream;
  };
  // Port 0 is accepted for a removal and shown as it is. An unknown action and an unknown proxy go
  // through under the label Configurer, with their own names kept in action_id and proxy.
  const Case cases[] = {
      {body("proxy_remove", "a.b", 0), "Supprimer", "127.0.0.1:0"},
      {body("nginx_prepare", "a.b", 8080), "Configurer", "127.0.0.1:8080"},
      {body("something_else", "a.b", 1, "apache"), "Configurer", "127.0.0.1:1"},
  };
  for (const Case& c : cases) {
    auto r = build_remote_proxy_preview("Box", c.b);
    ASSERT_TRUE(r.ok()) << c.b.action << ": " << r.message();
    EXPECT_EQ(r->as_object().find("action")->as_string(), c.action);
    EXPECT_EQ(r->as_object().find("upstream")->as_string(), c.upstream);
    EXPECT_EQ(r->as_object().find("action_id")->as_string(), c.b.action);
    EXPECT_EQ(r->as_object().find("proxy")->as_string(), c.b.proxy);
  }
  // The same port 0 that a removal accepts is refused here.
  auto no_port = build_remote_proxy_preview("Box", body("proxy_create", "a.b", 0));
  ASSERT_FALSE(no_port.ok());
  EXPECT_EQ(no_port.message(), "Port refusé");
  // The name is checked before the port.
  auto bad_name = build_remote_proxy_preview("Box", body("proxy_create", "localhost", 0));
  ASSERT_FALSE(bad_name.ok());
  EXPECT_EQ(bad_name.message(), "Nom d'hôte refusé");
}

}  // namespace
}  // namespace mvd
