#include "net/url.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "records/json/parse.hpp"
#include "records/json/writer.hpp"
#include "support/node_oracle.hpp"
#include "support/temp_dir.hpp"
#include "support/dev_dependency.hpp"

namespace mvd::net {
namespace {

struct Case {
  const char* input;
  const char* href;  // nullptr: does not parse
};

TEST(Url, NormalisesLikeABrowser) {
  const Case cases[] = {
      {"http://example.com", "http://example.com/"},
      {"HTTP://EXAMPLE.com:80/a/./b/../c?x=1#top", "http://example.com/a/c?x=1#top"},
      {"https://example.com:443/", "https://example.com/"},
      {"https://example.com:8443", "https://example.com:8443/"},
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://127.0.0.1./", "http://127.0.0.1/"},
      {"http://[::1]:3000/x", "http://[::1]:3000/x"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://localhost./", "http://localhost./"},
      {"http://user:pa ss@host/", "http://user:pa%20ss@host/"},
      {"http://a@b@host/", "http://a%40b@host/"},
      {"http:\\\\host\\p\\q", "http://host/p/q"},
      {"http:host", "http://host/"},
      {"  \thttp://ho\nst/  ", "http://host/"},
      {"http://host/a b/%zz?q=a b'#f g", "http://host/a%20b/%zz?q=a%20b%27#f%20g"},
      {"http://h\xc3\xa9llo.com/", "http://xn--hllo-bpa.com/"},
      {"http://EXAMPLE.%63om/", "http://example.com/"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"javascript:alert(1)", "javascript:alert(1)"},
      {"foo://Host/x", "foo://Host/x"},
      {"http://1.2.3.4.5/", nullptr},
      {"http://256.0.0.1/", nullptr},
      {"http://0x100000000/", nullptr},
      {"http://[::1/", nullptr},
      {"http://[1::2::3]/", nullptr},
      {"http://ex ample.com/", nullptr},
      {"http://exa%25mple.com/", nullptr},
      {"http://host:65536/", nullptr},
      {"http://host:8o/", nullptr},
      {"http://@host/", "http://host/"},
      {"http://user@/", nullptr},
      {"http:///", nullptr},
      {"//host/path", nullptr},
      {"example.com", nullptr},
      {"", nullptr},
      {"file:///etc/passwd", nullptr},
  };
  for (const Case& c : cases) {
    auto url = parse_url(c.input);
    if (c.href == nullptr) {
      EXPECT_FALSE(url.ok()) << c.input << " parsed as " << (url.ok() ? url->href() : "");
    } else {
      ASSERT_TRUE(url.ok()) << c.input << ": " << url.message();
      EXPECT_EQ(url->href(), c.href) << c.input;
    }
  }
}

TEST(Url, ReportsHostKindsAndParts) {
  auto v4 = parse_url("http://0x7f.1:8080/p");
  ASSERT_TRUE(v4.ok());
  EXPECT_EQ(v4->host_kind, HostKind::Ipv4);
  EXPECT_EQ(v4->ipv4, 0x7F000001u);
  EXPECT_EQ(v4->port, 8080);

  auto v6 = parse_url("https://[::ffff:127.0.0.1]/");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->host_kind, HostKind::Ipv6);
  EXPECT_EQ(v6->hostname(), "::ffff:7f00:1");
  EXPECT_EQ(v6->ipv6[5], 0xFFFF);

  auto user = parse_url("http://me@localhost/");
  ASSERT_TRUE(user.ok());
  EXPECT_TRUE(user->has_credentials());
  EXPECT_EQ(user->username, "me");
  EXPECT_EQ(user->host_kind, HostKind::Domain);

  auto opaque = parse_url("mailto:x@y");
  ASSERT_TRUE(opaque.ok());
  EXPECT_EQ(opaque->host_kind, HostKind::None);
  EXPECT_TRUE(opaque->opaque_path);
}

// Node's URL class follows the same standard; where node is installed it
// serves as an oracle for a wider set of inputs than the table above.
TEST(Url, AgreesWithNode) {
  if (!test::node_available()) MVD_SKIP_FOR_DEV_DEPENDENCY() << "node is not installed";
  const std::vector<std::string> inputs = {
      "http://localhost", "http://LOCALHOST:1234/x", "http://localhost./", "http://sub.localhost/",
      "http://127.1", "http://0x7f.1", "http://0x7F.0x0.0.1", "http://017700000001", "http://127.0.0.2/",
      "http://127.255.255.255", "http://128.0.0.1", "http://0.0.0.0", "http://192.168.1.10:8080",
      "http://10.0.0.1", "http://1.2.3", "http://1.2.3.", "http://1.2.3.4.", "http://08.0.0.1",
      "http://0x.0x.0", "http://09/", "http://0xg/", "http://1.0xg/", "http://foo.09",
      "http://[::1]", "http://[::1]:80/", "http://[0::1]", "http://[::ffff:127.0.0.1]",
      "http://[::127.0.0.1]", "http://[fe80::1]", "http://[1:2:3:4:5:6:7:8]", "http://[1:2:3:4:5:6:7:8:9]",
      "http://[::1.2.3.04]", "http://[:1]", "http://[1:]", "http://[::]", "http://[0:0:1:0:0:1:0:0]",
      "http://user@localhost/", "http://:pass@localhost/", "http://user:@localhost/", "http://a:b:c@h/",
      "http://%41%42.com/", "http://ex%2ample.com/", "http://xn--hllo-bpa.com/", "http://xn--/",
      "http://\xc3\x9f.de/", "http://\xef\xbc\xa1.com/", "http://\xe2\x80\x8d.com/", "http://a..b/",
      "http://-a-.com/", "http://a.b.c.d.e.f/", "http:/\\host/x", "https:host", "HTTPS://h:0443/",
      "http://h:000080/", "http://h:/", "http://h:99999/", "http://h?q", "http://h#f", "http://h/?a=<>\"'`",
      "http://h/#<>\"'`{}", "http://h/a/%2e%2E/b", "http://h/a/.%2e", "http://h/a/..", "http://h/./",
      "http://h/\xc3\xa9t\xc3\xa9", "http://h/a|b{c}", "http://h\\p", "ws://h:80/", "wss://h:443/",
      "ftp://h:21/x", "mailto:a@b", "javascript:void(0)", "data:text/plain,hi", "foo://h/x",
      "foo://h:1/x", "foo:/x", "foo:x y", "about:blank", "http://exa mple.com", "http://h:1:2/",
      "http://[::1]x/", "http://<h>/", "1http://h/", "h ttp://h/", "http//h", "\x01http://h/\x01",
      "http://127\xe3\x80\x820\xe3\x80\x820\xe3\x80\x821/", "http://localhost\xe3\x80\x82/", "http://LOCALHOST%2E/",
      "http://0x7f.0.0.0x1", "http://[::1%25eth0]/", "http://a/b/c/../../../d", "http://h:0080/",
      "http://[::1]:65535/", "http://h/a?b#c#d", "http://h/?q=%zz&r=\xc3\xa9", "http://xn--zca.de/",
      "http://\xf0\x9f\x98\x80.com/", "http://a.b-.c/", "http://1.1.1.256/", "http://0x1.0x1.0x1.0x1/",
      "http://4294967295/", "http://4294967296/", "http://0000000000000000000000000000000000177.1/",
  };
  auto answers = test::run_node_map(inputs, "try{return new URL(s).href}catch(e){return null}");
  ASSERT_TRUE(answers.has_value()) << "node did not answer for every input";
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const json::Value& expected = (*answers)[i];
    auto ours = parse_url(inputs[i]);
    if (expected.is_null()) {
      EXPECT_FALSE(ours.ok()) << inputs[i] << " -> " << (ours.ok() ? ours->href() : "");
    } else {
      ASSERT_TRUE(ours.ok()) << inputs[i] << " should parse as " << expected.as_string() << ": " << ours.message();
      EXPECT_EQ(ours->href(), expected.as_string()) << inputs[i];
    }
  }
}

}  // namespace
}  // namespace mvd::net
