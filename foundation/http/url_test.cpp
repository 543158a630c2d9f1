#include "foundation/http/url.h"

#include <gtest/gtest.h>

namespace zarvo::http {
namespace {

TEST(ParseURLTest, TakesWhatARequestNeedsAndRefusesTheRest) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    uint16_t port;
    const char* target;
    const char* authority;
  };
  const Case cases[] = {
      {"https://agent.zarvo.io", true, "agent.zarvo.io", 443, "/", "agent.zarvo.io"},
      {"HTTPS://agent.zarvo.io:443/a?b=c#frag", true, "agent.zarvo.io", 443, "/a?b=c",
       "agent.zarvo.io"},
      {"http://127.0.0.1:8080?x=1", false, "127.0.0.1", 8080, "/?x=1", "127.0.0.1:8080"},
      {"https://user:pw@[::1]:8443/p", true, "::1", 8443, "/p", "[::1]:8443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto parts = ParseURL(c.url);
    ASSERT_TRUE(parts) << parts.error().Message();
    EXPECT_EQ(parts->tls, c.tls);
    EXPECT_EQ(parts->host, c.host);
    EXPECT_EQ(parts->port, c.port);
    EXPECT_EQ(parts->target, c.target);
    EXPECT_EQ(parts->Authority(), c.authority);
  }
  const std::pair<const char*, const char*> refused[] = {
      {"agent.zarvo.io/x", "URL using bad/illegal format or missing URL"},
      {"ftp://agent.zarvo.io/x", "Protocol \"ftp\" not supported"},
      {"https:///x", "URL rejected: No host part in the URL"},
      {"https://h:99999/",
       "URL rejected: Port number was not a decimal number between 0 and 65535"},
      {"https://[::1/", "URL rejected: Bad IPv6 address"},
      {"https://h/a b", "URL rejected: Malformed input to a URL function"},
      {"https://h/a\r\nX: 1", "URL rejected: Malformed input to a URL function"},
  };
  for (const auto& [url, text] : refused) {
    auto parts = ParseURL(url);
    ASSERT_FALSE(parts) << url;
    EXPECT_EQ(parts.error().Message(), text) << url;
  }
}

TEST(ResolveReferenceTest, ResolvesEveryFormOfLocation) {
  const std::string base = "https://repo.example/metadata/2.root.json?x=1#f";
  const std::pair<const char*, const char*> cases[] = {
      {"https://cdn.example/r/2.root.json", "https://cdn.example/r/2.root.json"},
      {"//cdn.example/r", "https://cdn.example/r"},
      {"/elsewhere/f", "https://repo.example/elsewhere/f"},
      {"3.root.json", "https://repo.example/metadata/3.root.json"},
      {"?y=2", "https://repo.example/metadata/2.root.json?y=2"},
  };
  for (const auto& [location, resolved] : cases) {
    EXPECT_EQ(ResolveReference(base, location), resolved) << location;
  }
  EXPECT_EQ(ResolveReference("https://repo.example", "f"), "https://repo.example/f");
  EXPECT_EQ(ResolveReference("https://repo.example?q", "/f"), "https://repo.example/f");
}

}  // namespace
}  // namespace zarvo::http
